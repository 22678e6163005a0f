#ifndef OSTREL_INTERNAL_PROXYCORE_PROTOTEST_LOOPBACK_SERVER_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_PROTOTEST_LOOPBACK_SERVER_TEST_H_

// For the blocking protocol servers that tests write themselves: whole
// sends and receives on a socket, a loopback connect, and a listener with
// a thread per connection. Header-only, like free_port_test.h.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::proxycore::prototest {

inline bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}
inline bool SendAll(int fd, const std::vector<std::uint8_t>& b) { return SendAll(fd, b.data(), b.size()); }

// Exactly `n` bytes; false at the end of the stream or on an error.
inline bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A connected socket to 127.0.0.1:port, or -1.
inline int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listens on 127.0.0.1 (an ephemeral port) and runs `serve` on a thread of
// its own for each connection; the socket is shut down when `serve`
// returns. The destructor stops accepting, shuts down the connections still
// open and joins every thread; as the last member of the server class that
// owns it, it stops the threads before what `serve` uses goes away.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] {
          serve_(fd);
          ::shutdown(fd, SHUT_RDWR);
        });
      }
    });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int fd)> serve_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

}  // namespace ostrel::proxycore::prototest

#endif  // OSTREL_INTERNAL_PROXYCORE_PROTOTEST_LOOPBACK_SERVER_TEST_H_
