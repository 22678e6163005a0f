#include "internal/core/logring.h"

#include <algorithm>
#include <cstdlib>

#include "internal/proxycore/cipher/cipher.h"

namespace ostrel::core {

std::string NewLogBoot() { return proxycore::cipher::RandomHex(8); }

std::string_view CutUTF8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

LogRing::LogRing(std::int64_t max_lines, std::int64_t max_bytes)
    : max_lines_(max_lines), max_bytes_(max_bytes), rank_(kRankInfo), boot_(NewLogBoot()) {}

void LogRing::SetLevel(std::string_view level) { rank_.store(LevelRank(level), std::memory_order_relaxed); }

bool LogRing::Wants(std::string_view level) const { return LevelRank(level) >= rank_.load(std::memory_order_relaxed); }

void LogRing::Add(LogLine line) {
  if (!Wants(line.level)) return;
  if (line.text.size() > kLogLineMax) {
    line.text.resize(CutUTF8(line.text, kLogLineMax).size());
    line.cut = true;
  }
  std::lock_guard lock(mu_);
  bytes_ += static_cast<std::int64_t>(line.text.size());
  lines_.emplace_back(next_++, std::move(line));
  std::size_t drop = 0;
  std::int64_t kept = static_cast<std::int64_t>(lines_.size());
  while (kept > max_lines_ || (bytes_ > max_bytes_ && kept >= 2)) {
    bytes_ -= static_cast<std::int64_t>(lines_[drop].text.size());
    ++drop;
    --kept;
  }
  // erase moves the survivors to the front of the same storage.
  if (drop > 0) lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(drop));
}

LogPage LogRing::Since(std::int64_t cursor, std::string_view level) const {
  std::lock_guard lock(mu_);
  if (cursor >= next_ || cursor < 0) cursor = 0;
  const int min_rank = level.empty() ? 0 : LevelRank(level);
  LogPage page;
  for (const auto& l : lines_) {
    if (l.id > cursor && LevelRank(l.level) >= min_rank) page.lines.push_back(l);
  }
  page.last = next_ - 1;
  return page;
}

std::shared_ptr<LogRing> NewLogRing(std::int64_t max_lines, std::int64_t max_bytes) {
  return std::make_shared<LogRing>(max_lines, max_bytes);
}

}  // namespace ostrel::core
