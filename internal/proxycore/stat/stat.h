#ifndef OSTREL_INTERNAL_PROXYCORE_STAT_STAT_H_
#define OSTREL_INTERNAL_PROXYCORE_STAT_STAT_H_

// The core's own connection tracker: every routed connection gets a UUID
// and a record of its metadata, rule, chain and byte counts; the tracker
// keeps totals, the live list and the last 1,000 closed connections, and
// closes connections by id or all at once.
//
// Append it to the instance's router before the instance starts:
//   auto tracker = std::make_shared<stat::Tracker>();
//   instance->router().AppendTracker(tracker);
// Trackers appended after it see the stream it wrapped; TrackedID() tells
// them which record a stream belongs to.
//
// Byte counters are per-connection atomics updated by the connection's own
// worker (no lock on the data path); the live list takes a lock only when a
// connection opens or closes and when it is read, and then only to link or
// unlink what was made or is freed outside it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/adapter/tracker.h"
#include "internal/proxycore/adapter/metadata.h"

namespace ostrel::proxycore::stat {

// A connection id: a random (version 4) UUID from a per-thread generator
// seeded once by the kernel. Ids are unique, not secrets.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};
  static UUID New();
  // Canonical lower-case text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  std::string String() const;
  // nullopt when `text` is not a UUID.
  static std::optional<UUID> Parse(std::string_view text);
  friend bool operator==(const UUID&, const UUID&) = default;
};

// Ids are random: their first bytes are hash enough.
struct UUIDHash {
  std::size_t operator()(const UUID& u) const noexcept;
};

// One connection, as the tracker reports it (a copy; the caller owns it).
struct Connection {
  UUID id;
  adapter::Metadata metadata;                        // inbound, source, domain, sniffed, process, ...
  adapter::Destination destination;                // dialed (after a rule's rewrite)
  std::optional<adapter::Destination> original;    // as requested, when a rule rewrote it
  int rule_index = -1;                             // -1: no rule matched ("final")
  std::string rule;                                // matched rule's text, "" for final
  std::string outbound;                            // the tag the rule chose
  std::vector<std::string> chain;                  // outbounds from `outbound` to the last hop
  std::string error;                               // the dial's failure, if it failed
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;       // zero while live
  std::int64_t upload = 0;                         // bytes from the client
  std::int64_t download = 0;                       // bytes to the client
};

class Tracker final : public adapter::ConnectionTracker,
                      public std::enable_shared_from_this<Tracker> {
 public:
  static constexpr std::size_t kClosedLimit = 1000;

  Tracker() = default;
  ~Tracker() override;

  // --- ConnectionTracker ---
  adapter::StreamPtr RoutedConnection(const adapter::RouteInfo& info, adapter::StreamPtr conn) override;
  adapter::PacketConnPtr RoutedPacketConnection(const adapter::RouteInfo& info,
                                                adapter::PacketConnPtr conn) override;

  // Upload and download bytes over every connection since the tracker was
  // made (live and closed).
  struct Totals {
    std::int64_t upload = 0;
    std::int64_t download = 0;
  };
  Totals GetTotals() const;

  std::size_t LiveCount() const;
  // Live connections, oldest first.
  std::vector<Connection> Live() const;
  // Calls `fn` for each live connection, oldest first, with its record
  // (whose byte counts are not filled) and its byte counts, under the
  // tracker's lock: no copy is made, and `fn` must not call the tracker.
  void VisitLive(const std::function<void(const Connection& c, std::int64_t upload, std::int64_t download)>& fn) const;
  // The last kClosedLimit closed connections, oldest first.
  std::vector<Connection> Closed() const;
  // Calls `fn` with each closed connection from the newest back until it
  // returns false, under the tracker's lock (`fn` must not call the
  // tracker): a reader that wants only what is new copies nothing else.
  void VisitClosedNewestFirst(const std::function<bool(const Connection& c)>& fn) const;

  // Closes the live connection with the id; false when there is none.
  // Thread-safe: the close runs on the connection's own worker.
  bool Close(const UUID& id);
  // Closes the live connections with these ids in one pass under the
  // lock; how many of them were live (ids not live are skipped).
  std::size_t Close(std::span<const UUID> ids);
  void CloseAll();

  struct Record;  // internal

 private:
  template <class Wrapper, class Conn>
  friend class Tracked;
  std::shared_ptr<Record> Open(const adapter::RouteInfo& info, std::string_view network);
  void Finish(const std::shared_ptr<Record>& rec);

  // The closed records, oldest first, from closed_[closed_head_] round.
  template <class Fn>
  void ForClosed(Fn&& fn) const;

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Record>> live_;  // oldest first
  std::vector<std::shared_ptr<Record>> closed_;  // a ring of at most kClosedLimit
  std::size_t closed_head_ = 0;                  // the oldest, once the ring is full
  std::int64_t closed_upload_ = 0;
  std::int64_t closed_download_ = 0;
};

// The id of the record a stream belongs to: searches `s` and the layers
// under it for the tracker's wrapper. nullopt when no Tracker took it in.
std::optional<UUID> TrackedID(adapter::Stream& s);
std::optional<UUID> TrackedID(adapter::PacketConn& c);

}  // namespace ostrel::proxycore::stat

#endif  // OSTREL_INTERNAL_PROXYCORE_STAT_STAT_H_
