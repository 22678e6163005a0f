// Counted usage and speed picking end to end: curl through a loopback node
// shows up per app and line in "GET /v1/stats" and `ostrel stats`, the
// store outlives a stop and a kill -9, and `ostrel node speed` moves a
// speed group to the faster of two loopback lines, one slowed by a relay
// that passes about 1 MB/s.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// The item named `name` of a usage list, or null.
tree::Tree Item(const tree::Tree& list, const std::string& name) {
  for (const auto& i : list) {
    if (i.value("name", "") == name) return i;
  }
  return tree::Tree();
}

constexpr std::int64_t kTenMB = 10 * 1024 * 1024;

TEST_F(DaemonTest, CurlIsCountedForItsAppAndLineAndTheStoreOutlivesAKill) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer web(dir_.path());
  ASSERT_TRUE(web.ok()) << web.Log();
  WriteProfile(ProfileHead() + peers.AllThroughDante());
  StartDaemon();
  StartCore();
  auto got = Curl(web.URL("/bytes/" + std::to_string(kTenMB)), {"-o", "/dev/null", "-w", "%{size_download}"});
  ASSERT_EQ(got.code, 0) << got.err;
  ASSERT_EQ(got.out, std::to_string(kTenMB));

  tree::Tree day;
  ASSERT_TRUE(Eventually([&] {
    tree::Tree u = APIGet("/v1/stats?days=1");
    if (u["days"].empty()) return false;
    day = u["days"][0];
    return Item(day["apps"], "curl").value("down", 0) >= kTenMB;
  })) << day.dump();
  const tree::Tree curl = Item(day["apps"], "curl");
  EXPECT_LT(curl["down"].get<std::int64_t>(), kTenMB + 64 * 1024) << "counted once, headers aside";
  EXPECT_GT(curl["up"].get<std::int64_t>(), 0);
  EXPECT_EQ(Item(day["vias"], "dante")["down"], curl["down"]);
  EXPECT_TRUE(day["devices"].empty()) << "a loopback client is no LAN device";

  auto shown = Ostrel({"stats", "show", "--days", "1"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  const tree::Tree cli_day = JSONOf(shown.out)["days"][0];
  EXPECT_EQ(Item(cli_day["apps"], "curl"), curl) << shown.out;
  EXPECT_EQ(Item(cli_day["vias"], "dante")["down"], curl["down"]) << shown.out;
  auto series = Ostrel({"--json", "stats", "series", "--by", "line", "--range", "today"});
  ASSERT_EQ(series.code, 0) << series.err;
  EXPECT_EQ(JSONOf(series.out)["items"][0]["name"], "dante") << series.out;

  // A stop writes the store; a restart reads it back.
  StopDaemon();
  ASSERT_TRUE(fs::exists(Home() / "stats.db"));
  StartDaemon();
  EXPECT_EQ(Item(APIGet("/v1/stats?days=1")["days"][0]["apps"], "curl")["down"], curl["down"]);

  // A kill -9 loses at most the last minute's counts, never the file.
  StartCore();
  ASSERT_EQ(Curl(web.URL("/bytes/1000"), {"-o", "/dev/null"}).code, 0);
  KillDaemon();
  StartDaemon();
  EXPECT_GE(Item(APIGet("/v1/stats?days=1")["days"][0]["apps"], "curl").value("down", 0), curl["down"].get<std::int64_t>());
  StopDaemon();
}

TEST_F(DaemonTest, NodeSpeedPicksTheFasterLineAndADryRunWritesNothing) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer web(dir_.path());
  ASSERT_TRUE(web.ok()) << web.Log();
  DelayForwarder slow(dir_.path(), peers.dante_port, 1, 1000000);  // about 1 MB/s
  ASSERT_TRUE(slow.ok());
  ::setenv("OSTREL_SPEED_ENDPOINTS", web.URL("/bytes/1048576").c_str(), 1);
  WriteProfile(ProfileHead() + "test_url: " + web.URL() + "\nproxies:\n" + peers.DanteNode("fast") +
               "  - {name: slow, type: socks, server: 127.0.0.1, port: " + std::to_string(slow.port()) + "}\n" +
               "groups:\n  - {name: Auto, type: select, pick: speed, proxies: [slow, fast]}\n"
               "rules:\n  - MATCH,Auto\n");
  StartDaemon();
  ::unsetenv("OSTREL_SPEED_ENDPOINTS");
  StartCore();
  auto run = Ostrel({"node", "speed"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const tree::Tree pick = JSONOf(run.out);
  EXPECT_EQ(pick["groups"]["Auto"], "fast") << run.out;
  const std::int64_t fast = pick["speeds"]["fast"].value("bps", 0), slow_bps = pick["speeds"]["slow"].value("bps", 0);
  EXPECT_GT(slow_bps, 0) << run.out;
  EXPECT_GT(fast, slow_bps) << run.out;
  const tree::Tree stored = ReadHomeJSON("speeds.json");
  EXPECT_TRUE(stored.contains("fast") && stored.contains("slow")) << stored.dump();
  EXPECT_EQ(ReadHomeJSON("state.json")["selected"]["Auto"], "fast");

  const std::string before = ReadHomeFile("speeds.json");
  auto dry = Ostrel({"node", "speed", "--dry-run"});
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_EQ(JSONOf(dry.out)["dry_run"], true) << dry.out;
  EXPECT_EQ(ReadHomeFile("speeds.json"), before) << "a preview stores nothing";
  auto last = Ostrel({"--json", "node", "speed", "--last"});
  ASSERT_EQ(last.code, 0) << last.err;
  EXPECT_EQ(JSONOf(last.out)["groups"]["Auto"], "fast");
  StopDaemon();
}

}  // namespace
}  // namespace ostrel
