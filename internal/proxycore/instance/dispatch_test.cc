// The connection router's checks before a session reaches the trackers,
// with the instance on loopback.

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

}  // namespace
}  // namespace ostrel::proxycore
