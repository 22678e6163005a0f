#ifndef OSTREL_INTERNAL_PROXYCORE_PROTOTEST_FREE_PORT_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_PROTOTEST_FREE_PORT_TEST_H_

// A loopback TCP port for a test server, header-only so that every test
// program can use it without linking the peer helpers.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>

#include <boost/asio.hpp>

namespace ostrel::proxycore::prototest {

// Whether this process may take `port`: a lock on a file named for it, held
// until the process ends, keeps the test processes running beside this one
// (and this one's later picks) from taking the port between the pick and
// the bind of its server.
inline bool ClaimPort(std::uint16_t port) {
  static const std::string dir = [] {
    std::string d = "/tmp/ostrel-test-ports";
    ::mkdir(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;  // no lock to be had: the bind alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The descriptor stays open, and the lock with it; a process that picks
  // many ports lets go of its oldest claims, whose servers are up by then.
  static std::mutex mu;
  static std::deque<int> held;
  std::lock_guard lock(mu);
  held.push_back(fd);
  if (held.size() > 64) {
    ::close(held.front());
    held.pop_front();
  }
  return true;
}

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
    if (!ec && ClaimPort(port)) return port;
  }
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace ostrel::proxycore::prototest

#endif  // OSTREL_INTERNAL_PROXYCORE_PROTOTEST_FREE_PORT_TEST_H_
