#ifndef OSTREL_INTERNAL_PROXYCORE_PROTOTEST_FREE_PORT_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_PROTOTEST_FREE_PORT_TEST_H_

// A loopback TCP port for a test server, header-only so that every test
// program can use it without linking the peer helpers.

#include <cstdint>
#include <random>

#include <boost/asio.hpp>

namespace ostrel::proxycore::prototest {

// A loopback port that was free a moment ago, picked below the kernel's
// ephemeral range (32768 up), which every outgoing connection of the tests
// running beside this one draws from: a port picked there can be taken as a
// source port before its server binds.
inline std::uint16_t FreeLoopbackTcpPort() {
  namespace asio = boost::asio;
  static thread_local std::mt19937 pick(std::random_device{}());
  asio::io_context io;
  for (int tries = 0; tries < 200; ++tries) {
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(10000, 32000)(pick));
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec) a.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace ostrel::proxycore::prototest

#endif  // OSTREL_INTERNAL_PROXYCORE_PROTOTEST_FREE_PORT_TEST_H_
