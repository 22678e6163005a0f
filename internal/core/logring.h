#ifndef OSTREL_INTERNAL_CORE_LOGRING_H_
#define OSTREL_INTERNAL_CORE_LOGRING_H_

// LogRing: an engine's most recent log lines in memory, bounded by a number
// of lines and by the bytes of their texts. Each kept line is numbered, and
// a reader polls with the last id it saw. The boot id, random per ring,
// tells a reader that the ring it polls was replaced (its cursor then means
// nothing).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/records.h"

namespace ostrel::core {

// 8 bytes from the CSPRNG as 16 lower-case hexadecimal characters.
std::string NewLogBoot();

// The longest text a ring keeps; longer texts are cut at a character
// boundary and flagged.
inline constexpr std::size_t kLogLineMax = 65536;

struct LogPage {
  std::vector<NumberedLine> lines;  // oldest first
  std::int64_t last = 0;            // the last id given out so far
};

class LogRing {
 public:
  // Threshold "info", next id 1, a fresh boot id.
  LogRing(std::int64_t max_lines, std::int64_t max_bytes);
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // The threshold becomes the level's rank (an unknown name: "info").
  void SetLevel(std::string_view level);
  // Whether a line of the level reaches the threshold.
  bool Wants(std::string_view level) const;
  // Keeps the line when its level reaches the threshold (lines below it
  // cost no lock and use no id).
  void Add(LogLine line);
  // Kept lines with an id above `cursor` whose rank is at least `level`'s
  // (the empty level: every line). A cursor this ring never gave out
  // counts as 0.
  LogPage Since(std::int64_t cursor, std::string_view level) const;

  const std::string& Boot() const { return boot_; }

 private:
  mutable std::mutex mu_;
  const std::int64_t max_lines_;
  const std::int64_t max_bytes_;
  std::int64_t bytes_ = 0;
  std::vector<NumberedLine> lines_;
  std::int64_t next_ = 1;
  std::atomic<std::int32_t> rank_;
  const std::string boot_;
};

std::shared_ptr<LogRing> NewLogRing(std::int64_t max_lines, std::int64_t max_bytes);

// The longest prefix of `text` of at most `max` bytes that does not end
// inside a UTF-8 character (continuation bytes are never split off).
std::string_view CutUTF8(std::string_view text, std::size_t max);

}  // namespace ostrel::core

#endif  // OSTREL_INTERNAL_CORE_LOGRING_H_
