#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_LOG_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_LOG_H_

// Leveled logging. One LogFactory per instance; every component gets a
// Logger (a cheap copyable handle) whose lines start with the component's
// name, e.g. "outbound/direct[DIRECT]: dial tcp ...". Writers receive every
// line that passes the factory's level, from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostrel::proxycore::adapter {

// Numbered as the engine's log bridge expects: 0 panic ... 6 trace.
enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// "panic", "fatal", "error", "warn", "info", "debug", "trace".
std::string_view LevelName(Level level);
// The inverse of LevelName; "warning" is read as "warn". nullopt for others.
std::optional<Level> ParseLevel(std::string_view name);

// Receives log lines. Must accept concurrent calls.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // `text` is the line without level, time or trailing newline.
  virtual void Write(Level level, std::string_view text) = 0;
};

class Logger;

// The log of one instance: the lowest level that passes, the writers.
// Thread-safe. Writers added or removed at any time. Always owned by a
// shared_ptr (make it with std::make_shared): loggers keep it alive.
class LogFactory : public std::enable_shared_from_this<LogFactory> {
 public:
  explicit LogFactory(Level level = Level::kInfo) : level_(static_cast<int>(level)) {}

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level l) const { return static_cast<int>(l) <= level_.load(std::memory_order_relaxed); }

  void AddWriter(std::shared_ptr<LogWriter> w);
  void RemoveWriter(const LogWriter* w);

  // A logger whose lines are prefixed "<name>: " (no prefix for "").
  Logger NewLogger(std::string name);

  // Hands a line to every writer (no level check).
  void Emit(Level level, std::string_view text);

 private:
  std::atomic<int> level_;
  std::mutex mu_;
  std::vector<std::shared_ptr<LogWriter>> writers_;
  std::atomic<bool> has_writers_{false};
};

class Logger {
 public:
  Logger() = default;  // a logger that writes nothing
  Logger(std::shared_ptr<LogFactory> factory, std::string name)
      : factory_(std::move(factory)), prefix_(name.empty() ? std::string() : std::move(name) + ": ") {}

  bool Enabled(Level l) const { return factory_ && factory_->Enabled(l); }
  void Log(Level l, std::string_view text) const {
    if (Enabled(l)) factory_->Emit(l, prefix_ + std::string(text));
  }
  template <class... A>
  void Logf(Level l, fmt::format_string<A...> f, A&&... args) const {
    if (Enabled(l)) factory_->Emit(l, prefix_ + fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A> void Error(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kError, f, std::forward<A>(a)...); }
  template <class... A> void Warn(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kWarn, f, std::forward<A>(a)...); }
  template <class... A> void Info(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kInfo, f, std::forward<A>(a)...); }
  template <class... A> void Debug(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kDebug, f, std::forward<A>(a)...); }
  template <class... A> void Trace(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kTrace, f, std::forward<A>(a)...); }

  // The same factory with another name.
  Logger Named(std::string name) const { return Logger(factory_, std::move(name)); }

 private:
  std::shared_ptr<LogFactory> factory_;
  std::string prefix_;
};

inline Logger LogFactory::NewLogger(std::string name) {
  return Logger(shared_from_this(), std::move(name));
}

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_LOG_H_
