/*
 * Closes live connections through the engine's optional statistics interface and supplies the tick
 * source of periodic tasks. Both closing functions report 0 for a missing interface, a stopped
 * engine or a failed call, so a caller cannot tell these from having nothing to close.
 */
#include "internal/daemon/base/engine.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace ostrel::daemon {

api::Error CoreNotRunning() {
  return api::NewError(api::kUnavailable, "core is not running", "run `ostrel core start` first", false);
}

int CloseConns(core::Core& engine, const std::function<bool(const core::Connection&)>& filter) {
  auto* stats = dynamic_cast<core::Stats*>(&engine);
  if (stats == nullptr || !engine.Running()) return 0;
  auto conns = stats->Connections();
  if (!conns) return 0;
  int closed = 0;
  for (const auto& c : *conns) {
    if (filter && !filter(c)) continue;
    if (stats->CloseConnection(c.id)) ++closed;
  }
  return closed;
}

int CloseThrough(core::Core& engine, std::string_view through, std::string_view except) {
  auto* stats = dynamic_cast<core::Stats*>(&engine);
  if (stats == nullptr || !engine.Running()) return 0;
  auto closed = stats->CloseThrough(through, except);
  return closed ? *closed : 0;
}

Ticker IntervalTicker(std::chrono::steady_clock::duration interval) {
  // Copies of the ticker share this time. It advances from the planned tick, not from now: with a
  // 10 s interval, work that takes 3 s is followed by a 7 s wait.
  auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + interval);
  return [interval, next](const core::Context& ctx) {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    // Declared after mu, cv and cancelled, so the registration is destroyed before the objects its
    // callback uses.
    auto reg = ctx.OnCancel([&] {
      std::lock_guard lock(mu);
      cancelled = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    auto until = *next;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    cv.wait_until(lock, until, [&] { return cancelled; });
    lock.unlock();
    if (ctx.Done()) return false;
    *next += interval;
    return true;
  };
}

}  // namespace ostrel::daemon
