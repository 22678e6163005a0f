// Node and group operations on large profiles with the engine running,
// each against baselines of the same profile measured in the same run:
// - Select in a group of 5,000 nodes while 2,000 tunnels are open through
//   the mixed port, half of them through that group (closing those is part
//   of it): at most one resolve of the profile plus 15 ms;
// - GET /v1/nodes?q=jp&limit=20 through the route table over 10,000 nodes:
//   at most one resolve plus 10 ms;
// - ImportNodes of 500 links into 5,000 nodes, saved and reloaded: at most
//   a cold engine start of the profile plus 250 ms.
// Every node is a shadowsocks node of one local ss-server; the data folder
// already knows where every node exits, so the location pass after each
// start and reload has nothing to do. Baselines are the best of several,
// taken beside the operation where the ports allow it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/server_routes.h"
#include "internal/daemon/regions.h"
#include "internal/daemon/service.h"
#include "internal/httpserve/server.h"
#include "internal/node/share.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/tree/tree.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"

namespace ostrel::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace prototest = proxycore::prototest;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using proxycore::testenv::FreePort;

constexpr const char* kMethod = "aes-128-gcm";
constexpr const char* kPassword = "bench-pass";
const char* const kRegions[] = {"HK", "JP", "SG", "US", "TW", "KR", "DE", "GB"};

const char* Verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

double Millis(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double Best(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }
double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Waits until 127.0.0.1:port accepts, at most 10 s.
bool Accepting(int port) {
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

// One tunnel through the mixed port (HTTP CONNECT) to 127.0.0.1:sink, open
// once the sink's greeting came through; -1 on a failure within 5 s.
int OpenTunnel(int mixed, int sink) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(mixed));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A byte after the request: a shadowsocks client sends the target with
  // the first data, which the sink would otherwise wait for.
  const std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n.", sink);
  std::string got;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  while (ok) {
    const auto head = got.find("\r\n\r\n");
    if (head != std::string::npos && got.find("hi\n", head) != std::string::npos) break;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) ok = false;
    else got.append(buf, static_cast<std::size_t>(n));
  }
  if (!ok || got.compare(0, 12, "HTTP/1.1 200") != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Open tunnels through the mixed port, closed with the object.
class Tunnels {
 public:
  Tunnels() = default;
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;
  ~Tunnels() { Clear(); }

  // Opens `n` tunnels to `sink` from 8 threads; how many came up.
  int Open(int mixed, int sink, int n) {
    constexpr int kThreads = 8;
    std::vector<std::vector<int>> made(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = t; i < n; i += kThreads) {
          if (int fd = OpenTunnel(mixed, sink); fd >= 0) made[static_cast<std::size_t>(t)].push_back(fd);
        }
      });
    }
    for (auto& th : pool) th.join();
    int up = 0;
    for (auto& v : made) {
      up += static_cast<int>(v.size());
      fds_.insert(fds_.end(), v.begin(), v.end());
    }
    return up;
  }
  // How many the far side has closed, after waiting up to `limit` for all
  // of them to be.
  int Closed(std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    for (;;) {
      int closed = 0;
      for (int fd : fds_) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
      }
      if (closed == static_cast<int>(fds_.size()) || Clock::now() >= until) return closed;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int size() const { return static_cast<int>(fds_.size()); }
  void Clear() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

std::string NodeName(int i) { return fmt::format("{} {:05d}", kRegions[i % 8], i); }

profile::ProxyEntry SsEntry(std::string name, int port, std::string password) {
  profile::ProxyEntry e;
  e.node.name = std::move(name);
  e.node.type = "shadowsocks";
  e.node.server = "127.0.0.1";
  e.node.port = port;
  e.node.method = kMethod;
  e.node.password = std::move(password);
  return e;
}

// `nodes` nodes of the ss-server at `ss`; the select group "Main" holds
// them all and "Side" the first 50; connections to port `main_dest` go
// through Main, to `side_dest` through Side, the rest directly.
profile::Profile Large(int nodes, int ss, int main_dest, int side_dest) {
  profile::Profile p;
  p.mode = "rule";
  p.listen = fmt::format("127.0.0.1:{}", FreePort());
  p.browser_listen = fmt::format("127.0.0.1:{}", FreePort());
  p.dns.remote = {"system"};
  p.dns.direct = {"system"};
  profile::Group main{.name = "Main", .type = "select"};
  profile::Group side{.name = "Side", .type = "select"};
  for (int i = 0; i < nodes; ++i) {
    p.proxies.push_back(SsEntry(NodeName(i), ss, kPassword));
    main.proxies.push_back(NodeName(i));
    if (i < 50) side.proxies.push_back(NodeName(i));
  }
  p.groups.push_back(std::move(main));
  p.groups.push_back(std::move(side));
  p.rules.push_back(fmt::format("DST-PORT,{},Main", main_dest));
  p.rules.push_back(fmt::format("DST-PORT,{},Side", side_dest));
  p.rules.push_back("MATCH,DIRECT");
  p.ApplyDefaults();
  return p;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// The best of `rounds` resolutions of `p`.
double ResolveMillis(const profile::Profile& p, int rounds) {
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
double ColdStartMillis(const std::string& config, int port, int rounds) {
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
  explicit Bench(const profile::Profile& p, const std::vector<std::string>& also_located = {}) {
    mixed = PortOf(p.listen);
    if (auto s = p.Save(home / "profile.yaml"); !s) {
      failed = "save: " + s.error().message;
      return;
    }
    // Every node was located a moment ago, as in a daemon that has run for
    // a while: the location pass after each start and reload finds nothing
    // to do.
    api::RegionMap located;
    const Region here{.country = "JP", .ip = "127.0.0.1", .checked_at = core::Instant::Now()};
    for (const auto& e : p.proxies) located[e.node.name] = here;
    for (const auto& name : also_located) located[name] = here;
    if (auto s = safefile::WriteFile(home / "regions.json", EncodeRegions(located)); !s) {
      failed = "regions.json: " + s.error().message;
      return;
    }
    ServiceOptions o;
    o.home = home.string();
    o.core = std::make_shared<core::inproc::Core>();
    o.sys = NoSystemProxy();
    o.is_root = [] { return false; };
    // The exit-location pass after every start and reload asks a local
    // server, so that nothing leaves the machine.
    o.trace_url = o.geoip_url = o.cdn_trace_url = geo.URL();
    auto made = Service::New(std::move(o));
    if (!made) {
      failed = "new: " + made.error().message;
      return;
    }
    svc = std::move(*made);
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
      if (auto r = svc->Regions(); r && r->size() >= nodes) return true;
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


httpserve::Request Get(std::string path, std::string query) {
  httpserve::Request r;
  r.method = "GET";
  r.target = path + "?" + query;
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

void BM_NodeListQuery(benchmark::State& state) {
  constexpr int kNodes = 10000, kRounds = 10;
  SsServer ss;
  if (!ss.ok) {
    state.SkipWithError("ss-server did not start");
    return;
  }
  const profile::Profile p = Large(kNodes, ss.port, FreePort(), FreePort());
  std::string failed;
  std::vector<double> list;
  double resolve_ms = -1;
  tree::Tree answer;
  for (auto _ : state) {
    Bench b(p);
    if (!b.failed.empty()) {
      failed = b.failed;
      break;
    }
    resolve_ms = b.resolve_ms;
    const profile::Profile live = b.svc->CurrentProfile();
    auto mux = RouteMux(*b.svc);
    const httpserve::Request req = Get("/v1/nodes", "q=jp&limit=20");
    for (int i = 0; i < kRounds && failed.empty(); ++i) {
      // The baseline beside each request, so that both see the same load.
      resolve_ms = std::min(resolve_ms, ResolveMillis(live, 1));
      httpserve::Recorder w;
      const auto start = Clock::now();
      mux->Serve(req, w, core::Context());
      const double ms = Millis(start);
      if (w.status() == 501) {
        failed = "GET /v1/nodes is not built";
      } else if (w.status() != 200) {
        failed = fmt::format("GET /v1/nodes answered {}: {}", w.status(), w.body());
      } else {
        list.push_back(ms);
        if (auto t = tree::ReadJSON(w.body())) answer = std::move(*t);
      }
    }
  }
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  // A JP node is every eighth: 1,250 match, 20 are answered.
  const bool right = answer["nodes"].size() == 20 && answer["total"] == kNodes / 8 && answer["truncated"] == true;
  const double best = Best(list), budget = resolve_ms + 10;
  state.counters["list_ms"] = best;
  state.counters["resolve_ms"] = resolve_ms;
  state.counters["ratio"] = best / budget;
  std::printf("Node list, GET /v1/nodes?q=jp&limit=20 over %d nodes: best %.1f ms, median %.1f ms, one resolve "
              "%.1f ms; %.2f of the budget (target <= resolve + 10 ms = %.1f ms)%s: %s\n",
              kNodes, best, Median(list), resolve_ms, best / budget, budget,
              right ? "" : ", WRONG ANSWER", Verdict(right && best <= budget));
}
BENCHMARK(BM_NodeListQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

// The operations under measurement.
api::Result<api::Change> SelectMember(Service& svc, const std::string& group, const std::string& member) {
  api::SelectRequest req;
  req.group = group;
  req.member = member;
  return svc.Select(req);
}

void BM_NodeSelectWithOpenConnections(benchmark::State& state) {
  constexpr int kNodes = 5000, kEach = 1000, kRounds = 3;
  SsServer ss;
  if (!ss.ok) {
    state.SkipWithError("ss-server did not start");
    return;
  }
  Sink main_sink, side_sink;
  const profile::Profile p = Large(kNodes, ss.port, main_sink.port(), side_sink.port());
  std::string failed;
  std::vector<double> took;
  double resolve_ms = -1;
  int cut_main = 0, cut_side = 0;  // over all rounds
  for (auto _ : state) {
    Bench b(p);
    if (!b.failed.empty()) {
      failed = b.failed;
      break;
    }
    resolve_ms = b.resolve_ms;
    const profile::Profile live = b.svc->CurrentProfile();
    Tunnels side;
    if (int up = side.Open(b.mixed, side_sink.port(), kEach); up != kEach) {
      failed = fmt::format("{} of {} tunnels through Side came up", up, kEach);
      break;
    }
    for (int round = 0; round < kRounds && failed.empty(); ++round) {
      Tunnels main;
      if (int up = main.Open(b.mixed, main_sink.port(), kEach); up != kEach) {
        failed = fmt::format("{} of {} tunnels through Main came up", up, kEach);
        break;
      }
      // Main starts on its first member; each round moves it.
      const std::string member = NodeName(round % 2 == 0 ? 1 : 0);
      resolve_ms = std::min(resolve_ms, ResolveMillis(live, 1));
      const auto start = Clock::now();
      auto c = SelectMember(*b.svc, "Main", member);
      const double ms = Millis(start);
      if (!c) {
        failed = "select: " + c.error().message;
        break;
      }
      took.push_back(ms);
      cut_main += main.Closed(std::chrono::seconds(2));
      cut_side += side.Closed(std::chrono::milliseconds(0));
    }
  }
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const bool right = cut_main == kRounds * kEach && cut_side == 0;
  const double best = Best(took), budget = resolve_ms + 15;
  state.counters["select_ms"] = best;
  state.counters["resolve_ms"] = resolve_ms;
  state.counters["ratio"] = best / budget;
  std::printf("Select in a group of %d nodes with %d tunnels open (%d through it): best %.1f ms, median %.1f ms, "
              "one resolve %.1f ms; %.2f of the budget (target <= resolve + 15 ms = %.1f ms); cut %d of %d through "
              "the group, %d of the others%s: %s\n",
              kNodes, 2 * kEach, kEach, best, Median(took), resolve_ms, best / budget, budget, cut_main,
              kRounds * kEach, cut_side, right ? "" : ", WRONG", Verdict(right && best <= budget));
}
BENCHMARK(BM_NodeSelectWithOpenConnections)->Unit(benchmark::kMillisecond)->Iterations(1);

// Imports `text` for real; the names added and whether the engine reloaded.
struct Imported {
  int added = 0;
  bool reloaded = false;
};
api::Result<Imported> ImportText(Service& svc, const std::string& text) {
  auto r = svc.ImportNodes(text, false);
  if (!r) return std::unexpected(r.error());
  return Imported{.added = static_cast<int>(r->imported.size()), .reloaded = r->change.reloaded};
}

void BM_NodeImportWithReload(benchmark::State& state) {
  constexpr int kNodes = 5000, kLinks = 500, kRounds = 3;
  SsServer ss;
  if (!ss.ok) {
    state.SkipWithError("ss-server did not start");
    return;
  }
  const profile::Profile p = Large(kNodes, ss.port, FreePort(), FreePort());
  std::string text, failed;
  std::vector<std::string> names;
  for (int i = 0; i < kLinks && failed.empty(); ++i) {
    names.push_back(fmt::format("imported {:03d}", i));
    auto link = node::ShareURI(SsEntry(names.back(), ss.port, fmt::format("pass-{}", i)).node);
    if (!link) failed = "share link: " + link.error().message;
    else text += link->uri + "\n";
  }
  std::vector<double> took;
  double cold_ms = -1;
  for (auto _ : state) {
    if (!failed.empty()) break;
    Bench b(p, names);
    if (!b.failed.empty()) {
      failed = b.failed;
      break;
    }
    cold_ms = b.cold_ms;
    const profile::Profile before = b.svc->CurrentProfile();
    for (int round = 0; round < kRounds && failed.empty(); ++round) {
      if (round > 0) {
        // Back to the 5,000 nodes, not measured.
        auto reset = b.svc->ChangeProfileWithBackup(Sum("bench.reset", "reset"), false,
                                                    [&before](profile::Profile& q) -> api::Result<void> {
                                                      q = before;
                                                      return {};
                                                    });
        if (!reset) {
          failed = "reset: " + reset.error().message;
          break;
        }
      }
      const auto start = Clock::now();
      auto r = ImportText(*b.svc, text);
      const double ms = Millis(start);
      if (!r) {
        failed = "import: " + r.error().message;
      } else if (r->added != kLinks || !r->reloaded) {
        failed = fmt::format("import added {} of {} nodes, reloaded {}", r->added, kLinks, r->reloaded);
      } else if (!b.Located(kNodes + kLinks)) {
        failed = "the exit-location pass after the import did not finish";
      } else {
        took.push_back(ms);
      }
    }
    // The baseline again after the imports, with the service's engine
    // stopped (it holds the ports).
    if (failed.empty()) {
      (void)b.svc->Stop();
      const double again = ColdStartMillis(b.config, b.mixed, 3);
      if (again < 0) failed = "the cold start after the imports failed";
      cold_ms = std::min(cold_ms, again);
    }
  }
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const double best = Best(took), budget = cold_ms + 250;
  state.counters["import_ms"] = best;
  state.counters["cold_start_ms"] = cold_ms;
  state.counters["ratio"] = best / budget;
  std::printf("Import of %d links into %d nodes, saved and reloaded: best %.1f ms, median %.1f ms, a cold engine "
              "start %.1f ms; %.2f of the budget (target <= cold start + 250 ms = %.1f ms): %s\n",
              kLinks, kNodes, best, Median(took), cold_ms, best / budget, budget, Verdict(best <= budget));
}
BENCHMARK(BM_NodeImportWithReload)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::daemon
