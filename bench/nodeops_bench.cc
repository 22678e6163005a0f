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

#include "bench/daemon_bench.h"
#include "internal/daemon/api/server_routes.h"
#include "internal/httpserve/server.h"
#include "internal/node/share.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {
namespace {

using namespace benchkit;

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


// `nodes` nodes of the ss-server at `ss`; the select group "Main" holds
// them all and "Side" the first 50; connections to port `main_dest` go
// through Main, to `side_dest` through Side, the rest directly.
profile::Profile Large(int nodes, int ss, int main_dest, int side_dest) {
  profile::Profile p = LoopbackProfile();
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
  return svc.GroupsSlice().Select(req);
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
  auto r = svc.NodesSlice().ImportNodes(text, false);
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
