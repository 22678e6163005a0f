#include "internal/proxycore/hysteria2/hysteria2.h"

#include <sodium.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/hysteria2/protocol.h"
#include "internal/proxycore/quic/h3.h"
#include "internal/proxycore/quic/hop.h"
#include "internal/proxycore/quic/packet_queue.h"
#include "internal/proxycore/quic/outbound.h"
#include "internal/proxycore/quic/pool.h"
#include "internal/proxycore/quic/server_options.h"
#include "internal/strfmt/format.h"
#include "internal/tree/record.h"

namespace ostrel::proxycore::hysteria2 {

using adapter::ConnContext;
using adapter::Destination;
using adapter::KeyPath;
using udp = asio::ip::udp;

namespace {

struct ObfsFields {
  std::string type;
  std::string password;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("type", &ObfsFields::type), tree::Omitempty("password", &ObfsFields::password)};
};

struct Fields {
  std::string password;
  std::uint64_t up_mbps = 0, down_mbps = 0;
  tree::Tree obfs;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("password", &Fields::password), tree::Omitempty("up_mbps", &Fields::up_mbps),
      tree::Omitempty("down_mbps", &Fields::down_mbps), tree::Omitempty("obfs", &Fields::obfs)};
};

constexpr quic::ServerRules kServer{"hysteria2", true, std::chrono::seconds(5)};

}  // namespace

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path) {
  Options o;
  o.quic.alpn = {"h3"};
  o.quic.congestion = quic::Congestion::kBbr;
  OSTREL_TRY_ASSIGN(auto f, quic::DecodeServerOutbound<Fields>(object, path, kServer, o));
  if (f.password.empty()) return failure::Fail(KeyPath(path, "password") + ": hysteria2 needs a password");
  o.password = f.password;
  o.up_bps = MbpsToBytes(f.up_mbps);
  o.down_bps = MbpsToBytes(f.down_mbps);
  if (!f.obfs.is_null()) {
    std::string opath = KeyPath(path, "obfs");
    OSTREL_TRY_ASSIGN(auto ob, adapter::DecodeStrict<ObfsFields>(f.obfs, opath));
    if (!ob.type.empty()) {
      if (ob.type != "salamander") {
        return failure::Fail(strfmt::Sprintf("%s: unsupported obfs type %q", KeyPath(opath, "type"), ob.type));
      }
      if (ob.password.size() < 4) {
        return failure::Fail(KeyPath(opath, "password") + ": salamander needs a password of at least 4 bytes");
      }
      o.obfs_password = ob.password;
    }
  }
  return o;
}

namespace {

class Client;

// One UDP session ("association") over the connection's datagrams.
class PacketConn final : public adapter::PacketConn {
 public:
  explicit PacketConn(std::shared_ptr<Client> c);
  ~PacketConn() override;
  Executor GetExecutor() override;
  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override;
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override;
  void Close() override;

  void Deliver(UdpMessage m);
  void Fail();

 private:
  std::shared_ptr<Client> c_;
  std::uint32_t id_;
  Reassembler reassembler_;
  quic::PacketQueue<UdpMessage> inbox_;
};

// The connection of one worker, authenticated.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(const Options& o, Executor ex, adapter::Logger log)
      : o_(o), ex_(ex), log_(std::move(log)), hopper_(ex, o.server_port, o.hop_ports, o.hop_interval) {}

  Awaitable<failure::Status> Connect(adapter::Resolver& resolver) {
    auto address = co_await quic::ResolveServer(resolver, ex_, o_.server, o_.domain_strategy);
    if (!address) co_return std::unexpected(address.error());
    address_ = *address;
    std::shared_ptr<quic::PacketFilter> filter;
    if (!o_.obfs_password.empty()) filter = std::make_shared<Salamander>(o_.obfs_password);
    auto conn = co_await quic::Connection::Dial(ex_, udp::endpoint(address_, hopper_.Pick()), o_.quic, filter);
    if (!conn) co_return std::unexpected(conn.error().Wrap("hysteria2"));
    conn_ = *conn;
    auto h3 = quic::H3Session::Client(conn_);
    if (!h3) {
      conn_->Close(kCloseProtocol);
      co_return std::unexpected(h3.error().Wrap("hysteria2"));
    }
    h3_ = *h3;
    quic::H3Message req{.method = "POST", .authority = "hysteria", .path = "/auth"};
    req.headers = {{"hysteria-auth", o_.password},
                   {"hysteria-cc-rx", std::to_string(o_.down_bps)},
                   {"hysteria-padding", Padding(256, 2048)}};
    auto answer = co_await h3_->Request(std::move(req), o_.quic.handshake_timeout);
    if (!answer) {
      conn_->Close(kCloseProtocol);
      co_return std::unexpected(answer.error().Wrap("hysteria2: authentication"));
    }
    if (answer->status != kAuthOk) {
      conn_->Close(kCloseProtocol);
      co_return failure::Fail(adapter::CodedError(
          adapter::kErrRejected,
          strfmt::Sprintf("hysteria2: authentication refused by the server (status %d)", answer->status)));
    }
    udp_ = answer->Get("hysteria-udp") == "true";
    // The negotiated rate (SendRate) would drive a fixed-rate sender; this
    // QUIC stack has no pluggable congestion control, so BBR runs instead.
    std::weak_ptr<Client> weak = weak_from_this();
    conn_->SetDatagramHandler([weak](std::span<const std::uint8_t> d) {
      if (auto c = weak.lock()) c->OnDatagram(d);
    });
    hopper_.Start(conn_, address_);
    asio::co_spawn(ex_, Watch(), asio::detached);
    co_return failure::Status{};
  }

  bool Alive() const { return conn_ && conn_->Alive(); }
  const quic::ConnectionPtr& conn() const { return conn_; }
  bool udp() const { return udp_; }
  Executor executor() const { return ex_; }

  void Close() {
    closing_ = true;
    hopper_.Stop();
    if (conn_) conn_->Close(kCloseNormal);
    for (auto& [id, p] : sessions_) p->Fail();
  }

  std::uint32_t AddSession(PacketConn* p) {
    std::uint32_t id = next_session_++;
    sessions_[id] = p;
    return id;
  }
  void RemoveSession(std::uint32_t id) { sessions_.erase(id); }

 private:
  void OnDatagram(std::span<const std::uint8_t> d) {
    auto m = ParseUdpMessage(d);
    if (!m) return;
    auto it = sessions_.find(m->session);
    if (it != sessions_.end()) it->second->Deliver(std::move(*m));
  }

  // Says once why a connection ended, unless we ended it.
  Awaitable<void> Watch() {
    auto self = shared_from_this();
    co_await quic::LogWhenClosed(conn_, log_, [this] { return closing_; });
  }

  Options o_;
  Executor ex_;
  adapter::Logger log_;
  quic::PortHopper hopper_;
  bool closing_ = false;
  asio::ip::address address_;
  quic::ConnectionPtr conn_;
  std::shared_ptr<quic::H3Session> h3_;
  bool udp_ = false;
  std::uint32_t next_session_ = 1;
  std::unordered_map<std::uint32_t, PacketConn*> sessions_;
};

PacketConn::PacketConn(std::shared_ptr<Client> c)
    : c_(std::move(c)), id_(c_->AddSession(this)), inbox_(c_->executor()) {}

PacketConn::~PacketConn() { Close(); }

Executor PacketConn::GetExecutor() { return c_->executor(); }

void PacketConn::Deliver(UdpMessage m) {
  if (auto whole = reassembler_.Add(std::move(m))) inbox_.Push(std::move(*whole));
}

void PacketConn::Fail() { inbox_.Fail(); }

Awaitable<adapter::PacketResult> PacketConn::ReadFrom(asio::mutable_buffer buf) {
  auto m = co_await inbox_.Pop([this] { return c_->Alive(); });
  if (!m) co_return adapter::PacketResult{m.error()};
  std::size_t n = std::min(buf.size(), m->payload.size());
  std::memcpy(buf.data(), m->payload.data(), n);
  auto hp = netaddr::SplitHostPort(m->address);
  Destination from;
  if (hp) {
    std::uint32_t port = 0;
    for (char ch : hp->port) port = port * 10 + static_cast<std::uint32_t>(ch - '0');
    from = Destination::FromHost(hp->host, static_cast<std::uint16_t>(port));
  }
  co_return adapter::PacketResult{{}, n, from};
}

Awaitable<ErrorCode> PacketConn::WriteTo(asio::const_buffer data, const Destination& to) {
  if (inbox_.closed()) co_return asio::error::operation_aborted;
  if (!c_->Alive()) co_return asio::error::connection_reset;
  if (data.size() > kMaxUdpPayload) co_return asio::error::message_size;
  std::string address = to.String();
  std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(data.data()), data.size());
  std::size_t max = c_->conn()->MaxDatagramPayload();
  std::uint16_t packet_id = static_cast<std::uint16_t>(1 + randombytes_uniform(65535));
  auto parts = Fragment(id_, packet_id, address, payload, max);
  if (parts.empty()) co_return asio::error::message_size;
  for (const auto& m : parts) {
    Bytes d = EncodeUdpMessage(m);
    (void)c_->conn()->SendDatagram(d);  // a full queue drops it, as UDP may
  }
  co_return ErrorCode{};
}

void PacketConn::Close() {
  if (inbox_.closed()) return;
  inbox_.Close();
  c_->RemoveSession(id_);
}

class Outbound final : public quic::PooledOutbound<Options, Client> {
 public:
  Outbound(adapter::Context& ctx, std::string tag, Options o, adapter::Logger log)
      : PooledOutbound("hysteria2", ctx, std::move(tag), std::move(o), std::move(log)) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    co_return co_await quic::OnLiveClient<adapter::StreamPtr>([&] { return GetClient(ctx.executor); },
                                                              [&](Client& c) { return Request(ctx, c, dest); });
  }

  Awaitable<failure::Result<adapter::StreamPtr>> Request(ConnContext& ctx, Client& c, const Destination& dest) {
    auto s = co_await c.conn()->OpenStream();
    if (!s) co_return std::unexpected(s.error().Wrap("hysteria2"));
    adapter::StreamPtr stream = std::move(*s);
    Bytes req = TcpRequest(dest.String(), Padding(64, 512));
    if (ErrorCode ec = co_await stream->WriteAll(asio::buffer(req))) {
      co_return failure::Fail(adapter::CodedError(adapter::kErrClosed, "hysteria2: send request: " + ec.message()));
    }
    // The answer, within the handshake time.
    asio::steady_timer deadline(ctx.executor, o_.quic.handshake_timeout);
    bool timed_out = false;
    adapter::Stream* raw = stream.get();
    deadline.async_wait([&timed_out, raw](ErrorCode ec) {
      if (ec) return;
      timed_out = true;
      raw->Close();
    });
    Bytes buf;
    std::uint8_t chunk[4096];
    std::optional<TcpResponse> response;
    failure::Error error;
    for (;;) {
      auto r = co_await stream->ReadSome(asio::buffer(chunk));
      if (r.ec) {
        error = timed_out ? adapter::TimeoutError("hysteria2: response for " + dest.String())
                          : adapter::CodedError(adapter::kErrClosed, "hysteria2: response for " + dest.String() +
                                                                         ": " + r.ec.message());
        break;
      }
      buf.insert(buf.end(), chunk, chunk + r.n);
      auto parsed = ParseTcpResponse(buf);
      if (!parsed) {
        error = adapter::CodedError(adapter::kErrProtocol, parsed.error().message);
        break;
      }
      if (*parsed) {
        response = **parsed;
        break;
      }
    }
    deadline.cancel();
    co_await asio::post(ctx.executor, kUseAwaitable);
    if (!response) co_return failure::Fail(std::move(error));
    if (!response->ok) {
      co_return failure::Fail(adapter::CodedError(
          adapter::kErrRejected, strfmt::Sprintf("hysteria2: server refused %s: %s", dest.String(), response->message)));
    }
    std::vector<std::byte> rest(reinterpret_cast<std::byte*>(buf.data()) + response->size,
                                reinterpret_cast<std::byte*>(buf.data()) + buf.size());
    if (rest.empty()) co_return stream;
    adapter::StreamPtr out = std::make_unique<adapter::PrefixedStream>(std::move(stream), std::move(rest));
    co_return out;
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination&) override {
    auto c = co_await GetClient(ctx.executor);
    if (!c) co_return std::unexpected(c.error());
    if (!(*c)->udp()) {
      co_return failure::Fail(adapter::CodedError(adapter::kErrRejected, "hysteria2: server does not support UDP"));
    }
    adapter::PacketConnPtr out = std::make_unique<PacketConn>(*c);
    co_return out;
  }
};

}  // namespace

adapter::OutboundPtr NewOutbound(adapter::Context& ctx, std::string tag, Options options, adapter::Logger log) {
  return std::make_unique<Outbound>(ctx, std::move(tag), std::move(options), std::move(log));
}

void RegisterOutbound(adapter::Registries& registries) {
  quic::RegisterPooledOutbound<Options>(registries, "hysteria2", Decode, NewOutbound);
}

}  // namespace ostrel::proxycore::hysteria2
