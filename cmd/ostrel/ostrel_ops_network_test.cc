// Listeners, sub-rule tables and the DNS query end to end: the shipped
// program against a running `daemon run`, the engine answering DNS from a
// local unbound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;
using testing::HasSubstr;

class NetworkOps : public DaemonTest {
 protected:
  // unbound on a free port answering example.test; empty when it runs.
  std::string StartUnbound() {
    // The returned text is the reason for skipping, so a machine without unbound skips the test
    // and does not fail it.
    if (!HasProgram("unbound")) return "unbound is not installed";
    // Profile() writes this port into the YAML, so StartUnbound has to run before it; until then
    // the port is 0.
    dns_ = FreeTcpPort();
    const std::string conf =
        proxycore::prototest::UnboundConf(dir_.path().string(), dns_, {"example.test. 300 IN A 10.9.8.7"});
    WriteAll(dir_.path() / "unbound.conf", conf);
    // -d keeps unbound in the foreground, so the Child holds the server process itself.
    unbound_ = std::make_unique<proxycore::prototest::Child>(
        std::vector<std::string>{"unbound", "-d", "-c", (dir_.path() / "unbound.conf").string()},
        (dir_.path() / "unbound.log").string());
    if (!unbound_->WaitTcp(static_cast<std::uint16_t>(dns_))) return "unbound did not start: " + unbound_->Log();
    return "";
  }
  std::string Profile() const {
    // Both the direct and the remote list name the local unbound, so the answer is the same
    // whichever of them the engine asks.
    const std::string dns = "\"127.0.0.1:" + std::to_string(dns_) + "\"";
    return ProfileHead() + "dns:\n  direct: [" + dns + "]\n  remote: [" + dns + "]\nrules:\n  - MATCH,DIRECT\n";
  }

  int dns_ = 0;
  std::unique_ptr<proxycore::prototest::Child> unbound_;
};

TEST_F(NetworkOps, DNSQueryExplainsThenAnswersThroughTheEngine) {
  if (std::string p = StartUnbound(); !p.empty()) GTEST_SKIP() << p;
  WriteProfile(Profile());
  StartDaemon();

  // The name is given in mixed case with a trailing dot and comes back as example.test, with A as
  // the default type. With the core stopped the command still succeeds, explaining the query and
  // adding a note in place of the answer.
  Ran off = OnTerminal({"dns", "query", "--name", "Example.TEST."});
  ASSERT_EQ(off.code, 0) << off.out << off.err;
  EXPECT_THAT(off.out, HasSubstr("query   example.test A\n"));
  EXPECT_THAT(off.out, HasSubstr("note    the core is not running; start it to see the answer\n"));

  StartCore();
  Ran on = OnTerminal({"dns", "query", "--name", "example.test"});
  ASSERT_EQ(on.code, 0) << on.out << on.err;
  // The check stops before the TTL number, which counts down while an answer is cached.
  EXPECT_THAT(on.out, HasSubstr("answer  A 10.9.8.7 ttl "));
  EXPECT_THAT(on.out, HasSubstr("fake ip no\n"));

  Ran ip = Ostrel({"dns", "query", "--name", "10.0.0.1"});
  EXPECT_EQ(ip.code, 2) << ip.out << ip.err;
  // The backslash before the quote is part of the output: the error arrives as JSON, where quotes
  // inside a message are escaped.
  EXPECT_THAT(ip.err, HasSubstr("10.0.0.1\\\" is an IP address, not a name"));
}

TEST_F(NetworkOps, ListenersAndTablesWithTheirReferences) {
  WriteProfile(ProfileHead() + "rules:\n  - MATCH,DIRECT\n");
  StartDaemon();
  const std::string port = std::to_string(FreeTcpPort());

  // The table is created first because the listener below refers to it by name.
  Ran set = Ostrel({"subrule", "set", "--name", "work", "--rule", "DOMAIN-SUFFIX,corp.test,DIRECT"});
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  Ran add = Ostrel({"listener", "add", "--name", "office", "--listen", "127.0.0.1:" + port, "--rules", "work"});
  ASSERT_EQ(add.code, 0) << add.out << add.err;
  // On every address and without a user: refused.
  Ran open = Ostrel({"listener", "add", "--name", "lan", "--listen", "0.0.0.0:" + port});
  EXPECT_EQ(open.code, 2) << open.out << open.err;
  EXPECT_THAT(open.err, HasSubstr("would let any device on the network use it without a password"));
  // A fresh port is used because office already holds the first one, so a port clash cannot decide
  // the result. Exit code 10 means the change would be accepted, and the dry run leaves it
  // unsaved.
  const std::string lan = "0.0.0.0:" + std::to_string(FreeTcpPort());
  Ran opened = Ostrel({"listener", "add", "--name", "lan", "--listen", lan, "--open", "--dry-run"});
  EXPECT_EQ(opened.code, 10) << opened.out << opened.err;

  Ran list = OnTerminal({"listener", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("office           mixed  127.0.0.1:" + port));
  EXPECT_THAT(list.out, HasSubstr("sub-rules work\nsub-rule tables: work\n"));

  Ran tables = OnTerminal({"subrule", "list"});
  ASSERT_EQ(tables.code, 0) << tables.err;
  // The whole output is compared, so it also pins who uses the table, the rule numbering from 0
  // and the hint about the absent MATCH.
  EXPECT_EQ(tables.out,
            "work (listener office)\n    0 DOMAIN-SUFFIX,corp.test,DIRECT\n"
            "      (no MATCH: falls back to the main rules)\n");

  Ran used = Ostrel({"subrule", "remove", "--name", "work"});
  // The listener still points at the table, so removal is refused with exit code 5 and the details
  // name the listener to deal with first.
  EXPECT_EQ(used.code, 5) << used.out << used.err;
  EXPECT_THAT(used.err, HasSubstr("is still in use (1 reference(s))"));
  EXPECT_THAT(used.err, HasSubstr("\"details\":[\"listener office\"]"));

  // The order matters: once office is gone nothing refers to work, and the removal refused above
  // succeeds.
  ASSERT_EQ(Ostrel({"listener", "remove", "--name", "office"}).code, 0);
  ASSERT_EQ(Ostrel({"subrule", "remove", "--name", "work"}).code, 0);
  EXPECT_THAT(OnTerminal({"listener", "list"}).out, HasSubstr("no listeners\n"));
  // Both lists must be present and empty, not left out. This also shows that the refused and the
  // dry-run "lan" listeners were never stored.
  EXPECT_EQ(APIGet("/v1/listeners"), (tree::Tree{{"listeners", tree::Tree::array()}, {"sub_rules", tree::Tree::array()}}));
}

TEST_F(NetworkOps, ExtraPortsReachOtherDevicesOnlyWithLANAccess) {
  WriteProfile(ProfileHead() + "rules:\n  - MATCH,DIRECT\n");
  StartDaemon();
  // Kept for comparison, so that each refusal can be shown to leave the profile file unchanged to
  // the byte.
  const std::string saved = ReadHomeFile("profile.yaml");
  const std::string port = std::to_string(FreeTcpPort());

  // The same port serves both flags, because neither request gets as far as being saved.
  for (const std::string flag : {"--socks-listen", "--http-listen"}) {
    SCOPED_TRACE(flag);
    Ran open = Ostrel({"--json", "settings", "set", flag, "0.0.0.0:" + port});
    EXPECT_EQ(open.code, 2) << open.out << open.err;
    const tree::Tree e = JSONOf(open.err);
    EXPECT_EQ(e["reason_code"], "settings.listen_not_local");
    EXPECT_EQ(e["suggestion"], "use 127.0.0.1, or turn on access for devices on your network");
    EXPECT_EQ(ReadHomeFile("profile.yaml"), saved);
  }
  // Asking for LAN access in the same request is the opt-in.
  Ran asked = Ostrel({"settings", "set", "--socks-listen", "0.0.0.0:" + port, "--allow-lan", "--dry-run"});
  // The address refused in the loop now passes as far as the dry run goes, so --allow-lan alone
  // makes the difference.
  EXPECT_EQ(asked.code, 10) << asked.out << asked.err;
  // A bare port stays on this computer.
  Ran local = Ostrel({"settings", "set", "--socks-listen", ":" + port});
  ASSERT_EQ(local.code, 0) << local.out << local.err;
  EXPECT_EQ(APIGet("/v1/settings")["socks_listen"], "127.0.0.1:" + port);
}

}  // namespace
}  // namespace ostrel
