// Hostile clients at the real service: `daemon run` on loopback, raw
// sockets that send what no client of ours would, and the engine's mixed
// port carrying curl beside them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "internal/daemon/api/server.h"

namespace ostrel {
namespace {

using namespace opstest;
using testing::AnyOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A TCP connection to "127.0.0.1:port", from `source` when given.
class Conn {
 public:
  explicit Conn(const std::string& addr, const std::string& source = "") {
    auto colon = addr.rfind(':');
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }
  // False once the peer no longer takes bytes.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes, `limit` passes or `mark` came.
  std::string ReadAll(std::chrono::milliseconds limit = 10s, std::string_view mark = {}) {
    std::string got;
    const auto until = Clock::now() + limit;
    while (mark.empty() || got.find(mark) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char b[16384];
      ssize_t n = ::recv(fd_, b, sizeof(b), 0);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// One request with "Connection: close"; the whole answer.
std::string Exchange(const std::string& addr, const std::string& request, const std::string& source = "") {
  Conn c(addr, source);
  if (!c.ok() || !c.Send(request)) return "";
  return c.ReadAll();
}

long RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class HostileTest : public DaemonTest {
 protected:
  std::string Token() { return daemon::ReadEndpoint(Home())->token; }
  std::string Get(const std::string& target, bool token = true) {
    return Exchange(addr_, "GET " + target + " HTTP/1.1\r\nHost: " + addr_ + "\r\n" +
                               (token ? "Authorization: Bearer " + Token() + "\r\n" : "") + "Connection: close\r\n\r\n");
  }
  // The engine running with the starter profile on the test's ports.
  void StartWithCore(const std::vector<std::string>& extra = {}, const std::vector<std::string>& prefix = {}) {
    StartDaemon(extra, prefix);
    PinPorts();
    StartCore();
  }
  void ExpectMixedPortCarries() {
    proxycore::prototest::HttpServer web;
    auto got = Curl("http://127.0.0.1:" + std::to_string(web.port()) + "/bytes/3000");
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, Pattern(3000));
  }
};

TEST_F(HostileTest, HugeHeaderIsAnswered431AndEverythingGoesOn) {
  if (!HasProgram("curl")) GTEST_SKIP() << "curl is not installed";
  StartWithCore();
  for (std::size_t pad : {65534u, 200000u}) {
    const std::string got = Exchange(addr_, "GET /v1/status HTTP/1.1\r\nHost: " + addr_ +
                                                "\r\nX-Pad: " + std::string(pad, 'a') + "\r\n\r\n");
    EXPECT_THAT(got, StartsWith("HTTP/1.1 431")) << pad;
  }
  EXPECT_EQ(daemon_->Wait(0ms), -1) << daemon_->err();
  EXPECT_THAT(Get("/v1/status"), StartsWith("HTTP/1.1 200"));
  ExpectMixedPortCarries();
}

// Each connection announces 31 MiB and sends all but the last byte, as
// fast as the service takes it; none has the token.
TEST_F(HostileTest, StalledBodiesWithoutATokenHoldNoMemory) {
  StartDaemon();
  const long before = RSSKiB(daemon_->pid());
  constexpr std::size_t kBody = 31u << 20;
  std::vector<std::unique_ptr<Conn>> conns;
  std::atomic<std::size_t> refused{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 40; ++i) {
    conns.push_back(std::make_unique<Conn>(addr_));
    Conn* c = conns.back().get();
    senders.emplace_back([c, &refused, this] {
      if (!c->Send("POST /v1/profile HTTP/1.1\r\nHost: " + addr_ + "\r\nContent-Length: " + std::to_string(kBody) +
                   "\r\n\r\n")) {
        return;
      }
      // The refusal comes with the header; the body is sent all the same.
      if (c->ReadAll(3s, "\r\n\r\n").starts_with("HTTP/1.1 401")) ++refused;
      const std::string chunk(1 << 20, 'x');
      std::size_t sent = 0;
      while (sent + chunk.size() < kBody && c->Send(chunk)) sent += chunk.size();
      if (sent + chunk.size() >= kBody) c->Send(std::string_view(chunk).substr(0, kBody - 1 - sent));
    });
  }
  for (auto& t : senders) t.join();
  const long during = RSSKiB(daemon_->pid());
  EXPECT_EQ(refused.load(), 40u);
  EXPECT_LT(during - before, 64 * 1024) << "KiB before " << before << ", with the 40 connections " << during;
  conns.clear();
  EXPECT_THAT(Get("/v1/status"), StartsWith("HTTP/1.1 200"));
}

// The descriptor limit is lowered to 1024 with prlimit, so that far fewer
// than 20,000 idle connections take every descriptor the API may use.
TEST_F(HostileTest, IdleConnectionsLeaveTheMixedPortItsDescriptors) {
  if (!HasProgram("curl") || !HasProgram("prlimit")) GTEST_SKIP() << "curl or prlimit is not installed";
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 4096) GTEST_SKIP() << "the test needs 4096 descriptors of its own";
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  StartWithCore({}, {"prlimit", "--nofile=1024:1024", "--"});
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<Conn>(addr_));
  std::this_thread::sleep_for(500ms);
  ExpectMixedPortCarries();
  EXPECT_EQ(daemon_->Wait(0ms), -1) << daemon_->err();
  idle.clear();
  const auto until = Clock::now() + 20s;
  std::string status;
  while (Clock::now() < until && !(status = Get("/v1/status")).starts_with("HTTP/1.1 200")) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_THAT(status, StartsWith("HTTP/1.1 200"));
}

TEST_F(HostileTest, LogStreamsLeaveStatusQuick) {
  StartDaemon();
  const std::string token = Token();
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<Conn>(addr_));
    ASSERT_TRUE(streams.back()->Send("GET /v1/logs?follow=true HTTP/1.1\r\nHost: " + addr_ +
                                     "\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  }
  for (auto& s : streams) EXPECT_THAT(s->ReadAll(5s, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  std::vector<Clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    EXPECT_THAT(Get("/v1/status"), StartsWith("HTTP/1.1 200"));
    took.push_back(Clock::now() - t0);
  }
  std::ranges::sort(took);
  EXPECT_LT(took[2], 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took[2]).count() << " ms";
}

TEST_F(HostileTest, InjectedPathsAreRefusedOrEncoded) {
  const std::string web = "127.0.0.1:" + std::to_string(FreeTcpPort());
  StartDaemon({"--web-addr", web});
  // The API, behind the token.
  EXPECT_THAT(Get("/v1//x%0d%0aX-Injected:%20yes"), StartsWith("HTTP/1.1 400"));
  const std::string moved = Get("/v1//%2fevil.example/status");
  EXPECT_THAT(moved, StartsWith("HTTP/1.1 301"));
  EXPECT_THAT(moved, HasSubstr("Location: /v1/evil.example/status\r\n"));
  // The web UI server, without a session.
  const auto until = Clock::now() + 10s;
  std::string got;
  const std::string page = "GET /login HTTP/1.1\r\nHost: " + web + "\r\nConnection: close\r\n\r\n";
  while (Clock::now() < until && (got = Exchange(web, page)).empty()) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200"));
  for (const std::string path : {"/assets/x%0d%0aSet-Cookie:%20ostrel_session=attacker/index.html",
                                 "/assets//evil.example/index.html", "/assets/%2fevil.example/index.html",
                                 "/assets/%3Cscript%3E/index.html", "/assets/"}) {
    got = Exchange(web, "GET " + path + " HTTP/1.1\r\nHost: " + web + "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(got, Not(HasSubstr("Set-Cookie"))) << path;
    EXPECT_THAT(got, Not(HasSubstr("<script"))) << path;
    EXPECT_THAT(got, Not(HasSubstr("Location: //"))) << path;
    // Refused, or sent to its own escaped form on this server.
    EXPECT_THAT(got, AnyOf(StartsWith("HTTP/1.1 400"), StartsWith("HTTP/1.1 404"),
                           HasSubstr("Location: /assets/%3Cscript%3E/\r\n")))
        << path << "\n"
        << got;
  }
  // A rebound DNS name reaches neither server.
  EXPECT_THAT(Exchange(addr_, "GET /v1/status HTTP/1.1\r\nHost: rebind.example:80\r\nAuthorization: Bearer " +
                                  Token() + "\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(Exchange(web, "GET /login HTTP/1.1\r\nHost: rebind.example\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 400"));
}

// 200 wrong passwords, each from an address of its own, then the owner
// from one more: let in after at most a short wait.
TEST_F(HostileTest, OwnerSignsInDuringAGuessingFlood) {
  ASSERT_EQ(Ostrel({"web", "password"}, "owner password\n").code, 0);
  const std::string web = "127.0.0.1:" + std::to_string(FreeTcpPort());
  StartDaemon({"--web-addr", web});
  auto login = [&](const std::string& password, const std::string& source) {
    const std::string body = R"({"password":")" + password + R"("})";
    return Exchange(web,
                    "POST /v1/web/login HTTP/1.1\r\nHost: " + web + "\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                    source);
  };
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until &&
         Exchange(web, "GET /login HTTP/1.1\r\nHost: " + web + "\r\nConnection: close\r\n\r\n").empty()) {
    std::this_thread::sleep_for(100ms);
  }
  std::vector<std::thread> flood;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&, t] {
      for (int i = t; i < 200; i += 8) {
        const std::string source = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
        if (login("guess " + std::to_string(i), source).find("web.wrong_password") != std::string::npos) ++wrong;
      }
    });
  }
  for (auto& t : flood) t.join();
  EXPECT_GE(wrong.load(), 30);
  std::string got;
  for (int attempt = 0; attempt < 4; ++attempt) {
    got = login("owner password", "127.0.9.9");
    if (got.starts_with("HTTP/1.1 200")) break;
    std::this_thread::sleep_for(1100ms);
  }
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(got, HasSubstr("Set-Cookie: ostrel_session="));
  // The id is in the HttpOnly cookie only.
  EXPECT_THAT(got, Not(HasSubstr("\"session\"")));
}

// A subscription's cache cut short on disk: its last node has lost its
// port. The engine starts all the same; the status names the stand-in.
TEST_F(HostileTest, CutSubscriptionCacheStillStartsTheEngine) {
  if (!HasProgram("curl")) GTEST_SKIP() << "curl is not installed";
  WriteProfile(ProfileHead() +
               "subscriptions:\n  - {name: Work, url: 'http://127.0.0.1:9/list'}\n"
               "groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
               "rules:\n  - MATCH,Proxy\n");
  WriteSubscriptionCache("Work",
                         "nodes:\n  - {name: Work HK, type: socks, server: 127.0.0.1, port: 1080}\n"
                         "  - {name: Work JP, type: socks, server: 127.0.0.1}\n");
  StartDaemon();
  StartCore();
  const tree::Tree st = APIGet("/v1/status");
  EXPECT_EQ(st["running"], true);
  EXPECT_NE(tree::WriteJSON(st["warnings"]).find("Work JP"), std::string::npos) << tree::WriteJSON(st);
  ExpectMixedPortCarries();
}

// Rules added back to back from four clients, each add a change that saves
// and reloads: status answers between them, not after them.
TEST_F(HostileTest, StatusDoesNotWaitForRuleAdds) {
  StartWithCore();
  const std::string token = Token();
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> adds;
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string body = R"({"rule":"DOMAIN-SUFFIX,t)" + std::to_string(t) + "-s" + std::to_string(i % 8) +
                                 ".hostile.test," + (i / 8 % 2 == 0 ? "DIRECT" : "REJECT") + R"(","position":0})";
        const auto t0 = Clock::now();
        const std::string got =
            Exchange(addr_, "POST /v1/rules/add HTTP/1.1\r\nHost: " + addr_ + "\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        std::lock_guard lock(mu);
        if (got.starts_with("HTTP/1.1 200")) adds.push_back(ms(Clock::now() - t0));
      }
    });
  }
  std::this_thread::sleep_for(1s);
  std::vector<double> reads;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    EXPECT_THAT(Get("/v1/status"), StartsWith("HTTP/1.1 200"));
    reads.push_back(ms(Clock::now() - t0));
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& t : adders) t.join();
  ASSERT_GE(adds.size(), 4u);
  EXPECT_LT(median(reads), median(adds) / 4) << "status median " << median(reads) << " ms, add median "
                                              << median(adds) << " ms over " << adds.size() << " adds";
}

}  // namespace
}  // namespace ostrel
