// The connection router's checks before a session reaches the trackers,
// with the instance on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::proxycore {
namespace {

using nlohmann::json;

// A UDP session routed to an outbound without UDP is refused before any
// tracker sees it (as a TCP one to an outbound without TCP is): it is no
// connection of that outbound's, live or closed. Datagrams of the same
// association to another destination still pass.
TEST(DispatchTest, UdpToTcpOnlyOutboundNeverTracked) {
  asio::io_context io;
  asio::ip::udp::socket echo(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket refused_target(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short echo_port = echo.local_endpoint().port();
  const unsigned short refused_port = refused_target.local_endpoint().port();

  int port = testenv::FreePort();
  json rules = json::array({{{"network", "udp"}, {"port", refused_port}, {"outbound", "web-proxy"}}});
  // An HTTP proxy outbound carries TCP only; it is never dialed here.
  json outbounds = json::array(
      {{{"type", "http"}, {"tag", "web-proxy"}, {"server", "127.0.0.1"}, {"server_port", testenv::FreePort()}}});
  testenv::Core core(testenv::Doc(json::array({testenv::Mixed("mixed-in", port)}), outbounds, rules, "DIRECT"));
  ASSERT_TRUE(core.ok()) << core.error;

  asio::ip::tcp::socket ctl(io);
  auto relay = testenv::Socks5Associate(ctl, port);
  ASSERT_TRUE(relay.has_value());
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client.send_to(asio::buffer(testenv::Socks5Datagram(refused_port, "to the tcp-only outbound")), *relay);
  client.send_to(asio::buffer(testenv::Socks5Datagram(echo_port, "direct")), *relay);

  // The direct one arrives (so both were routed); it is echoed back.
  char buf[2048];
  asio::ip::udp::endpoint from;
  ::timeval tv{5, 0};
  setsockopt(echo.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  std::size_t n = echo.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string_view(buf, n), "direct");
  echo.send_to(asio::buffer(buf, n), from, 0, ec);
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  n = client.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_GE(n, 10u);
  EXPECT_EQ(std::string_view(buf + 10, n - 10), "direct");

  ctl.close();
  EXPECT_TRUE(core.WaitIdle());
  std::vector<stat::Connection> seen = core.tracker->Closed();
  for (const auto& c : core.tracker->Live()) seen.push_back(c);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].outbound, "DIRECT");
  EXPECT_EQ(seen[0].destination.port, echo_port);
}

// A loopback port whose listen queue is full: a connection to it is never
// answered, so its dial runs into the outbound's deadline.
class Blackhole {
 public:
  Blackhole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), len);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Never accepted: it fills the queue, and the kernel drops later SYNs.
    filler_ = testenv::ConnectLoopback(port_);
  }
  ~Blackhole() {
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
  }
  int port() const { return port_; }
  bool ok() const { return filler_ >= 0; }

 private:
  int listener_ = -1, filler_ = -1, port_ = 0;
};

// What a raw client reads back for a CONNECT by name: the SOCKS5 reply code
// (after the method choice), the SOCKS4a one, or -1 when the proxy closes
// without answering.
int ReplyCode(int proxy_port, bool socks4, const std::string& host, int port) {
  const int fd = testenv::ConnectedLoopback(SOCK_STREAM, proxy_port, std::chrono::seconds(10));
  if (fd < 0) return -1;
  std::string req;
  const char port_bytes[2] = {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  if (socks4) {
    req = std::string("\x04\x01", 2) + std::string(port_bytes, 2) + std::string("\x00\x00\x00\x01\x00", 5) + host +
          std::string(1, '\0');
  } else {
    req = std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(host.size()) + host +
          std::string(port_bytes, 2);
  }
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const std::size_t want = socks4 ? 2 : 4;
  std::string got;
  char buf[64];
  while (got.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.size() < want) return -1;
  return static_cast<std::uint8_t>(got[want - 1]);
}

// A client that names its destination gets the dial's outcome in its
// answer, though the route starts with a sniff: a refusal (of the host, or
// of a node's server), a timeout and a rule's rejection each in the code the
// protocol has for it. What the client sends once answered is still sniffed
// into the connection's record, and passes on.
TEST(DispatchTest, AnswerByNameCarriesTheDialFailure) {
  testenv::HttpServer server;
  Blackhole hole;
  ASSERT_TRUE(hole.ok());
  const int refused = testenv::FreePort();
  const int port = testenv::FreePort();
  json outbounds = json::array({{{"type", "direct"},
                                 {"tag", "quick"},
                                 {"connect_timeout", "300ms"},
                                 {"domain_strategy", "ipv4_only"}},
                                {{"type", "socks"},
                                 {"tag", "dead-node"},
                                 {"server", "127.0.0.1"},
                                 {"server_port", testenv::FreePort()}}});
  json rules = json::array({{{"action", "sniff"}},
                            {{"protocol", {"dns"}}, {"action", "hijack-dns"}},
                            {{"domain", {"rejected.test"}}, {"action", "reject"}},
                            {{"domain", {"node.test"}}, {"action", "route"}, {"outbound", "dead-node"}},
                            {{"domain", {"localhost"}}, {"action", "route"}, {"outbound", "quick"}}});
  testenv::Core core(testenv::Doc(json::array({testenv::Mixed("mixed-in", port)}), outbounds, rules, "DIRECT"));
  ASSERT_TRUE(core.ok()) << core.error;

  struct Case {
    const char* name;
    bool socks4;
    std::string host;
    int port;
    int want;
  };
  const Case cases[] = {
      {"connected", false, "localhost", server.port(), 0x00},
      {"refused", false, "localhost", refused, 0x05},
      {"refused by the node's server", false, "node.test", 80, 0x05},
      {"timed out", false, "localhost", hole.port(), 0x06},
      {"rejected by a rule", false, "rejected.test", 80, 0x02},
      {"socks4a connected", true, "localhost", server.port(), 0x5a},
      {"socks4a refused", true, "localhost", refused, 0x5b},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplyCode(port, c.socks4, c.host, c.port), c.want) << c.name;
  }

  // curl tells the refusal apart from a server that sent nothing, through
  // SOCKS5 and through a CONNECT tunnel; a request that gets through is
  // answered.
  const std::string url = "http://localhost:" + std::to_string(refused) + "/";
  auto socks = testenv::Curl({"--socks5-hostname", testenv::Loopback(port), url});
  EXPECT_EQ(socks.code, 97) << socks.err;
  EXPECT_THAT(socks.err, testing::HasSubstr("(5)")) << "SOCKS5 reply 5: connection refused";
  auto tunnel = testenv::Curl({"-p", "-x", "http://" + testenv::Loopback(port), url});
  EXPECT_THAT(tunnel.err, testing::HasSubstr("502")) << tunnel.code;
  auto ok = testenv::Curl({"--socks5-hostname", testenv::Loopback(port),
                           "http://localhost:" + std::to_string(server.port()) + "/bytes/10"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.size_download, 10);

  // A ClientHello sent once answered, naming another server than the one
  // asked for: the record has what it names; the route is by the name asked.
  ASSERT_TRUE(core.WaitIdle());
  const std::size_t before = core.tracker->Closed().size();
  auto hello = testenv::Curl({"--max-time", "2", "--socks5-hostname", testenv::Loopback(port), "--connect-to",
                              "sni.test:443:localhost:" + std::to_string(server.port()), "https://sni.test/"});
  EXPECT_NE(hello.code, 0) << "the server speaks no TLS";
  ASSERT_TRUE(core.WaitIdle());
  auto closed = core.tracker->Closed();
  ASSERT_EQ(closed.size(), before + 1);
  EXPECT_EQ(closed.back().outbound, "quick");
  EXPECT_EQ(closed.back().metadata.domain, "localhost");
  EXPECT_EQ(closed.back().metadata.protocol, "tls");
  EXPECT_EQ(closed.back().metadata.sniffed_domain, "sni.test");
  EXPECT_GT(closed.back().upload, 0);
}

// Where the route depends on the protocol the first bytes show, a client
// by name is still answered first and its bytes sniffed before the dial.
TEST(DispatchTest, ProtocolRuleStillSniffsAClientByName) {
  testenv::HttpServer server;
  const int port = testenv::FreePort();
  json outbounds = json::array({{{"type", "direct"}, {"tag", "by-protocol"}}});
  json rules = json::array(
      {{{"action", "sniff"}}, {{"protocol", {"http"}}, {"action", "route"}, {"outbound", "by-protocol"}}});
  testenv::Core core(testenv::Doc(json::array({testenv::Mixed("mixed-in", port)}), outbounds, rules, "DIRECT"));
  ASSERT_TRUE(core.ok()) << core.error;
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/bytes/10";
  for (const auto& proxy : {std::vector<std::string>{"--socks5-hostname", testenv::Loopback(port)},
                            std::vector<std::string>{"-p", "-x", "http://" + testenv::Loopback(port)}}) {
    std::vector<std::string> args = proxy;
    args.push_back(url);
    auto r = testenv::Curl(args);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  ASSERT_TRUE(core.WaitIdle());
  auto closed = core.tracker->Closed();
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& c : closed) {
    EXPECT_EQ(c.outbound, "by-protocol");
    EXPECT_EQ(c.metadata.protocol, "http");
  }
}

}  // namespace
}  // namespace ostrel::proxycore
