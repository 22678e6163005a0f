// SOCKS5 (RFC 1928, with RFC 1929 username/password) and SOCKS4/4a.

#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/inbound/server.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::inbound {
namespace {

using adapter::Destination;
using adapter::StreamPtr;

// Reply codes of SOCKS5. ReplyFor chooses among the failures a dial can have; the last two are for
// requests refused before any dial.
constexpr std::uint8_t kRepSucceeded = 0x00;
constexpr std::uint8_t kRepGeneralFailure = 0x01;
constexpr std::uint8_t kRepNotAllowed = 0x02;
constexpr std::uint8_t kRepNetworkUnreachable = 0x03;
constexpr std::uint8_t kRepHostUnreachable = 0x04;
constexpr std::uint8_t kRepConnectionRefused = 0x05;
constexpr std::uint8_t kRepTTLExpired = 0x06;
constexpr std::uint8_t kRepCommandNotSupported = 0x07;
constexpr std::uint8_t kRepAddressNotSupported = 0x08;

// The protocol has no code for a failed name lookup or a timeout, so these go out as host
// unreachable and TTL expired. Errors not listed become a general failure.
std::uint8_t ReplyFor(const failure::Error& e) {
  if (e.code == adapter::kErrRefused) return kRepConnectionRefused;
  if (e.code == adapter::kErrUnreachable) return kRepNetworkUnreachable;
  if (e.code == adapter::kErrDNS) return kRepHostUnreachable;
  if (e.code == adapter::kErrTimeout) return kRepTTLExpired;
  if (e.code == adapter::kErrRejected) return kRepNotAllowed;
  return kRepGeneralFailure;
}

// A SOCKS5 reply: version, code, reserved byte and the bound address
// (0.0.0.0:0 when there is none to tell).
wire::Bytes Socks5Reply(std::uint8_t code, const Destination& bound) {
  wire::Bytes r = {0x05, code, 0x00};
  if (!wire::AppendSocksAddr(r, bound)) {
    // Drops whatever the failed append may have left, so that the reply is the 3 header bytes plus
    // 7 for an IPv4 address and port, 10 in all.
    r.resize(3);
    (void)wire::AppendSocksAddr(r, Destination::FromIP(netaddr::Addr::V4({0, 0, 0, 0}), 0));
  }
  return r;
}
wire::Bytes Socks5Reply(std::uint8_t code) { return Socks5Reply(code, Destination()); }

// An IPv4-mapped IPv6 address from a client stands for the IPv4 address,
// on the TCP and the UDP path alike (as the rest of the program reads it).
Destination Unmapped(Destination d) {
  if (d.IsIP() && d.ip.Is6()) d.ip = adapter::FromAsio(adapter::ToAsio(d.ip));
  return d;
}

// The client sides of a SOCKS5 and a SOCKS4 CONNECT.
class Socks5ReplyStream final : public ReplyOnHandshake {
 public:
  using ReplyOnHandshake::ReplyOnHandshake;

 private:
  std::string Answer(const failure::Error* failure) const override {
    wire::Bytes r = Socks5Reply(failure == nullptr ? kRepSucceeded : ReplyFor(*failure));
    return std::string(r.begin(), r.end());
  }
};

class Socks4ReplyStream final : public ReplyOnHandshake {
 public:
  using ReplyOnHandshake::ReplyOnHandshake;

 private:
  std::string Answer(const failure::Error* failure) const override {
    // Granted (0x5A) or rejected (0x5B); the address bytes are unused.
    return std::string({'\x00', failure == nullptr ? '\x5A' : '\x5B', 0, 0, 0, 0, 0, 0});
  }
};

// A client may send data right behind its request, and the reader has then already taken it from
// the socket; the prefix gives it back to whoever reads next. TakeBuffered also stops the
// handshake deadline, which would otherwise close the connection in the middle of its use.
StreamPtr WithLeftover(StreamPtr s, Reader& reader) {
  auto left = reader.TakeBuffered();
  if (left.empty()) return s;
  return std::make_unique<adapter::PrefixedStream>(std::move(s), std::move(left));
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The address of a request whose bytes are all in `in`; `used` gets its
// length. An empty name goes on to the router, whose dial fails and answers.
Destination RequestAddress(std::span<const std::uint8_t> in, std::size_t& used) {
  if (auto d = wire::ParseSocksAddr(in, used)) return Unmapped(std::move(*d));
  // The caller has already found a length for these bytes, so the optional holds a value. The port
  // is the last two bytes: for an empty name, 03 00 01 BB, the length is 4 and the port 443.
  used = *wire::SocksAddrLen(in);
  Destination none;
  none.port = wire::GetU16(in.data() + used - 2);
  return none;
}

// Reads ATYP, address and port from the reader.
Awaitable<failure::Result<Destination>> ReadAddress(Reader& r) {
  std::size_t need = 1;
  for (;;) {
    if (ErrorCode ec = co_await r.Fill(need)) co_return failure::Fail(ec.message());
    auto len = wire::SocksAddrLen(AsBytes(r.Buffered()));
    if (!len) co_return failure::Fail("unsupported address type", failure::kUnsupported);
    if (*len <= r.Buffered().size()) break;
    need = *len;
  }
  std::size_t used = 0;
  failure::Result<Destination> d = RequestAddress(AsBytes(r.Buffered()), used);
  // Bytes behind the address stay in the reader for WithLeftover.
  r.Consume(used);
  co_return d;
}

// --- UDP ASSOCIATE ---

class Association;

// One destination of an association, as the router sees it: datagrams the
// client sent to that destination, and replies back to the client.
class SessionConn final : public adapter::PacketConn {
 public:
  SessionConn(std::shared_ptr<Association> assoc, Destination dest);
  ~SessionConn() override;

  Executor GetExecutor() override;
  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override;
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& from) override;
  void Close() override;
  Destination LocalAddress() const override;

  // With 128 datagrams waiting, a new one is dropped, which UDP allows; this bounds the memory a
  // slow destination can take. The cancel wakes a waiting ReadFrom and does nothing when there is
  // none.
  void Push(std::vector<std::uint8_t> datagram) {
    if (closed_ || queue_.size() >= 128) return;
    queue_.push_back(std::move(datagram));
    wake_.cancel();
  }

 private:
  // Keeps the association and its socket alive while a session exists. The association points back
  // with plain pointers, so there is no ownership cycle.
  std::shared_ptr<Association> assoc_;
  Destination dest_;
  std::deque<std::vector<std::uint8_t>> queue_;
  asio::steady_timer wake_;
  bool closed_ = false;
};

// The UDP side of one UDP ASSOCIATE request: a single socket to the client, shared by one
// SessionConn per destination. Run receives and Handle sorts datagrams into sessions; replies come
// back through Send. The router owns the sessions and sessions_ only borrows them, so a session
// has to take itself out of the map, by Close or its destructor, before it is gone.
class Association : public std::enable_shared_from_this<Association> {
 public:
  Association(const ServerConfig& cfg, asio::ip::udp::socket sock, netaddr::Addr client_ip, adapter::Metadata base)
      : cfg_(cfg), sock_(std::move(sock)), client_ip_(client_ip), base_(std::move(base)) {}

  asio::ip::udp::socket& socket() { return sock_; }

  Awaitable<void> Run() {
    // Run is spawned detached, so it holds its own reference until the loop has ended.
    auto self = shared_from_this();
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) {
        // Only a cancelled receive or a closed socket ends the loop; after other errors the
        // association goes on.
        if (ec == asio::error::operation_aborted || !sock_.is_open()) break;
        continue;
      }
      if (adapter::FromAsio(from.address()) != client_ip_) continue;  // only the client that asked
      // The first datagram from the client's address fixes its port. Later ones from other ports
      // are ignored, and replies go to the fixed one.
      if (!have_client_) {
        client_ep_ = from;
        have_client_ = true;
      } else if (from != client_ep_) {
        continue;
      }
      Handle(std::span<const std::uint8_t>(buf.data(), n));
    }
    CloseAll();
  }

  void CloseAll() {
    ErrorCode ig;
    if (sock_.is_open()) sock_.close(ig);
    // Close() calls Remove, which erases from sessions_; looping over the map itself would leave
    // the iterator invalid.
    auto sessions = sessions_;
    for (auto& [k, s] : sessions) s->Close();
    sessions_.clear();
  }

  void Remove(const std::string& key, SessionConn* s) {
    auto it = sessions_.find(key);
    // The pointer is compared as well, so that a session leaving late cannot remove a newer one to
    // the same destination.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }

  // Puts the SOCKS5 UDP header in front of a reply, naming the sender: 100 bytes from an IPv4
  // address go out as 3 + 7 + 100 = 110.
  Awaitable<ErrorCode> Send(asio::const_buffer data, const Destination& from) {
    // Until the client has sent a datagram, its UDP port is unknown and there is nowhere to send
    // to.
    if (!have_client_ || !sock_.is_open()) co_return ErrorCode(asio::error::not_connected);
    wire::Bytes pkt = {0x00, 0x00, 0x00};
    // A name too long for the header: the datagram is dropped.
    if (!wire::AppendSocksAddr(pkt, from)) co_return wire::MakeError(wire::Errc::kBadAddress);
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    pkt.insert(pkt.end(), p, p + data.size());
    auto [ec, n] = co_await sock_.async_send_to(asio::buffer(pkt), client_ep_, kUseAwaitable);
    (void)n;
    co_return ec;
  }

 private:
  void Handle(std::span<const std::uint8_t> pkt) {
    // RSV RSV FRAG ATYP DST.ADDR DST.PORT DATA
    if (pkt.size() < 4 || pkt[2] != 0x00) return;  // fragments are dropped
    std::size_t used = 0;
    auto parsed = wire::ParseSocksAddr(pkt.subspan(3), used);
    if (!parsed) return;
    Destination d = Unmapped(std::move(*parsed));
    // For an IPv4 destination `used` is 7, so the payload starts at byte 10. An empty payload is
    // passed on as an empty datagram.
    std::vector<std::uint8_t> data(pkt.begin() + static_cast<std::ptrdiff_t>(3 + used), pkt.end());
    // Made from the unmapped address, so that both spellings of an IPv4 address share one session.
    std::string key = d.String();
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
      auto conn = std::make_unique<SessionConn>(shared_from_this(), d);
      SessionConn* raw = conn.get();
      sessions_.emplace(key, raw);
      // The copy brings the user and inbound from the TCP request; the source is replaced by the
      // UDP endpoint.
      adapter::Metadata md = base_;
      md.network = adapter::Network::kUDP;
      md.source = adapter::FromAsio(client_ep_.address());
      md.source_port = client_ep_.port();
      SetDestination(md, d);
      // Queued before `conn` is moved to the router, which may close and destroy the session from
      // then on; `raw` is not to be used after the spawn.
      raw->Push(std::move(data));
      asio::co_spawn(sock_.get_executor(), cfg_.router->RoutePacket(std::move(conn), std::move(md), cfg_.udp_idle),
                     asio::detached);
      return;
    }
    it->second->Push(std::move(data));
  }

  const ServerConfig& cfg_;
  asio::ip::udp::socket sock_;
  netaddr::Addr client_ip_;
  adapter::Metadata base_;
  asio::ip::udp::endpoint client_ep_;
  bool have_client_ = false;
  std::map<std::string, SessionConn*> sessions_;
};

SessionConn::SessionConn(std::shared_ptr<Association> assoc, Destination dest)
    : assoc_(std::move(assoc)), dest_(std::move(dest)), wake_(assoc_->socket().get_executor()) {}

// A session dropped without Close() still has to leave the map, or the next datagram would be
// pushed to a destroyed object.
SessionConn::~SessionConn() {
  if (!closed_) assoc_->Remove(dest_.String(), this);
}

Executor SessionConn::GetExecutor() { return assoc_->socket().get_executor(); }

Awaitable<adapter::PacketResult> SessionConn::ReadFrom(asio::mutable_buffer buf) {
  // The timer is only a signal: it never expires by itself, and Push and Close cancel it. The
  // conditions are tested again after each wake-up.
  while (queue_.empty() && !closed_) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
    (void)co_await wake_.async_wait(kUseAwaitable);
  }
  if (closed_) co_return adapter::PacketResult{asio::error::operation_aborted, 0, {}};
  std::vector<std::uint8_t> d = std::move(queue_.front());
  queue_.pop_front();
  // What does not fit in `buf` is lost, as with a UDP socket.
  std::size_t n = std::min(d.size(), buf.size());
  std::memcpy(buf.data(), d.data(), n);
  co_return adapter::PacketResult{{}, n, dest_};
}

Awaitable<ErrorCode> SessionConn::WriteTo(asio::const_buffer data, const Destination& from) {
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  // The client is told the address that really answered, or the session's own destination when the
  // router gives none.
  co_return co_await assoc_->Send(data, from.IsValid() ? from : dest_);
}

void SessionConn::Close() {
  if (closed_) return;
  // Set before the wake-up, so that a waiting ReadFrom finds the session closed and returns
  // operation_aborted.
  closed_ = true;
  queue_.clear();
  wake_.cancel();
  assoc_->Remove(dest_.String(), this);
}

Destination SessionConn::LocalAddress() const {
  ErrorCode ec;
  auto ep = assoc_->socket().local_endpoint(ec);
  if (ec) return {};
  return adapter::FromEndpoint(ep);
}

// Opens the UDP socket first, because the success reply has to tell the client the port, then ties
// the association to the TCP connection. The socket is bound to the local address the client
// reached over TCP, with a port the kernel picks; without such an address it is bound to 0.0.0.0.
Awaitable<void> UdpAssociate(const ServerConfig& cfg, StreamPtr client, adapter::Metadata base) {
  ErrorCode ec;
  Destination local_addr = client->LocalAddress();
  asio::ip::address local = local_addr.IsIP() ? adapter::ToAsio(local_addr.ip) : asio::ip::address();
  asio::ip::udp::socket sock(client->GetExecutor());
  asio::ip::udp::endpoint bind_ep(local, 0);
  sock.open(bind_ep.protocol(), ec);
  if (!ec) sock.bind(bind_ep, ec);
  if (ec) {
    wire::Bytes rep = Socks5Reply(kRepGeneralFailure);
    (void)co_await WriteAnswer(*client, asio::buffer(rep));
    client->Close();
    co_return;
  }
  const Destination bound = adapter::FromEndpoint(sock.local_endpoint(ec));
  const wire::Bytes rep = Socks5Reply(kRepSucceeded, bound);
  if (co_await WriteAnswer(*client, asio::buffer(rep))) {
    client->Close();
    co_return;
  }
  // Takes the address of the TCP peer as the only one whose datagrams are accepted.
  auto assoc = std::make_shared<Association>(cfg, std::move(sock), base.source, base);
  asio::co_spawn(client->GetExecutor(), assoc->Run(), asio::detached);
  // The association lives as long as the TCP connection that asked for it.
  std::uint8_t scratch[512];
  for (;;) {
    // What arrives here is discarded; the read is there to notice the end of the connection.
    adapter::IoResult rr = co_await client->ReadSome(asio::buffer(scratch));
    if (rr.ec) break;
  }
  // Closing the socket ends the receive pending in Run, which then lets go of its reference.
  assoc->CloseAll();
  client->Close();
}

// Goes through method choice, optional login and request in order, then hands the client to the
// router or to UdpAssociate. A failed read at any step, the handshake deadline included, closes
// the client without a further reply.
Awaitable<void> Socks5(const ServerConfig& cfg, StreamPtr client, Reader& r) {
  std::uint8_t head[2];
  if (co_await r.ReadExact(head, 2)) co_return client->Close();
  // The count is one byte, so 255 entries always suffice. With a count of 0 nothing is read, no
  // method matches and the client is refused.
  std::uint8_t methods[255];
  if (co_await r.ReadExact(methods, head[1])) co_return client->Close();
  auto offered = [&](std::uint8_t m) { return std::find(methods, methods + head[1], m) != methods + head[1]; };
  bool need_auth = !cfg.users.empty();
  // With users configured only the password method will do: a client offering just 0x00 gets 0xFF
  // and is closed.
  std::uint8_t method = need_auth ? (offered(0x02) ? 0x02 : 0xFF) : (offered(0x00) ? 0x00 : 0xFF);
  std::uint8_t choice[2] = {0x05, method};
  if (co_await WriteAnswer(*client, asio::buffer(choice)) || method == 0xFF) co_return client->Close();
  std::string user;
  if (method == 0x02) {
    std::uint8_t ver_len[2];
    if (co_await r.ReadExact(ver_len, 2)) co_return client->Close();
    std::string name(ver_len[1], '\0');
    if (co_await r.ReadExact(name.data(), name.size())) co_return client->Close();
    std::uint8_t plen = 0;
    if (co_await r.ReadExact(&plen, 1)) co_return client->Close();
    std::string pass(plen, '\0');
    if (co_await r.ReadExact(pass.data(), pass.size())) co_return client->Close();
    // A wrong version of the login message counts as a failed login, whatever the credentials.
    bool ok = ver_len[0] == 0x01 && cfg.Authenticate(name, pass);
    std::uint8_t status[2] = {0x01, static_cast<std::uint8_t>(ok ? 0x00 : 0x01)};
    (void)co_await WriteAnswer(*client, asio::buffer(status));
    if (!ok) {
      cfg.log.Warn("socks5 authentication failed for user \"{}\" from {}", name, client->RemoteAddress().String());
      co_return client->Close();
    }
    user = name;
  }
  std::uint8_t req[3];
  // Version, command and a reserved byte that is not checked; the address type is left for
  // ReadAddress.
  if (co_await r.ReadExact(req, 3)) co_return client->Close();
  auto fail = [&](std::uint8_t code) -> Awaitable<void> {
    wire::Bytes rep = Socks5Reply(code);
    (void)co_await WriteAnswer(*client, asio::buffer(rep));
    client->Close();
  };
  if (req[0] != 0x05) co_return client->Close();
  auto dest = co_await ReadAddress(r);
  if (!dest) {
    // An unknown address type is answered; other errors come from the stream itself, so there is
    // nobody left to tell.
    if (dest.error().Is(failure::kUnsupported)) co_await fail(kRepAddressNotSupported);
    else client->Close();
    co_return;
  }
  // Built while `client` is still here: both branches below move it away, after which `fail` must
  // not be called.
  adapter::Metadata md = ClientMetadata(cfg, *client);
  md.user = user;
  if (req[1] == 0x01) {
    SetDestination(md, *dest);
    StreamPtr s = std::make_unique<Socks5ReplyStream>(WithLeftover(std::move(client), r));
    co_await cfg.router->RouteStream(std::move(s), std::move(md));
    co_return;
  }
  if (req[1] == 0x03) {
    // WithLeftover also ends the deadline here, so the association can outlive the handshake
    // limit.
    co_await UdpAssociate(cfg, WithLeftover(std::move(client), r), std::move(md));
    co_return;
  }
  co_await fail(kRepCommandNotSupported);
}

Awaitable<void> Socks4(const ServerConfig& cfg, StreamPtr client, Reader& r) {
  std::uint8_t head[8];
  // Version, command, two bytes of port and four of address.
  if (co_await r.ReadExact(head, 8)) co_return client->Close();
  auto refuse = [&]() -> Awaitable<void> {
    std::uint8_t rep[8] = {0x00, 0x5B, 0, 0, 0, 0, 0, 0};
    (void)co_await WriteAnswer(*client, asio::buffer(rep));
    client->Close();
  };
  // A zero-terminated field of at most 255 bytes; a longer one is refused.
  enum class Field { kRead, kEnded, kTooLong };
  auto read_z = [&](std::string& s) -> Awaitable<Field> {
    for (;;) {
      std::uint8_t c;
      if (co_await r.ReadExact(&c, 1)) co_return Field::kEnded;
      if (c == 0) co_return Field::kRead;
      // Tested before the byte is added: 255 bytes and their zero are accepted, a 256th byte that
      // is not zero is too long.
      if (s.size() >= 255) co_return Field::kTooLong;
      s.push_back(static_cast<char>(c));
    }
  };
  std::string userid;
  if (Field f = co_await read_z(userid); f != Field::kRead) {
    if (f == Field::kTooLong) co_await refuse();
    co_return client->Close();
  }
  Destination d;
  d.port = wire::GetU16(head + 2);
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    std::string host;
    if (Field f = co_await read_z(host); f != Field::kRead) {
      if (f == Field::kTooLong) co_await refuse();
      co_return client->Close();
    }
    d = Destination::FromHost(host, d.port);
  } else {
    d.ip = netaddr::Addr::V4({head[4], head[5], head[6], head[7]});
  }
  // SOCKS4 carries no password: with users configured it is refused.
  if (head[1] != 0x01 || !cfg.users.empty()) {
    if (!cfg.users.empty()) cfg.log.Warn("socks4 refused from {}: authentication required", client->RemoteAddress().String());
    co_await refuse();
    co_return;
  }
  adapter::Metadata md = ClientMetadata(cfg, *client);
  SetDestination(md, d);
  // From here the answer is left to the wrapper, which sends it when the router reports the dial.
  StreamPtr s = std::make_unique<Socks4ReplyStream>(WithLeftover(std::move(client), r));
  co_await cfg.router->RouteStream(std::move(s), std::move(md));
}

}  // namespace

Awaitable<void> ServeSocks(const ServerConfig& cfg, StreamPtr client, Reader& reader) {
  // Fill only buffers the byte; it is not consumed, so Socks5 and Socks4 read the version again as
  // the start of their own header.
  if (co_await reader.Fill(1)) co_return client->Close();
  std::uint8_t v = static_cast<std::uint8_t>(reader.Buffered()[0]);
  if (v == 0x05) co_return co_await Socks5(cfg, std::move(client), reader);
  if (v == 0x04) co_return co_await Socks4(cfg, std::move(client), reader);
  // Any other first byte gets no reply, as there is no known protocol to answer in.
  client->Close();
}

}  // namespace ostrel::proxycore::inbound
