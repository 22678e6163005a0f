// Subscription updates end to end: `ostrel sub update` against a running
// `daemon run`, with nginx and the python server of the subscription
// fixture on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "cmd/ostrel/subs_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;
using testing::HasSubstr;
using testing::Not;

// Rides in the path and the query of every address.
constexpr std::string_view kToken = "upd8T0kenSecret4242";

class SubUpdateOps : public DaemonTest {
 protected:
  std::string Profile(const subsfixture::SubServers& srv, const std::string& rules) const {
    const std::string tail = "/" + std::string(kToken) + "?token=" + std::string(kToken);
    return ProfileHead() + "dns:\n  direct: [127.0.0.1]\nsubscriptions:\n" +
           "  - {name: air, url: '" + srv.Sub("air.yaml") + tail + "', interval: 24h}\n" +
           "  - {name: page, url: '" + srv.Py("/html" + tail) + "'}\n" +
           "  - {name: empty, url: '" + srv.Py("/status/204" + tail) + "'}\n" +
           "groups:\n  - {name: Proxy, type: select, use: [air]}\nrules:\n" + rules + "  - MATCH,Proxy\n";
  }
  // The subscription list entry of `name`.
  tree::Tree Listed(const std::string& name) {
    auto r = Ostrel({"--json", "sub", "list"});
    EXPECT_EQ(r.code, 0) << r.err;
    const tree::Tree all = JSONOf(r.out);
    const tree::Tree& list = all.is_object() && all.contains("subscriptions") ? all["subscriptions"] : all;
    if (list.is_array()) {
      for (const auto& s : list) {
        if (s.value("name", "") == name) return s;
      }
    }
    ADD_FAILURE() << "no " << name << " in " << r.out;
    return tree::Tree();
  }
};

TEST_F(SubUpdateOps, FailuresKeepTheOldNodesAndUnresolvableListsAreNotTaken) {
  subsfixture::SubServers srv(dir_.path());
  if (!srv.problem.empty()) GTEST_SKIP() << srv.problem;
  srv.Put("air.yaml", subsfixture::ClashDoc({subsfixture::SsProxy("HK 01", 18388, "aes-256-gcm", "pw-hk"),
                                             subsfixture::SocksProxy("JP 01", 18389)}));
  WriteProfile(Profile(srv, ""));
  StartDaemon();

  auto first = Ostrel({"--json", "sub", "update", "--name", "air"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  tree::Tree r = JSONOf(first.out);
  ASSERT_TRUE(r.is_array()) << first.out;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["name"], "air");
  EXPECT_EQ(r[0]["nodes"], 2);
  EXPECT_EQ(r[0]["format"], "clash");
  EXPECT_EQ(Listed("air").value("nodes", 0), 2);
  EXPECT_EQ(Listed("air").value("suggested_interval", ""), "6h0m0s");

  // An HTML page and a 204 fail the command, each reason a detail, and
  // each subscription keeps its failure code.
  auto bad = Ostrel({"--json", "sub", "update", "--name", "page", "--name", "empty"});
  ASSERT_EQ(bad.code, 6) << bad.out << bad.err;
  r = JSONOf(bad.err);
  EXPECT_EQ(r["error"], "unavailable") << bad.err;
  EXPECT_EQ(r["retryable"], false) << bad.err;
  ASSERT_EQ(r["details"].size(), 2u) << bad.err;
  EXPECT_THAT(r["details"][0].get<std::string>(), HasSubstr("page: ")) << bad.err;
  EXPECT_THAT(r["details"][1].get<std::string>(), HasSubstr("empty: HTTP 204")) << bad.err;
  EXPECT_EQ(Listed("page").value("last_error_code", ""), "sub.format");
  EXPECT_EQ(Listed("page").value("nodes", -1), 0);
  EXPECT_EQ(Listed("empty").value("last_error_code", ""), "sub.http");
  EXPECT_THAT(bad.out + bad.err, Not(HasSubstr(kToken)));

  // The provider fails: the old nodes stay, the failures are counted and
  // the event says so.
  srv.Remove("air.yaml");
  for (int round = 1; round <= 2; ++round) {
    auto failed = Ostrel({"--json", "sub", "update", "--name", "air"});
    ASSERT_EQ(failed.code, 6) << failed.out << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("air: HTTP 404")) << failed.err;
    const tree::Tree air = Listed("air");
    EXPECT_EQ(air.value("nodes", 0), 2);
    EXPECT_EQ(air.value("failures", 0), round);
    EXPECT_EQ(air.value("last_error_code", ""), "sub.http");
  }
  auto events = Ostrel({"--json", "event", "list"});
  ASSERT_EQ(events.code, 0) << events.err;
  EXPECT_THAT(events.out, HasSubstr("air: update failed ("));
  EXPECT_THAT(events.out, HasSubstr("still using its 2 cached node(s)"));
  for (const std::string& text : {events.out, ReadHomeFile("subscriptions/" + daemon::SafeName("air") + ".yaml"),
                                  Ostrel({"--json", "sub", "list"}).out}) {
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
  }

  // A rule names HK 01; the provider's new list drops it. The profile
  // cannot take it, the old records stay in use and later edits work.
  StopDaemon();
  WriteProfile(Profile(srv, "  - DOMAIN,hk.example,HK 01\n"));
  StartDaemon();
  srv.Put("air.yaml", subsfixture::ClashDoc({subsfixture::SocksProxy("JP 01", 18389),
                                             subsfixture::SocksProxy("SG 01", 18390)}));
  auto refused = Ostrel({"--json", "sub", "update", "--name", "air"});
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_THAT(refused.out + refused.err, HasSubstr("update air: "));
  EXPECT_THAT(refused.out + refused.err, HasSubstr("invalid"));
  const std::string cache = ReadHomeFile("subscriptions/" + daemon::SafeName("air") + ".yaml");
  EXPECT_THAT(cache, HasSubstr("HK 01"));
  EXPECT_THAT(cache, Not(HasSubstr("SG 01")));
  EXPECT_EQ(Listed("air").value("nodes", 0), 2);
  auto mode = Ostrel({"--json", "mode", "set", "--mode", "global"});
  EXPECT_EQ(mode.code, 0) << mode.out << mode.err;

  // The same stays true after a restart: the file was put back too.
  StopDaemon();
  StartDaemon();
  EXPECT_EQ(Listed("air").value("nodes", 0), 2);
  auto mode_back = Ostrel({"--json", "mode", "set", "--mode", "rule"});
  EXPECT_EQ(mode_back.code, 0) << mode_back.out << mode_back.err;
}

}  // namespace
}  // namespace ostrel
