// The hysteria outbound against a small Hysteria server written here on our
// QUIC layer (hello on the first stream, a request per data stream, UDP in
// datagrams), alone and inside a running core reached by curl.

#include "internal/proxycore/hysteria/hysteria.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/hysteria/protocol.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/quic/quictest.h"

namespace ostrel::proxycore::hysteria {
namespace {

using quic::testing::Loopback;
using quic::testing::RunOn;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

struct ConnState {
  quic::ConnectionPtr conn;
  bool control_seen = false, authed = false;
  adapter::StreamPtr control;
  std::uint32_t next_session = 100;
  struct Session {
    std::unique_ptr<udp::socket> socket;
    Reassembler reassembler;
  };
  std::map<std::uint32_t, Session> sessions;
};

// A Hysteria server on its own thread. `auth` authenticates; with `answer`
// off it never answers the hello, with `hang_up` it closes the connection
// instead; with `udp` off it refuses UDP requests.
class Server : public quic::testing::ServerThread<ConnState> {
 public:
  struct Config {
    std::string auth;
    std::string obfs;
    bool answer = true, udp = true, hang_up = false;
  };
  Server(const prototest::Cert& cert, Config config) : ServerThread(kCloseNormal), config_(std::move(config)) {
    quic::ServerOptions o;
    o.cert_file = cert.cert_path;
    o.key_file = cert.key_path;
    o.alpn = {"hysteria"};
    std::shared_ptr<quic::PacketFilter> filter;
    if (!config_.obfs.empty()) filter = std::make_shared<XPlus>(config_.obfs);
    Start(o, [this](quic::ConnectionPtr c) { Serve(c); }, filter);
  }
  ~Server() { Stop(); }

  std::atomic<int> auth_ok{0}, auth_refused{0}, tcp_requests{0}, udp_requests{0};
  std::atomic<std::uint64_t> client_send_rate{0};
  // Why the first refused client closed its connection.
  std::future<std::string> RefusedClose() { return refused_close_.get_future(); }

 private:
  void Serve(quic::ConnectionPtr c) {
    auto st = std::make_shared<ConnState>();
    st->conn = c;
    std::weak_ptr<ConnState> weak = st;
    c->SetDatagramHandler([this, weak](std::span<const std::uint8_t> d) {
      if (auto st = weak.lock()) OnDatagram(st, d);
    });
    states_.push_back(st);
    asio::co_spawn(io_, AcceptStreams(st, [this](auto st, auto s) { return Handle(st, std::move(s)); }),
                   asio::detached);
  }

  template <class T>
  static Awaitable<std::optional<T>> Read(adapter::Stream& s, Bytes& buf, Parser<T> parse) {
    std::uint8_t chunk[4096];
    for (;;) {
      auto p = parse(buf);
      if (!p) co_return std::nullopt;
      if (*p) {
        T v = (*p)->value;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*p)->size));
        co_return v;
      }
      auto r = co_await s.ReadSome(asio::buffer(chunk));
      if (r.ec) co_return std::nullopt;
      buf.insert(buf.end(), chunk, chunk + r.n);
    }
  }

  Awaitable<void> Handle(std::shared_ptr<ConnState> st, adapter::StreamPtr s) {
    Bytes buf;
    if (!st->control_seen) {
      st->control_seen = true;
      auto hello = co_await Read<ClientHello>(*s, buf, ParseClientHello);
      if (!hello) co_return;
      st->control = std::move(s);
      if (!config_.answer) co_return;
      if (config_.hang_up) {
        st->conn->Close(kCloseProtocol, "no such version");
        co_return;
      }
      ServerHello answer;
      if (hello->auth == config_.auth) {
        answer = {true, hello->receive_rate, hello->send_rate, "welcome"};
        client_send_rate = hello->send_rate;
        st->authed = true;
        ++auth_ok;
      } else {
        answer = {false, 0, 0, "wrong auth"};
        ++auth_refused;
      }
      Bytes out = EncodeServerHello(answer);
      (void)co_await st->control->WriteAll(asio::buffer(out));
      if (!st->authed) {
        co_await st->conn->WaitClosed();
        if (!refused_told_.exchange(true)) refused_close_.set_value(st->conn->CloseError().message);
      }
      co_return;
    }
    if (!st->authed) {
      st->conn->Close(kCloseProtocol, "not authenticated");
      co_return;
    }
    auto req = co_await Read<Request>(*s, buf, ParseRequest);
    if (!req) co_return;
    if (req->udp) {
      ++udp_requests;
      if (!config_.udp) {
        Bytes no = EncodeResponse({false, 0, "UDP not allowed"});
        (void)co_await s->WriteAll(asio::buffer(no));
        co_await Finish(*s);
        co_return;
      }
      std::uint32_t id = st->next_session++;
      auto& session = st->sessions[id];
      session.socket = std::make_unique<udp::socket>(io_, Loopback(0));
      asio::co_spawn(io_, Answers(st, id, session.socket.get()), asio::detached);
      Bytes ok = EncodeResponse({true, id, ""});
      if (co_await s->WriteAll(asio::buffer(ok))) co_return;
      // The session lives as long as its stream.
      std::uint8_t chunk[256];
      while (!(co_await s->ReadSome(asio::buffer(chunk))).ec) {
      }
      st->sessions.erase(id);
      co_return;
    }
    ++tcp_requests;
    tcp::socket sock(io_);
    tcp::endpoint target(asio::ip::make_address("127.0.0.1"), req->port);
    auto [ec] = co_await sock.async_connect(target, kUseAwaitable);
    Bytes answer = EncodeResponse({!ec, 0, ec ? ec.message() : ""});
    if (co_await s->WriteAll(asio::buffer(answer))) co_return;
    if (ec) {
      co_await Finish(*s);
      co_return;
    }
    adapter::TcpStream remote(std::move(sock));
    if (!buf.empty() && co_await remote.WriteAll(asio::buffer(buf))) co_return;
    co_await adapter::Relay(*s, remote);
  }

  // Ends our side after a refusal and waits for the client's.
  static Awaitable<void> Finish(adapter::Stream& s) {
    s.ShutdownWrite();
    std::uint8_t chunk[256];
    while (!(co_await s.ReadSome(asio::buffer(chunk))).ec) {
    }
  }

  void OnDatagram(const std::shared_ptr<ConnState>& st, std::span<const std::uint8_t> d) {
    auto m = ParseUdpMessage(d);
    if (!m) return;
    auto it = st->sessions.find(m->session);
    if (it == st->sessions.end()) return;
    auto whole = it->second.reassembler.Add(std::move(*m));
    if (!whole) return;
    ErrorCode ec;
    it->second.socket->send_to(asio::buffer(whole->payload), Loopback(whole->port), 0, ec);
  }

  Awaitable<void> Answers(std::shared_ptr<ConnState> st, std::uint32_t id, udp::socket* sock) {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) co_return;
      auto parts = Fragment(id, static_cast<std::uint16_t>(1 + n), from.address().to_string(), from.port(),
                            std::span(buf).first(n), st->conn->MaxDatagramPayload());
      for (auto& p : parts) st->conn->SendDatagram(EncodeUdpMessage(p));
    }
  }

  Config config_;
  std::promise<std::string> refused_close_;
  std::atomic<bool> refused_told_{false};
};

class HysteriaTest : public quic::testing::OutboundTest<RegisterOutbound> {
 protected:
  tree::Tree Outbound(std::uint16_t port, std::string auth, std::string obfs = "") {
    tree::Tree o = {{"type", "hysteria"}, {"tag", "hy"},         {"server", "127.0.0.1"}, {"server_port", port},
                    {"auth_str", auth},   {"up_mbps", 20},       {"down_mbps", 100},      {"tls", Tls()}};
    if (!obfs.empty()) o["obfs"] = obfs;
    return o;
  }
  failure::Result<adapter::StreamPtr> Dial(adapter::Outbound& out) {
    return RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<adapter::StreamPtr>> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      co_return co_await out.DialStream(cc, adapter::Destination::FromHost("127.0.0.1", http_.port()));
    }());
  }
  failure::Result<std::string> Fetch(adapter::Outbound& out, std::size_t n) {
    return RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<std::string>> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      auto s = co_await out.DialStream(cc, adapter::Destination::FromHost("localhost", http_.port()));
      if (!s) co_return std::unexpected(s.error());
      co_return co_await prototest::HttpExchange(**s, prototest::GetRequest(n));
    }());
  }
};

// curl -> mixed inbound -> hysteria -> test server -> HTTP server, with
// SOCKS5 (remote names) and HTTP CONNECT, xplus off and on.
TEST_F(HysteriaTest, CurlThroughTheCore) {
  if (!prototest::HasProgram("curl")) GTEST_SKIP() << "curl not installed";
  for (std::string obfs : {"", "xplus secret"}) {
    Server server(cert_, {"pw", obfs});
    ASSERT_NO_FATAL_FAILURE(
        quic::testing::CurlThroughCore(dir_, Outbound(server.port(), "pw", obfs), http_.port(), 3 << 20));
    EXPECT_EQ(server.auth_refused, 0);
    EXPECT_GE(server.auth_ok, 1);
    EXPECT_LE(server.auth_ok, 2) << obfs << ": one connection per worker at most";
    EXPECT_EQ(server.tcp_requests, 2);
    EXPECT_EQ(server.client_send_rate, 2500000u) << "up_mbps 20 in the hello";
  }
}

// A wrong auth_str is refused with the server's text and the client closes
// with the authentication code; mismatched obfuscation, and a server that
// never answers the hello, end at the deadline.
TEST_F(HysteriaTest, RefusedAndSilentServers) {
  Server refusing(cert_, {"pw", "ob"});
  auto refused_close = refusing.RefusedClose();
  Server silent(cert_, {"pw", "", false});
  Server hanging_up(cert_, {"pw", "", true, true, true});
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string auth, obfs;
    std::string code, text;
  } cases[] = {
      {"wrong auth", refusing.port(), "guess", "ob", "rejected",
       "hysteria: authentication refused by the server: wrong auth"},
      {"no obfuscation", refusing.port(), "pw", "", "timeout", "quic handshake with"},
      {"no server hello", silent.port(), "pw", "", "timeout", "hysteria: server hello"},
      {"closed instead", hanging_up.port(), "pw", "", "closed",
       "hysteria: quic connection closed by server with application error 0x1: no such version"},
  };
  for (const auto& c : cases) {
    auto options = Decode(Outbound(c.port, c.auth, c.obfs), "o");
    ASSERT_TRUE(options) << options.error().message;
    options->quic.handshake_timeout = std::chrono::milliseconds(400);
    auto out = NewOutbound(ctx_, "hy", *options);
    auto start = std::chrono::steady_clock::now();
    auto r = Dial(*out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.text), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    (void)out->Close();
  }
  EXPECT_EQ(refusing.auth_refused, 1);
  EXPECT_EQ(refusing.tcp_requests, 0);
  ASSERT_EQ(refused_close.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::string why = refused_close.get();
  EXPECT_NE(why.find("application error 0x2"), std::string::npos) << why;
}

// One connection carries many requests (names resolved by the server);
// once the server dropped it, the next request dials again.
TEST_F(HysteriaTest, ReusesTheConnectionAndRedials) {
  Server server(cert_, {"pw"});
  auto out = Make(Outbound(server.port(), "pw"));
  ASSERT_TRUE(out) << out.error().message;
  for (std::size_t n : {10, 200000, 1}) {
    auto body = Fetch(**out, n);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_TRUE(*body == prototest::Pattern(n));
  }
  EXPECT_EQ(server.auth_ok, 1);
  // A target the server cannot reach is refused with its reason.
  auto r = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<adapter::StreamPtr>> {
    adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
    co_return co_await (*out)->DialStream(cc, adapter::Destination::FromHost("127.0.0.1", prototest::FreeTcpPort()));
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "rejected");
  EXPECT_NE(r.error().message.find("hysteria: server refused 127.0.0.1:"), std::string::npos) << r.error().message;
  (void)(*out)->Close();
}

// UDP sessions: small and fragmented payloads come back from the echo
// server, DNS answers from unbound; a server that refuses UDP says so.
TEST_F(HysteriaTest, UdpSessions) {
  prototest::UdpEcho echo;
  auto dest = adapter::Destination::FromHost("127.0.0.1", echo.port());
  {
    Server server(cert_, {"pw", "xp"});
    auto out = Make(Outbound(server.port(), "pw", "xp"));
    ASSERT_TRUE(out) << out.error().message;
    auto r = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Status> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      auto a = co_await (*out)->ListenPacket(cc, dest);
      if (!a) co_return std::unexpected(a.error());
      auto b = co_await (*out)->ListenPacket(cc, dest);
      if (!b) co_return std::unexpected(b.error());
      for (std::size_t size : {40, 3000, 8000}) {
        for (auto* pc : {a->get(), b->get()}) {
          if (auto s = co_await quic::testing::EchoOnce(*pc, dest, size); !s) co_return s;
        }
      }
      co_return failure::Status{};
    }());
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_EQ(server.udp_requests, 2);
    std::uint16_t dns_port = 0;
    if (auto unbound = quic::testing::StartUnbound(dir_, dns_port)) {
      auto d = RunOn(ctx_.io(), quic::testing::AskDns(**out, dns_port));
      EXPECT_TRUE(d) << d.error().message;
    }
    (void)(*out)->Close();
  }
  Server no_udp(cert_, {"pw", "", true, false});
  auto out = Make(Outbound(no_udp.port(), "pw"));
  ASSERT_TRUE(out);
  auto r = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<adapter::PacketConnPtr>> {
    adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
    co_return co_await (*out)->ListenPacket(cc, dest);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "hysteria: server does not support UDP: UDP not allowed");
  (void)(*out)->Close();
}

// Port hopping with xplus: the connection moves to a fresh local port
// every 40 ms during a long download, which arrives whole over the one
// connection. (The decoder's 8 s minimum does not apply to options made in
// code.)
TEST_F(HysteriaTest, HopsMidTransferWithXPlus) {
  Server server(cert_, {"pw", "hop key"});
  tree::Tree o = Outbound(server.port(), "pw", "hop key");
  o["server_ports"] = tree::Tree::array({std::to_string(server.port())});
  auto options = Decode(o, "o");
  ASSERT_TRUE(options) << options.error().message;
  options->hop_interval = std::chrono::milliseconds(40);
  auto out = NewOutbound(ctx_, "hy", *options);
  std::size_t n = 16 << 20;
  auto body = Fetch(*out, n);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_TRUE(*body == prototest::Pattern(n));
  EXPECT_EQ(server.auth_ok, 1) << "hopping re-dialled";
  (void)out->Close();
}

}  // namespace
}  // namespace ostrel::proxycore::hysteria
