// DNS over QUIC (one query per stream, framed as over TCP, ID 0) and DNS
// over HTTP/3 (a POST of application/dns-message, ID 0). Each worker keeps
// one connection per server and sends its queries side by side on it; a
// server that once issued a ticket is resumed with the next query in 0-RTT.

#include <atomic>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/dns/transport.h"
#include "internal/proxycore/quic/h3.h"
#include "internal/proxycore/quic/pool.h"
#include "internal/proxycore/quic/tls_options.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::dns {

namespace {

using failure::Result;

constexpr const char* kMediaType = "application/dns-message";
// The largest stream a DNS-over-QUIC answer takes: its length and 64 KiB.
constexpr std::size_t kMaxStream = 2 + 65535;
// DOQ_NO_ERROR; the HTTP/3 equivalent is H3_NO_ERROR.
constexpr std::uint64_t kDoQNoError = 0x0;
constexpr std::uint64_t kH3NoError = 0x100;

failure::Error ProtocolError(std::string message) {
  return failure::Error{std::string(adapter::kErrProtocol), std::move(message), {}};
}

// One worker's connection to the server.
struct Client {
  quic::ConnectionPtr conn;
  std::shared_ptr<quic::H3Session> h3;  // "h3" only
  std::uint64_t close_code = kDoQNoError;
  bool Alive() const { return conn && conn->Alive(); }
  void Close() {
    h3.reset();
    if (conn) conn->Close(close_code);
  }
};

class QuicTransport final : public Transport {
 public:
  QuicTransport(adapter::Context& ctx, adapter::Logger logger, ServerOptions o)
      : Transport(ctx, std::move(logger), std::move(o)), h3_(options_.type == "h3") {
    std::string host = options_.server;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    authority_ = options_.server_port == 443 ? host : host + ":" + std::to_string(options_.server_port);
  }

  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override {
    OSTREL_RETURN_IF_ERROR(Transport::Start(stage, scope));
    if (stage != adapter::StartStage::kInitialize) return {};
    quic_.alpn = {h3_ ? "h3" : "doq"};
    if (auto s = quic::ApplyTls(options_.tls, options_.key_path + ".tls", options_.server, quic_); !s) return s;
    // Within the exchange's time, so that a silent server is named as such.
    quic_.handshake_timeout = kExchangeTimeout - std::chrono::seconds(1);
    quic_.idle_timeout = std::chrono::seconds(30);
    quic_.keep_alive = std::chrono::milliseconds(0);
    quic_.max_datagram_frame = 0;
    // Answers are small: a modest window keeps an idle connection light.
    quic_.stream_window = 128u << 10;
    quic_.connection_window = 1u << 20;
    quic_.zero_rtt = true;
    return {};
  }

  failure::Status Close() override {
    pool_.Close();
    return Transport::Close();
  }

  Awaitable<Result<Bytes>> Exchange(Executor ex, std::span<const std::uint8_t> query) override {
    // ID 0, as both protocols ask.
    Bytes q(query.begin(), query.end());
    const std::uint16_t id = ID(q);
    SetID(q, 0);
    // A kept connection the server has dropped gets one fresh try.
    for (int attempt = 0;; ++attempt) {
      // Not under a timer of its own: the handshake, the detour and the
      // lookup keep their deadlines, and a resumed connection's first
      // query must be opened before its first flight leaves.
      auto got = co_await pool_.Get(ex, [this, ex] { return Connect(ex); });
      if (!got) co_return std::unexpected(got.error());
      std::shared_ptr<Client> c = *got;
      auto r = co_await WithTimeout(Ask(*c, q), kExchangeTimeout);
      if (!r) {
        c->Close();
        co_return std::unexpected(adapter::TimeoutError(strfmt::Sprintf("%s exchange with %s", Kind(), Peer())));
      }
      if (!*r && attempt == 0 && !c->Alive()) {
        log_.Debug("{} connection to {} ended ({}); asking again on a new one", Kind(), Peer(), r->error().message);
        continue;
      }
      if (!*r) co_return std::unexpected(r->error());
      Bytes& reply = **r;
      if (reply.size() < kHeaderSize || !IsResponse(reply) || ID(reply) != 0) {
        co_return std::unexpected(ProtocolError(strfmt::Sprintf("%s: the reply of %s does not answer the query", Kind(), Peer())));
      }
      SetID(reply, id);
      co_return std::move(reply);
    }
  }

 private:
  const char* Kind() const { return h3_ ? "h3" : "doq"; }
  std::string Peer() const { return options_.server + ":" + std::to_string(options_.server_port); }

  Awaitable<Result<std::shared_ptr<Client>>> Connect(Executor ex) {
    auto addrs = co_await ServerAddresses(ex);
    if (!addrs) co_return std::unexpected(addrs.error());
    if (addrs->empty()) {
      co_return std::unexpected(adapter::CodedError(adapter::kErrDNS, "lookup " + options_.server + ": no such host"));
    }
    const asio::ip::udp::endpoint server(adapter::ToAsio(addrs->front()), options_.server_port);
    quic::ClientOptions o = quic_;
    o.zero_rtt = !refuses_early_;
    std::shared_ptr<adapter::PacketConn> via;
    if (!options_.detour.empty()) {
      adapter::ConnContext cc{ex, nullptr, {}};
      auto pc = co_await dialer_->ListenPacket(cc, adapter::FromEndpoint(server));
      if (!pc) co_return std::unexpected(pc.error());
      via = std::move(*pc);
    }
    auto conn = co_await quic::Connection::Dial(ex, server, std::move(o), nullptr, std::move(via));
    if (!conn) co_return std::unexpected(conn.error());
    auto c = std::make_shared<Client>();
    c->conn = std::move(*conn);
    if (h3_) {
      c->close_code = kH3NoError;
      auto s = quic::H3Session::Client(c->conn);
      if (!s) {
        c->conn->Close(kH3NoError);
        co_return std::unexpected(s.error());
      }
      c->h3 = std::move(*s);
    }
    co_return c;
  }

  Awaitable<Result<Bytes>> Ask(Client& c, const Bytes& query) {
    quic::ConnectionPtr conn = c.conn;
    const bool early = !conn->HandshakeDone();
    Result<Bytes> r;
    if (h3_) {
      r = co_await AskH3(c, query);
    } else {
      r = co_await AskDoQ(*conn, query);
    }
    // Cut short or no DNS message at all (the question must read whole).
    if (r && !ParseQuestion(*r)) {
      r = std::unexpected(ProtocolError(strfmt::Sprintf("%s: bad DNS message in the reply", Kind())));
    }
    if (early && conn->HandshakeDone() && !conn->EarlyDataAccepted() && !refuses_early_.exchange(true)) {
      log_.Info("dns server {} ({}) turned 0-RTT away; its connections wait for the handshake from now on",
                options_.tag, Peer());
    }
    co_return r;
  }

  static Awaitable<Result<Bytes>> AskDoQ(quic::Connection& conn, const Bytes& query) {
    auto opened = co_await conn.OpenStream();
    if (!opened) co_return std::unexpected(opened.error());
    adapter::StreamPtr s = std::move(*opened);
    const Bytes framed = Frame(query);
    if (ErrorCode ec = co_await s->WriteAll(asio::buffer(framed)); ec) {
      s->Close();
      co_return std::unexpected(ProtocolError("doq: write: " + ec.message()));
    }
    s->ShutdownWrite();
    Bytes stream;
    std::uint8_t chunk[4096];
    for (;;) {
      adapter::IoResult r = co_await s->ReadSome(asio::buffer(chunk));
      if (r.ec == asio::error::eof) break;
      if (r.ec) {
        s->Close();
        if (!conn.Alive()) co_return std::unexpected(conn.CloseError().Wrap("doq"));
        co_return std::unexpected(ProtocolError("doq: the server reset the query's stream"));
      }
      if (stream.size() + r.n > kMaxStream) {
        s->Close();
        co_return std::unexpected(ProtocolError("doq: the reply is longer than a DNS message"));
      }
      stream.insert(stream.end(), chunk, chunk + r.n);
    }
    s->Close();
    auto reply = Unframe(stream);
    if (!reply) co_return std::unexpected(reply.error().Wrap("doq"));
    co_return std::move(*reply);
  }

  Awaitable<Result<Bytes>> AskH3(Client& c, const Bytes& query) {
    quic::H3Message req;
    req.method = "POST";
    req.authority = authority_;
    req.path = options_.path;
    req.headers = {{"content-type", kMediaType}, {"accept", kMediaType}};
    req.body.assign(query.begin(), query.end());
    // Timed by Exchange.
    constexpr std::chrono::milliseconds limit{0};
    auto r = co_await c.h3->Request(req, limit);
    if (!r && c.h3->EarlyRejected() && c.conn->Alive()) {
      // The session's streams went with the early data: a new one on the
      // same connection, now past its handshake, asks again.
      c.h3.reset();
      auto s = quic::H3Session::Client(c.conn);
      if (!s) co_return std::unexpected(s.error());
      c.h3 = std::move(*s);
      r = co_await c.h3->Request(std::move(req), limit);
    }
    if (!r) co_return std::unexpected(r.error());
    if (r->status != 200) co_return std::unexpected(ProtocolError(strfmt::Sprintf("h3: HTTP status %d", r->status)));
    if (r->body.size() > 65535) co_return std::unexpected(ProtocolError("h3: the reply is longer than a DNS message"));
    Bytes reply(r->body.begin(), r->body.end());
    co_return reply;
  }

  const bool h3_;
  std::string authority_;
  quic::ClientOptions quic_;
  std::atomic<bool> refuses_early_{false};
  quic::Pool<Client> pool_;
};

}  // namespace

adapter::DNSTransportPtr NewQuicTransport(adapter::Context& ctx, adapter::Logger logger, ServerOptions o) {
  return std::make_unique<QuicTransport>(ctx, std::move(logger), std::move(o));
}

}  // namespace ostrel::proxycore::dns
