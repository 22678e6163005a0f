#include "internal/proxycore/hysteria/hysteria.h"

#include <sodium.h>

#include <cstring>
#include <unordered_map>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/hysteria/protocol.h"
#include "internal/proxycore/hysteria2/hysteria2.h"
#include "internal/proxycore/hysteria2/protocol.h"
#include "internal/proxycore/quic/hop.h"
#include "internal/proxycore/quic/packet_queue.h"
#include "internal/proxycore/quic/outbound.h"
#include "internal/proxycore/quic/pool.h"
#include "internal/proxycore/quic/server_options.h"
#include "internal/strfmt/format.h"
#include "internal/tree/record.h"

namespace ostrel::proxycore::hysteria {

using adapter::ConnContext;
using adapter::Destination;
using adapter::KeyPath;
using udp = asio::ip::udp;

namespace {

struct Fields {
  std::string auth_str, obfs;
  std::uint64_t up_mbps = 0, down_mbps = 0;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("auth_str", &Fields::auth_str), tree::Omitempty("up_mbps", &Fields::up_mbps),
      tree::Omitempty("down_mbps", &Fields::down_mbps), tree::Omitempty("obfs", &Fields::obfs)};
};

constexpr quic::ServerRules kServer{"hysteria", true, std::chrono::seconds(8)};

}  // namespace

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path) {
  Options o;
  o.quic.alpn = {"hysteria"};
  o.quic.congestion = quic::Congestion::kBbr;
  o.quic.stream_window = 16u << 20;
  o.quic.connection_window = 40u << 20;
  o.quic.idle_timeout = std::chrono::seconds(20);
  o.quic.keep_alive = std::chrono::seconds(8);
  o.quic.handshake_timeout = std::chrono::seconds(10);
  OSTREL_TRY_ASSIGN(auto f, quic::DecodeServerOutbound<Fields>(object, path, kServer, o));
  o.auth = f.auth_str;
  o.obfs = f.obfs;
  o.up_bps = hysteria2::MbpsToBytes(f.up_mbps);
  o.down_bps = hysteria2::MbpsToBytes(f.down_mbps);
  for (auto [key, rate] : {std::pair{"up_mbps", o.up_bps}, std::pair{"down_mbps", o.down_bps}}) {
    if (rate < kMinRate) return failure::Fail(KeyPath(path, key) + ": hysteria needs a rate of at least 1 Mbps");
  }
  return o;
}

namespace {

// Reads from `s` into `buf` until `parse` gives a whole record, by
// `deadline`; what follows the record stays in `buf`.
template <class T>
Awaitable<failure::Result<T>> ReadRecord(adapter::Stream& s, Bytes& buf, Parser<T> parse,
                                         std::chrono::steady_clock::time_point deadline, std::string what) {
  std::uint8_t chunk[4096];
  for (;;) {
    auto p = parse(buf);
    if (!p) co_return failure::Fail(adapter::CodedError(adapter::kErrProtocol, p.error().message));
    if (*p) {
      T value = std::move((*p)->value);
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*p)->size));
      co_return value;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) co_return failure::Fail(adapter::TimeoutError(what));
    auto r = co_await WithTimeout(s.ReadSome(asio::buffer(chunk)), left);
    if (!r) co_return failure::Fail(adapter::TimeoutError(what));
    if (r->ec) co_return failure::Fail(adapter::CodedError(adapter::kErrClosed, what + ": " + r->ec.message()));
    buf.insert(buf.end(), chunk, chunk + r->n);
  }
}

// One UDP session: its data stream and the packets that came for it.
struct Session {
  explicit Session(Executor ex) : inbox(ex) {}
  adapter::StreamPtr stream;
  std::uint32_t id = 0;
  Reassembler reassembler;
  quic::PacketQueue<UdpMessage> inbox;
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
    if (!o_.obfs.empty()) filter = std::make_shared<XPlus>(o_.obfs);
    auto deadline = std::chrono::steady_clock::now() + o_.quic.handshake_timeout;
    auto conn = co_await quic::Connection::Dial(ex_, udp::endpoint(address_, hopper_.Pick()), o_.quic, filter);
    if (!conn) co_return std::unexpected(conn.error().Wrap("hysteria"));
    conn_ = *conn;
    auto s = co_await conn_->OpenStream();
    if (!s) co_return std::unexpected(s.error().Wrap("hysteria"));
    control_ = std::move(*s);
    Bytes hello = EncodeClientHello({o_.up_bps, o_.down_bps, o_.auth});
    if (ErrorCode ec = co_await control_->WriteAll(asio::buffer(hello))) {
      conn_->Close(kCloseProtocol);
      co_return failure::Fail(adapter::CodedError(adapter::kErrClosed, "hysteria: send hello: " + ec.message()));
    }
    Bytes buf;
    std::string what = "hysteria: server hello";
    auto answer = co_await ReadRecord<ServerHello>(*control_, buf, ParseServerHello, deadline, what);
    if (!answer) {
      // A connection the server closed says why.
      failure::Error e = conn_->Alive() ? answer.error() : conn_->CloseError().Wrap("hysteria");
      conn_->Close(kCloseProtocol);
      co_return failure::Fail(std::move(e));
    }
    if (!answer->ok) {
      conn_->Close(kCloseAuth);
      std::string msg = "hysteria: authentication refused by the server";
      if (!answer->message.empty()) msg += ": " + answer->message;
      co_return failure::Fail(adapter::CodedError(adapter::kErrRejected, msg));
    }
    if (answer->send_rate == 0 || answer->receive_rate == 0) {
      conn_->Close(kCloseProtocol);
      co_return failure::Fail(adapter::CodedError(adapter::kErrProtocol, "hysteria: the server hello has a zero rate"));
    }
    // answer->receive_rate is the rate a fixed-rate sender would keep; this
    // stack has no pluggable congestion control, so BBR runs instead.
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
  Executor executor() const { return ex_; }
  std::chrono::milliseconds timeout() const { return o_.quic.handshake_timeout; }

  void Close() {
    closing_ = true;
    hopper_.Stop();
    if (conn_) conn_->Close(kCloseNormal);
    for (auto& [id, s] : sessions_) {
      if (auto p = s.lock()) p->inbox.Fail();
    }
  }

  void AddSession(const std::shared_ptr<Session>& s) { sessions_[s->id] = s; }
  void RemoveSession(std::uint32_t id) { sessions_.erase(id); }

 private:
  void OnDatagram(std::span<const std::uint8_t> d) {
    auto m = ParseUdpMessage(d);
    if (!m) return;
    auto it = sessions_.find(m->session);
    if (it == sessions_.end()) return;
    auto s = it->second.lock();
    if (!s) return;
    if (auto whole = s->reassembler.Add(std::move(*m))) s->inbox.Push(std::move(*whole));
  }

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
  adapter::StreamPtr control_;  // held open for the connection's life
  std::unordered_map<std::uint32_t, std::weak_ptr<Session>> sessions_;
};

// Ends the session once the server closes its data stream.
Awaitable<void> WatchSession(std::shared_ptr<Session> s) {
  std::uint8_t buf[512];
  for (;;) {
    auto r = co_await s->stream->ReadSome(asio::buffer(buf));
    if (r.ec) break;
  }
  s->inbox.Fail();
}

class PacketConn final : public adapter::PacketConn {
 public:
  PacketConn(std::shared_ptr<Client> c, std::shared_ptr<Session> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~PacketConn() override { Close(); }
  Executor GetExecutor() override { return c_->executor(); }

  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    auto m = co_await s_->inbox.Pop([this] { return c_->Alive(); });
    if (!m) co_return adapter::PacketResult{m.error()};
    std::size_t n = std::min(buf.size(), m->payload.size());
    std::memcpy(buf.data(), m->payload.data(), n);
    co_return adapter::PacketResult{{}, n, Destination::FromHost(m->host, m->port)};
  }

  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override {
    if (s_->inbox.closed()) co_return asio::error::operation_aborted;
    if (!c_->Alive()) co_return asio::error::connection_reset;
    if (data.size() > kMaxUdpPayload) co_return asio::error::message_size;
    std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(data.data()), data.size());
    auto id = static_cast<std::uint16_t>(1 + randombytes_uniform(65535));
    auto parts = Fragment(s_->id, id, to.Host(), to.port, payload, c_->conn()->MaxDatagramPayload());
    if (parts.empty()) co_return asio::error::message_size;
    for (const auto& m : parts) (void)c_->conn()->SendDatagram(EncodeUdpMessage(m));  // a full queue drops, as UDP may
    co_return ErrorCode{};
  }

  void Close() override {
    if (s_->inbox.closed()) return;
    s_->inbox.Close();
    s_->stream->Close();
    c_->RemoveSession(s_->id);
  }

 private:
  std::shared_ptr<Client> c_;
  std::shared_ptr<Session> s_;
};

class Outbound final : public quic::PooledOutbound<Options, Client> {
 public:
  Outbound(adapter::Context& ctx, std::string tag, Options o, adapter::Logger log)
      : PooledOutbound("hysteria", ctx, std::move(tag), std::move(o), std::move(log)) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    const Request req{false, dest.Host(), dest.port};
    auto r = co_await quic::OnLiveClient<Opened>([&] { return GetClient(ctx.executor); },
                                                 [&](Client& c) { return Open(c, req); });
    if (!r) co_return std::unexpected(r.error());
    auto& [stream, response, rest] = *r;
    if (!response.ok) {
      co_return failure::Fail(adapter::CodedError(
          adapter::kErrRejected, strfmt::Sprintf("hysteria: server refused %s: %s", dest.String(), response.message)));
    }
    if (rest.empty()) co_return std::move(stream);
    std::vector<std::byte> prefix(reinterpret_cast<std::byte*>(rest.data()),
                                  reinterpret_cast<std::byte*>(rest.data()) + rest.size());
    adapter::StreamPtr out = std::make_unique<adapter::PrefixedStream>(std::move(stream), std::move(prefix));
    co_return out;
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    auto c = co_await GetClient(ctx.executor);
    if (!c) co_return std::unexpected(c.error());
    const Request req{true, dest.Host(), dest.port};
    auto r = co_await Open(**c, req);
    if (!r) co_return std::unexpected(r.error());
    auto& [stream, response, rest] = *r;
    if (!response.ok) {
      std::string msg = "hysteria: server does not support UDP";
      if (!response.message.empty()) msg += ": " + response.message;
      co_return failure::Fail(adapter::CodedError(adapter::kErrRejected, msg));
    }
    auto s = std::make_shared<Session>((*c)->executor());
    s->id = response.session;
    s->stream = std::move(stream);
    (*c)->AddSession(s);
    asio::co_spawn((*c)->executor(), WatchSession(s), asio::detached);
    adapter::PacketConnPtr out = std::make_unique<PacketConn>(*c, std::move(s));
    co_return out;
  }

 private:
  struct Opened {
    adapter::StreamPtr stream;
    Response response;
    Bytes rest;  // stream bytes after the response
  };

  // A data stream with its request sent and the server's response read.
  Awaitable<failure::Result<Opened>> Open(Client& c, const Request& req) {
    auto s = co_await c.conn()->OpenStream();
    if (!s) co_return std::unexpected(s.error().Wrap("hysteria"));
    Opened o{std::move(*s), {}, {}};
    Bytes bytes = EncodeRequest(req);
    if (ErrorCode ec = co_await o.stream->WriteAll(asio::buffer(bytes))) {
      co_return failure::Fail(adapter::CodedError(adapter::kErrClosed, "hysteria: send request: " + ec.message()));
    }
    auto deadline = std::chrono::steady_clock::now() + c.timeout();
    std::string what = strfmt::Sprintf("hysteria: response for %s:%d", req.host, req.port);
    auto r = co_await ReadRecord<Response>(*o.stream, o.rest, ParseResponse, deadline, what);
    if (!r) co_return std::unexpected(r.error());
    o.response = std::move(*r);
    co_return o;
  }
};

}  // namespace

adapter::OutboundPtr NewOutbound(adapter::Context& ctx, std::string tag, Options options, adapter::Logger log) {
  return std::make_unique<Outbound>(ctx, std::move(tag), std::move(options), std::move(log));
}

void RegisterOutbound(adapter::Registries& registries) {
  quic::RegisterPooledOutbound<Options>(registries, "hysteria", Decode, NewOutbound);
}

}  // namespace ostrel::proxycore::hysteria
