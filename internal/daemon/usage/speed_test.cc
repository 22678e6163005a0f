// Speed picking on a real service over an engine whose latencies and
// downloads the test sets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/service_fake_test.h"
#include "internal/daemon/usage/usage.h"

namespace ostrel::daemon::usage {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;

// Serves as engine, downloader and statistics source in one object, so the service under test
// measures against the tables below. The tables are read under mu, the lock the tests also take
// before they look at the recorded downloads.
class SpeedEngine : public FakeEngine, public core::Downloader, public core::Stats {
 public:
  failure::Result<std::vector<core::Delay>> Test(const core::Context&, const std::vector<std::string>& names,
                                                 std::string_view, std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    ++tests;
    std::vector<core::Delay> out;
    for (const auto& n : names) {
      auto it = ms.find(n);
      // A name missing from ms answers with a timeout entry rather than failing the whole call, so
      // one dead line still leaves results for the others.
      out.push_back(it == ms.end() ? core::Delay{.name = n, .error = "timeout"} : core::Delay{.name = n, .ms = it->second});
    }
    return out;
  }
  // Simulates the rate without waiting: the bytes are capped at max and the time is scaled to
  // match. With a rate of 2621440 and a max of 1048576 it reports 1048576 bytes in 0.4 s, which
  // works out to 2621440 bytes per second again. A rate of 0 would divide by zero, so a line that
  // should fail is left out of bps instead.
  core::DownloadResult Download(const core::Context&, std::string_view outbound, std::string_view url,
                                std::int64_t max) override {
    std::lock_guard lock(mu);
    downloads.push_back(std::string(outbound) + " " + std::string(url));
    auto it = bps.find(std::string(outbound));
    // The long message is deliberate test input: the first test expects this failure to be stored
    // and logged as plain "timeout".
    if (it == bps.end()) return {.error = failure::Error{.message = "download: context deadline exceeded"}};
    // One second's worth, at most the limit asked for.
    return {.bytes = std::min(it->second, max), .took = std::chrono::nanoseconds(
                                                    std::chrono::seconds(1)) * std::min(it->second, max) / it->second};
  }
  failure::Status CloseConnection(std::string_view) override { return failure::Ok(); }
  failure::Result<std::vector<core::Connection>> Connections() override { return std::vector<core::Connection>{}; }
  failure::Result<core::Traffic> Totals() override { return core::Traffic{}; }

  std::map<std::string, std::int64_t> ms;
  std::map<std::string, std::int64_t> bps;
  std::vector<std::string> downloads;
  int tests = 0;  // latency tests asked for
};

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Members are destroyed in reverse order, so the service goes first, then this reference to the
// engine, and the temporary home last.
struct SpeedFixture : ::testing::Test {
  TempHome home;
  std::shared_ptr<SpeedEngine> engine = std::make_shared<SpeedEngine>();
  std::unique_ptr<Service> s;

  void SetUp() override {
    std::string proxies;
    for (const char* n : {"A", "B", "C", "D", "E", "F"}) {
      proxies += std::string("  - {name: ") + n + ", type: http, server: 127.0.0.1, port: 9}\n";
    }
    // Auto and Wide share A, B and C, which lets a test see whether shared lines are measured
    // twice. Plain has no proxy of its own, only DIRECT and REJECT, and the tests expect no result
    // for it.
    WriteFile(home.path / "profile.yaml",
              "mode: rule\nproxies:\n" + proxies +
                  "groups:\n"
                  "  - {name: Auto, type: select, pick: speed, proxies: [A, B, C, DIRECT]}\n"
                  "  - {name: Wide, type: select, pick: speed, proxies: [A, B, C, D, E, F]}\n"
                  "  - {name: Plain, type: select, pick: speed, proxies: [DIRECT, REJECT]}\n"
                  "rules: [\"MATCH,Auto\"]\n");
    auto made = Service::New(FakeOptions(home.path, engine));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    s = std::move(*made);
    // The order matters: the first endpoint is tried before the second, and a line that fails on
    // the first is expected to show up in downloads with the second too.
    s->UsageSlice().SetSpeedEndpoints({"https://one.test/__down?bytes=1048576", "http://two.test/1mb.test"});
    engine->running = true;
  }
  std::vector<std::string> Texts(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : s->RecordsSlice().Events(200)) {
      if (e.kind == kind) out.push_back(e.text);
    }
    return out;
  }
};

// Latency only chooses the candidates; the download rate decides. B answers first (20 ms), so Auto
// moves there at once, and then to A when its 2621440 bytes/s beat B's 1048576. In Wide, F has the
// highest rate but the fifth latency (60 ms), so it is never downloaded.
TEST_F(SpeedFixture, RealPickMovesToTheFastestAndStoresEveryLine) {
  engine->ms = {{"A", 50}, {"B", 20}, {"D", 30}, {"E", 40}, {"F", 60}};
  engine->bps = {{"A", 2621440}, {"B", 1048576}, {"D", 4000}, {"F", 9000000}};
  auto pick = s->UsageSlice().PickBySpeed(core::Context(), false);
  ASSERT_TRUE(pick.has_value()) << pick.error().message;
  // Wide: only the four quickest (B, D, E, A) are downloaded, so F never is.
  EXPECT_EQ(pick->groups, (std::map<std::string, std::string>{{"Auto", "A"}, {"Wide", "A"}}));
  EXPECT_EQ(pick->speeds.at("A").bps, 2621440);
  EXPECT_EQ(pick->speeds.at("A").ms, 50);
  // E answers the latency test but has no rate, so it gets an entry with an error. C never
  // answered and F was not among the four quickest, so neither has an entry at all.
  EXPECT_EQ(pick->speeds.at("E").error, "timeout");
  EXPECT_FALSE(pick->speeds.contains("F"));
  EXPECT_FALSE(pick->speeds.contains("C"));
  {
    std::lock_guard lock(engine->mu);
    // A line in two groups is measured once; a failing one tries both endpoints.
    EXPECT_EQ(std::count(engine->downloads.begin(), engine->downloads.end(), "A https://one.test/__down?bytes=1048576"), 1);
    EXPECT_THAT(engine->downloads, Contains("E http://two.test/1mb.test"));
    EXPECT_THAT(engine->selects, Contains("Auto=B"));
    EXPECT_EQ(engine->selects.back(), "Wide=A");
  }
  const auto speed = Texts("speed");
  // C is the line that did not answer, and DIRECT is not counted among the three. Rates are whole
  // units of 1024 bytes: 2621440 / 1024 = 2560, while D's 4000 bytes/s is cut down to 3 KB/s.
  EXPECT_THAT(speed, Contains("Auto: 2 of 3 lines answered; downloads: B 1024 KB/s, A 2560 KB/s"));
  EXPECT_THAT(speed, Contains(HasSubstr("Wide: 5 of 6 lines answered; downloads: B 1024 KB/s, D 3 KB/s, E failed (timeout), A 2560 KB/s")));
  const auto select = Texts("select");
  EXPECT_THAT(select, Contains("Auto → B (current line did not answer; quickest answer 20 ms); moved 0 open connections"));
  EXPECT_THAT(select, Contains("Auto → A (fastest download, 2560 KB/s); moved 0 open connections"));
  const std::string file = ReadAll(home.path / "speeds.json");
  EXPECT_THAT(file, HasSubstr("\"A\": {\n    \"bps\": 2621440,\n    \"ms\": 50,\n    \"checked_at\""));
  EXPECT_THAT(file, HasSubstr("\"error\": \"timeout\""));
  EXPECT_EQ(s->UsageSlice().Speeds().groups, pick->groups);
  EXPECT_THAT(ReadAll(home.path / "state.json"), HasSubstr("\"Auto\": \"A\""));
}

// The first, real pick stores B as the winner. The rates then change so that a dry run must answer
// differently (A at 9000), which makes any leak into the file, the engine or the stored results
// visible.
TEST_F(SpeedFixture, DryRunMovesAndWritesNothing) {
  engine->ms = {{"A", 50}, {"B", 20}};
  engine->bps = {{"A", 100}, {"B", 5000}};
  ASSERT_TRUE(s->UsageSlice().PickBySpeed(core::Context(), false).has_value());
  const std::string before = ReadAll(home.path / "speeds.json");
  const auto selects = engine->selects.size();
  engine->bps = {{"A", 9000}, {"B", 5000}};
  auto dry = s->UsageSlice().PickBySpeed(core::Context(), true);
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_EQ(dry->groups.at("Auto"), "A");
  EXPECT_EQ(dry->speeds.at("A").bps, 9000);
  EXPECT_EQ(ReadAll(home.path / "speeds.json"), before);
  EXPECT_EQ(engine->selects.size(), selects);
  EXPECT_EQ(s->UsageSlice().Speeds().groups.at("Auto"), "B");
  EXPECT_EQ(s->UsageSlice().Speeds().speeds.at("A").bps, 100);
}

TEST_F(SpeedFixture, RefusalsAndTheStoredResults) {
  engine->running = false;
  auto off = s->UsageSlice().PickBySpeed(core::Context(), false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().code, "unavailable");
  EXPECT_EQ(off.error().message, "Ostrel is off");
  EXPECT_EQ(off.error().suggestion, "turn Ostrel on first");
  // Reading the results works while the engine is off; only picking is refused. With no pick made
  // yet, both maps are empty rather than absent.
  auto [status, body] = ServeRoute(*s, "GET", "/v1/speed");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(tree::WriteJSON(body), R"({"groups":{},"speeds":{}})");
  auto [bad, _] = ServeRoute(*s, "POST", "/v1/speed", "", "[1");
  EXPECT_EQ(bad, 400);
}

TEST_F(SpeedFixture, StartsOnTheBestKnownOnlyWhenReallyStarted) {
  engine->ms = {{"A", 50}, {"B", 20}};
  engine->bps = {{"A", 100}, {"B", 5000}};
  ASSERT_TRUE(s->UsageSlice().PickBySpeed(core::Context(), false).has_value());
  engine->running = false;
  // Auto's saved line B leaves the group.
  std::string yaml = ReadAll(home.path / "profile.yaml");
  const auto at = yaml.find("proxies: [A, B, C, DIRECT]");
  ASSERT_NE(at, std::string::npos) << yaml;
  // 26 is the length of the text searched for. Wide's list does not match it, because there "D" is
  // followed by a comma, so only Auto loses B.
  yaml.replace(at, 26, "proxies: [A, C, DIRECT]");
  ASSERT_TRUE(s->PutProfile({.yaml = yaml}).has_value());
  const std::string note = "Auto starts on A (best known; its saved line \"B\" is gone)";
  // The dry run has to come before the real start: once the real one has logged the note, its
  // absence could no longer be checked.
  ASSERT_TRUE(s->Start(false, true).has_value());
  EXPECT_THAT(Texts("select"), testing::Not(Contains(note))) << "a dry run records no start";
  ASSERT_TRUE(s->Start(false, false).has_value());
  EXPECT_THAT(Texts("select"), Contains(note));
}

// Runs the loop on its own thread and polls for its result for up to 20 seconds, since the loop
// chooses when to pick. The three marks arrive together and must be merged into a single pick.
TEST_F(SpeedFixture, ChangesInQuickSuccessionMakeOnePick) {
  engine->ms = {{"A", 50}, {"B", 20}};
  engine->bps = {{"A", 100}, {"B", 5000}};
  core::Context ctx = core::Context().WithCancel();
  std::thread loop([&] { s->UsageSlice().PickBySpeedLoop(ctx); });
  for (int i = 0; i < 3; ++i) s->UsageSlice().MarkSpeedDirty();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (s->UsageSlice().Speeds().groups.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(s->UsageSlice().Speeds().groups.at("Auto"), "B");
  // The kicks that came during the wait are spent: nothing is due again.
  std::this_thread::sleep_for(3s);
  // The loop runs until its context is cancelled, so joining first would hang.
  ctx.Cancel();
  loop.join();
  std::lock_guard lock(engine->mu);
  EXPECT_EQ(engine->tests, 2) << "one pick: one latency test for each of Auto and Wide";
}

}  // namespace
}  // namespace ostrel::daemon::usage
