/*
 * Stands in for a real engine with fixed answers and records what it is told, so that a test can
 * compare it afterwards. `BareEngine` implements just the core interface; `StatsEngine` adds the
 * optional ones on top and shares its mutex, which guards the recorded configs, the log levels and
 * the sink.
 */
#ifndef OSTREL_INTERNAL_CORE_REMOTE_FAKE_ENGINE_TEST_H_
#define OSTREL_INTERNAL_CORE_REMOTE_FAKE_ENGINE_TEST_H_

// Small engines for the protocol tests: one with no capability at all, one
// with statistics (but no connection counter) and logging.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/core.h"

namespace ostrel::remote::testing {

class BareEngine : public core::Core {
 public:
  failure::Status Check(std::string_view) override { return failure::Ok(); }
  failure::Result<std::vector<core::GroupState>> Groups() override { return std::vector<core::GroupState>{}; }
  std::string Name() override { return "fake-core"; }
  bool Running() override { return running; }
  failure::Status Select(std::string_view, std::string_view) override { return failure::Ok(); }
  failure::Status Start(std::string_view config) override {
    std::lock_guard lock(mu);
    started.emplace_back(config);
    running = true;
    return failure::Ok();
  }
  failure::Status Stop() override {
    stops++;
    running = false;
    return failure::Ok();
  }
  // Gives each name the delay 5 in the order asked, and an empty list for no names. The timeout is
  // kept so that a test can see which value arrived.
  failure::Result<std::vector<core::Delay>> Test(const core::Context&, const std::vector<std::string>& names,
                                                 std::string_view, std::chrono::nanoseconds timeout) override {
    last_timeout = timeout;
    std::vector<core::Delay> out;
    for (const auto& n : names) out.push_back(core::Delay{n, 5, "", ""});
    return out;
  }
  std::string Version() override { return "9.9"; }

  std::mutex mu;
  std::vector<std::string> started;
  std::atomic<bool> running{false};
  std::atomic<int> stops{0};
  std::chrono::nanoseconds last_timeout{0};
};

class StatsEngine : public BareEngine, public core::Stats, public core::LogSource, public core::LogLeveler {
 public:
  failure::Status CloseConnection(std::string_view) override { return failure::Ok(); }
  failure::Result<std::vector<core::Connection>> Connections() override {
    // Default-built entries, as many as `conns` says, which must not be negative because of the
    // cast to size_t.
    return std::vector<core::Connection>(static_cast<std::size_t>(conns));
  }
  // Two different numbers, so that up and down swapped on the way would show.
  failure::Result<core::Traffic> Totals() override { return core::Traffic{1, 2}; }
  void SetLogSink(core::LogSink s) override {
    std::lock_guard lock(mu);
    sink = std::move(s);
  }
  void SetLogLevel(std::string_view level) override {
    std::lock_guard lock(mu);
    levels.emplace_back(level);
  }
  void Emit(std::string level, std::string text) {
    core::LogLine l;
    l.time = core::Instant::Now();
    l.level = std::move(level);
    l.text = std::move(text);
    core::LogSink s;
    {
      // The sink is copied under the lock and called outside it, so a sink may itself set the
      // level or the sink without a deadlock. With no sink set the line is dropped.
      std::lock_guard lock(mu);
      s = sink;
    }
    if (s) s(l);
  }

  int conns = 3;
  core::LogSink sink;
  std::vector<std::string> levels;
};

}  // namespace ostrel::remote::testing

#endif  // OSTREL_INTERNAL_CORE_REMOTE_FAKE_ENGINE_TEST_H_
