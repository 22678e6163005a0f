#include "internal/core/inproc/notes.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/netaddr/addr.h"
#include "internal/text/text.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
using proxycore::Awaitable;
using proxycore::ErrorCode;

std::size_t ConnNotes::KeyHash::operator()(const Key& k) const {
  // Random UUIDs: their first bytes are as good a hash as any.
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

void ConnNotes::Remember(const Key& key) {
  order_.push_back(key);
  while (order_.size() > kLimit) {
    notes_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<ConnNote> ConnNotes::Get(const proxycore::stat::UUID& id) const {
  std::lock_guard lock(mu_);
  auto it = notes_.find(id.bytes);
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

void ConnNotes::Fill(Connection& conn, const ConnNote& note) {
  if (!note.reason.empty()) {
    conn.error_code = note.reason;
    const std::string& message = FailureText(note.reason);
    conn.error = note.node.empty() ? message : note.node + ": " + message;
  }
  if (conn.dest_ip.empty() && !note.dest_ip.empty()) conn.dest_ip = note.dest_ip;
}

void ConnNotes::Apply(Connection& conn, const proxycore::stat::UUID& id) const {
  if (auto note = Get(id)) Fill(conn, *note);
}

void ConnNotes::ApplyAll(std::vector<Connection>& conns, const std::vector<proxycore::stat::UUID>& ids) const {
  std::lock_guard lock(mu_);
  if (notes_.empty()) return;
  for (std::size_t i = 0; i < conns.size() && i < ids.size(); ++i) {
    auto it = notes_.find(ids[i].bytes);
    if (it != notes_.end()) Fill(conns[i], it->second);
  }
}

std::string ConnReason(const failure::Error& error) {
  const std::string& code = error.code;
  if (code == adapter::kErrDNS) return "conn.dns";
  if (code == adapter::kErrRefused) return "conn.refused";
  if (code == adapter::kErrTimeout) return "conn.timeout";  // also a context's deadline
  if (code == adapter::kErrTLS) return "conn.tls";
  if (code == adapter::kErrUnreachable) return "conn.unreachable";
  if (code == adapter::kErrClosed) return "conn.closed";
  struct Group {
    std::vector<std::string_view> pieces;
    const char* code;
  };
  static const Group kGroups[] = {
      {{"no such host", "lookup ", "server misbehaving"}, "conn.dns"},
      {{"connection refused", "actively refused"}, "conn.refused"},
      {{"deadline exceeded", "timeout", "timed out"}, "conn.timeout"},
      {{"tls:", "x509", "certificate", "handshake"}, "conn.tls"},
      {{"network is unreachable", "no route to host", "host is unreachable"}, "conn.unreachable"},
      {{"eof", "connection reset", "broken pipe", "forcibly closed", "closed"}, "conn.closed"},
  };
  const std::string lower = text::AsciiLower(error.message);
  for (const auto& g : kGroups) {
    for (std::string_view piece : g.pieces) {
      if (lower.find(piece) != std::string::npos) return g.code;
    }
  }
  return "conn.failed";
}

namespace {

// The tag and type of the outbound that carried (or failed to carry) a
// connection: the last entry of its chain; a group there (its member's
// dial failed and took the member's tag out again) stands for the member
// it would use.
struct Hop {
  std::string tag;
  std::string type;
};

Hop LastHop(const adapter::OutboundManager& outbounds, const adapter::ConnContext& ctx) {
  if (ctx.chain.empty()) return {};
  Hop hop{ctx.chain.back(), {}};
  adapter::Outbound* o = outbounds.Find(hop.tag);
  if (o == nullptr) return hop;
  if (adapter::AsGroup(*o) != nullptr) {
    std::string real = adapter::RealTag(outbounds, *o);
    if (adapter::Outbound* r = real.empty() ? nullptr : outbounds.Find(real)) {
      hop.tag = real;
      o = r;
    }
  }
  hop.type = o->Type();
  return hop;
}

// An IPv4-mapped IPv6 address as plain IPv4.
std::string PlainIP(const netaddr::Addr& a) {
  if (a.Is6()) {
    auto b = a.As16();
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b.data(), kMapped, 12) == 0) return netaddr::Addr::V4({b[12], b[13], b[14], b[15]}).String();
  }
  return a.String();
}

// Notes why a dial failed and through which hop; once per connection
// (`ctx` is cleared: the context does not outlive the report).
void NoteFailure(ConnNotes& notes, const proxycore::stat::UUID& id, const adapter::OutboundManager& outbounds,
                 const adapter::ConnContext*& ctx, const failure::Error& error) {
  if (ctx == nullptr) return;
  Hop hop = LastHop(outbounds, *ctx);
  ctx = nullptr;
  std::string reason = ConnReason(error);
  notes.Update(id, [&](ConnNote& n) {
    n.reason = reason;
    n.node = hop.tag;
  });
}

// What both wrappers share: they stay out of the data path (Inner() is the
// wrapped connection) and note a failed dial as its report passes inward.
template <class Wrapper, class Conn>
class Noting : public Wrapper {
 public:
  Noting(std::unique_ptr<Conn> inner, std::shared_ptr<ConnNotes> notes, proxycore::stat::UUID id,
         const adapter::OutboundManager& outbounds, const adapter::ConnContext* ctx)
      : Wrapper(std::move(inner)), notes_(std::move(notes)), id_(id), outbounds_(outbounds), ctx_(ctx) {}

  Awaitable<void> HandshakeFailure(const failure::Error& error) override {
    NoteFailure(*notes_, id_, outbounds_, ctx_, error);
    co_await this->inner_->HandshakeFailure(error);
  }

 protected:
  // The hop that carried the connection; once (the context does not
  // outlive the report).
  std::optional<Hop> TakeHop() {
    if (ctx_ == nullptr) return std::nullopt;
    Hop hop = LastHop(outbounds_, *ctx_);
    metadata_ = ctx_->metadata;
    ctx_ = nullptr;
    return hop;
  }
  void NoteDestIP(const netaddr::Addr& ip) {
    std::string text = PlainIP(ip);
    notes_->Update(id_, [&](ConnNote& n) { n.dest_ip = text; });
  }

  const proxycore::adapter::Metadata* metadata_ = nullptr;  // valid while the report passes

 private:
  std::shared_ptr<ConnNotes> notes_;
  proxycore::stat::UUID id_;
  const adapter::OutboundManager& outbounds_;
  const adapter::ConnContext* ctx_;  // valid until the report has passed
};

// The tailnet's direct outbound reaches its destination itself, as "direct".
bool IsDirect(std::string_view type) { return type == "direct" || type == "ostrel-tailscale-direct"; }

class NoteConn final : public Noting<adapter::WrapperStream, adapter::Stream> {
 public:
  using Noting::Noting;

  Awaitable<ErrorCode> HandshakeSuccess(adapter::Stream* remote) override {
    // A direct connection's address: the one its socket reached.
    if (auto hop = TakeHop(); hop && IsDirect(hop->type) && remote != nullptr) {
      adapter::Destination to = remote->RemoteAddress();
      if (to.IsIP()) NoteDestIP(to.ip);
    }
    co_return co_await inner_->HandshakeSuccess(remote);
  }
};

class NotePacketConn final : public Noting<adapter::WrapperPacketConn, adapter::PacketConn> {
 public:
  using Noting::Noting;

  Awaitable<ErrorCode> HandshakeSuccess(adapter::PacketConn* remote) override {
    // A direct session's address: the one a resolve action found.
    if (auto hop = TakeHop(); hop && IsDirect(hop->type) && metadata_ != nullptr && !metadata_->resolved.empty()) {
      NoteDestIP(metadata_->resolved.front());
    }
    co_return co_await inner_->HandshakeSuccess(remote);
  }
};

}  // namespace

adapter::StreamPtr NoteTracker::RoutedConnection(const adapter::RouteInfo& info, adapter::StreamPtr conn) {
  auto id = proxycore::stat::TrackedID(*conn);
  if (!id) return conn;
  return std::make_unique<NoteConn>(std::move(conn), notes_, *id, outbounds_, &info.ctx);
}

adapter::PacketConnPtr NoteTracker::RoutedPacketConnection(const adapter::RouteInfo& info,
                                                           adapter::PacketConnPtr conn) {
  auto id = proxycore::stat::TrackedID(*conn);
  if (!id) return conn;
  return std::make_unique<NotePacketConn>(std::move(conn), notes_, *id, outbounds_, &info.ctx);
}

}  // namespace ostrel::core::inproc
