// The log routes over the real API on loopback (the service on its starter
// profile in a new data folder, served by Run):
// - 16 clients follow "GET /v1/logs?follow=true" while AddLogCut adds lines
//   at 1,000 per second; the time from AddLogCut to a client reading the
//   line, against the same lines written straight to 16 loopback sockets at
//   the same pace in the same run. Target: p99 under 10 ms.
// - "GET /v1/logs?limit=2000" on a full ring, against "GET /v1/app" on the
//   same connection. Target: p99 under 20 ms.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/records/logring.h"
#include "internal/daemon/api/server.h"
#include "internal/daemon/service.h"
#include "internal/netaddr/addr.h"

namespace {

namespace daemon = ostrel::daemon;
namespace core = ostrel::core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measures how fast log lines travel from the ring to HTTP followers and how fast a large log
// query is answered, with server and clients in one process. Pace stamps each line and hands it to
// a sink, and ReadMarked, on one thread per client, subtracts the stamp on arrival. Baseline runs
// this pair over bare sockets to show their cost alone. BM_LogFollowAndQuery then runs it through
// the ring and the API, fills the ring, times the queries with Timed, and stops the server before
// deleting its folder.
constexpr int kFollowers = 16;
constexpr int kLinesPerSecond = 1000;
// Three seconds of lines at kLinesPerSecond; 16 followers together read 48,000 when none is lost.
constexpr int kLines = 3000;
constexpr int kQueries = 60;

// Steady time, so a change of the wall clock cannot distort a latency. Writer and readers share
// the process, which makes their readings comparable.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Takes the vector by value because it sorts it; the caller's samples keep their order.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank: 60 samples at p = 0.99 give 58.91, cut to index 58, the second
  // largest, so one outlier among the queries does not decide the figure.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Handles IPv4 addresses only and returns a blocking socket that the caller must close, or -1.
int Dial(const std::string& addr) {
  auto hp = ostrel::netaddr::SplitHostPort(addr);
  if (!hp) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hp->port.c_str())));
  ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, small writes could be held back until earlier data is acknowledged, which would
  // add to the measured times.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads lines off `fd` until `want` marked lines came or the socket ends;
// each marked line carries "t=<nanoseconds>", its time of adding.
std::vector<double> ReadMarked(int fd, int want) {
  std::vector<double> ms;
  std::string buf;
  char chunk[16384];
  while (static_cast<int>(ms.size()) < want) {
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The search can run past this line's end, so a hit counts only before nl; otherwise an
      // unmarked line, such as a response header, would be credited with the next line's stamp.
      const auto at = buf.find("benchline t=", start);
      if (at != std::string::npos && at < nl) {
        // The marker is 12 characters long and strtoll stops at the space before "i=". A stamp of
        // 5,000,000 read at 7,500,000 gives 2.5 ms.
        const std::int64_t t = std::strtoll(buf.c_str() + at + 12, nullptr, 10);
        ms.push_back(static_cast<double>(NowNanos() - t) / 1e6);
      }
    }
    // Drops the finished lines and keeps an incomplete tail, which the next recv continues.
    buf.erase(0, start);
  }
  return ms;
}

// Adds kLines marked lines at kLinesPerSecond through `add`.
template <class Add>
void Pace(Add add) {
  const auto start = Clock::now();
  for (int i = 0; i < kLines; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / kLinesPerSecond));
    // Stamped after the sleep and before the call, so the time spent inside `add` counts towards
    // the latency.
    add("benchline t=" + std::to_string(NowNanos()) + " i=" + std::to_string(i));
  }
}

// The floor: the same lines written straight to kFollowers loopback sockets.
std::vector<double> Baseline() {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, which getsockname reads back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  ::listen(lfd, kFollowers);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<std::future<std::vector<double>>> readers;
  std::vector<int> writers;
  for (int i = 0; i < kFollowers; ++i) {
    // One thread can connect and then accept, because the listening socket's backlog completes the
    // connection before accept is called.
    const int c = Dial(addr);
    writers.push_back(::accept(lfd, nullptr, nullptr));
    // c is captured by value since it ends with this pass of the loop; the reader thread closes
    // it.
    readers.push_back(std::async(std::launch::async, [c] {
      auto got = ReadMarked(c, kLines);
      ::close(c);
      return got;
    }));
  }
  Pace([&](const std::string& line) {
    for (int w : writers) SendAll(w, line + "\n");
  });
  std::vector<double> all;
  // The writers stay open until every reader has its lines, as a reader takes a closed socket for
  // the end.
  for (auto& r : readers) {
    auto got = r.get();
    all.insert(all.end(), got.begin(), got.end());
  }
  for (int w : writers) ::close(w);
  ::close(lfd);
  return all;
}

// One request on a kept-alive connection; answers the milliseconds it took
// to read the whole answer, or a negative number on failure.
double Timed(int fd, const std::string& path, const std::string& token) {
  const auto start = Clock::now();
  if (!SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n")) {
    return -1;
  }
  std::string buf;
  char chunk[65536];
  // npos means the headers are not complete yet. Afterwards it is the size of the whole answer,
  // and reading exactly that far leaves the connection ready for the next request.
  std::size_t want = std::string::npos;
  while (want == std::string::npos || buf.size() < want) {
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (want == std::string::npos) {
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = buf.find("Content-Length: ");
      // A hit beyond the headers belongs to the body and does not count. The name is tried in two
      // spellings; an answer with neither is a failure.
      if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
      if (cl == std::string::npos || cl > end) return -1;
      // Four bytes for the blank line, 16 for the header name with its colon and space: headers
      // ending at 100 with a length of 5000 give 5104.
      want = end + 4 + std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_LogFollowAndQuery(benchmark::State& bench) {
  const auto home = std::filesystem::temp_directory_path() / ("ostrel-logbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  daemon::ServiceOptions o;
  o.home = home.string();
  o.core = std::make_shared<core::inproc::Core>();
  o.sys = daemon::NoSystemProxy();
  auto svc = daemon::Service::New(std::move(o));
  if (!svc) {
    bench.SkipWithError(("service: " + svc.error().message).c_str());
    return;
  }
  core::Context ctx = core::Context().WithCancel();
  std::promise<void> ready;
  daemon::RunOptions ro;
  ro.addr = "127.0.0.1:0";
  ro.ready = [&] { ready.set_value(); };
  // The server thread uses ctx, the service and ro by reference, so they must outlive served.get()
  // below.
  auto served = std::async(std::launch::async, [&] { return daemon::Run(ctx, **svc, ro); });
  // The endpoint is read only after Run has reported ready; its address holds the port chosen for
  // the 0 above, and its token goes into every request.
  ready.get_future().wait();
  auto ep = daemon::ReadEndpoint(home);
  daemon::records::LogRing& ring = (*svc)->LogRingRef();
  daemon::records::LogState state;

  std::vector<double> base, follow, query, app;
  for (auto _ : bench) {
    base = Baseline();

    std::vector<int> fds;
    std::vector<std::future<std::vector<double>>> readers;
    // Read once before any client connects, so all followers ask from the same position.
    const std::string since = std::to_string(ring.Query(0, "trace", "", "", 1).next);
    for (int i = 0; i < kFollowers; ++i) {
      const int fd = Dial(ep->addr);
      SendAll(fd, "GET /v1/logs?follow=true&q=benchline&since=" + since +
                      " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + ep->token + "\r\n\r\n");
      fds.push_back(fd);
      readers.push_back(std::async(std::launch::async, [fd] { return ReadMarked(fd, kLines); }));
    }
    // Lines added before a client follows could reach it late and count as latency. After 10
    // seconds the run goes on regardless, and lines a client then misses show in all_read.
    const auto until = Clock::now() + 10s;
    while (ring.Followers() < kFollowers && Clock::now() < until) std::this_thread::sleep_for(1ms);
    Pace([&](const std::string& line) {
      daemon::records::AddLogCut(ring, state, "ostrel", "info", line, false, core::Instant::Now());
    });
    for (std::size_t i = 0; i < readers.size(); ++i) {
      // A follower that lost lines would wait for ever: end its read.
      if (readers[i].wait_for(10s) != std::future_status::ready) ::shutdown(fds[i], SHUT_RDWR);
      auto got = readers[i].get();
      follow.insert(follow.end(), got.begin(), got.end());
    }
    // Closed only once the readers have finished: closing a socket another thread is reading need
    // not wake it, and its number could be reused.
    for (int fd : fds) ::close(fd);

    // A full ring of lines of 200 bytes, then the two routes in turns.
    const std::string filler(180, 'x');
    for (std::size_t i = 0; i < daemon::records::LogRing::kMaxLines; ++i) {
      daemon::records::AddLogCut(ring, state, "core", "info", "fill " + std::to_string(i) + " " + filler, false,
                        core::Instant::Now());
    }
    const int fd = Dial(ep->addr);
    for (int i = 0; i < kQueries; ++i) {
      app.push_back(Timed(fd, "/v1/app", ep->token));
      query.push_back(Timed(fd, "/v1/logs?limit=2000", ep->token));
    }
    ::close(fd);
  }
  // Cancel asks Run to end and get waits until it has, before the folder is removed and the
  // objects it uses are destroyed.
  ctx.Cancel();
  (void)served.get();
  std::filesystem::remove_all(home);

  const bool all_read = follow.size() == static_cast<std::size_t>(kFollowers) * kLines;
  // Failed requests are negative and sort to the front, so they would lower the p99 instead of
  // failing it; they have to be checked apart.
  const bool answered = std::ranges::none_of(query, [](double v) { return v < 0; });
  const double f99 = Percentile(follow, 0.99), b99 = Percentile(base, 0.99);
  const double q99 = Percentile(query, 0.99), a99 = Percentile(app, 0.99);
  // The verdicts rest on the fixed targets alone; the ratios to the baseline and to /v1/app are
  // only printed.
  const bool follow_ok = all_read && f99 < 10;
  const bool query_ok = answered && q99 < 20;
  bench.counters["follow_p99_ms"] = f99;
  bench.counters["logs_2000_p99_ms"] = q99;
  std::printf(
      "Log follow, %d followers, %d lines/s, %zu of %d lines read: p99 %.2f ms (p50 %.2f), straight to sockets p99 "
      "%.2f ms, ratio %.1f (target p99 < 10 ms): %s\n",
      kFollowers, kLinesPerSecond, follow.size(), kFollowers * kLines, f99, Percentile(follow, 0.5), b99,
      b99 > 0 ? f99 / b99 : 0, follow_ok ? "PASS" : "FAIL");
  std::printf(
      "GET /v1/logs?limit=2000 on a full ring, %d requests: p99 %.2f ms (p50 %.2f), GET /v1/app p99 %.2f ms, ratio "
      "%.1f (target p99 < 20 ms): %s\n",
      kQueries, q99, Percentile(query, 0.5), a99, a99 > 0 ? q99 / a99 : 0, query_ok ? "PASS" : "FAIL");
}
// The single iteration matters for the result too: follow grows with every pass, while all_read
// compares it with the lines of one.
BENCHMARK(BM_LogFollowAndQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
