/*
 * Passes log lines from the core to a sink that can be swapped at run time. LogBridge::Write names
 * the level, drops lines below the target's rank, limits the length, cleans the text and calls the
 * sink on the caller's thread. The set of wildcard DNS domains is separate from that path.
 */
#include "internal/core/inproc/logbridge.h"

#include <re2/re2.h>

#include "internal/core/logring.h"

namespace ostrel::core::inproc {

namespace {

// Compiled once when the program starts.
const RE2 kColourEscape("\x1b\\[[0-9;]*m");
const RE2 kLevelPrefix(R"(^(?:[+-]\d{4} \S+ \S+ )?(?:TRACE|DEBUG|INFO|WARN|ERROR|FATAL|PANIC)(?:\[\d+\])? )");

}  // namespace

std::string_view CoreLevelName(int level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  if (level < 0 || level > 6) return "unknown";
  return kNames[level];
}

std::string CleanLogText(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, kColourEscape, "");
  // Must follow the colour removal: the pattern is anchored at the start, so an escape before the
  // level word would hide it.
  RE2::Replace(&out, kLevelPrefix, "");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void LogBridge::Write(proxycore::adapter::Level level, std::string_view text) {
  // The local shared_ptr keeps this sink alive through the call even if another thread replaces it
  // meanwhile.
  std::shared_ptr<const LogSink> sink = target_->sink.load(std::memory_order_acquire);
  if (!sink || !*sink) return;
  std::string_view name = CoreLevelName(static_cast<int>(level));
  if (LevelRank(name) < target_->rank.load(std::memory_order_relaxed)) return;
  bool cut = false;
  if (text.size() > kLogLineMax) {
    // Cut before cleaning, so the limit counts raw bytes, escapes and prefix included, and the
    // final text may be shorter.
    text = CutUTF8(text, kLogLineMax);
    cut = true;
  }
  LogLine line;
  line.time = Instant::Now();
  line.level = std::string(name);
  line.text = CleanLogText(text);
  line.cut = cut;
  (*sink)(line);
}

const std::unordered_set<std::string_view>& WildcardDNSDomains() {
  static const std::unordered_set<std::string_view> kDomains = {"nip.io", "sslip.io", "xip.io", "traefik.me"};
  return kDomains;
}

}  // namespace ostrel::core::inproc
