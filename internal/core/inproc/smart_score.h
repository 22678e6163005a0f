#ifndef OSTREL_INTERNAL_CORE_INPROC_SMART_SCORE_H_
#define OSTREL_INTERNAL_CORE_INPROC_SMART_SCORE_H_

// What the smart group knows of one member (group-wide, or at one
// destination): recent results and throughput samples that weigh half as
// much every 10 minutes, the score made of them, and the rule that decides
// when a chooser leaves its member for another. Pure; the owner's lock is
// held by every caller.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core::inproc {

using SmartTime = std::chrono::system_clock::time_point;

struct SmartResult {
  SmartTime at;
  bool ok = false;
  std::int64_t ms = 0;  // delay of a check, time of a dial; 0 for failures
  bool test = false;    // a health check or probe
  bool dialed = false;  // a successful dial for real traffic
};

struct SmartRate {
  SmartTime at;
  double bps = 0;
};

struct SmartScore {
  bool known = false;
  double score = 0;
  double smoothed = 0;
  double success = 0;
  double latency = 0;
  double weight = 0;
  std::int64_t samples = 0;
  bool down = false;
  std::string down_code;  // "failures" or "check"
  std::int64_t failures = 0;
  std::string why;
  double rate = 0;

  // Less than three results' worth of recent evidence.
  bool Few() const { return weight < 3; }
  // "a 83 (100% success, 100 ms)", "a (not tested yet)", ...
  std::string Describe(std::string_view name) const;
};

inline constexpr std::size_t kSmartRates = 8;
inline constexpr int kSmartGroupResults = 50;
inline constexpr int kSmartDestResults = 16;
inline constexpr int kSmartProbeResults = 8;

struct SmartHistory {
  std::vector<SmartResult> results;  // oldest first
  std::vector<SmartRate> rates;      // oldest first, at most 8
  std::int64_t failures = 0;         // connection failures since the last success
  std::vector<std::string> fail_dests;
  bool test_failed = false;
  int limit = 0;  // results kept; 0 or less: 50

  void Record(const SmartResult& r);
  void AddRate(SmartTime at, double bps);
  // (down, code, why).
  struct Down {
    bool down = false;
    std::string code, why;
  };
  Down IsDown() const;
  // (weighted mean bytes per second, sum of weights).
  std::pair<double, double> Rate(SmartTime now) const;
  SmartScore Score(SmartTime now) const;
};

// 0.5 ^ (age / 10 min); a negative age weighs 1.
double SmartWeight(SmartTime now, SmartTime at);

// Why a chooser moves.
enum SmartReasonCode : int {
  kSmartStay = 0,
  kSmartFailover = 1,
  kSmartBetter = 2,
  kSmartFirst = 3,
  kSmartUntested = 4,
  kSmartFirstConnect = 5,
};

struct SmartDecision {
  int index = -1;
  int reason = kSmartStay;
};

// The member a chooser on `current` (-1: none) should be on now.
SmartDecision SmartDecide(int current, std::span<const SmartScore> scores, SmartTime now, SmartTime switched);

// The text of a move (empty for a stay or an unknown code).
std::string SmartReason(int code, std::string_view from, std::string_view to, const SmartScore& from_score,
                        const SmartScore& to_score);

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_SMART_SCORE_H_
