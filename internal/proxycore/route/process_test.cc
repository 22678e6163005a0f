#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "internal/proxycore/route/process.h"

namespace ostrel::proxycore::route {

using adapter::Network;

namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Endpoint {
  netaddr::Addr addr;
  std::uint16_t port = 0;
};

Endpoint Local(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &sin->sin_addr, 4);
    e.addr = netaddr::Addr::V4(b);
    e.port = ntohs(sin->sin_port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    e.addr = netaddr::Addr::V6(b);
    e.port = ntohs(sin6->sin6_port);
  }
  return e;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

std::string OwnExecutable() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(FindProcessTest, ConnectedTCPSocket) {
  Socket server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);
  Endpoint listen_at = Local(server.get());

  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = Loopback(listen_at.port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  Socket accepted(::accept(server.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);
  Endpoint from = Local(client.get());

  auto info = FindProcess(Network::kTCP, from.addr, from.port, listen_at.addr, listen_at.port);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->pid, ::getpid());
  EXPECT_EQ(info->uid, static_cast<int>(::getuid()));
  EXPECT_EQ(info->path, OwnExecutable());
  EXPECT_EQ(info->name, Basename(OwnExecutable()));
  EXPECT_EQ(info->name, "ostrel_proxycore_route_test");
}

TEST(FindProcessTest, DualStackSocketSeenAsIPv4) {
  Socket server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);
  Endpoint listen_at = Local(server.get());

  // An IPv6 client socket reaching an IPv4 server through a mapped address.
  Socket client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) GTEST_SKIP() << "no IPv6 sockets here";
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(listen_at.port);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  Endpoint from = Local(client.get());

  auto info = FindProcess(Network::kTCP, *netaddr::Addr::Parse("127.0.0.1"), from.port, listen_at.addr,
                          listen_at.port);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->pid, ::getpid());
}

TEST(FindProcessTest, UnconnectedUDPSocket) {
  Socket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  Endpoint at = Local(udp.get());

  auto info = FindProcess(Network::kUDP, at.addr, at.port, *netaddr::Addr::Parse("127.0.0.1"), 53);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->pid, ::getpid());
  EXPECT_EQ(info->name, Basename(OwnExecutable()));
}

TEST(FindProcessTest, NoSuchSocket) {
  // A port that was free a moment ago: bind, read the port, close.
  std::uint16_t port = 0;
  {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    port = Local(s.get()).port;
  }
  auto info = FindProcess(Network::kTCP, *netaddr::Addr::Parse("127.0.0.1"), port,
                          *netaddr::Addr::Parse("127.0.0.1"), 1);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code, "not_found");
  EXPECT_NE(info.error().message.find(std::to_string(port)), std::string::npos) << info.error().message;
}

}  // namespace
}  // namespace ostrel::proxycore::route
