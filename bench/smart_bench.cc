// The smart group's costs, each against a baseline measured in the same run:
// - connect latency through a group of 50 members whose destination table
//   is full (2,048 sites), against dialling one member alone, from 16
//   threads to a loopback sink: added p99 under 1 ms, median under 0.2 ms;
//   the resident growth while the table fills under 16 MB;
// - 1 GiB through "mixed-in" to the group to its member, against
//   "mixed-in" straight to that member: ratio at least 0.95;
// - the smart group against the core's urltest group over the same socks
//   members (dante behind relays of 20, 80, 150 and 300 ms round trips and
//   one stalled), the same requests to several destinations: success rate
//   at least urltest's, mean time to first byte at most 1.05 times.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "bench/instance_bench.h"
#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/testrelay_test.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/instance/config.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/adapter/metadata.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {
namespace {

namespace asio = boost::asio;
namespace adapter = proxycore::adapter;
namespace instance = proxycore::instance;
using asio::ip::tcp;
using tree::Tree;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* Verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

std::unique_ptr<instance::Instance> Make(const Tree& doc, int workers) { return bench::MakeInstance(doc, workers); }

double ResidentMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A loopback server. kReply: answers every connection at once with an
// HTTP 204 (so it also serves the group's health checks), then waits for
// the client to close. kBulk: reads an HTTP request head, then sends
// `bulk` bytes and closes.
class Sink {
 public:
  enum class Mode { kReply, kBulk };
  explicit Sink(Mode mode, std::size_t bulk = 0, int threads = 2)
      : mode_(mode), bulk_(bulk), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Sink() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket s) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    static const std::string kReply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (mode_ == Mode::kReply) {
      co_await asio::async_write(s, asio::buffer(kReply), tok);
      char buf[4096];
      for (;;) {
        auto [e, n] = co_await s.async_read_some(asio::buffer(buf), tok);
        if (e) break;
      }
      co_return;
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(buf), tok);
      if (e) co_return;
      head.append(buf, n);
    }
    std::vector<char> block(1 << 20, 'x');
    std::size_t left = bulk_;
    while (left > 0) {
      std::size_t n = std::min(left, block.size());
      auto [e, m] = co_await asio::async_write(s, asio::buffer(block.data(), n), tok);
      if (e) co_return;
      left -= n;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  Mode mode_;
  std::size_t bulk_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

std::string Site(int i) { return fmt::format("site-{:04d}.example", i); }

// One connection through `out` (the chain starting with `tag`) to
// 127.0.0.1:port for the site `domain`: the dial, then the first byte of
// the answer (so the group hears of a live connection), within 10 s.
struct Try {
  bool ok = false;
  double dial_us = 0;        // until the stream is there
  double first_byte_ms = 0;  // until its first byte
};
proxycore::Awaitable<Try> Connect(adapter::Outbound* out, const std::string& tag, const std::string& domain,
                                  int port) {
  proxycore::adapter::Metadata md;
  md.domain = domain;
  adapter::ConnContext ctx;
  ctx.executor = co_await asio::this_coro::executor;
  ctx.metadata = &md;
  ctx.chain = {tag};
  auto dest = adapter::Destination::FromHost("127.0.0.1", static_cast<std::uint16_t>(port));
  Try t;
  auto t0 = Clock::now();
  auto once = [&]() -> proxycore::Awaitable<bool> {
    auto r = co_await out->DialStream(ctx, dest);
    if (!r || !*r) co_return false;
    t.dial_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    char b[64];
    auto got = co_await (*r)->ReadSome(asio::buffer(b));
    (*r)->Close();
    co_return got.n > 0;
  };
  auto r = co_await proxycore::WithTimeout(once(), 10s);
  t.ok = r && *r;
  t.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  co_return t;
}

// Runs Connect for i = 0 .. total-1 from `threads` threads (each its own
// event loop, one connection at a time); `site(i)` gives the domain and
// port of the i-th, `done(i, try)` takes each outcome (under a lock).
template <class Site, class Done>
void OnThreads(int threads, int total, adapter::Outbound* out, const std::string& tag, Site site, Done done) {
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      asio::io_context io;
      auto run = [&]() -> asio::awaitable<void> {
        for (int i; (i = next.fetch_add(1)) < total;) {
          auto [domain, port] = site(i);
          Try r = co_await Connect(out, tag, domain, port);
          std::lock_guard lock(mu);
          done(i, r);
        }
      };
      asio::co_spawn(io, run(), asio::detached);
      io.run();
    });
  }
  for (auto& t : pool) t.join();
}

// Dial times in microseconds, sorted, of `total` connections to site
// i % sites; failures counted in `failed`.
std::vector<double> Dials(adapter::Outbound* out, const std::string& tag, int port, int threads, int total, int sites,
                          std::atomic<int>* failed) {
  std::vector<double> all;
  OnThreads(threads, total, out, tag, [&](int i) { return std::pair{Site(i % sites), port}; },
            [&](int, const Try& t) {
              if (t.ok) {
                all.push_back(t.dial_us);
              } else {
                ++*failed;
              }
            });
  std::sort(all.begin(), all.end());
  return all;
}

double Quantile(const std::vector<double>& v, double q) {
  if (v.empty()) return -1;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_SmartConnectLatency(benchmark::State& state) {
  if (BoxContext(nullptr).outbound.Find("ostrel-smart") == nullptr) {
    state.SkipWithError("ostrel-smart not registered");
    return;
  }
  constexpr int kMembers = 50, kSites = 2048, kThreads = 16, kDials = 16000;
  Sink sink(Sink::Mode::kReply, 0, 4);
  Tree outs = Tree::array();
  Tree members = Tree::array();
  for (int i = 0; i < kMembers; ++i) {
    std::string tag = fmt::format("m{:02d}", i);
    outs.push_back(Tree{{"type", "direct"}, {"tag", tag}});
    members.push_back(tag);
  }
  outs.push_back(Tree{{"type", "ostrel-smart"}, {"tag", "G"}, {"outbounds", members},
                      {"url", fmt::format("http://127.0.0.1:{}/generate_204", sink.port())}});
  for (auto _ : state) {
    auto inst = Make(Tree{{"log", {{"level", "error"}}}, {"outbounds", outs}}, 4);
    if (!inst) {
      state.SkipWithError("no instance");
      return;
    }
    adapter::Outbound* g = inst->outbounds().Find("G");
    adapter::Outbound* m = inst->outbounds().Find("m00");
    std::this_thread::sleep_for(500ms);  // the first round of health checks
    std::atomic<int> failed_member{0}, failed_group{0};
    // The member alone first, so that the threads' and sockets' memory is
    // in before the group's growth is measured.
    auto alone = Dials(m, "m00", sink.port(), kThreads, kDials, kSites, &failed_member);
    double rss0 = ResidentMiB();
    (void)Dials(g, "G", sink.port(), kThreads, kSites, kSites, &failed_group);  // fills the table
    auto group = Dials(g, "G", sink.port(), kThreads, kDials, kSites, &failed_group);
    double rss1 = ResidentMiB();
    alone = Dials(m, "m00", sink.port(), kThreads, kDials, kSites, &failed_member);

    double p50 = Quantile(group, 0.5) - Quantile(alone, 0.5);
    double p99 = Quantile(group, 0.99) - Quantile(alone, 0.99);
    double grew = rss1 - rss0;
    std::printf("Smart connect, %d members, %d sites, %d threads: member alone p50 %.0f us p99 %.0f us; "
                "group p50 %.0f us p99 %.0f us; failed dials %d (member) %d (group)\n",
                kMembers, kSites, kThreads, Quantile(alone, 0.5), Quantile(alone, 0.99), Quantile(group, 0.5), Quantile(group, 0.99),
                failed_member.load(), failed_group.load());
    std::printf("Smart connect, added median %.3f ms (target < 0.2): %s\n", p50 / 1000, Verdict(p50 < 200));
    std::printf("Smart connect, added p99 %.3f ms (target < 1): %s\n", p99 / 1000, Verdict(p99 < 1000));
    std::printf("Smart connect, resident growth of the group %.1f MB (target < 16): %s\n", grew,
                Verdict(grew < 16 && failed_group.load() == 0));
    (void)inst->Close();
  }
}
BENCHMARK(BM_SmartConnectLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seconds to pull `bytes` through an HTTP proxy at `port` (CONNECT);
// negative on a failure or a short count.
double Pull(int port, int sink, std::size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return -1;
  std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", sink);
  asio::write(s, asio::buffer(req), ec);
  asio::streambuf head;
  std::size_t n = asio::read_until(s, head, "\r\n\r\n", ec);
  if (ec) return -1;
  std::string h(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
  if (h.find(" 200") == std::string::npos) return -1;
  auto t0 = Clock::now();
  std::size_t got = head.size() - n;
  asio::write(s, asio::buffer("GET / HTTP/1.1\r\nHost: sink\r\n\r\n", 30), ec);
  std::vector<char> buf(1 << 20);
  for (;;) {
    std::size_t m = s.read_some(asio::buffer(buf), ec);
    got += m;
    if (ec) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return got == bytes ? secs : -1;
}

void BM_SmartThroughput(benchmark::State& state) {
  if (BoxContext(nullptr).outbound.Find("ostrel-smart") == nullptr) {
    state.SkipWithError("ostrel-smart not registered");
    return;
  }
  constexpr std::size_t kBytes = std::size_t{1} << 30;
  Sink sink(Sink::Mode::kBulk, kBytes, 2);
  Sink web(Sink::Mode::kReply, 0, 1);
  auto doc = [&](const std::string& final_tag, int listen) {
    return Tree{{"log", {{"level", "error"}}},
                {"inbounds", Tree::array({Tree{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                               {"listen_port", listen}}})},
                {"outbounds", Tree::array({Tree{{"type", "direct"}, {"tag", "member"}},
                                           Tree{{"type", "direct"}, {"tag", "other"}},
                                           Tree{{"type", "ostrel-smart"}, {"tag", "G"},
                                                {"outbounds", Tree::array({"member", "other"})},
                                                {"url", fmt::format("http://127.0.0.1:{}/generate_204",
                                                                    web.port())}}})},
                {"route", {{"final", final_tag}}}};
  };
  auto port_of = [] {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return static_cast<int>(a.local_endpoint().port());
  };
  for (auto _ : state) {
    int pm = port_of(), pg = port_of();
    auto direct = Make(doc("member", pm), 2);
    auto grouped = Make(doc("G", pg), 2);
    if (!direct || !grouped) {
      state.SkipWithError("no instance");
      return;
    }
    std::this_thread::sleep_for(500ms);
    // One pull each to warm up, then pairs whose two pulls run at the same
    // time, so that the shared machine's load falls on both alike; the
    // ratio is the median of the pairs' ratios.
    (void)Pull(pm, sink.port(), kBytes);
    (void)Pull(pg, sink.port(), kBytes);
    constexpr int kPairs = 7;
    std::vector<double> ratios, secs_m, secs_g;
    for (int i = 0; i < kPairs; ++i) {
      double m = 0, g = 0;
      std::thread other([&] { g = Pull(pg, sink.port(), kBytes); });
      m = Pull(pm, sink.port(), kBytes);
      other.join();
      if (m <= 0 || g <= 0) continue;
      ratios.push_back(m / g);
      secs_m.push_back(m);
      secs_g.push_back(g);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    bool ok = static_cast<int>(ratios.size()) == kPairs;
    double ratio = median(ratios);
    double gbps_m = ok ? 8.0 * kBytes / median(secs_m) / 1e9 : 0, gbps_g = ok ? 8.0 * kBytes / median(secs_g) / 1e9 : 0;
    auto [lo, hi] = ratios.empty() ? std::pair{0.0, 0.0} : std::pair{*std::min_element(ratios.begin(), ratios.end()),
                                                                      *std::max_element(ratios.begin(), ratios.end())};
    std::printf("Smart throughput, 1 GiB via mixed-in: to the member %.2f Gbit/s, via the group %.2f Gbit/s "
                "(medians of %d pulls each; pair ratios %.3f to %.3f)\n",
                gbps_m, gbps_g, kPairs, lo, hi);
    std::printf("Smart throughput, ratio %.3f (median of the pairs; target >= 0.95): %s\n", ratio,
                Verdict(ok && ratio >= 0.95));
    (void)direct->Close();
    (void)grouped->Close();
  }
}
BENCHMARK(BM_SmartThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Served {
  int ok = 0, total = 0;
  double mean_ms = 0;             // over the successful requests
  std::vector<int> ok_at;         // per destination
  std::vector<double> sum_ms_at;  // per destination, of the successful requests
};

// `total` requests through `out`, `parallel` at a time, destination
// i % size for the i-th.
Served Requests(adapter::Outbound* out, const std::string& tag, const std::vector<int>& ports, int total,
                int parallel) {
  Served s;
  s.total = total;
  const int n = static_cast<int>(ports.size());
  s.ok_at.assign(ports.size(), 0);
  s.sum_ms_at.assign(ports.size(), 0);
  OnThreads(parallel, total, out, tag,
            [&](int i) {
              return std::pair{fmt::format("dest-{}.example", i % n), ports[static_cast<std::size_t>(i % n)]};
            },
            [&](int i, const Try& t) {
              if (!t.ok) return;
              ++s.ok;
              ++s.ok_at[static_cast<std::size_t>(i % n)];
              s.sum_ms_at[static_cast<std::size_t>(i % n)] += t.first_byte_ms;
            });
  double sum = 0;
  for (double v : s.sum_ms_at) sum += v;
  s.mean_ms = s.ok > 0 ? sum / s.ok : 0;
  return s;
}

// The mean time to first byte of `s` over the destinations `other` served
// every time.
double MeanWhereServed(const Served& s, const Served& other, int per_dest) {
  double sum = 0;
  int n = 0;
  for (std::size_t k = 0; k < s.ok_at.size(); ++k) {
    if (other.ok_at[k] != per_dest) continue;
    sum += s.sum_ms_at[k];
    n += s.ok_at[k];
  }
  return n > 0 ? sum / n : 0;
}

// Members: socks to dante behind relays of 20, 80, 150 and 300 ms and one
// stalled. With `range(0)` set, the fastest one's dante refuses the second
// destination's port: the urltest group keeps failing there, the smart
// group moves that destination.
void BM_SmartAgainstURLTest(benchmark::State& state) {
  if (BoxContext(nullptr).outbound.Find("ostrel-smart") == nullptr || !std::filesystem::exists("/usr/sbin/danted")) {
    state.SkipWithError("ostrel-smart or danted missing");
    return;
  }
  const bool blocking = state.range(0) != 0;
  namespace peers = proxycore::peers;
  namespace testenv = proxycore::testenv;
  using Relay = testrelay::DelayRelay;
  auto dir = testenv::TempDir();
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<int> ports;
  for (int i = 0; i < 4; ++i) {
    sinks.push_back(std::make_unique<Sink>(Sink::Mode::kReply, 0, 1));
    ports.push_back(sinks.back()->port());
  }
  int dante_port = testenv::FreePort();
  auto dante = peers::StartDante(dir, dante_port);
  int fast_port = dante_port;
  std::unique_ptr<peers::Peer> blocker;
  if (blocking) {
    fast_port = testenv::FreePort();
    blocker = peers::StartBlockingDante(dir, fast_port, ports[1]);
  }
  if (!dante->ok || (blocker && !blocker->ok)) {
    state.SkipWithError("dante did not start");
    return;
  }
  std::vector<std::unique_ptr<Relay>> relays;
  for (int rtt : {20, 80, 150, 300}) {
    relays.push_back(std::make_unique<Relay>(rtt == 20 ? fast_port : dante_port));
    relays.back()->SetRoundTrip(std::chrono::milliseconds(rtt));
  }
  relays.push_back(std::make_unique<Relay>(dante_port));
  relays.back()->SetMode(Relay::Mode::kStallAtOnce);
  // The stalled member first, the fastest last: neither group gets the
  // best member from the order.
  const char* names[] = {"r300", "stalled", "r150", "r80", "r20"};
  const int order[] = {3, 4, 2, 1, 0};
  Tree outs = Tree::array();
  Tree members = Tree::array();
  for (int k = 0; k < 5; ++k) {
    outs.push_back(Tree{{"type", "socks"}, {"tag", names[k]}, {"server", "127.0.0.1"},
                        {"server_port", relays[static_cast<std::size_t>(order[k])]->port()}});
    members.push_back(names[k]);
  }
  std::string url = fmt::format("http://127.0.0.1:{}/generate_204", ports[0]);
  outs.push_back(Tree{{"type", "ostrel-smart"}, {"tag", "smart"}, {"outbounds", members}, {"url", url}});
  outs.push_back(Tree{{"type", "urltest"}, {"tag", "urltest"}, {"outbounds", members}, {"url", url}});
  const std::string what = blocking ? "Smart against urltest, r20 refusing one destination's port"
                                    : "Smart against urltest";
  for (auto _ : state) {
    auto inst = Make(Tree{{"log", {{"level", "error"}}}, {"outbounds", outs}}, 2);
    if (!inst) {
      state.SkipWithError("no instance");
      return;
    }
    std::this_thread::sleep_for(6s);  // the first health checks, the stalled one timing out
    // Rounds in turn, each group first every other round, so that a change
    // in the machine's load falls on both.
    constexpr int kRounds = 4, kPerRound = 80, kRequests = kRounds * kPerRound, kParallel = 8;
    Served smart, urltest;
    auto add = [](Served& to, const Served& s) {
      if (to.ok_at.empty()) to = Served{0, 0, 0, std::vector<int>(s.ok_at.size()), std::vector<double>(s.ok_at.size())};
      to.ok += s.ok;
      to.total += s.total;
      for (std::size_t k = 0; k < s.ok_at.size(); ++k) {
        to.ok_at[k] += s.ok_at[k];
        to.sum_ms_at[k] += s.sum_ms_at[k];
      }
      double sum = 0;
      for (double v : to.sum_ms_at) sum += v;
      to.mean_ms = to.ok > 0 ? sum / to.ok : 0;
    };
    for (int r = 0; r < kRounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        bool smart_turn = (k == 0) == (r % 2 == 0);
        adapter::Outbound* out = inst->outbounds().Find(smart_turn ? "smart" : "urltest");
        add(smart_turn ? smart : urltest, Requests(out, smart_turn ? "smart" : "urltest", ports, kPerRound, kParallel));
      }
    }
    const int per_dest = kRequests / static_cast<int>(ports.size());
    // Compared where both could serve: a destination the urltest group
    // failed has no time of its to set against.
    double smart_ms = MeanWhereServed(smart, urltest, per_dest);
    double urltest_ms = MeanWhereServed(urltest, urltest, per_dest);
    std::printf("%s, %d requests to %zu destinations, 5 members (20/80/150/300 ms, one stalled): "
                "smart %d ok, mean first byte %.1f ms; urltest %d ok, mean first byte %.1f ms\n",
                what.c_str(), kRequests, ports.size(), smart.ok, smart.mean_ms, urltest.ok, urltest.mean_ms);
    std::printf("%s, success rate %.3f against %.3f (target >=): %s\n", what.c_str(),
                static_cast<double>(smart.ok) / kRequests, static_cast<double>(urltest.ok) / kRequests,
                Verdict(smart.ok >= urltest.ok));
    double ratio = urltest_ms > 0 ? smart_ms / urltest_ms : 0;
    std::printf("%s, mean first byte %.1f ms against %.1f ms where urltest served every request, ratio %.3f "
                "(target <= 1.05): %s\n",
                what.c_str(), smart_ms, urltest_ms, ratio, Verdict(smart.ok > 0 && urltest_ms > 0 && ratio <= 1.05));
    (void)inst->Close();
  }
  std::error_code ignored;
  dante.reset();
  blocker.reset();
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_SmartAgainstURLTest)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::core::inproc
