// "socks": connects through a SOCKS server. Version "5" (the default)
// carries CONNECT and UDP ASSOCIATE, with username/password
// authentication when "username" is set; "4a" and "4" carry CONNECT only
// ("4" resolves host names here, "4a" lets the server resolve them).
//
// Keys: "version", "username", "password", plus the server keys
// ("server", "server_port", the dial keys, "tls", "transport").

#include <cstring>
#include <memory>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/outbound/register.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/wire/wire.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::outbound {
namespace {

using adapter::ConnContext;
using adapter::Destination;
using adapter::KeyPath;
using adapter::StreamPtr;
using wire::Bytes;

enum class Version { k4, k4a, k5 };

constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kCmdUdpAssociate = 3;

struct SocksOptions {
  transport::ServerOptions server;
  Version version = Version::k5;
  std::string username;
  std::string password;
};

struct SocksFields {
  std::string version = "5";
  std::string username;
  std::string password;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("version", &SocksFields::version), tree::Omitempty("username", &SocksFields::username),
                 tree::Omitempty("password", &SocksFields::password)};
};

failure::Result<SocksOptions> DecodeSocks(const tree::Tree& o, std::string_view path,
    const adapter::Registries* registries) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<SocksFields>(o, path, transport::kServerKeys));
  SocksOptions out;
  OSTREL_TRY_ASSIGN(out.server, transport::DecodeServerOptions(o, path, registries));
  if (f.version == "5") {
    out.version = Version::k5;
  } else if (f.version == "4a") {
    out.version = Version::k4a;
  } else if (f.version == "4") {
    out.version = Version::k4;
  } else {
    return failure::Fail(strfmt::Sprintf("%s: unknown SOCKS version %q (want \"5\", \"4a\" or \"4\")",
                                         KeyPath(path, "version"), f.version));
  }
  out.username = std::move(f.username);
  out.password = std::move(f.password);
  if (out.version == Version::k5) {
    // RFC 1929 carries each in one length byte.
    if (out.username.size() > 255) return failure::Fail(KeyPath(path, "username") + ": longer than 255 bytes");
    if (out.password.size() > 255) return failure::Fail(KeyPath(path, "password") + ": longer than 255 bytes");
  }
  if (out.version != Version::k5 && out.username.find('\0') != std::string::npos) {
    return failure::Fail(KeyPath(path, "username") + ": contains a NUL byte");
  }
  return out;
}

// A failure of the exchange with the server: "<what>: <reason>".
failure::Error StepError(const std::string& what, const ErrorCode& ec) {
  if (ec == asio::error::eof) {
    return adapter::CodedError(adapter::kErrClosed, what + ": the server closed the connection");
  }
  return wire::ToFailure(what, ec);
}

failure::Error ProtocolError(const std::string& what, std::string_view reason) {
  return adapter::CodedError(adapter::kErrProtocol, what + ": " + std::string(reason));
}

// The reply codes of RFC 1928.
failure::Error ReplyError(const std::string& what, std::uint8_t rep) {
  switch (rep) {
    case 1: return adapter::CodedError(adapter::kErrProtocol, what + ": general SOCKS server failure (1)");
    case 2: return adapter::CodedError(adapter::kErrRejected, what + ": connection not allowed by ruleset (2)");
    case 3: return adapter::CodedError(adapter::kErrUnreachable, what + ": network unreachable (3)");
    case 4: return adapter::CodedError(adapter::kErrUnreachable, what + ": host unreachable (4)");
    case 5: return adapter::CodedError(adapter::kErrRefused, what + ": connection refused (5)");
    case 6: return adapter::CodedError(adapter::kErrTimeout, what + ": TTL expired (6)");
    case 7: return adapter::CodedError(adapter::kErrProtocol, what + ": command not supported (7)");
    case 8: return adapter::CodedError(adapter::kErrProtocol, what + ": address type not supported (8)");
    default: return ProtocolError(what, "unknown reply code " + std::to_string(rep));
  }
}

// Method negotiation and, when the server asks for it, username/password
// authentication.
Awaitable<failure::Status> Socks5Auth(adapter::Stream& s, const SocksOptions& o, const std::string& what) {
  Bytes hello = {5, 1, 0};
  if (!o.username.empty()) hello = {5, 2, 0, 2};
  if (ErrorCode ec = co_await s.WriteAll(asio::buffer(hello))) co_return std::unexpected(StepError(what, ec));
  std::uint8_t choice[2];
  if (ErrorCode ec = co_await adapter::ReadFull(s, asio::buffer(choice))) co_return std::unexpected(StepError(what, ec));
  if (choice[0] != 5) co_return std::unexpected(ProtocolError(what, "not a SOCKS5 server"));
  if (choice[1] == 0) co_return failure::Status{};
  if (choice[1] == 0xFF) {
    if (o.username.empty()) {
      co_return std::unexpected(adapter::CodedError(
          adapter::kErrRejected, what + ": the server requires authentication and no username is set"));
    }
    co_return std::unexpected(
        adapter::CodedError(adapter::kErrRejected, what + ": the server accepts no offered authentication method"));
  }
  if (choice[1] != 2 || o.username.empty()) {
    co_return std::unexpected(
        ProtocolError(what, "the server chose authentication method " + std::to_string(choice[1]) + ", not offered"));
  }
  Bytes auth = {1, static_cast<std::uint8_t>(o.username.size())};
  auth.insert(auth.end(), o.username.begin(), o.username.end());
  auth.push_back(static_cast<std::uint8_t>(o.password.size()));
  auth.insert(auth.end(), o.password.begin(), o.password.end());
  if (ErrorCode ec = co_await s.WriteAll(asio::buffer(auth))) co_return std::unexpected(StepError(what, ec));
  std::uint8_t status[2];
  if (ErrorCode ec = co_await adapter::ReadFull(s, asio::buffer(status))) co_return std::unexpected(StepError(what, ec));
  if (status[1] != 0) {
    co_return std::unexpected(
        adapter::CodedError(adapter::kErrRejected, what + ": username/password authentication failed"));
  }
  co_return failure::Status{};
}

// One SOCKS5 request; answers the bound address of the reply.
Awaitable<failure::Result<Destination>> Socks5Request(adapter::Stream& s, std::uint8_t cmd, const Destination& dest,
                                                      const std::string& what) {
  Bytes req = {5, cmd, 0};
  if (auto st = wire::AppendSocksAddr(req, dest); !st) co_return std::unexpected(ProtocolError(what, st.error().message));
  if (ErrorCode ec = co_await s.WriteAll(asio::buffer(req))) co_return std::unexpected(StepError(what, ec));
  std::uint8_t head[5];
  if (ErrorCode ec = co_await adapter::ReadFull(s, asio::buffer(head))) co_return std::unexpected(StepError(what, ec));
  if (head[0] != 5) co_return std::unexpected(ProtocolError(what, "not a SOCKS5 reply"));
  if (head[1] != 0) co_return std::unexpected(ReplyError(what, head[1]));
  std::size_t rest = head[3] == 1 ? 4 + 2 - 1 : head[3] == 4 ? 16 + 2 - 1 : head[3] == 3 ? head[4] + 2 : 0;
  if (rest == 0 && head[3] != 3) co_return std::unexpected(ProtocolError(what, "bad address type in reply"));
  std::uint8_t addr[1 + 1 + 255 + 2];
  std::memcpy(addr, head + 3, 2);
  if (ErrorCode ec = co_await adapter::ReadFull(s, asio::buffer(addr + 2, rest))) {
    co_return std::unexpected(StepError(what, ec));
  }
  std::size_t used = 0;
  auto bound = wire::ParseSocksAddr({addr, 2 + rest}, used);
  if (!bound) co_return std::unexpected(ProtocolError(what, "bad address in reply"));
  co_return *bound;
}

// One SOCKS4 / SOCKS4a CONNECT. `dest` is an IPv4 address, or (4a) a name.
Awaitable<failure::Status> Socks4Connect(adapter::Stream& s, const SocksOptions& o, const Destination& dest,
                                         const std::string& what) {
  Bytes req = {4, kCmdConnect};
  wire::AppendU16(req, dest.port);
  if (dest.IsDomain()) {
    req.insert(req.end(), {0, 0, 0, 1});
  } else {
    req.insert(req.end(), dest.ip.data(), dest.ip.data() + 4);
  }
  req.insert(req.end(), o.username.begin(), o.username.end());
  req.push_back(0);
  if (dest.IsDomain()) {
    req.insert(req.end(), dest.domain.begin(), dest.domain.end());
    req.push_back(0);
  }
  if (ErrorCode ec = co_await s.WriteAll(asio::buffer(req))) co_return std::unexpected(StepError(what, ec));
  std::uint8_t rep[8];
  if (ErrorCode ec = co_await adapter::ReadFull(s, asio::buffer(rep))) co_return std::unexpected(StepError(what, ec));
  if (rep[0] != 0) co_return std::unexpected(ProtocolError(what, "not a SOCKS4 reply"));
  switch (rep[1]) {
    case 90: co_return failure::Status{};
    case 91: co_return std::unexpected(adapter::CodedError(adapter::kErrRejected, what + ": request rejected or failed (91)"));
    case 92:
      co_return std::unexpected(
          adapter::CodedError(adapter::kErrRejected, what + ": the server cannot reach the client's identd (92)"));
    case 93:
      co_return std::unexpected(
          adapter::CodedError(adapter::kErrRejected, what + ": identd reported a different user id (93)"));
    default: co_return std::unexpected(ProtocolError(what, "unknown reply code " + std::to_string(rep[1])));
  }
}

// A UDP association: datagrams with the SOCKS5 UDP header go to the relay
// the server named; the association lives as long as its TCP control
// connection, which a watcher reads so that a server-side end is seen.
class SocksPacketConn final : public adapter::PacketConn {
 public:
  SocksPacketConn(StreamPtr control, adapter::PacketConnPtr udp, Destination relay)
      : assoc_(std::make_shared<Assoc>(std::move(control), std::move(udp))), relay_(std::move(relay)) {
    auto a = assoc_;
    asio::co_spawn(
        a->control->GetExecutor(),
        [a]() -> Awaitable<void> {
          std::uint8_t buf[256];
          for (;;) {
            auto r = co_await a->control->ReadSome(asio::buffer(buf));
            if (r.ec) break;
          }
          a->Close();
        },
        asio::detached);
  }
  ~SocksPacketConn() override { assoc_->Close(); }

  Executor GetExecutor() override { return assoc_->udp->GetExecutor(); }

  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    if (rbuf_.empty()) rbuf_.resize(65536);
    for (;;) {
      auto r = co_await assoc_->udp->ReadFrom(asio::buffer(rbuf_));
      if (r.ec) co_return r;
      // Only the relay speaks for the association.
      if (relay_.IsIP() && (r.from.ip != relay_.ip || r.from.port != relay_.port)) continue;
      // RSV RSV FRAG ADDR PORT DATA; fragments are not reassembled.
      if (r.n < 4 || rbuf_[2] != 0) continue;
      std::size_t used = 0;
      auto from = wire::ParseSocksAddr({rbuf_.data() + 3, r.n - 3}, used);
      if (!from) continue;
      std::size_t off = 3 + used;
      std::size_t n = std::min(buf.size(), r.n - off);
      std::memcpy(buf.data(), rbuf_.data() + off, n);
      co_return adapter::PacketResult{{}, n, *from};
    }
  }

  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override {
    wbuf_.assign({0, 0, 0});
    if (!wire::AppendSocksAddr(wbuf_, to)) co_return wire::MakeError(wire::Errc::kBadAddress);
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    wbuf_.insert(wbuf_.end(), p, p + data.size());
    co_return co_await assoc_->udp->WriteTo(asio::buffer(wbuf_), relay_);
  }

  void Close() override { assoc_->Close(); }
  Destination LocalAddress() const override { return assoc_->udp->LocalAddress(); }

 private:
  struct Assoc {
    Assoc(StreamPtr c, adapter::PacketConnPtr u) : control(std::move(c)), udp(std::move(u)) {}
    void Close() {
      if (closed) return;
      closed = true;
      control->Close();
      udp->Close();
    }
    StreamPtr control;
    adapter::PacketConnPtr udp;
    bool closed = false;
  };
  std::shared_ptr<Assoc> assoc_;
  Destination relay_;
  Bytes rbuf_, wbuf_;
};

class Socks final : public transport::ServerOutbound {
 public:
  Socks(adapter::Context& ctx, std::string tag, SocksOptions o, std::unique_ptr<transport::ServerDialer> d)
      : ServerOutbound("socks", std::move(tag),
                       o.version == Version::k5 ? adapter::Networks::Both() : adapter::Networks::TCPOnly(),
                       std::move(d)),
        ctx_(ctx),
        o_(std::move(o)),
        what_((o_.version == Version::k5 ? "socks5 handshake with " : "socks4 handshake with ") +
              dialer_->server().String()) {}

  Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    Destination target = dest;
    if (o_.version != Version::k5) {
      if (target.IsIP() && !target.ip.Is4()) {
        co_return std::unexpected(adapter::CodedError(
            adapter::kErrProtocol, strfmt::Sprintf("%s: SOCKS4 cannot carry the IPv6 address %s", what_, dest.String())));
      }
      if (target.IsDomain() && o_.version == Version::k4) {
        auto addrs = co_await ctx_.resolver().Lookup(ctx.executor, target.domain, adapter::DomainStrategy::kIPv4Only);
        if (!addrs) co_return std::unexpected(addrs.error());
        target = Destination::FromIP(addrs->front(), dest.port);
      }
    }
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    auto r = co_await WithTimeout(Connect(std::move(*s), target), Limit());
    if (!r) co_return std::unexpected(adapter::TimeoutError(what_));
    co_return std::move(*r);
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    if (o_.version != Version::k5) co_return co_await OutboundBase::ListenPacket(ctx, dest);
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    Destination server_ip = (*s)->RemoteAddress();
    auto r = co_await WithTimeout(Associate(std::move(*s)), Limit());
    if (!r) co_return std::unexpected(adapter::TimeoutError(what_));
    if (!*r) co_return std::unexpected(r->error());
    auto& [control, bound] = **r;
    // An unspecified relay address means "the address you reached me at".
    Destination relay = bound;
    if (relay.IsIP() && relay.ip.IsUnspecified()) {
      relay = server_ip.IsIP() ? Destination::FromIP(server_ip.ip, bound.port)
                               : Destination{dialer_->server().domain, dialer_->server().ip, bound.port};
    }
    auto udp = co_await dialer_->ListenPacket(ctx);
    if (!udp) {
      control->Close();
      co_return std::unexpected(udp.error());
    }
    co_return std::make_unique<SocksPacketConn>(std::move(control), std::move(*udp), std::move(relay));
  }

 private:
  std::chrono::steady_clock::duration Limit() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.server.dial.connect_timeout);
  }

  Awaitable<failure::Result<StreamPtr>> Connect(StreamPtr s, Destination dest) {
    if (o_.version == Version::k5) {
      if (auto a = co_await Socks5Auth(*s, o_, what_); !a) co_return std::unexpected(a.error());
      auto bound = co_await Socks5Request(*s, kCmdConnect, dest, what_);
      if (!bound) co_return std::unexpected(bound.error());
    } else {
      if (auto c = co_await Socks4Connect(*s, o_, dest, what_); !c) co_return std::unexpected(c.error());
    }
    co_return std::move(s);
  }

  struct Association {
    StreamPtr control;
    Destination bound;
  };
  Awaitable<failure::Result<Association>> Associate(StreamPtr s) {
    if (auto a = co_await Socks5Auth(*s, o_, what_); !a) co_return std::unexpected(a.error());
    // The client's own UDP address is not known yet: all zeros.
    auto bound = co_await Socks5Request(*s, kCmdUdpAssociate, Destination::FromIP(netaddr::Addr::V4({0, 0, 0, 0}), 0),
                                        what_);
    if (!bound) co_return std::unexpected(bound.error());
    co_return Association{std::move(s), std::move(*bound)};
  }

  adapter::Context& ctx_;
  SocksOptions o_;
  std::string what_;
};

}  // namespace

void RegisterSocks(adapter::Registries& registries) {
  registries.outbound.Register<SocksOptions>(
      "socks", DecodeSocks,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const SocksOptions& o) -> failure::Result<adapter::OutboundPtr> {
        OSTREL_TRY_ASSIGN(auto d, transport::ServerDialer::New(ctx, o.server, log));
        return std::make_unique<Socks>(ctx, tag, o, std::move(d));
      });
}

}  // namespace ostrel::proxycore::outbound
