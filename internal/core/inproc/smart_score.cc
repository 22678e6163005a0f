/*
 * Keeps a bounded history of one member's results and transfer rates, turns it into a single score
 * whose evidence fades with age, and chooses among a list of such scores. Record and AddRate
 * change a history. Score reads it, taking the down state from IsDown and the throughput factor
 * from Rate. SmartDecide then compares finished scores and returns an index with a reason code,
 * which SmartReason turns into text. The time is passed in and no clock is read here, so scores
 * that are compared need to be made with the same now.
 */
#include "internal/core/inproc/smart_score.h"

#include <algorithm>
#include <cmath>

#include "internal/strfmt/format.h"

namespace ostrel::core::inproc {

namespace {

constexpr double kHalfLifeSeconds = 600;
constexpr double kLatencyPivotMs = 500;
constexpr double kUnknownLatencyMs = 5000;
// A mean rate equal to this leaves the score as it is; slower ones cut it by up to a third and
// faster ones raise it by up to a third.
constexpr double kRatePivot = 2097152;
constexpr std::int64_t kFailuresDown = 3;
constexpr auto kSwitchPause = std::chrono::minutes(5);
constexpr double kBetterRatio = 1.15;
// Both margins must be met. From 80 the ratio decides (92 needed), from 20 the points do (25
// needed, not 23).
constexpr double kBetterPoints = 5;

}  // namespace

double SmartWeight(SmartTime now, SmartTime at) {
  double age = std::chrono::duration<double>(now - at).count();
  if (age <= 0) return 1;
  return std::pow(0.5, age / kHalfLifeSeconds);
}

void SmartHistory::Record(const SmartResult& r) {
  results.push_back(r);
  std::size_t keep = limit > 0 ? static_cast<std::size_t>(limit) : static_cast<std::size_t>(kSmartGroupResults);
  if (results.size() > keep) results.erase(results.begin(), results.end() - static_cast<std::ptrdiff_t>(keep));
  // A good dial clears a failed check but not the failure count, so three failures followed by a
  // good dial still read as down.
  if (r.ok && r.dialed) {
    test_failed = false;
  } else if (r.ok) {
    failures = 0;
    fail_dests.clear();
    test_failed = false;
  } else if (r.test) {
    test_failed = true;
  } else {
    ++failures;
  }
}

void SmartHistory::AddRate(SmartTime at, double bps) {
  rates.push_back(SmartRate{at, bps});
  if (rates.size() > kSmartRates) rates.erase(rates.begin(), rates.end() - static_cast<std::ptrdiff_t>(kSmartRates));
}

SmartHistory::Down SmartHistory::IsDown() const {
  if (failures >= kFailuresDown) return {true, "failures", strfmt::Sprintf("%d connection failures in a row", failures)};
  if (test_failed) return {true, "check", "health check failed"};
  return {};
}

std::pair<double, double> SmartHistory::Rate(SmartTime now) const {
  double w_sum = 0, b_sum = 0;
  for (const auto& r : rates) {
    double w = SmartWeight(now, r.at);
    w_sum += w;
    b_sum += r.bps * w;
  }
  // Covers an empty list, and samples so old that their weights have all reached zero; either
  // would divide by zero.
  if (w_sum == 0) return {0, 0};
  return {b_sum / w_sum, w_sum};
}

SmartScore SmartHistory::Score(SmartTime now) const {
  SmartScore s;
  s.samples = static_cast<std::int64_t>(results.size());
  s.failures = failures;
  // Filled in before the early return below, so a history with a failure count but no results is
  // still reported down.
  Down d = IsDown();
  s.down = d.down;
  s.down_code = std::move(d.code);
  s.why = std::move(d.why);
  if (results.empty()) return s;
  s.known = true;
  double t = 0, k = 0, m = 0;
  for (const auto& r : results) {
    double w = SmartWeight(now, r.at);
    t += w;
    if (r.ok) {
      k += w;
      m += static_cast<double>(r.ms) * w;
    }
  }
  s.weight = t;
  // Counts one extra success, so a lone failure gives (1 + 0) / (1 + 1) = 0.5 and not 0.
  s.smoothed = (1 + k) / (1 + t);
  s.success = t > 0 ? k / t : 0;
  double latency = kUnknownLatencyMs;
  if (k > 0) {
    s.latency = m / k;
    latency = s.latency;
  }
  s.score = 100 * s.smoothed * s.smoothed * kLatencyPivotMs / (latency + kLatencyPivotMs);
  auto [bps, rw] = Rate(now);
  s.rate = bps;
  if (bps > 0) {
    double f = (0.5 + 0.5 * bps / (kRatePivot + bps)) / 0.75 - 1;
    // Faded samples, with a weight sum under 1, move the score less. The result can pass 100.
    s.score *= 1 + f * std::min(rw, 1.0);
  }
  return s;
}

std::string SmartScore::Describe(std::string_view name) const {
  if (!known) return std::string(name) + " (not tested yet)";
  if (Few() && latency > 0) return strfmt::Sprintf("%s %.0f (few results, %.0f ms)", name, score, latency);
  if (Few()) return strfmt::Sprintf("%s %.0f (few results)", name, score);
  if (latency != 0) return strfmt::Sprintf("%s %.0f (%.0f%% success, %.0f ms)", name, score, success * 100, latency);
  return strfmt::Sprintf("%s %.0f (%.0f%% success)", name, score, success * 100);
}

SmartDecision SmartDecide(int c, std::span<const SmartScore> scores, SmartTime now, SmartTime switched) {
  if (scores.empty()) return {-1, kSmartStay};
  int best = -1;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const SmartScore& s = scores[i];
    if (!s.known || s.down) continue;
    // The strict comparison keeps the lower index on a tie.
    if (best < 0 || s.score > scores[static_cast<std::size_t>(best)].score) best = static_cast<int>(i);
  }
  if (c < 0 || static_cast<std::size_t>(c) >= scores.size()) {
    if (best < 0) return {-1, kSmartStay};
    return {best, kSmartFirst};
  }
  const SmartScore& cur = scores[static_cast<std::size_t>(c)];
  // Leaving a down member does not wait for the switch pause.
  if (cur.down) {
    if (best < 0 || best == c) return {c, kSmartStay};
    return {best, kSmartFailover};
  }
  if (cur.known) {
    if (best < 0 || best == c || now - switched < kSwitchPause) return {c, kSmartStay};
    const SmartScore& b = scores[static_cast<std::size_t>(best)];
    if (b.score >= cur.score * kBetterRatio && b.score >= cur.score + kBetterPoints) return {best, kSmartBetter};
    return {c, kSmartStay};
  }
  if (best < 0) return {c, kSmartStay};
  return {best, kSmartUntested};
}

std::string SmartReason(int code, std::string_view from, std::string_view to, const SmartScore& from_score,
                        const SmartScore& to_score) {
  switch (code) {
    case kSmartFailover:
      return strfmt::Sprintf("%s is down (%s); %s", from, from_score.why, to_score.Describe(to));
    case kSmartBetter:
      return strfmt::Sprintf("%s scores better than %s", to_score.Describe(to), from_score.Describe(from));
    case kSmartFirst:
      return strfmt::Sprintf("%s answered the health check first", to_score.Describe(to));
    case kSmartUntested:
      return strfmt::Sprintf("%s tested good; %s is not tested yet", to_score.Describe(to), from);
    case kSmartFirstConnect:
      return strfmt::Sprintf("%s was first to connect at start; nothing was tested yet", to);
    default:
      return {};
  }
}

}  // namespace ostrel::core::inproc
