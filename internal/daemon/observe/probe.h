#ifndef OSTREL_INTERNAL_DAEMON_OBSERVE_PROBE_H_
#define OSTREL_INTERNAL_DAEMON_OBSERVE_PROBE_H_

#ifndef OSTREL_DAEMON_SLICE_OBSERVE
#error "internal/daemon/observe/probe.h is private to the observe slice; include observe/observe.h"
#endif

// The diagnosis's figures and verdict, apart from the probes that take them.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/daemon/observe/observe.h"

namespace ostrel::daemon::observe {

struct Limits {
  std::int64_t lost_percent;  // bad when lost * 100 >= samples * this
  std::int64_t avg_ms;        // bad above
  std::int64_t jitter_ms;     // bad above
};
inline constexpr Limits kLocalLimits{20, 250, 60};
inline constexpr Limits kLineLimits{34, 1500, 300};

// Fills avg_ms, jitter_ms and bad from the successful samples' times.
void Score(api::Probe& p, const std::vector<std::int64_t>& ms, const Limits& limits);
// The verdict of a local probe, whether the engine runs, and the line probe if any.
std::string Verdict(const api::Probe& local, bool running, const api::Probe* line);
// Waits `d` or until the context ends.
void Pause(const core::Context& ctx, std::chrono::milliseconds d);
// A TCP connection made directly, bound to the physical interface when asked.
Dialed DialDirect(const std::string& host_port, std::chrono::milliseconds limit, bool physical);

}  // namespace ostrel::daemon::observe

#endif  // OSTREL_INTERNAL_DAEMON_OBSERVE_PROBE_H_
