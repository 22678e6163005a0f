#ifndef OSTREL_INTERNAL_DAEMON_TRAFFIC_TRAFFIC_H_
#define OSTREL_INTERNAL_DAEMON_TRAFFIC_TRAFFIC_H_

// The live picture of the engine's traffic: rates sampled once a second
// from the engine's byte counters, the totals and the last minute of rates.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/core/records.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/failure/error.h"

namespace ostrel::daemon::traffic {

inline constexpr std::size_t kTrafficHistory = 60;
inline constexpr std::chrono::seconds kTrafficEvery{1};

// Waits for the next tick and answers its time stamp; none once the
// context has ended.
using TrafficTicker = std::function<std::optional<core::Instant>(const core::Context&)>;

// A ticker every `period` of the steady clock, stamped by `now`.
TrafficTicker StampedTicker(std::chrono::steady_clock::duration period, std::function<core::Instant()> now);

// "unavailable" "core is not running": the answer of every engine reader
// while the engine is stopped.

class TrafficState {
 public:
  struct Rates {
    std::int64_t up_bps = 0;
    std::int64_t down_bps = 0;
    std::int64_t up_total = 0;
    std::int64_t down_total = 0;
    api::List<api::TrafficPoint> history;  // oldest first
    // The last sample's time and whether it is the only one since the
    // last reset (so the rates have no interval yet).
    core::Instant sampled_at;
    bool first_only = false;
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
  bool rated_ = false;  // the rates come from two samples
  std::deque<api::TrafficPoint> history_;
};

// The engine's open connections: its own count when it keeps one, else the
// length of its connection list.
failure::Result<std::int64_t> ConnectionCount(core::Core& engine, core::Stats& stats);

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  // Live rates, totals and the last minute's history; never fails.
  virtual api::Traffic Traffic() = 0;
  // The engine's open connections, newest first.
  virtual api::Result<std::vector<core::Connection>> Connections() = 0;
  // Closes one connection or all of them ("id" or "all").
  virtual api::Result<api::Change> CloseConnections(const api::CloseRequest& req) = 0;
};

// The slice: the byte-counter samples and the engine's connections.
class Meter final : public Operations {
 public:
  explicit Meter(kernel::Kernel& kernel) : kernel_(kernel) {}

  api::Traffic Traffic() override;
  api::Result<std::vector<core::Connection>> Connections() override;
  api::Result<api::Change> CloseConnections(const api::CloseRequest& req) override;

  // Samples the engine's byte counters at every tick until the context
  // ends; an empty ticker ticks every second.
  void SampleTraffic(const core::Context& ctx, TrafficTicker ticker = {});

 private:
  kernel::Kernel& kernel_;  // set once at construction
  TrafficState state_;      // locks itself
};

// The rows of the route table this slice answers: "GET /v1/traffic",
// "GET /v1/connections" and "POST /v1/connections/close".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::traffic

#endif  // OSTREL_INTERNAL_DAEMON_TRAFFIC_TRAFFIC_H_
