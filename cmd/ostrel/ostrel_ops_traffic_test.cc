// Live traffic and acknowledged changes end to end on the real program:
// `traffic show` during a paced download through a loopback node, the id of
// a `conn list` row closing that connection, and changes answered only once
// state.json holds them (the daemon killed right after the answer).

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

TEST_F(DaemonTest, TrafficShowsTheDownloadRateAndConnListTheIdToClose) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer web(dir_.path());
  ASSERT_TRUE(web.ok()) << web.Log();
  WriteProfile(ProfileHead() + peers.AllThroughDante());
  StartDaemon();
  StartCore();

  // /slow sends 1 KiB every 20 ms: about 50 KB/s for as long as it runs.
  auto download = CurlInBackground(mixed_, web.URL("/slow"), dir_.path());
  tree::Tree t;
  // Asked again until the rate shows, for at most 20 s.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto shown = Ostrel({"--json", "traffic", "show"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    t = JSONOf(shown.out);
    if (t.value("down_bps", std::int64_t{0}) > 10 * 1024) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(t.value("down_bps", std::int64_t{0}), 10 * 1024) << tree::WriteJSON(t);
  EXPECT_GT(t.value("down_total", std::int64_t{0}), 10 * 1024) << tree::WriteJSON(t);
  auto text = OnTerminal({"traffic", "show"});
  ASSERT_EQ(text.code, 0) << text.out;
  EXPECT_EQ(text.out.find("↓ 0 B/s"), std::string::npos) << text.out;

  // The row carries the id that `conn close --id` takes.
  auto rows = OnTerminal({"conn", "list"});
  ASSERT_EQ(rows.code, 0) << rows.out;
  std::smatch m;
  const std::regex row("([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}) +127\\.0\\.0\\.1");
  ASSERT_TRUE(std::regex_search(rows.out, m, row)) << rows.out;
  auto closed = Ostrel({"conn", "close", "--id", m[1].str()});
  EXPECT_EQ(closed.code, 0) << closed.out << closed.err;
  EXPECT_GE(download->Wait(10s), 0) << "the download outlived its connection's close";
}

// Each change is answered only once state.json holds it: a kill -9 right
// after the answer loses nothing.
TEST_F(DaemonTest, AnsweredChangesSurviveAKillRightAfter) {
  struct Case {
    std::vector<std::string> command;
    std::string key, member, want;  // state.json's key (and member of it) and the value
  };
  const Case cases[] = {
      {{"group", "select", "--group", "Proxy", "--member", "DIRECT"}, "selected", "Proxy", "DIRECT"},
      {{"settings", "set", "--log-level", "debug"}, "log_level", "", "debug"},
  };
  WriteProfile(ProfileHead() +
               "proxies:\n  - {name: far, type: socks, server: 127.0.0.1, port: 9}\n"
               "groups:\n  - {name: Proxy, type: select, proxies: [far, DIRECT]}\nrules:\n  - MATCH,Proxy\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command[1]);
    StartDaemon();
    auto r = Ostrel(c.command);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    KillDaemon();
    const tree::Tree st = ReadHomeJSON("state.json");
    ASSERT_TRUE(st.is_object()) << ReadHomeFile("state.json");
    tree::Tree got = st.value(c.key, tree::Tree());
    if (!c.member.empty()) got = got.is_object() ? got.value(c.member, tree::Tree()) : tree::Tree();
    EXPECT_EQ(got, c.want) << tree::WriteJSON(st);
  }
}

}  // namespace
}  // namespace ostrel
