#include "internal/proxycore/adapter/log.h"

#include <algorithm>

namespace ostrel::proxycore::adapter {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warn";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "info";
}

std::optional<Level> ParseLevel(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(Level::kTrace); ++i) {
    if (LevelName(static_cast<Level>(i)) == name) return static_cast<Level>(i);
  }
  if (name == "warning") return Level::kWarn;
  return std::nullopt;
}

void LogFactory::AddWriter(std::shared_ptr<LogWriter> w) {
  if (!w) return;
  std::lock_guard lock(mu_);
  writers_.push_back(std::move(w));
  has_writers_.store(true, std::memory_order_release);
}

void LogFactory::RemoveWriter(const LogWriter* w) {
  std::lock_guard lock(mu_);
  std::erase_if(writers_, [w](const auto& p) { return p.get() == w; });
  has_writers_.store(!writers_.empty(), std::memory_order_release);
}

void LogFactory::Emit(Level level, std::string_view text) {
  if (!has_writers_.load(std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<LogWriter>> ws;
  {
    std::lock_guard lock(mu_);
    ws = writers_;
  }
  for (auto& w : ws) w->Write(level, text);
}

}  // namespace ostrel::proxycore::adapter
