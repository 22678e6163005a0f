// The diagnosis's figures and verdicts, and the diagnosis on a service over
// a scripted engine with a scripted local network.

#include <gtest/gtest.h>

#include <atomic>

#include "internal/daemon/observe/fake_test.h"
#include "internal/daemon/observe/probe.h"

namespace ostrel::daemon::observe {
namespace {

TEST(ScoreTest, ThresholdEdges) {
  struct Case {
    std::int64_t samples, lost;
    std::vector<std::int64_t> ms;
    bool local;  // the local limits, else the line's
    bool bad;
  };
  const Case cases[] = {
      {10, 1, {10}, true, false},                // 100 < 200
      {10, 2, {10}, true, true},                 // 200 >= 200
      {10, 0, {250, 250}, true, false},          // avg 250 is fine
      {10, 0, {251, 251}, true, true},           // 251 is not
      {10, 0, {100, 160}, true, false},          // jitter 60
      {10, 0, {100, 161}, true, true},           // jitter 61
      {6, 2, {100}, false, false},               // 200 < 204
      {6, 3, {100}, false, true},                // 300 >= 204
      {6, 0, {1500, 1500}, false, false},
      {6, 0, {1501, 1501}, false, true},
      {6, 0, {100, 400}, false, false},          // jitter 300
      {6, 0, {100, 401}, false, true},
      {0, 0, {}, true, true},                    // ended before the first sample
  };
  for (const Case& c : cases) {
    api::Probe p{.samples = c.samples, .lost = c.lost};
    Score(p, c.ms, c.local ? kLocalLimits : kLineLimits);
    EXPECT_EQ(p.bad, c.bad) << c.samples << "/" << c.lost << " " << (c.ms.empty() ? 0 : c.ms.back());
  }
  api::Probe one{.samples = 1};
  Score(one, {42}, kLocalLimits);
  EXPECT_EQ(one.avg_ms, 42);
  EXPECT_EQ(one.jitter_ms, 0);
}

TEST(VerdictTest, Table) {
  const api::Probe good{.samples = 10}, unstable{.samples = 10, .lost = 3, .bad = true},
      gone{.samples = 4, .lost = 4, .bad = true}, none{.bad = true},
      bad_line{.samples = 6, .lost = 6, .bad = true}, good_line{.samples = 6},
      weak_line{.samples = 6, .lost = 5, .bad = true}, no_line{.bad = true};
  struct Case {
    const api::Probe& local;
    bool running;
    const api::Probe* line;
    const char* verdict;
  };
  const Case cases[] = {
      {gone, true, nullptr, "offline"},      // no line to try
      {gone, true, &bad_line, "offline"},    // neither path works
      {gone, true, &no_line, "offline"},     // the line probe ended before a sample
      {gone, false, nullptr, "offline"},
      {gone, true, &good_line, "blocked"},   // only the node gets out
      {gone, true, &weak_line, "blocked"},   // one answer through the node is enough
      {unstable, true, &bad_line, "local"},  // both bad: the local one is named
      {unstable, true, &good_line, "local"},
      {unstable, false, nullptr, "local"},
      {none, true, &good_line, "local"},     // ended before the first local sample
      {good, true, &bad_line, "line"},
      {good, true, &weak_line, "line"},
      {good, true, &good_line, "ok"},
      {good, true, nullptr, "ok"},
      {good, false, nullptr, "off"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verdict(c.local, c.running, c.line), c.verdict)
        << c.local.lost << "/" << c.local.samples << " running " << c.running << " line "
        << (c.line ? std::to_string(c.line->lost) + "/" + std::to_string(c.line->samples) : "none");
  }
}

// A local network where every address answers, or none.
Dialer Network(bool up, std::atomic<int>* physical_asks = nullptr) {
  return [up, physical_asks](const std::string&, std::chrono::milliseconds, bool physical) {
    if (physical && physical_asks != nullptr) ++*physical_asks;
    // No right to bind to a device here: an enhanced-mode probe is not
    // independent of the tunnel.
    return Dialed{.connected = up, .independent = !physical};
  };
}

TEST_F(ObserveTest, NoNetworkIsOfflineWithoutALineProbe) {
  Open(kProfile, Peers{.dial = Network(false)});
  engine_->running = true;
  api::Diagnosis d = slice_->Diagnose(core::Context());
  EXPECT_EQ(d.verdict, "offline");
  EXPECT_EQ(d.local.samples, 4);
  EXPECT_EQ(d.local.lost, 4);
  EXPECT_TRUE(d.local.target.empty());
  EXPECT_FALSE(d.line);
  ASSERT_TRUE(slice_->LastDiagnosis());
  EXPECT_EQ(slice_->LastDiagnosis()->verdict, "offline");
}

TEST_F(ObserveTest, BlockedDirectPathWithAWorkingLine) {
  Open(kProfile, Peers{.dial = Network(false)});
  engine_->running = true;
  engine_->groups = {core::GroupState{.name = "Proxy", .type = "select", .members = {"Tokyo"}, .selected = "Tokyo"}};
  engine_->line_ms = {80, 0, 90};  // every third test fails
  api::Diagnosis d = slice_->Diagnose(core::Context());
  EXPECT_EQ(d.verdict, "blocked");
  EXPECT_EQ(d.local.lost, 4);
  EXPECT_EQ(d.node, "Tokyo");
  ASSERT_TRUE(d.line);
  EXPECT_EQ(d.line->samples, 6);
  EXPECT_EQ(d.line->lost, 2);
  EXPECT_EQ(slice_->LastDiagnosis()->verdict, "blocked");
  // The line gets nowhere either: offline after all.
  engine_->line_ms = {0};
  d = slice_->Diagnose(core::Context());
  EXPECT_EQ(d.verdict, "offline");
  ASSERT_TRUE(d.line);
  EXPECT_EQ(d.line->lost, 6);
}

TEST_F(ObserveTest, EngineOffChecksOnlyThisComputer) {
  Open(kProfile, Peers{.dial = Network(true)});
  api::Diagnosis d = slice_->Diagnose(core::Context());
  EXPECT_EQ(d.verdict, "off");
  EXPECT_EQ(d.local.samples, 10);
  EXPECT_EQ(d.local.target, "223.5.5.5:443");
  EXPECT_FALSE(d.line);
  EXPECT_TRUE(d.node.empty());
}

TEST_F(ObserveTest, TheMainSelectGroupsLineIsProbed) {
  Open(kProfile, Peers{.dial = Network(true)});
  engine_->running = true;
  engine_->groups = {core::GroupState{.name = "Proxy", .type = "select", .members = {"Tokyo", "Osaka"},
                                      .selected = "Tokyo"}};
  engine_->line_ms = {100, 2000};  // jitter 1900
  api::Diagnosis d = slice_->Diagnose(core::Context());
  EXPECT_EQ(d.node, "Tokyo");
  ASSERT_TRUE(d.line);
  EXPECT_EQ(d.line->samples, 6);
  EXPECT_EQ(d.line->target, "Tokyo");
  EXPECT_EQ(d.verdict, "line");
  // The group on DIRECT: nothing to probe.
  engine_->groups[0].now = "DIRECT";
  d = slice_->Diagnose(core::Context());
  EXPECT_FALSE(d.line);
  EXPECT_EQ(d.verdict, "ok");
}

TEST_F(ObserveTest, EnhancedModeLocalProbeIsBoundOrMarkedDependent) {
  std::atomic<int> asks{0};
  Open(std::string(kProfile) + "tun: true\n", Peers{.dial = Network(true, &asks)});
  engine_->running = true;
  api::Diagnosis d = slice_->Diagnose(core::Context());
  EXPECT_GT(asks.load(), 0);  // every connection asked for the physical interface
  EXPECT_TRUE(d.local.not_independent);
  // Normal mode needs no binding and the figures stand on their own.
  asks = 0;
  Open(kProfile, Peers{.dial = Network(true, &asks)});
  engine_->running = true;
  d = slice_->Diagnose(core::Context());
  EXPECT_EQ(asks.load(), 0);
  EXPECT_FALSE(d.local.not_independent);
}

}  // namespace
}  // namespace ostrel::daemon::observe
