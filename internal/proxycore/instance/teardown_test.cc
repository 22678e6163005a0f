// An instance closed under load: clients in their handshake, waiting for
// their process lookup on the blocking executor, and relaying.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::proxycore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether `fd` is a connection the test's HTTP server accepted on `port`
// (its own thread closes those once it sees the instance's end close,
// which may be well after the close under load), or gone since it was
// listed: the server closed it meanwhile.
bool ServerSideOrGone(int fd, int port) {
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return errno == EBADF;
  if (listening != 0) return false;
  sockaddr_storage a{};
  socklen_t alen = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) return errno == EBADF;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  return a.ss_family == AF_INET && ntohs(in->sin_port) == port;
}

// The process's descriptors, less the server's connections on
// `server_port` (0: none left out).
std::vector<std::string> Descriptors(int server_port = 0) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      char target[256];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n < 0) continue;  // closed since the listing
      const std::string what(target, static_cast<std::size_t>(n));
      if (server_port != 0 && what.starts_with("socket:") && ServerSideOrGone(fd, server_port)) continue;
      out.push_back(std::string(e->d_name) + "=" + what);
    }
    ::closedir(d);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Whether the other side closed `fd` within `limit`: reads reach the end
// of the stream or a reset.
bool ClosedByPeer(int fd, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

std::string Config(int port) {
  nlohmann::json doc = nlohmann::json::parse(
      testenv::Doc(nlohmann::json::array({testenv::Mixed("mixed-in", port)}), nlohmann::json::array(),
                   nlohmann::json::array(), "DIRECT"));
  doc["route"]["find_process"] = true;
  return doc.dump();
}

// A started instance whose process lookups take `lookup` each, so that
// they queue on the blocking executor under load.
std::unique_ptr<instance::Instance> Started(const std::string& config, std::chrono::milliseconds lookup,
                                            std::shared_ptr<stat::Tracker>& tracker) {
  auto regs = instance::DefaultRegistries();
  auto opts = instance::Parse(regs, config);
  if (!opts) return nullptr;
  instance::InstanceOptions io;
  io.workers = 2;
  io.console_log = false;
  io.find_process = [lookup](adapter::Network, const netaddr::Addr&, std::uint16_t, const netaddr::Addr&,
                             std::uint16_t) -> failure::Result<route::ProcessInfo> {
    std::this_thread::sleep_for(lookup);
    return route::ProcessInfo{"client", "/usr/bin/client", 1, 0};
  };
  auto inst = instance::Instance::Create(regs, std::move(*opts), io);
  if (!inst) return nullptr;
  tracker = std::make_shared<stat::Tracker>();
  (*inst)->router().AppendTracker(tracker);
  if (!(*inst)->Start()) return nullptr;
  return std::move(*inst);
}

// Start, load, close, `rounds` times on one port (each start is the
// reload of the one before): every close ends soon, every client is closed
// by the instance, and no descriptor is left behind once it returns.
void CloseUnderLoad(std::chrono::milliseconds lookup, int rounds) {
  testenv::HttpServer server;
  const int port = testenv::FreePort();
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.port()) +
                              " HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  // What the process holds without an instance.
  const int baseline = static_cast<int>(Descriptors(server.port()).size());
  for (int round = 0; round < rounds; ++round) {
    std::shared_ptr<stat::Tracker> tracker;
    auto inst = Started(Config(port), lookup, tracker);
    ASSERT_NE(inst, nullptr) << "round " << round;
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(testenv::ConnectLoopback(port));  // no byte: in the handshake
    for (int i = 0; i < 6; ++i) {
      const int fd = testenv::ConnectLoopback(port);
      if (fd >= 0) (void)!::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    // Some relay by now, most wait for their lookup.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 15));
    const auto began = Clock::now();
    ASSERT_TRUE(inst->Close()) << "round " << round;
    EXPECT_LT(Clock::now() - began, 2s) << "round " << round;
    EXPECT_EQ(tracker->LiveCount(), 0u) << "round " << round;
    EXPECT_EQ(inst->open_clients(), 0u) << "round " << round;
    for (int fd : clients) {
      ASSERT_GE(fd, 0) << "round " << round;
      EXPECT_TRUE(ClosedByPeer(fd, 2s)) << "round " << round;
      ::close(fd);
    }
    // The close released all the instance held; the server may still be
    // closing its ends of the instance's dials.
    const auto held = Descriptors(server.port());
    EXPECT_LE(static_cast<int>(held.size()), baseline) << "round " << round << ": " << Joined(held);
    inst.reset();
  }
  // Once the server has seen every dial end, nothing is left either.
  const auto settled = Clock::now() + 10s;
  while (static_cast<int>(Descriptors().size()) > baseline && Clock::now() < settled) {
    std::this_thread::sleep_for(10ms);
  }
  const auto left = Descriptors();
  EXPECT_LE(static_cast<int>(left.size()), baseline) << Joined(left);
}

// Lookups end while the close waits for the clients.
TEST(InstanceTeardownTest, CloseUnderLoadEndsAndClosesEveryClient) { CloseUnderLoad(5ms, 500); }

// Lookups outlast that wait: they are still queued on the blocking pool,
// holding their clients' workers, when the instance destroys its contexts.
TEST(InstanceTeardownTest, CloseWithLookupsStillQueued) { CloseUnderLoad(700ms, 5); }

}  // namespace
}  // namespace ostrel::proxycore
