// Group edits end to end: `ostrel group set` and `ostrel group remove`
// against a running `daemon run`, with the engine carrying curl through
// the loopback peers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// The error object `ostrel --json` writes for a refusal.
tree::Tree ErrorOf(const Ran& r) { return JSONOf(r.err); }

// A missing "details" gives an empty list, so a comparison fails with readable values instead of
// on the lookup. The order is kept, and callers compare it too.
std::vector<std::string> Details(const tree::Tree& e) {
  std::vector<std::string> out;
  if (e.contains("details")) {
    for (const auto& d : e["details"]) out.push_back(d.get<std::string>());
  }
  return out;
}

// Eight refused commands, each run for real and as a dry run, against one daemon. The file and
// revision are compared once after all sixteen, so a single write by any of them fails the test.
TEST_F(DaemonTest, GroupSetRefusalsChangeNothing) {
  WriteProfile(ProfileHead() +
               "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.1, port: 1}\n"
               "groups:\n  - {name: Proxy, type: select, proxies: [n1, DIRECT]}\n"
               "rules:\n  - MATCH,DIRECT\n");
  StartDaemon();
  const std::string before = ReadHomeFile("profile.yaml");
  const std::string rev = Revision();
  // `flags` must begin with --name and --type and their values, because the failure text prints
  // items 1 and 3 as the group's name and type. Exit 2 goes with bad_request and exit 5 with
  // invalid.
  struct Case {
    std::vector<std::string> flags;
    int exit;
    std::string code;
    std::string message;  // empty: the command line's own refusal
  } cases[] = {
      {{"--name", "  ", "--type", "select", "--proxies", "n1"}, 2, "bad_request", "a group needs a name"},
      {{"--name", "App: Firefox", "--type", "select", "--proxies", "n1"}, 5, "invalid",
       "group names starting with \"App: \" are Ostrel's"},
      {{"--name", "G", "--type", "Select", "--proxies", "n1"}, 2, "bad_request", ""},
      {{"--name", "G", "--type", "select", "--filter", "HK"}, 2, "bad_request", "group \"G\" has no members"},
      {{"--name", "G", "--type", "select", "--proxies", "n1,G"}, 5, "invalid", "group \"G\" cannot contain itself"},
      {{"--name", "G", "--type", "smart", "--proxies", "n1", "--strategy", "round-robin"}, 2, "bad_request",
       "group \"G\" is smart"},
      {{"--name", "n1", "--type", "select", "--proxies", "DIRECT"}, 5, "invalid", "\"n1\" is a node"},
      {{"--name", "G", "--type", "select", "--proxies", "nowhere"}, 5, "invalid", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json", "group", "set"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    for (bool dry : {false, true}) {
      // The flag is added to the arguments of the first pass, so the real command runs first and
      // the preview must be refused with the same code and message.
      if (dry) args.push_back("--dry-run");
      auto r = Ostrel(args);
      SCOPED_TRACE(r.err);
      EXPECT_EQ(r.code, c.exit) << c.flags[1] << " " << c.flags[3];
      const tree::Tree e = ErrorOf(r);
      EXPECT_EQ(e.value("error", ""), c.code);
      // An empty message leaves the wording unchecked; the exit code and error code are still
      // compared.
      if (!c.message.empty()) {
        EXPECT_EQ(e.value("message", ""), c.message);
      }
    }
  }
  EXPECT_EQ(ReadHomeFile("profile.yaml"), before);
  EXPECT_EQ(Revision(), rev);
}

// Adding, replacing and removing groups moves the running engine's traffic;
// a dry run exits 10 and moves nothing.
TEST_F(DaemonTest, GroupSetAndRemoveMoveTraffic) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer echo(dir_.path(), {"127.0.0.5"});
  ASSERT_TRUE(echo.ok()) << echo.Log();
  WriteProfile(ProfileHead() + "proxies:\n" + peers.AllNodes() +
               "groups:\n  - {name: Proxy, type: select, proxies: [dante]}\n"
               "rules:\n  - IP-CIDR,127.0.0.5/32,Proxy\n  - MATCH,DIRECT\n");
  StartDaemon();
  StartCore();
  const std::string url = echo.URL("/", "127.0.0.5");
  EXPECT_EQ(Curl(url).out, "127.0.0.2");

  // The blanks around the name are dropped: " Proxy " replaces the existing group instead of
  // adding a second one, and the summary further down says "group Proxy set".
  auto dry = Ostrel({"--json", "group", "set", "--name", " Proxy ", "--type", "select", "--proxies", "tiny",
                     "--dry-run"});
  ASSERT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_TRUE(JSONOf(dry.out).value("dry_run", false));
  // Same answer as before the preview, so the running engine was not touched.
  EXPECT_EQ(Curl(url).out, "127.0.0.2");

  auto set = Ostrel({"--json", "group", "set", "--name", " Proxy ", "--type", "select", "--proxies", "tiny"});
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  const tree::Tree change = JSONOf(set.out);
  EXPECT_EQ(change.value("summary", ""), "group Proxy set");
  EXPECT_TRUE(change.value("reloaded", false));
  EXPECT_FALSE(change.value("backup_id", "").empty());
  // The same daemon and engine now answer through tiny, so the edit took effect without a restart
  // by the test.
  EXPECT_EQ(Curl(url).out, "127.0.0.3");

  // No rule or group refers to Spare, which is why it can be removed below while Proxy cannot.
  auto added = Ostrel({"group", "set", "--name", "Spare", "--type", "fallback", "--proxies", "ss,dante"});
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  auto in_use = Ostrel({"--json", "group", "remove", "--name", "Proxy"});
  EXPECT_EQ(in_use.code, 5) << in_use.err;
  // The detail quotes the whole rule, so a user can find the line to change. MATCH,DIRECT does not
  // name the group and is not listed.
  EXPECT_EQ(Details(ErrorOf(in_use)), std::vector<std::string>{"rule IP-CIDR,127.0.0.5/32,Proxy"});

  auto dry_remove = Ostrel({"group", "remove", "--name", "Spare", "--dry-run"});
  EXPECT_EQ(dry_remove.code, 10) << dry_remove.out << dry_remove.err;
  EXPECT_NE(ReadHomeFile("profile.yaml").find("Spare"), std::string::npos);
  auto removed = Ostrel({"--json", "group", "remove", "--name", "Spare"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(JSONOf(removed.out).value("summary", ""), "group Spare removed");
  EXPECT_EQ(ReadHomeFile("profile.yaml").find("Spare"), std::string::npos);

  // Removing a missing group is an error with its own exit code, 3; with --if-exists the same call
  // succeeds.
  auto again = Ostrel({"--json", "group", "remove", "--name", "Spare"});
  EXPECT_EQ(again.code, 3) << again.err;
  EXPECT_EQ(ErrorOf(again).value("reason_code", ""), "group.not_found");
  EXPECT_EQ(Ostrel({"group", "remove", "--name", "Spare", "--if-exists"}).code, 0);
  // Still tiny: the refused removal of Proxy and the edits to Spare left the group in use alone.
  EXPECT_EQ(Curl(url).out, "127.0.0.3");
}

// G is used in three kinds of places: as the way to n2, as a rule's target and in a network
// policy's selection. The refusal has to name all three, not stop at the first.
TEST_F(DaemonTest, GroupRemoveListsEveryUser) {
  WriteProfile(ProfileHead() +
               "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.1, port: 1}\n"
               "  - {name: n2, type: socks5, server: 127.0.0.1, port: 2}\n"
               "groups:\n  - {name: Proxy, type: select, proxies: [n1, DIRECT]}\n"
               "  - {name: G, type: select, proxies: [n1]}\n"
               "via: {n2: G}\n"
               "network_policies:\n  - {name: office, match: {ssid: [Office]}, select: {G: n1}}\n"
               "rules:\n  - DOMAIN,x.example,G\n  - MATCH,Proxy\n");
  StartDaemon();
  const std::string before = ReadHomeFile("profile.yaml");
  // The real removal runs first. Had it gone through, the preview after it would no longer find G,
  // so both passes also show that the group is still there.
  for (bool dry : {false, true}) {
    std::vector<std::string> args = {"--json", "group", "remove", "--name", "G"};
    if (dry) args.push_back("--dry-run");
    auto r = Ostrel(args);
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    const tree::Tree e = ErrorOf(r);
    EXPECT_EQ(e.value("error", ""), "invalid");
    EXPECT_EQ(e.value("message", ""), "group \"G\" is still in use (3 reference(s))");
    EXPECT_EQ(e.value("suggestion", ""), "change or remove these first");
    EXPECT_EQ(e.value("reason_code", ""), "group.in_use");
    // The whole list is compared, so the order is part of the check: via, then rules, then network
    // policies. Its three entries match the count in the message.
    EXPECT_EQ(Details(e), (std::vector<std::string>{"via: n2 goes via it", "rule DOMAIN,x.example,G",
                                                    "network policy office"}));
  }
  EXPECT_EQ(ReadHomeFile("profile.yaml"), before);
}

}  // namespace
}  // namespace ostrel
