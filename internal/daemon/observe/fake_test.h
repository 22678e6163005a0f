/*
 * Gives the tests a service in a temporary folder whose engine answers from plain vectors. Open
 * writes the profile, makes the service and then puts the slice on top of it. The fixture and the
 * service options share one StatsEngine, so entries a test adds after Open show up in the slice's
 * next reading.
 */
#ifndef OSTREL_INTERNAL_DAEMON_OBSERVE_FAKE_TEST_H_
#define OSTREL_INTERNAL_DAEMON_OBSERVE_FAKE_TEST_H_

// A service over a recording engine that also reports live connections and
// a history of closed ones, with the observe slice built on it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/daemon/observe/observe.h"
#include "internal/daemon/service_fake_test.h"

namespace ostrel::daemon::observe {

class StatsEngine : public FakeEngine, public core::Stats, public core::History {
 public:
  failure::Status CloseConnection(std::string_view) override { return failure::Ok(); }
  failure::Result<std::vector<core::Connection>> Connections() override {
    std::lock_guard lock(mu);
    return live;
  }
  failure::Result<core::Traffic> Totals() override { return core::Traffic{}; }
  failure::Result<core::ClosedPage> ClosedConnections(std::uint64_t since) override {
    std::lock_guard lock(mu);
    core::ClosedPage page;
    // A cursor at or past the end gives an empty page: with two closed entries, 0 returns both and
    // next 2, and asking again with 2 returns none and next 2.
    for (std::size_t i = since; i < closed.size(); ++i) page.connections.push_back(closed[i]);
    page.next = closed.size();
    cursors.push_back(since);
    return page;
  }
  failure::Result<std::vector<core::Delay>> Test(const core::Context&, const std::vector<std::string>& names,
                                                 std::string_view, std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    core::Delay d{.name = names.front()};
    if (line_ms.empty()) return std::vector<core::Delay>{d};
    // Goes round the list, so with 80 and 120 the third call answers 80 again. The empty check
    // above keeps the modulo from dividing by zero.
    d.ms = line_ms[tests++ % line_ms.size()];
    return std::vector<core::Delay>{d};
  }

  std::vector<core::Connection> live;    // under mu
  std::vector<core::Connection> closed;  // under mu; the cursor is an index into it
  std::vector<std::uint64_t> cursors;    // under mu: every cursor asked with
  std::vector<std::int64_t> line_ms;     // under mu: the latency answers in turn
  std::size_t tests = 0;                 // under mu
};

// Two nodes share one server under different ports, and Osaka's server is the tail of theirs, so
// the addresses overlap as text. The two curl rules differ only in case and policy.
inline constexpr char kProfile[] = R"(mode: rule
listen: 127.0.0.1:17890
test_url: https://probe.example/generate_204?token=s3cr3t
dns:
  remote: [https://dns.example/dns-query/ACCOUNT-ID]
proxies:
  - name: Tokyo
    type: trojan
    server: tokyo.example.net
    port: 443
    password: tokyo-password-1
  - name: Tokyo alt
    type: trojan
    server: tokyo.example.net
    port: 8443
    password: tokyo-password-2
  - name: Osaka
    type: vless
    server: example.net
    port: 443
    uuid: 6f1c3a52-0c43-4a0c-9e0b-8a9a0d3b1f20
groups:
  - name: Proxy
    type: select
    proxies: [Tokyo, Osaka, DIRECT]
rules:
  - PROCESS-NAME,Curl,DIRECT
  - PROCESS-NAME,curl,Proxy
  - MATCH,Proxy
)";

class ObserveTest : public ::testing::Test {
 protected:
  // The slice keeps a reference into the service, so it must go first; the folder goes once the
  // service opened on it is gone.
  void TearDown() override {
    slice_.reset();
    svc_.reset();
    std::filesystem::remove_all(home_);
  }
  void Open(const std::string& yaml = kProfile, Peers peers = {}) {
    // The temporary stream closes at the end of this statement, so the profile is fully written
    // before the service is made.
    std::ofstream(home_ / "profile.yaml") << yaml;
    auto s = Service::New(FakeOptions(home_, engine_));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
    slice_ = std::make_unique<Slice>(*svc_, std::move(peers));
  }

  std::filesystem::path home_ = proxycore::testenv::TempDir();
  std::shared_ptr<StatsEngine> engine_ = std::make_shared<StatsEngine>();
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Slice> slice_;
};

}  // namespace ostrel::daemon::observe

#endif  // OSTREL_INTERNAL_DAEMON_OBSERVE_FAKE_TEST_H_
