// A reload as the engine makes it: the next instance starts beside the
// running one and accepts on its listening sockets; the clients of the old
// one go on there until they end.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::proxycore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testenv::Created;

std::string Config(int port, const std::string& rule_domain) {
  return testenv::Doc(nlohmann::json::array({testenv::Mixed("mixed-in", port)}), nlohmann::json::array(),
                      nlohmann::json::array({{{"domain", nlohmann::json::array({rule_domain})}, {"outbound", "DIRECT"}}}), "DIRECT");
}

// A request through a CONNECT tunnel of the mixed port: whether the whole answer
// came back, and the errno of a refusal or reset.
struct Outcome {
  bool ok = false;
  int error = 0;
};

Outcome ProxiedGet(int port, int server) {
  const int fd = testenv::ConnectLoopback(port);
  if (fd < 0) return {false, -fd};
  const std::string req = "CONNECT 127.0.0.1:" + std::to_string(server) +
                          " HTTP/1.1\r\nHost: x\r\n\r\nGET /bytes/10 HTTP/1.1\r\nHost: x\r\n\r\n";
  Outcome out;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) out.error = errno;
  std::string got;
  const std::string mark = "Content-Length: 10\r\n\r\n";
  auto complete = [&] {
    const auto at = got.find(mark);
    return at != std::string::npos && got.size() >= at + mark.size() + 10;
  };
  char buf[4096];
  while (out.error == 0 && !complete()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) out.error = errno;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.ok = got.rfind("HTTP/1.1 200", 0) == 0 && complete();
  return out;
}

// A client connecting in a tight loop through 100 reloads meets no refused
// or reset connection, and every request is answered; the tunnel opened
// before the first reload goes on through all of them on the instance that
// took it, which is freed once the tunnel ends.
TEST(InstanceHandoverTest, HundredReloadsRefuseNoClientAndKeepTheTunnel) {
  testenv::HttpServer server;
  const int port = testenv::FreePort();
  auto first = Created(Config(port, "a0.test"));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->CanHandOver());
  ASSERT_TRUE(first->Start());
  const int tunnel = testenv::SlowTunnel(port, "127.0.0.1", server.port());
  ASSERT_GE(tunnel, 0);
  ASSERT_GT(testenv::Received(tunnel, 300ms), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, failed{0}, refused{0}, reset{0};
  std::thread client([&] {
    while (!stop.load()) {
      Outcome o = ProxiedGet(port, server.port());
      if (o.ok) {
        ++answered;
      } else {
        ++failed;
        refused += o.error == ECONNREFUSED;
        reset += o.error == ECONNRESET;
      }
    }
  });

  // Each old one is closed once its last client ended, as the engine does.
  std::vector<std::unique_ptr<instance::Instance>> old;
  std::unique_ptr<instance::Instance> running;
  for (int i = 1; i <= 100; ++i) {
    auto next = Created(Config(port, "a" + std::to_string(i) + ".test"));
    ASSERT_NE(next, nullptr);
    instance::Instance& from = running ? *running : *first;
    ASSERT_TRUE(next->StartReplacing(from)) << "reload " << i;
    if (running) old.push_back(std::move(running));
    running = std::move(next);
    std::erase_if(old, [](const auto& o) { return o->open_clients() == 0; });
  }
  std::this_thread::sleep_for(200ms);
  stop.store(true);
  client.join();
  const auto drained = Clock::now() + 5s;
  while (!old.empty() && Clock::now() < drained) {
    std::erase_if(old, [](const auto& o) { return o->open_clients() == 0; });
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(old.empty());
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(reset.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(answered.load(), 100);

  // The first instance still carries the tunnel, and only that.
  EXPECT_EQ(first->open_clients(), 1u);
  EXPECT_GT(testenv::Received(tunnel, 300ms), 0);
  ::close(tunnel);
  const auto until = Clock::now() + 5s;
  while (first->open_clients() != 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(first->open_clients(), 0u);
  ASSERT_TRUE(first->Close());
  // The port is the running instance's alone, and still answers.
  EXPECT_TRUE(ProxiedGet(port, server.port()).ok);
}

// A failed start beside the running instance leaves that one accepting;
// a new listen address binds its own port and the old one closes.
TEST(InstanceHandoverTest, FailedStartKeepsTheOldOneAndMovedPortsClose) {
  testenv::HttpServer server;
  const int port = testenv::FreePort(), other = testenv::FreePort(), busy = testenv::FreePort();
  auto old = Created(Config(port, "a.test"));
  ASSERT_NE(old, nullptr);
  ASSERT_TRUE(old->Start());
  // Taken by another socket without SO_REUSEPORT.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(busy));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  auto bad = Created(testenv::Doc(
      nlohmann::json::array({testenv::Mixed("mixed-in", port), testenv::Mixed("busy-in", busy)}),
      nlohmann::json::array(), nlohmann::json::array(), "DIRECT"));
  ASSERT_NE(bad, nullptr);
  auto s = bad->StartReplacing(*old);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("address already in use"), std::string::npos) << s.error().message;
  bad.reset();
  EXPECT_TRUE(ProxiedGet(port, server.port()).ok);

  auto moved = Created(Config(other, "a.test"));
  ASSERT_NE(moved, nullptr);
  ASSERT_TRUE(moved->StartReplacing(*old));
  EXPECT_TRUE(ProxiedGet(other, server.port()).ok);
  EXPECT_EQ(testenv::ConnectLoopback(port), -ECONNREFUSED);
  ::close(holder);
}

// A swap of the rules alone: new connections follow the new rules, a tunnel
// routed before keeps its way.
TEST(InstanceHandoverTest, ReplacedRouteTakesNewConnections) {
  testenv::HttpServer server;
  const int port = testenv::FreePort();
  auto inst = Created(Config(port, "a.test"));
  ASSERT_NE(inst, nullptr);
  ASSERT_TRUE(inst->Start());
  const int tunnel = testenv::SlowTunnel(port, "127.0.0.1", server.port());
  ASSERT_GT(testenv::Received(tunnel, 200ms), 0);
  nlohmann::json route = {{"rules", nlohmann::json::array({{{"ip_cidr", nlohmann::json::array({"127.0.0.1/32"})},
                                                              {"action", "reject"}}})},
                          {"final", "DIRECT"}};
  ASSERT_TRUE(inst->ReplaceRoute(*tree::ReadJSON(route.dump())));
  EXPECT_FALSE(ProxiedGet(port, server.port()).ok);
  EXPECT_GT(testenv::Received(tunnel, 200ms), 0);
  // One naming an outbound the instance lacks changes nothing.
  nlohmann::json bad = {{"rules", nlohmann::json::array()}, {"final", "nowhere"}};
  auto s = inst->ReplaceRoute(*tree::ReadJSON(bad.dump()));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("route.final"), std::string::npos) << s.error().message;
  EXPECT_FALSE(ProxiedGet(port, server.port()).ok);
  ::close(tunnel);
}

// A document with a DNS inbound (UDP and TCP on one port) answered by the
// fake-IP server; `rule_domain` differs between reloads.
std::string DnsConfig(int port, const std::string& rule_domain) {
  nlohmann::json doc = nlohmann::json::parse(testenv::Doc(
      nlohmann::json::array({{{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}),
      nlohmann::json::array(),
      nlohmann::json::array({{{"inbound", "dns-in"}, {"action", "hijack-dns"}},
                             {{"domain", nlohmann::json::array({rule_domain})}, {"outbound", "DIRECT"}}}),
      "DIRECT"));
  doc["dns"] = {{"servers", {{{"type", "fakeip"}, {"tag", "fake"}, {"inet4_range", "198.18.0.0/15"}}}},
                {"final", "fake"}};
  return doc.dump();
}

// One A query to 127.0.0.1:`port` from a socket of its own, as resolvers
// ask: 0 when answered with the query's id, else the errno (ETIMEDOUT when
// no answer came within 3 s).
int AskDns(int port, bool tcp, std::uint16_t id) {
  const auto q = *dns::BuildQuery("host.test", 1, id);
  const int fd = testenv::ConnectedLoopback(tcp ? SOCK_STREAM : SOCK_DGRAM, port, 3s);
  if (fd < 0) return -fd;
  int err = 0;
  std::vector<std::uint8_t> out = tcp ? dns::Frame(q) : q;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) err = errno;
  std::vector<std::uint8_t> in(4096);
  std::size_t got = 0;
  while (err == 0) {
    const ssize_t n = ::recv(fd, in.data() + got, in.size() - got, 0);
    if (n < 0) err = errno == EAGAIN ? ETIMEDOUT : errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (!tcp || (got >= 2 && got >= 2u + ((in[0] << 8) | in[1]))) break;
  }
  ::close(fd);
  if (err != 0) return err;
  std::vector<std::uint8_t> reply(in.begin() + (tcp ? 2 : 0), in.begin() + static_cast<std::ptrdiff_t>(got));
  return reply.size() >= 12 && dns::ID(reply) == id ? 0 : EPROTO;
}

// Queries over UDP and TCP in a tight loop through 20 reloads of a document
// with a DNS inbound: every one is answered, none refused; the old instances
// go once their sessions have ended.
TEST(InstanceHandoverTest, DnsInboundAnswersAcrossReloads) {
  const int port = testenv::FreePort();
  testenv::Reloads reloads;
  ASSERT_TRUE(reloads.Next(Created(DnsConfig(port, "a0.test"))));
  ASSERT_EQ(AskDns(port, false, 1), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, refused{0}, unanswered{0};
  std::thread client([&] {
    for (std::uint16_t id = 2; !stop.load(); ++id) {
      const int e = AskDns(port, id % 2 == 0, id);
      if (e == 0) {
        ++answered;
      } else if (e == ECONNREFUSED || e == ECONNRESET) {
        ++refused;
      } else {
        ++unanswered;
      }
    }
  });
  for (int i = 1; i <= 20; ++i) {
    std::this_thread::sleep_for(50ms);
    auto next = Created(DnsConfig(port, "a" + std::to_string(i) + ".test"));
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(reloads.Next(std::move(next))) << "reload " << i;
  }
  std::this_thread::sleep_for(200ms);
  stop.store(true);
  client.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(answered.load(), 40);
  // A UDP session ends after its idle time without a query.
  EXPECT_TRUE(reloads.WaitEnded(30s));
  EXPECT_EQ(AskDns(port, false, 7), 0);
  EXPECT_EQ(AskDns(port, true, 8), 0);
}

}  // namespace
}  // namespace ostrel::proxycore
