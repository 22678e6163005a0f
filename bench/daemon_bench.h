#ifndef OSTREL_BENCH_DAEMON_BENCH_H_
#define OSTREL_BENCH_DAEMON_BENCH_H_

// What the service benchmarks share: timing and verdicts, a local
// ss-server, loopback sinks (one answers as a location service), cold
// engine starts, and a service over the in-process engine on a temporary
// data folder that already knows where every node exits.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "bench/peak.h"
#include "internal/core/inproc/engine.h"
#include "internal/daemon/nodes/regions.h"
#include "internal/daemon/service.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"

namespace ostrel::daemon::benchkit {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace prototest = proxycore::prototest;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using proxycore::testenv::FreePort;

inline constexpr const char* kMethod = "aes-128-gcm";
inline constexpr const char* kPassword = "bench-pass";
inline const char* const kRegions[] = {"HK", "JP", "SG", "US", "TW", "KR", "DE", "GB"};

inline const char* Verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

inline double Millis(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

inline double Best(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }
inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using ostrel::benchkit::ResetPeak;
using ostrel::benchkit::StatusKB;

// Waits until 127.0.0.1:port accepts, at most 10 s.
inline bool Accepting(int port) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  asio::io_context io;
  while (Clock::now() < until) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// ss-server on a free port; idle tunnels are kept for an hour.
struct SsServer {
  prototest::TempDir dir;
  int port = FreePort();
  std::unique_ptr<prototest::Child> child;
  bool ok = false;

  SsServer() {
    child = std::make_unique<prototest::Child>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m",
                                 kMethod, "-t", "3600"},
        (dir.path() / "ss.log").string());
    ok = child->WaitTcp(static_cast<std::uint16_t>(port));
  }
};

// A loopback server. kGreet: greets every connection with "hi\n", then
// holds it until the peer closes. kGeo: answers each HTTP request with the
// JSON of a location service (country JP) and closes.
class Sink {
 public:
  enum class Mode { kGreet, kGeo };
  explicit Sink(Mode mode = Mode::kGreet)
      : mode_(mode), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/json", port_); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, mode_ == Mode::kGreet ? Greet(std::move(s)) : Geo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Greet(tcp::socket s) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer("hi\n", 3), tok);
    char buf[512];
    for (;;) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(buf), tok);
      if (e) break;
    }
  }
  static asio::awaitable<void> Geo(tcp::socket s) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(buf), tok);
      if (e) co_return;
      head.append(buf, n);
    }
    static const std::string kBody = R"({"ip":"127.0.0.1","country":"JP"})";
    static const std::string kAnswer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        kBody.size(), kBody);
    co_await asio::async_write(s, asio::buffer(kAnswer), tok);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  Mode mode_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

// A rule-mode profile on two free loopback ports with system DNS, for the
// benchmarks to fill with their nodes, groups and rules.
inline profile::Profile LoopbackProfile() {
  profile::Profile p;
  p.mode = "rule";
  p.listen = fmt::format("127.0.0.1:{}", FreePort());
  p.browser_listen = fmt::format("127.0.0.1:{}", FreePort());
  p.dns.remote = {"system"};
  p.dns.direct = {"system"};
  return p;
}

inline std::string NodeName(int i) { return fmt::format("{} {:05d}", kRegions[i % 8], i); }

inline profile::ProxyEntry SsEntry(std::string name, int port, std::string password) {
  profile::ProxyEntry e;
  e.node.name = std::move(name);
  e.node.type = "shadowsocks";
  e.node.server = "127.0.0.1";
  e.node.port = port;
  e.node.method = kMethod;
  e.node.password = std::move(password);
  return e;
}

inline int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// `nodes` nodes of the ss-server at `ss` in the select group "Proxy";
// `rules` site rules split over Proxy and DIRECT, then MATCH,Proxy.
inline profile::Profile SiteProfile(int nodes, int rules, int ss) {
  profile::Profile p = LoopbackProfile();
  profile::Group g{.name = "Proxy", .type = "select"};
  for (int i = 0; i < nodes; ++i) {
    p.proxies.push_back(SsEntry(NodeName(i), ss, kPassword));
    g.proxies.push_back(NodeName(i));
  }
  p.groups.push_back(std::move(g));
  for (int i = 0; i < rules; ++i) {
    p.rules.push_back(fmt::format("DOMAIN-SUFFIX,site{}.example,{}", i, i % 3 ? "Proxy" : "DIRECT"));
  }
  p.rules.push_back("MATCH,Proxy");
  p.ApplyDefaults();
  return p;
}

// The best of `rounds` resolutions of `p`.
inline double ResolveMillis(const profile::Profile& p, int rounds) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto r = profile::Resolve(p, {});
    const double ms = Millis(start);
    if (!r) return -1;
    benchmark::DoNotOptimize(r);
    t.push_back(ms);
  }
  return Best(t);
}

// The best of `rounds` cold starts of a bare engine on `config` until the
// mixed port accepts; -1 when one fails.
inline double ColdStartMillis(const std::string& config, int port, int rounds) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    core::inproc::Core bare;
    const auto start = Clock::now();
    if (auto s = bare.Start(config); !s || !Accepting(port)) return -1;
    t.push_back(Millis(start));
    (void)bare.Stop();
  }
  return Best(t);
}

// How a Bench is set up beyond its profile.
struct BenchSetup {
  // Names besides the profile's that regions.json holds.
  std::vector<std::string> located;
  // Files (path in the data folder, text) written before the service opens.
  std::vector<std::pair<std::string, std::string>> files;
  // Without a start, neither the engine nor the baselines.
  bool start = true;
  // The service's clock; empty: the wall clock.
  std::function<core::Instant()> clock;
};

// A service over the in-process engine on a temporary data folder holding
// `p`, with the baselines of that profile measured before its engine
// starts.
struct Bench {
  fs::path home = proxycore::testenv::TempDir();
  Sink geo{Sink::Mode::kGeo};
  std::unique_ptr<Service> svc;
  int mixed = 0;
  double resolve_ms = -1;
  double cold_ms = -1;
  std::string config;  // the compiled document, secrets shown
  std::string failed;

  // `also_located`: names besides the profile's that regions.json holds.
  explicit Bench(const profile::Profile& p, const std::vector<std::string>& also_located = {})
      : Bench(p, BenchSetup{.located = also_located}) {}
  Bench(const profile::Profile& p, const BenchSetup& setup) {
    mixed = PortOf(p.listen);
    if (auto s = p.Save(home / "profile.yaml"); !s) {
      failed = "save: " + s.error().message;
      return;
    }
    // Every node was located a moment ago, as in a daemon that has run for
    // a while: the location pass after each start and reload finds nothing
    // to do.
    api::RegionMap located;
    const nodes::Region here{.country = "JP", .ip = "127.0.0.1", .checked_at = core::Instant::Now()};
    for (const auto& e : p.proxies) located[e.node.name] = here;
    for (const auto& name : setup.located) located[name] = here;
    if (auto s = safefile::WriteFile(home / "regions.json", nodes::EncodeRegions(located)); !s) {
      failed = "regions.json: " + s.error().message;
      return;
    }
    for (const auto& [path, text] : setup.files) {
      std::error_code ec;
      fs::create_directories((home / path).parent_path(), ec);
      if (auto s = safefile::WriteFile(home / path, text); !s) {
        failed = path + ": " + s.error().message;
        return;
      }
    }
    ServiceOptions o;
    o.home = home.string();
    o.core = std::make_shared<core::inproc::Core>();
    o.sys = NoSystemProxy();
    o.is_root = [] { return false; };
    if (setup.clock) o.clock = setup.clock;
    // The exit-location pass after every start and reload asks a local
    // server, so that nothing leaves the machine.
    o.trace_url = o.geoip_url = o.cdn_trace_url = geo.URL();
    auto made = Service::New(std::move(o));
    if (!made) {
      failed = "new: " + made.error().message;
      return;
    }
    svc = std::move(*made);
    if (!setup.start) return;
    auto compiled = svc->Compiled(true);
    if (!compiled) {
      failed = "compile: " + compiled.error().message;
      return;
    }
    config = std::move(*compiled);
    resolve_ms = ResolveMillis(svc->CurrentProfile(), 5);
    cold_ms = ColdStartMillis(config, mixed, 3);
    if (resolve_ms < 0 || cold_ms < 0) {
      failed = "the baselines failed";
      return;
    }
    if (auto started = svc->Start(false, false); !started) {
      failed = "start: " + started.error().message;
    } else if (!Accepting(mixed)) {
      failed = "the mixed port never accepted";
    } else if (!Located(p.proxies.size())) {
      failed = "the exit-location pass after the start did not finish";
    }
  }
  // Waits (at most 120 s) until the background location pass has stored
  // `nodes` nodes, so that it does not run beside a measurement.
  bool Located(std::size_t nodes) const {
    const auto until = Clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (auto r = svc->NodesSlice().Regions(); r && r->size() >= nodes) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Bench() {
    if (svc) {
      (void)svc->Stop();
      svc.reset();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

// nginx serving the folder www/ with an access log; `location` adds lines
// to its one location (headers, say).
struct StaticSite {
  prototest::TempDir dir;
  std::uint16_t port = prototest::FreeTcpPort();
  std::unique_ptr<prototest::Child> nginx;
  bool ok = false;

  explicit StaticSite(const std::string& location = "") {
    const std::string d = dir.path().string();
    fs::create_directories(dir.path() / "www");
    const std::string servers =
        fmt::format("  server {{\n    listen 127.0.0.1:{};\n    root {}/www;\n    access_log {}/access.log;\n"
                    "    location / {{\n{}    }}\n  }}\n",
                    port, d, d, location);
    const std::string conf = dir.Write("nginx.conf", prototest::NginxConf(d, servers, "master_process off;"));
    nginx = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", conf, "-p", d, "-g", "daemon off;"}, d + "/nginx.log");
    ok = nginx->WaitTcp(port);
  }
  void Serve(const std::string& file, const std::string& body) const { dir.Write("www/" + file, body); }
  std::string URL(const std::string& file) const { return fmt::format("http://127.0.0.1:{}/{}", port, file); }
  // Requests served so far.
  int Served() const {
    std::ifstream in(dir.path() / "access.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

}  // namespace ostrel::daemon::benchkit

#endif  // OSTREL_BENCH_DAEMON_BENCH_H_
