#ifndef OSTREL_INTERNAL_APPSHELL_WATCHDOG_H_
#define OSTREL_INTERNAL_APPSHELL_WATCHDOG_H_

// Notices a UI thread that stopped answering: every `every` it posts a
// probe to that thread; a probe still waiting after `limit` is reported
// once (at most one report per `gap`). It only observes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/failure/error.h"

namespace ostrel::appshell {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds every{5000};
    std::chrono::milliseconds limit{30000};
    std::chrono::milliseconds gap{600000};
    // Hands a function to the UI thread and returns at once.
    std::function<void(std::function<void()>)> post;
    // Called without the lock with how long the probe has waited.
    std::function<void(std::chrono::milliseconds waited)> report;
    std::function<Clock::time_point()> now;  // empty: the steady clock
  };
  explicit Watchdog(Options o);

  // Ticks every `every` until the context ends.
  void Run(const core::Context& ctx);
  void Tick();

 private:
  void Answer();

  Options o_;
  std::mutex mu_;
  std::optional<Clock::time_point> sent_;  // under mu_: the outstanding probe
  bool reported_ = false;                  // under mu_
  std::optional<Clock::time_point> last_;  // under mu_: the last report
};

// The stacks of every thread of the process, each with its name and state.
std::string AllStacks();

// Appends one report, "=== <UTC time>: the UI thread has not answered for
// <waited> ===", then every thread's stack, then an empty line.
failure::Status WriteHang(const std::filesystem::path& path, std::chrono::system_clock::time_point at,
                          std::chrono::milliseconds waited);
// The append itself: a file over 1 MiB is first cut to the reports that
// begin in its last 512 KiB.
failure::Status AppendHang(const std::filesystem::path& path, std::string_view header, std::string_view stacks);

// Whole seconds as "35s", "1m5s", "1h0m12s".
std::string Seconds(std::chrono::milliseconds d);

}  // namespace ostrel::appshell

#endif  // OSTREL_INTERNAL_APPSHELL_WATCHDOG_H_
