// SOCKS5 (RFC 1928, with RFC 1929 username/password) and SOCKS4/4a.

#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/inbound/server.h"

namespace ostrel::proxycore::inbound {
namespace {

using adapter::Destination;
using adapter::StreamPtr;

constexpr std::uint8_t kRepSucceeded = 0x00;
constexpr std::uint8_t kRepGeneralFailure = 0x01;
constexpr std::uint8_t kRepNotAllowed = 0x02;
constexpr std::uint8_t kRepNetworkUnreachable = 0x03;
constexpr std::uint8_t kRepHostUnreachable = 0x04;
constexpr std::uint8_t kRepConnectionRefused = 0x05;
constexpr std::uint8_t kRepTTLExpired = 0x06;
constexpr std::uint8_t kRepCommandNotSupported = 0x07;
constexpr std::uint8_t kRepAddressNotSupported = 0x08;

std::uint8_t ReplyFor(const failure::Error& e) {
  if (e.code == adapter::kErrRefused) return kRepConnectionRefused;
  if (e.code == adapter::kErrUnreachable) return kRepNetworkUnreachable;
  if (e.code == adapter::kErrDNS) return kRepHostUnreachable;
  if (e.code == adapter::kErrTimeout) return kRepTTLExpired;
  if (e.code == adapter::kErrRejected) return kRepNotAllowed;
  return kRepGeneralFailure;
}

// Appends ATYP, address and port.
void PutAddress(std::vector<std::uint8_t>& out, const Destination& d) {
  if (d.IsDomain()) {
    out.push_back(0x03);
    std::size_t n = std::min<std::size_t>(d.domain.size(), 255);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), d.domain.begin(), d.domain.begin() + static_cast<std::ptrdiff_t>(n));
  } else if (d.ip.Is6()) {
    out.push_back(0x04);
    out.insert(out.end(), d.ip.data(), d.ip.data() + 16);
  } else {
    out.push_back(0x01);
    if (d.ip.Is4()) {
      out.insert(out.end(), d.ip.data(), d.ip.data() + 4);
    } else {
      out.insert(out.end(), 4, 0);
    }
  }
  out.push_back(static_cast<std::uint8_t>(d.port >> 8));
  out.push_back(static_cast<std::uint8_t>(d.port & 0xff));
}

// The client sides of a SOCKS5 and a SOCKS4 CONNECT.
class Socks5ReplyStream final : public ReplyOnHandshake {
 public:
  using ReplyOnHandshake::ReplyOnHandshake;

 private:
  std::string Answer(const failure::Error* failure) const override {
    std::vector<std::uint8_t> r = {0x05, failure == nullptr ? kRepSucceeded : ReplyFor(*failure), 0x00};
    PutAddress(r, Destination::FromIP(netaddr::Addr::V4({0, 0, 0, 0}), 0));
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

StreamPtr WithLeftover(StreamPtr s, Reader& reader) {
  auto left = reader.TakeBuffered();
  if (left.empty()) return s;
  return std::make_unique<adapter::PrefixedStream>(std::move(s), std::move(left));
}

route::Metadata BaseMetadata(const ServerConfig& cfg, adapter::Stream& client) {
  route::Metadata md;
  md.inbound_type = cfg.type;
  md.inbound_tag = cfg.tag;
  Destination peer = client.RemoteAddress();
  md.source = peer.ip;
  md.source_port = peer.port;
  return md;
}

void SetDestination(route::Metadata& md, const Destination& d) {
  md.port = d.port;
  if (d.IsDomain()) {
    md.domain = d.domain;
  } else {
    md.destination = d.ip;
  }
}

// Reads ATYP, address and port from the reader.
Awaitable<failure::Result<Destination>> ReadAddress(Reader& r, std::uint8_t atyp) {
  Destination d;
  if (atyp == 0x01) {
    std::array<std::uint8_t, 4> b;
    if (ErrorCode ec = co_await r.ReadExact(b.data(), 4)) co_return failure::Fail(ec.message());
    d.ip = netaddr::Addr::V4(b);
  } else if (atyp == 0x04) {
    std::array<std::uint8_t, 16> b;
    if (ErrorCode ec = co_await r.ReadExact(b.data(), 16)) co_return failure::Fail(ec.message());
    d.ip = netaddr::Addr::V6(b);
    if (auto a = netaddr::Addr::Parse(d.ip.String()); a) d.ip = *a;  // a mapped IPv4 address reads as IPv4
  } else if (atyp == 0x03) {
    std::uint8_t n = 0;
    if (ErrorCode ec = co_await r.ReadExact(&n, 1)) co_return failure::Fail(ec.message());
    std::string host(n, '\0');
    if (ErrorCode ec = co_await r.ReadExact(host.data(), n)) co_return failure::Fail(ec.message());
    d = Destination::FromHost(host, 0);
  } else {
    co_return failure::Fail("unsupported address type", "atyp");
  }
  std::uint8_t p[2];
  if (ErrorCode ec = co_await r.ReadExact(p, 2)) co_return failure::Fail(ec.message());
  d.port = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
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

  void Push(std::vector<std::uint8_t> datagram) {
    if (closed_ || queue_.size() >= 128) return;
    queue_.push_back(std::move(datagram));
    wake_.cancel();
  }

 private:
  std::shared_ptr<Association> assoc_;
  Destination dest_;
  std::deque<std::vector<std::uint8_t>> queue_;
  asio::steady_timer wake_;
  bool closed_ = false;
};

class Association : public std::enable_shared_from_this<Association> {
 public:
  Association(const ServerConfig& cfg, asio::ip::udp::socket sock, netaddr::Addr client_ip, route::Metadata base)
      : cfg_(cfg), sock_(std::move(sock)), client_ip_(client_ip), base_(std::move(base)) {}

  asio::ip::udp::socket& socket() { return sock_; }

  Awaitable<void> Run() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) {
        if (ec == asio::error::operation_aborted || !sock_.is_open()) break;
        continue;
      }
      if (adapter::FromAsio(from.address()) != client_ip_) continue;  // only the client that asked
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
    auto sessions = sessions_;
    for (auto& [k, s] : sessions) s->Close();
    sessions_.clear();
  }

  void Remove(const std::string& key, SessionConn* s) {
    auto it = sessions_.find(key);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }

  Awaitable<ErrorCode> Send(asio::const_buffer data, const Destination& from) {
    if (!have_client_ || !sock_.is_open()) co_return ErrorCode(asio::error::not_connected);
    std::vector<std::uint8_t> pkt = {0x00, 0x00, 0x00};
    PutAddress(pkt, from);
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
    std::size_t at = 3;
    Destination d;
    std::uint8_t atyp = pkt[at++];
    if (atyp == 0x01) {
      if (pkt.size() < at + 6) return;
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &pkt[at], 4);
      d.ip = netaddr::Addr::V4(b);
      at += 4;
    } else if (atyp == 0x04) {
      if (pkt.size() < at + 18) return;
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &pkt[at], 16);
      d.ip = netaddr::Addr::V6(b);
      at += 16;
    } else if (atyp == 0x03) {
      if (pkt.size() < at + 1) return;
      std::size_t n = pkt[at++];
      if (pkt.size() < at + n + 2) return;
      d = Destination::FromHost(std::string_view(reinterpret_cast<const char*>(&pkt[at]), n), 0);
      at += n;
    } else {
      return;
    }
    d.port = static_cast<std::uint16_t>((pkt[at] << 8) | pkt[at + 1]);
    at += 2;
    std::vector<std::uint8_t> data(pkt.begin() + static_cast<std::ptrdiff_t>(at), pkt.end());
    std::string key = d.String();
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
      auto conn = std::make_unique<SessionConn>(shared_from_this(), d);
      SessionConn* raw = conn.get();
      sessions_.emplace(key, raw);
      route::Metadata md = base_;
      md.network = route::Network::kUDP;
      md.source = adapter::FromAsio(client_ep_.address());
      md.source_port = client_ep_.port();
      SetDestination(md, d);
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
  route::Metadata base_;
  asio::ip::udp::endpoint client_ep_;
  bool have_client_ = false;
  std::map<std::string, SessionConn*> sessions_;
};

SessionConn::SessionConn(std::shared_ptr<Association> assoc, Destination dest)
    : assoc_(std::move(assoc)), dest_(std::move(dest)), wake_(assoc_->socket().get_executor()) {}

SessionConn::~SessionConn() {
  if (!closed_) assoc_->Remove(dest_.String(), this);
}

Executor SessionConn::GetExecutor() { return assoc_->socket().get_executor(); }

Awaitable<adapter::PacketResult> SessionConn::ReadFrom(asio::mutable_buffer buf) {
  while (queue_.empty() && !closed_) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
    (void)co_await wake_.async_wait(kUseAwaitable);
  }
  if (closed_) co_return adapter::PacketResult{asio::error::operation_aborted, 0, {}};
  std::vector<std::uint8_t> d = std::move(queue_.front());
  queue_.pop_front();
  std::size_t n = std::min(d.size(), buf.size());
  std::memcpy(buf.data(), d.data(), n);
  co_return adapter::PacketResult{{}, n, dest_};
}

Awaitable<ErrorCode> SessionConn::WriteTo(asio::const_buffer data, const Destination& from) {
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  co_return co_await assoc_->Send(data, from.IsValid() ? from : dest_);
}

void SessionConn::Close() {
  if (closed_) return;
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

Awaitable<void> UdpAssociate(const ServerConfig& cfg, StreamPtr client, route::Metadata base) {
  ErrorCode ec;
  Destination local_addr = client->LocalAddress();
  asio::ip::address local = local_addr.IsIP() ? adapter::ToAsio(local_addr.ip) : asio::ip::address();
  asio::ip::udp::socket sock(client->GetExecutor());
  asio::ip::udp::endpoint bind_ep(local, 0);
  sock.open(bind_ep.protocol(), ec);
  if (!ec) sock.bind(bind_ep, ec);
  if (ec) {
    std::vector<std::uint8_t> r = {0x05, kRepGeneralFailure, 0x00};
    PutAddress(r, Destination::FromIP(netaddr::Addr::V4({0, 0, 0, 0}), 0));
    (void)co_await client->WriteAll(asio::buffer(r));
    client->Close();
    co_return;
  }
  std::vector<std::uint8_t> r = {0x05, kRepSucceeded, 0x00};
  PutAddress(r, adapter::FromEndpoint(sock.local_endpoint(ec)));
  if (co_await client->WriteAll(asio::buffer(r))) {
    client->Close();
    co_return;
  }
  auto assoc = std::make_shared<Association>(cfg, std::move(sock), base.source, base);
  asio::co_spawn(client->GetExecutor(), assoc->Run(), asio::detached);
  // The association lives as long as the TCP connection that asked for it.
  std::uint8_t scratch[512];
  for (;;) {
    adapter::IoResult rr = co_await client->ReadSome(asio::buffer(scratch));
    if (rr.ec) break;
  }
  assoc->CloseAll();
  client->Close();
}

Awaitable<void> Socks5(const ServerConfig& cfg, StreamPtr client, Reader& r) {
  std::uint8_t head[2];
  if (co_await r.ReadExact(head, 2)) co_return client->Close();
  std::vector<std::uint8_t> methods(head[1]);
  if (co_await r.ReadExact(methods.data(), methods.size())) co_return client->Close();
  auto offered = [&](std::uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  bool need_auth = !cfg.users.empty();
  std::uint8_t method = need_auth ? (offered(0x02) ? 0x02 : 0xFF) : (offered(0x00) ? 0x00 : 0xFF);
  std::uint8_t choice[2] = {0x05, method};
  if (co_await client->WriteAll(asio::buffer(choice)) || method == 0xFF) co_return client->Close();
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
    bool ok = ver_len[0] == 0x01 && cfg.Authenticate(name, pass);
    std::uint8_t status[2] = {0x01, static_cast<std::uint8_t>(ok ? 0x00 : 0x01)};
    (void)co_await client->WriteAll(asio::buffer(status));
    if (!ok) {
      cfg.log.Warn("socks5 authentication failed for user \"{}\" from {}", name, client->RemoteAddress().String());
      co_return client->Close();
    }
    user = name;
  }
  std::uint8_t req[4];
  if (co_await r.ReadExact(req, 4)) co_return client->Close();
  auto fail = [&](std::uint8_t code) -> Awaitable<void> {
    std::vector<std::uint8_t> rep = {0x05, code, 0x00};
    PutAddress(rep, Destination::FromIP(netaddr::Addr::V4({0, 0, 0, 0}), 0));
    (void)co_await client->WriteAll(asio::buffer(rep));
    client->Close();
  };
  if (req[0] != 0x05) co_return client->Close();
  auto dest = co_await ReadAddress(r, req[3]);
  if (!dest) {
    if (dest.error().code == "atyp") co_await fail(kRepAddressNotSupported);
    else client->Close();
    co_return;
  }
  route::Metadata md = BaseMetadata(cfg, *client);
  md.user = user;
  if (req[1] == 0x01) {
    SetDestination(md, *dest);
    StreamPtr s = std::make_unique<Socks5ReplyStream>(WithLeftover(std::move(client), r));
    co_await cfg.router->RouteStream(std::move(s), std::move(md));
    co_return;
  }
  if (req[1] == 0x03) {
    co_await UdpAssociate(cfg, WithLeftover(std::move(client), r), std::move(md));
    co_return;
  }
  co_await fail(kRepCommandNotSupported);
}

Awaitable<void> Socks4(const ServerConfig& cfg, StreamPtr client, Reader& r) {
  std::uint8_t head[8];
  if (co_await r.ReadExact(head, 8)) co_return client->Close();
  auto read_z = [&]() -> Awaitable<std::optional<std::string>> {
    std::string s;
    for (;;) {
      std::uint8_t c;
      if (co_await r.ReadExact(&c, 1)) co_return std::nullopt;
      if (c == 0) co_return s;
      if (s.size() >= 255) co_return std::nullopt;
      s.push_back(static_cast<char>(c));
    }
  };
  auto userid = co_await read_z();
  if (!userid) co_return client->Close();
  Destination d;
  d.port = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto host = co_await read_z();
    if (!host) co_return client->Close();
    d = Destination::FromHost(*host, d.port);
  } else {
    d.ip = netaddr::Addr::V4({head[4], head[5], head[6], head[7]});
  }
  auto refuse = [&]() -> Awaitable<void> {
    std::uint8_t rep[8] = {0x00, 0x5B, 0, 0, 0, 0, 0, 0};
    (void)co_await client->WriteAll(asio::buffer(rep));
    client->Close();
  };
  // SOCKS4 carries no password: with users configured it is refused.
  if (head[1] != 0x01 || !cfg.users.empty()) {
    if (!cfg.users.empty()) cfg.log.Warn("socks4 refused from {}: authentication required", client->RemoteAddress().String());
    co_await refuse();
    co_return;
  }
  route::Metadata md = BaseMetadata(cfg, *client);
  SetDestination(md, d);
  StreamPtr s = std::make_unique<Socks4ReplyStream>(WithLeftover(std::move(client), r));
  co_await cfg.router->RouteStream(std::move(s), std::move(md));
}

}  // namespace

Awaitable<void> ServeSocks(const ServerConfig& cfg, StreamPtr client, Reader& reader) {
  if (co_await reader.Fill(1)) co_return client->Close();
  std::uint8_t v = static_cast<std::uint8_t>(reader.Buffered()[0]);
  if (v == 0x05) co_return co_await Socks5(cfg, std::move(client), reader);
  if (v == 0x04) co_return co_await Socks4(cfg, std::move(client), reader);
  client->Close();
}

}  // namespace ostrel::proxycore::inbound
