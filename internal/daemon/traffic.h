#ifndef OSTREL_INTERNAL_DAEMON_TRAFFIC_H_
#define OSTREL_INTERNAL_DAEMON_TRAFFIC_H_

// The live picture of the engine's traffic: rates sampled once a second
// from the engine's byte counters, the totals and the last minute of rates.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/core/records.h"
#include "internal/failure/error.h"

namespace ostrel::daemon {

inline constexpr std::size_t kTrafficHistory = 60;
inline constexpr std::chrono::seconds kTrafficEvery{1};

// Waits for the next tick and answers its time stamp; none once the
// context has ended.
using TrafficTicker = std::function<std::optional<core::Instant>(const core::Context&)>;

// A ticker every `period` of the steady clock, stamped by `now`.
TrafficTicker StampedTicker(std::chrono::steady_clock::duration period, std::function<core::Instant()> now);

// "unavailable" "core is not running": the answer of every engine reader
// while the engine is stopped.
api::Error CoreNotRunning();

class TrafficState {
 public:
  struct Rates {
    std::int64_t up_bps = 0;
    std::int64_t down_bps = 0;
    std::int64_t up_total = 0;
    std::int64_t down_total = 0;
    api::List<api::TrafficPoint> history;  // oldest first
  };

  // Records the engine's counters as sampled at `at`.
  void Add(core::Instant at, std::int64_t up, std::int64_t down);
  // Back to no sample at all.
  void Reset();
  // A copy of the numbers and the history; `also` runs under the same lock.
  Rates Read(const std::function<void()>& also = {}) const;

 private:
  mutable std::mutex mu_;  // guards every field below
  core::Instant last_at_;  // zero: no sample since the last reset
  std::int64_t last_up_ = 0;
  std::int64_t last_down_ = 0;
  std::int64_t up_bps_ = 0;
  std::int64_t down_bps_ = 0;
  std::int64_t up_total_ = 0;
  std::int64_t down_total_ = 0;
  std::deque<api::TrafficPoint> history_;
};

// The engine's open connections: its own count when it keeps one, else the
// length of its connection list.
failure::Result<std::int64_t> ConnectionCount(core::Core& engine, core::Stats& stats);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_TRAFFIC_H_
