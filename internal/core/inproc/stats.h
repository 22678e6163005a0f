#ifndef OSTREL_INTERNAL_CORE_INPROC_STATS_H_
#define OSTREL_INTERNAL_CORE_INPROC_STATS_H_

// The core tracker's connections as the contract's records, and the log of
// closed connections that the history cursor walks.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/inproc/notes.h"
#include "internal/core/records.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/stat/stat.h"

namespace ostrel::core::inproc {

// "/usr/bin/curl (alice)" -> "/usr/bin/curl": a user name in parentheses
// after the path goes.
std::string StripUser(std::string_view process);
// "domain_suffix=[a.com] => route(Proxy)" -> "domain_suffix=[a.com]".
std::string CleanRule(std::string_view rule);
// The same in place.
void CleanRuleIn(std::string& rule);

// One tracker entry as a record; `end` is written only for closed ones.
// With `outbounds`, a last hop of the tailnet-direct type reads "DIRECT".
Connection TrackerConnection(const proxycore::stat::Connection& c, bool closed,
                             const proxycore::adapter::OutboundManager* outbounds = nullptr);
// The last hop `tag` as records show it: "DIRECT" for the tailnet-direct type.
std::string_view ShownLastHop(std::string_view tag, const proxycore::adapter::OutboundManager* outbounds);

// The closed connections of one run, numbered. A cursor is the log's epoch
// (upper 32 bits, never zero) OR a sequence number; a cursor of another
// log (or 0) starts from the beginning. Thread-safe.
class ClosedLog {
 public:
  static constexpr std::size_t kLimit = 1000;

  ClosedLog();  // a fresh random epoch
  explicit ClosedLog(std::uint64_t epoch) : epoch_(epoch) {}

  // Brings the log up to date with the tracker's closed list (oldest
  // first) and answers what came after `since`, with the next cursor.
  // `outbounds` (of the running instance, or null) as TrackerConnection takes it.
  std::pair<std::vector<Connection>, std::uint64_t> Since(
      const proxycore::stat::Tracker& tracker, const ConnNotes* notes, std::uint64_t since,
      const proxycore::adapter::OutboundManager* outbounds = nullptr);
  // The same over a list already read (for tests).
  std::pair<std::vector<Connection>, std::uint64_t> SinceList(
      const std::vector<proxycore::stat::Connection>& closed, const ConnNotes* notes, std::uint64_t since,
      const proxycore::adapter::OutboundManager* outbounds = nullptr);

  std::uint64_t epoch() const { return epoch_; }

 private:
  struct Item {
    std::uint64_t seq = 0;
    Connection conn;
  };
  void SyncLocked(const std::vector<proxycore::stat::Connection>& closed, const ConnNotes* notes,
                  const proxycore::adapter::OutboundManager* outbounds);
  // Logs closed[first..] as new.
  void AppendLocked(const std::vector<proxycore::stat::Connection>& closed, std::size_t first, const ConnNotes* notes,
                    const proxycore::adapter::OutboundManager* outbounds);
  std::pair<std::vector<Connection>, std::uint64_t> AnswerLocked(std::uint64_t since) const;

  std::mutex mu_;
  const std::uint64_t epoch_;
  std::uint64_t seq_ = 0;
  proxycore::stat::UUID last_;
  bool has_last_ = false;
  std::vector<Item> items_;
};

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_STATS_H_
