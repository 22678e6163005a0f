// Temporary rules end to end: a rule stored in state.json routes curl
// through its node, `ostrel temp list/extend/remove` against `daemon run`,
// the live end of a rule with a timer group, and a restart that drops an
// ended rule silently.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;
using namespace std::chrono_literals;

std::string At(std::chrono::system_clock::duration from_now) {
  return core::FormatInstant(core::Instant(std::chrono::system_clock::now() + from_now));
}

// One stored temporary rule sending 127.0.0.5 to `via`.
tree::Tree TempLayer(const std::string& id, const std::string& via, const std::string& created,
                     const std::string& expires) {
  return {{"id", id},
          {"source", "temp"},
          {"subject", "rule:IP-CIDR,127.0.0.5/32,no-resolve"},
          {"matches", {"IP-CIDR,127.0.0.5/32,no-resolve"}},
          {"via", via},
          {"hosts", {"127.0.0.5"}},
          {"code", "rule.added"},
          {"text", "added IP-CIDR,127.0.0.5/32," + via + ",no-resolve"},
          {"created", created},
          {"expires", expires}};
}

TEST_F(DaemonTest, TemporaryRuleRoutesUntilRemovedAndEndsLive) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer web(dir_.path(), {"127.0.0.5"});
  ASSERT_TRUE(web.ok()) << web.Log();
  WriteProfile(ProfileHead() + "proxies:\n" + peers.DanteNode() + peers.TinyNode() +
               "groups:\n  - {name: Proxy, type: select, proxies: [tiny, dante]}\n"
               "rules:\n  - SRC-IP-CIDR,192.168.7.7/32,DIRECT\n  - MATCH,Proxy\n");
  tree::Tree state = {{"layers", {TempLayer("0badc0de", "dante", At(-1min), At(1h)),
                                  TempLayer("0000dead", "tiny", At(-3h), At(-1h))}}};
  state["layers"][1]["subject"] = "rule:DOMAIN,gone.test";
  WriteHomeFile("state.json", state.dump(2));
  StartDaemon();
  StartCore();

  // The live rule routes; the one that ended while the service was down
  // is gone without an event.
  EXPECT_EQ(Curl(web.URL("/", "127.0.0.5")).out, "127.0.0.2");
  EXPECT_EQ(Curl(web.URL()).out, "127.0.0.3");
  auto list = Ostrel({"--json", "temp", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  tree::Tree rules = JSONOf(list.out)["rules"];
  ASSERT_EQ(rules.size(), 1u) << list.out;
  EXPECT_EQ(rules[0]["id"], "0badc0de");
  EXPECT_EQ(rules[0]["switches_live"], true);
  EXPECT_EQ(rules[0]["fallback"], "Proxy");
  EXPECT_EQ(rules[0]["rules"][0], "IP-CIDR,127.0.0.5/32,dante,no-resolve");
  auto events = Ostrel({"--json", "event", "list", "--limit", "200"});
  EXPECT_EQ(events.out.find("temp.expired"), std::string::npos) << events.out;

  // Extend: a table of refusals and the dry run, then for real.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"temp", "extend", "--id", "0badc0de", "--for", "8d"}, 2, "it would last 192h0m0s"},
      {{"temp", "extend", "--id", "0badc0de", "--for", "59s"}, 2, "it would last 59s"},
      {{"temp", "extend", "--id", "0badc0de", "--for", "1.5d"}, 2, "invalid day count"},
      {{"temp", "extend", "--id", "ffffffff", "--for", "1h"}, 3, "no temporary rule"},
      {{"temp", "extend", "--id", "0badc0de", "--for", "7d", "--dry-run"}, 10, ""},
      {{"temp", "extend", "--id", "0badc0de", "--for", "1m"}, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = Ostrel(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  tree::Tree stored = ReadHomeJSON("state.json")["layers"];
  ASSERT_EQ(stored.size(), 1u);

  // Removing it switches its timer group back without a restart.
  auto removed = Ostrel({"--json", "temp", "remove", "--id", "0badc0de"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(JSONOf(removed.out)["reloaded"], false);
  EXPECT_EQ(Curl(web.URL("/", "127.0.0.5")).out, "127.0.0.3");
  events = Ostrel({"--json", "event", "list", "--limit", "200"});
  EXPECT_NE(events.out.find("back to Proxy"), std::string::npos) << events.out;
  list = Ostrel({"--json", "temp", "list"});
  EXPECT_EQ(JSONOf(list.out)["rules"].size(), 0u) << list.out;

  // After a restart nothing of it is left.
  RestartDaemon();
  StartCore();
  EXPECT_EQ(Curl(web.URL("/", "127.0.0.5")).out, "127.0.0.3");
  EXPECT_FALSE(ReadHomeJSON("state.json").contains("layers"));
}

}  // namespace
}  // namespace ostrel
