#ifndef OSTREL_INTERNAL_CORE_INPROC_NOTES_H_
#define OSTREL_INTERNAL_CORE_INPROC_NOTES_H_

// Connection failure notes: a second connection tracker, appended after the
// core's own (stat::Tracker), that learns why a connection failed to
// connect and which address a direct connection reached. The connection
// lists apply the notes to the records they report.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/tracker.h"
#include "internal/proxycore/stat/stat.h"

namespace ostrel::core::inproc {

// What the notes know of one connection.
struct ConnNote {
  std::string reason;   // a failure code of FailureTexts, or ""
  std::string node;     // tag of the last hop, or ""
  std::string dest_ip;  // the address a direct connection reached, or ""
};

// Notes by connection id, the newest kLimit kept. Thread-safe.
class ConnNotes {
 public:
  static constexpr std::size_t kLimit = 4096;

  // Reads the note (empty when missing), lets `change` edit it, stores it.
  template <class F>
  void Update(const proxycore::stat::UUID& id, F&& change) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = notes_.try_emplace(id.bytes);
    change(it->second);
    if (fresh) Remember(it->first);
  }
  std::optional<ConnNote> Get(const proxycore::stat::UUID& id) const;
  // Fills `conn`'s error fields and a missing DestIP from the note of `id`.
  void Apply(Connection& conn, const proxycore::stat::UUID& id) const;
  // The same for each of `conns` with the id of the same index, under one lock.
  void ApplyAll(std::vector<Connection>& conns, const std::vector<proxycore::stat::UUID>& ids) const;

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  void Remember(const Key& key);  // under mu_
  static void Fill(Connection& conn, const ConnNote& note);

  mutable std::mutex mu_;
  std::unordered_map<Key, ConnNote, KeyHash> notes_;
  std::deque<Key> order_;
};

// The failure code for a dial's failure: the classification word first,
// then pieces of the text, else "conn.failed".
std::string ConnReason(const failure::Error& error);

// The tracker appended to the router after the core's own. `outbounds` is
// the instance's (to tell the last hop's type); it outlives every
// connection the tracker wraps.
class NoteTracker final : public proxycore::adapter::ConnectionTracker {
 public:
  NoteTracker(std::shared_ptr<ConnNotes> notes, const proxycore::adapter::OutboundManager& outbounds)
      : notes_(std::move(notes)), outbounds_(outbounds) {}

  proxycore::adapter::StreamPtr RoutedConnection(const proxycore::adapter::RouteInfo& info,
                                                 proxycore::adapter::StreamPtr conn) override;
  proxycore::adapter::PacketConnPtr RoutedPacketConnection(const proxycore::adapter::RouteInfo& info,
                                                           proxycore::adapter::PacketConnPtr conn) override;

  const std::shared_ptr<ConnNotes>& notes() const { return notes_; }
  const proxycore::adapter::OutboundManager& outbounds() const { return outbounds_; }

 private:
  std::shared_ptr<ConnNotes> notes_;
  const proxycore::adapter::OutboundManager& outbounds_;
};

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_NOTES_H_
