#ifndef OSTREL_INTERNAL_CORE_INPROC_LOGBRIDGE_H_
#define OSTREL_INTERNAL_CORE_INPROC_LOGBRIDGE_H_

// The core's log lines on their way to the engine's log sink: named by
// level, filtered by the engine's rank, cut to 64 KiB at a character
// boundary (as the log ring does) and cleaned of colour escapes and level prefixes.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/core/core.h"
#include "internal/proxycore/adapter/log.h"

namespace ostrel::core::inproc {

// What the writer reads: set and read from any thread.
struct LogTarget {
  std::atomic<std::shared_ptr<const LogSink>> sink;
  std::atomic<int> rank{kRankTrace};
};

// The core's level number (0 panic ... 6 trace) as a name; "unknown"
// for other numbers.
std::string_view CoreLevelName(int level);

// Without colour escapes, a leading time and level word, and trailing
// carriage returns and line feeds.
std::string CleanLogText(std::string_view text);

// The attached writer. The sink test comes first and the rank second, so
// a line nobody takes costs two atomic reads.
class LogBridge final : public proxycore::adapter::LogWriter {
 public:
  explicit LogBridge(std::shared_ptr<LogTarget> target) : target_(std::move(target)) {}
  void Write(proxycore::adapter::Level level, std::string_view text) override;

 private:
  std::shared_ptr<LogTarget> target_;
};

// Registrable domains of public wildcard-DNS services (a name that embeds
// an address under them resolves to that address); destination keys of
// the smart group consult it.
const std::unordered_set<std::string_view>& WildcardDNSDomains();

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_LOGBRIDGE_H_
