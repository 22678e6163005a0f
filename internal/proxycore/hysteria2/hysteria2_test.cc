// The hysteria2 outbound against a small Hysteria 2 server written here on
// our QUIC layer (HTTP/3 authentication, TCP requests on streams, UDP in
// datagrams), inside a running core reached by curl.

#include "internal/proxycore/hysteria2/hysteria2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/group/urltest.h"
#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/hysteria2/protocol.h"
#include "internal/proxycore/hysteria2/test_server.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/quic/h3.h"
#include "internal/proxycore/quic/quictest.h"

namespace ostrel::proxycore::hysteria2 {
namespace {

using quic::testing::Loopback;
using quic::testing::RunOn;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

using Server = TestServer;

// UDP forwarders on several ports in front of one server port, as a DNAT
// of a port range would be: each relays through an upstream socket of its
// own, so the server sees a new client address whenever the client hops.
class PortRange {
 public:
  PortRange(std::uint16_t server_port, int count) : server_(Loopback(server_port)) {
    for (int i = 0; i < count; ++i) {
      auto f = std::make_unique<Forwarder>(io_);
      ports_.push_back(f->front.local_endpoint().port());
      forwarders_.push_back(std::move(f));
    }
    for (auto& f : forwarders_) {
      asio::co_spawn(io_, Front(f.get()), asio::detached);
      asio::co_spawn(io_, Back(f.get()), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PortRange() {
    io_.stop();
    thread_.join();
  }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  // How many forwarders carried packets from the client.
  int Used() const {
    int n = 0;
    for (auto& f : forwarders_) n += f->packets > 0;
    return n;
  }

 private:
  struct Forwarder {
    explicit Forwarder(asio::io_context& io) : front(io, Loopback(0)), back(io, Loopback(0)) {}
    udp::socket front, back;
    udp::endpoint client;
    std::atomic<int> packets{0};
  };
  Awaitable<void> Front(Forwarder* f) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await f->front.async_receive_from(asio::buffer(buf), f->client, kUseAwaitable);
      if (ec) co_return;
      ++f->packets;
      ErrorCode e2;
      f->back.send_to(asio::buffer(buf.data(), n), server_, 0, e2);
    }
  }
  Awaitable<void> Back(Forwarder* f) {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await f->back.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) co_return;
      ErrorCode e2;
      f->front.send_to(asio::buffer(buf.data(), n), f->client, 0, e2);
    }
  }
  asio::io_context io_;
  udp::endpoint server_;
  std::vector<std::unique_ptr<Forwarder>> forwarders_;
  std::vector<std::uint16_t> ports_;
  std::thread thread_;
};


class Hysteria2Test : public quic::testing::OutboundTest<RegisterOutbound> {
 protected:
  tree::Tree Outbound(std::uint16_t port, std::string password, std::string obfs = "") {
    tree::Tree o = {{"type", "hysteria2"},
                    {"tag", "hy2"},
                    {"server", "127.0.0.1"},
                    {"server_port", port},
                    {"password", password},
                    {"up_mbps", 100},
                    {"down_mbps", 100},
                    {"tls", Tls()}};
    if (!obfs.empty()) o["obfs"] = {{"type", "salamander"}, {"password", obfs}};
    return o;
  }
};

// curl -> mixed inbound -> hysteria2 -> test server -> HTTP server, with
// SOCKS5 (remote names) and HTTP CONNECT, salamander off and on.
TEST_F(Hysteria2Test, CurlThroughTheCore) {
  if (!prototest::HasProgram("curl")) GTEST_SKIP() << "curl not installed";
  for (std::string obfs : {"", "cute salamander"}) {
    Server server(cert_, "secret", obfs);
    ASSERT_NO_FATAL_FAILURE(
        quic::testing::CurlThroughCore(dir_, Outbound(server.port(), "secret", obfs), http_.port(), 3 << 20));
    EXPECT_EQ(server.auth_refused, 0);
    EXPECT_GE(server.auth_ok, 1);
    // One connection per worker at most carries all requests.
    EXPECT_LE(server.auth_ok, 2) << obfs;
    EXPECT_EQ(server.tcp_requests, 2);
  }
}

TEST_F(Hysteria2Test, WrongPasswordAndMismatchedObfsAreRefused) {
  Server server(cert_, "secret", "salamander pw");
  struct Case {
    const char* name;
    std::string password, obfs;
    std::string code, text;
  } cases[] = {
      {"wrong password", "guess", "salamander pw", "rejected",
       "hysteria2: authentication refused by the server (status 404)"},
      {"no obfuscation", "secret", "", "timeout", "timed out"},
  };
  for (const auto& c : cases) {
    tree::Tree o = Outbound(server.port(), c.password, c.obfs);
    o["connect_timeout"] = "1s";
    auto out = Make(o);
    ASSERT_TRUE(out) << out.error().message;
    auto r = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<adapter::StreamPtr>> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      co_return co_await (*out)->DialStream(cc, adapter::Destination::FromHost("127.0.0.1", http_.port()));
    }());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.text), std::string::npos) << c.name << ": " << r.error().message;
    (void)(*out)->Close();
  }
  EXPECT_EQ(server.auth_refused, 1);
  EXPECT_EQ(server.tcp_requests, 0);
}

// One connection carries many requests; once the server has dropped it,
// the next request dials and authenticates again.
TEST_F(Hysteria2Test, ReusesTheConnectionAndRedialsAfterItDied) {
  Server server(cert_, "secret");
  auto out = Make(Outbound(server.port(), "secret"));
  ASSERT_TRUE(out) << out.error().message;
  auto get = [&](std::size_t n) {
    return RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<std::string>> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      auto s = co_await (*out)->DialStream(cc, adapter::Destination::FromHost("127.0.0.1", http_.port()));
      if (!s) co_return std::unexpected(s.error());
      co_return co_await prototest::HttpExchange(**s, prototest::GetRequest(n));
    }());
  };
  for (std::size_t n : {10, 100000, 1}) {
    auto body = get(n);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_TRUE(*body == prototest::Pattern(n));
  }
  EXPECT_EQ(server.auth_ok, 1);
  server.Drop();
  auto body = get(5000);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_TRUE(*body == prototest::Pattern(5000));
  EXPECT_EQ(server.auth_ok, 2);
  EXPECT_EQ(server.tcp_requests, 4);
  (void)(*out)->Close();
}

// A URL test over a node whose server never answers gives up at its
// time-out, and the handshake it started goes with it (not at the 10 s
// handshake deadline); the next test dials again instead of waiting on the
// dial given up on.
TEST_F(Hysteria2Test, UrlTestTimeOutEndsTheHandshake) {
  udp::socket silent(ctx_.io(), Loopback(0));
  auto out = Make(Outbound(silent.local_endpoint().port(), "secret"));
  ASSERT_TRUE(out) << out.error().message;
  const std::size_t before = quic::Connection::Live();
  const std::string url = "http://127.0.0.1:" + std::to_string(http_.port()) + "/";
  for (int round = 0; round < 2; ++round) {
    auto r = RunOn(ctx_.io(), group::URLTest(**out, url, std::chrono::milliseconds(100)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "timeout") << r.error().message;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (quic::Connection::Live() > before && std::chrono::steady_clock::now() < deadline) {
      ctx_.io().run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(quic::Connection::Live(), before) << "round " << round;
  }
  (void)(*out)->Close();
}

// UDP sessions over datagrams: a small and a fragmented payload come back
// from the echo server; a server without UDP is refused clearly.
TEST_F(Hysteria2Test, UdpThroughDatagrams) {
  prototest::UdpEcho echo;
  {
    Server server(cert_, "secret");
    auto out = Make(Outbound(server.port(), "secret"));
    ASSERT_TRUE(out) << out.error().message;
    auto dest = adapter::Destination::FromHost("127.0.0.1", echo.port());
    auto r = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Status> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      auto a = co_await (*out)->ListenPacket(cc, dest);
      if (!a) co_return std::unexpected(a.error());
      auto b = co_await (*out)->ListenPacket(cc, dest);  // a second session on the same connection
      if (!b) co_return std::unexpected(b.error());
      for (std::size_t size : {40, 3000, 4096}) {
        for (auto* pc : {a->get(), b->get()}) {
          if (auto s = co_await quic::testing::EchoOnce(*pc, dest, size); !s) co_return s;
        }
      }
      std::string big(kMaxUdpPayload + 1, 'x');
      if (co_await (*a)->WriteTo(asio::buffer(big), dest) != asio::error::message_size) {
        co_return failure::Fail("an oversize payload was taken");
      }
      co_return failure::Status{};
    }());
    EXPECT_TRUE(r) << r.error().message;
    // A real DNS server behind it.
    std::uint16_t dns_port = 0;
    if (auto unbound = quic::testing::StartUnbound(dir_, dns_port)) {
      auto d = RunOn(ctx_.io(), quic::testing::AskDns(**out, dns_port));
      EXPECT_TRUE(d) << d.error().message;
    }
    (void)(*out)->Close();
  }
  Server no_udp(cert_, "secret", "", false);
  auto out = Make(Outbound(no_udp.port(), "secret"));
  ASSERT_TRUE(out);
  auto r = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<adapter::PacketConnPtr>> {
    adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
    co_return co_await (*out)->ListenPacket(cc, adapter::Destination::FromHost("127.0.0.1", echo.port()));
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "hysteria2: server does not support UDP");
  (void)(*out)->Close();
}

// Port hopping: the connection moves to new local and server ports every
// 40 ms during a long download, which still arrives whole over one
// connection. (The decoder's 5 s minimum does not apply to options made
// in code.)
TEST_F(Hysteria2Test, HopsPortsMidTransfer) {
  for (std::string obfs : {"", "hop salamander"}) {
    Server server(cert_, "secret", obfs);
    PortRange range(server.port(), 4);
    tree::Tree o = Outbound(server.port(), "secret", obfs);
    o["server_ports"] = tree::Tree::array(
        {std::to_string(range.ports()[0]) + ":" + std::to_string(range.ports()[0]),
         std::to_string(range.ports()[1]), std::to_string(range.ports()[2]), std::to_string(range.ports()[3])});
    auto options = Decode(o, "o");
    ASSERT_TRUE(options) << options.error().message;
    options->hop_interval = std::chrono::milliseconds(40);
    auto out = NewOutbound(ctx_, "hy2", *options);
    std::size_t n = 24 << 20;
    auto body = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<std::string>> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      auto s = co_await out->DialStream(cc, adapter::Destination::FromHost("127.0.0.1", http_.port()));
      if (!s) co_return std::unexpected(s.error());
      co_return co_await prototest::HttpExchange(**s, prototest::GetRequest(n));
    }());
    ASSERT_TRUE(body) << obfs << ": " << body.error().message;
    EXPECT_EQ(body->size(), n);
    EXPECT_TRUE(*body == prototest::Pattern(n)) << obfs;
    EXPECT_GE(range.Used(), 3) << obfs << ": the client did not hop";
    EXPECT_EQ(server.auth_ok, 1) << obfs << ": hopping re-dialled";
    (void)out->Close();
  }
}

}  // namespace
}  // namespace ostrel::proxycore::hysteria2
