/*
 * Samples the engine's byte counters on one thread and answers live traffic and connection
 * requests from others. SampleTraffic feeds TrafficState at each tick, which turns neighbouring
 * samples into rates and history under its own lock; Traffic copies that state and overlays
 * fresher totals from the engine. Statistics are an optional interface of the engine, found by
 * dynamic_cast, so callers here handle its absence.
 */
#include "internal/daemon/traffic/traffic.h"

#include <algorithm>
#include <utility>

#include "internal/daemon/base/engine.h"
#include "internal/daemon/base/summary.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::traffic {

namespace {

constexpr CodeText kConnClosed{"conn.closed", "closed connection %s"};  // id
constexpr CodeText kConnClosedAll{"conn.closed_all", "closed all connections"};
constexpr std::string_view kReasonNotRunning = "core.not_running";
// Seconds since the only sample below which no rate is measured from it.
constexpr double kFreshRateMin = 0.1;

// A dry run also reports `changed`, since it tells what the real run would do; `applied` is what
// sets the two apart.
api::Change Closed(const Summary& sum, bool dry_run) {
  api::Change c;
  c.dry_run = dry_run;
  c.applied = !dry_run;
  c.changed = true;
  PutSummary(c, sum);
  return c;
}

}  // namespace

// The stamp is taken after the wait, so it tells when the tick came and not when the wait began.
TrafficTicker StampedTicker(std::chrono::steady_clock::duration period, std::function<core::Instant()> now) {
  return [tick = IntervalTicker(period), now = std::move(now)](const core::Context& ctx) -> std::optional<core::Instant> {
    if (!tick(ctx)) return std::nullopt;
    return now();
  };
}

// The first sample, or a counter lower than before (a restarted engine), gives rates of 0 and
// becomes the new base. Otherwise the difference is divided by the elapsed time and truncated:
// 1000 bytes in 1.5 s give 666. When the stamp did not advance, the old rates stay, but the sample
// is still stored and a history point added.
void TrafficState::Add(core::Instant at, std::int64_t up, std::int64_t down) {
  std::lock_guard lock(mu_);
  if (last_at_.IsZero() || up < last_up_ || down < last_down_) {
    up_bps_ = 0;
    down_bps_ = 0;
    rated_ = false;
  } else {
    const auto elapsed = at.at - last_at_.at;
    const double secs = std::chrono::duration<double>(elapsed).count();
    if (secs > 0) {
      up_bps_ = static_cast<std::int64_t>(static_cast<double>(up - last_up_) / secs);
      down_bps_ = static_cast<std::int64_t>(static_cast<double>(down - last_down_) / secs);
      rated_ = true;
    }
  }
  last_at_ = at;
  last_up_ = up_total_ = up;
  last_down_ = down_total_ = down;
  history_.push_back({.up = up_bps_, .down = down_bps_});
  while (history_.size() > kTrafficHistory) history_.pop_front();
}

void TrafficState::Reset() {
  std::lock_guard lock(mu_);
  last_at_ = core::Instant();
  last_up_ = last_down_ = up_bps_ = down_bps_ = up_total_ = down_total_ = 0;
  rated_ = false;
  history_.clear();
}

// `also` runs while `mu_` is held, so it must not call back into this object: the mutex is not
// recursive.
TrafficState::Rates TrafficState::Read(const std::function<void()>& also) const {
  std::lock_guard lock(mu_);
  if (also) also();
  Rates r{.up_bps = up_bps_, .down_bps = down_bps_, .up_total = up_total_, .down_total = down_total_};
  r.history.assign(history_.begin(), history_.end());
  r.sampled_at = last_at_;
  r.first_only = !last_at_.IsZero() && !rated_;
  return r;
}

failure::Result<std::int64_t> ConnectionCount(core::Core& engine, core::Stats& stats) {
  if (auto* counter = dynamic_cast<core::ConnCounter*>(&engine)) return counter->ConnectionCount();
  OSTREL_TRY_ASSIGN(auto list, stats.Connections());
  return static_cast<std::int64_t>(list.size());
}

// A stopped engine empties the state at each tick, so that the next run does not measure against
// counters of the last one.
void Meter::SampleTraffic(const core::Context& ctx, TrafficTicker ticker) {
  if (!ticker) ticker = StampedTicker(kTrafficEvery, [this] { return kernel_.Now(); });
  const std::shared_ptr<core::Core> core = kernel_.Engine();
  while (auto at = ticker(ctx)) {
    auto* stats = dynamic_cast<core::Stats*>(core.get());
    if (stats == nullptr || !core->Running()) {
      state_.Reset();
      continue;
    }
    auto totals = stats->Totals();
    // The previous sample stays the base, so the next good one averages over the gap: 2000 bytes
    // across a missed tick of 1 s give 1000 a second.
    if (!totals) continue;  // this tick is skipped
    state_.Add(*at, totals->up, totals->down);
  }
}

api::Traffic Meter::Traffic() {
  const std::shared_ptr<core::Core> core = kernel_.Engine();
  api::Traffic out;
  // Whether the engine runs is read under the state's lock, so no sample or reset falls between
  // that answer and the copied numbers.
  TrafficState::Rates r = state_.Read([&] { out.running = core->Running(); });
  out.up_bps = r.up_bps;
  out.down_bps = r.down_bps;
  out.up_total = r.up_total;
  out.down_total = r.down_total;
  out.history = std::move(r.history);
  auto* stats = dynamic_cast<core::Stats*>(core.get());
  if (stats != nullptr && out.running) {
    if (auto totals = stats->Totals()) {
      out.up_total = totals->up;
      out.down_total = totals->down;
      // Right after a start the sampler has one sample and no rate: a
      // download then reads 0 B/s for up to two seconds. Measure from that
      // sample to now instead.
      const double secs = std::chrono::duration<double>(kernel_.Now().at - r.sampled_at.at).count();
      // Too short an interval or a counter that went back leaves the sampled rate of 0. With 2000
      // bytes more after 0.5 s the answer is 4000.
      if (r.first_only && secs >= kFreshRateMin && totals->up >= r.up_total && totals->down >= r.down_total) {
        out.up_bps = static_cast<std::int64_t>(static_cast<double>(totals->up - r.up_total) / secs);
        out.down_bps = static_cast<std::int64_t>(static_cast<double>(totals->down - r.down_total) / secs);
      }
    }
    if (auto n = ConnectionCount(*core, *stats)) out.connections = *n;
  }
  return out;
}

api::Result<std::vector<core::Connection>> Meter::Connections() {
  const std::shared_ptr<core::Core> core = kernel_.Engine();
  auto* stats = dynamic_cast<core::Stats*>(core.get());
  if (stats == nullptr) {
    return std::unexpected(api::NewError(api::kUnsupported, "this core does not report connections"));
  }
  if (!core->Running()) return std::unexpected(CoreNotRunning());
  auto list = stats->Connections();
  if (!list) return std::unexpected(api::NewError(api::kUnavailable, list.error().message, "", true));
  // Newest first; connections that started at the same instant keep the engine's order.
  std::stable_sort(list->begin(), list->end(),
                   [](const core::Connection& a, const core::Connection& b) { return a.start > b.start; });
  kernel_.NameConnectionRules(*list);
  return std::move(*list);
}

api::Result<api::Change> Meter::CloseConnections(const api::CloseRequest& req) {
  const std::shared_ptr<core::Core> core = kernel_.Engine();
  auto* stats = dynamic_cast<core::Stats*>(core.get());
  if (stats == nullptr || !core->Running()) return std::unexpected(Reason(CoreNotRunning(), kReasonNotRunning));
  // This must come before the close below, where an empty id stands for all connections.
  if (req.id.empty() && !req.all) {
    return std::unexpected(api::NewError(api::kBadRequest, "nothing to close", "pass id or all"));
  }
  const Summary sum = req.all ? Sum(kConnClosedAll) : Sum(kConnClosed, "id", req.id);
  if (req.dry_run) {
    // The dry run looks the id up itself; the real run leaves that to the engine. With `all` the
    // list is still read, so its failure is reported, but the id is ignored.
    auto list = stats->Connections();
    if (!list) return std::unexpected(api::NewError(api::kInternal, list.error().message));
    if (!req.all && std::none_of(list->begin(), list->end(),
                                 [&](const core::Connection& c) { return c.id == req.id; })) {
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no connection %q", req.id),
                                           "`ostrel conn list` shows open connections"));
    }
    return Closed(sum, true);
  }
  if (auto closed = stats->CloseConnection(req.all ? std::string_view() : std::string_view(req.id)); !closed) {
    return std::unexpected(api::NewError(api::kNotFound, closed.error().message));
  }
  return Closed(sum, false);
}

}  // namespace ostrel::daemon::traffic
