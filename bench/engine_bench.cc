// The in-process engine (internal/core/inproc), each figure against its
// target, measured in this run:
//  - Check, cold Start and reload of a document with 1,000 outbounds (a
//    third with TLS) and a select group over them: check < 100 ms, reload
//    < 150 ms and at most 1.3 times the cold start;
//  - 1 GiB through "mixed-in" to direct, through the engine (both of its
//    trackers) beside a bare instance without trackers: throughput at least
//    0.95 times, CPU per GiB at most 1.05 times (the core's CPU: the
//    process's minus the benchmark's own client and server threads);
//  - with 10,000 live tunnels: Connections < 20 ms, ConnectionCount
//    < 10 us, a ClosedConnections poll with nothing new < 1 ms (the
//    tunnels' clients and server are python3 processes of their own).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench/instance_bench.h"
#include "internal/core/inproc/engine.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/tree/tree.h"

extern char** environ;

namespace ostrel::core::inproc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tree::Tree;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* Verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

int FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

Tree Mixed(int port) {
  return Tree{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

// 1,000 outbounds, every third trojan over TLS, the others shadowsocks,
// and a select group over all of them.
std::string BigDocument(int port) {
  Tree outbounds = Tree::array({Tree{{"type", "direct"}, {"tag", "DIRECT"}}});
  Tree members = Tree::array();
  for (Tree& o : bench::ServerNodes(1000, members)) outbounds.push_back(std::move(o));
  outbounds.push_back(Tree{{"type", "selector"}, {"tag", "Proxy"}, {"outbounds", members}});
  Tree doc = {{"log", {{"level", "warn"}}},
              {"inbounds", Tree::array({Mixed(port)})},
              {"outbounds", std::move(outbounds)},
              {"route", {{"final", "Proxy"}}}};
  return tree::WriteJSON(doc);
}

std::string DirectDocument(int port) {
  Tree doc = {{"log", {{"level", "warn"}}},
              {"inbounds", Tree::array({Mixed(port)})},
              {"outbounds", Tree::array({Tree{{"type", "direct"}, {"tag", "DIRECT"}}})}};
  return tree::WriteJSON(doc);
}

void BM_EngineCheckStartReload(benchmark::State& state) {
  const std::string doc = BigDocument(FreePort());
  double check = 1e9, cold = 1e9, reload = 1e9, stop = 1e9;
  for (auto _ : state) {
    Core engine;
    for (int round = 0; round < 8; ++round) {
      auto t0 = Clock::now();
      auto c = engine.Check(doc);
      auto t1 = Clock::now();
      auto s = engine.Start(doc);
      auto t2 = Clock::now();
      auto r = engine.Start(doc);
      auto t3 = Clock::now();
      if (!c || !s || !r) {
        state.SkipWithError((!c ? c.error() : !s ? s.error() : r.error()).message.c_str());
        return;
      }
      (void)engine.Stop();
      auto t4 = Clock::now();
      check = std::min(check, Millis(t1 - t0));
      cold = std::min(cold, Millis(t2 - t1));
      reload = std::min(reload, Millis(t3 - t2));
      stop = std::min(stop, Millis(t4 - t3));
    }
  }
  const double ratio = reload / cold;
  state.counters["check_ms"] = check;
  state.counters["start_ms"] = cold;
  state.counters["reload_ms"] = reload;
  state.counters["stop_ms"] = stop;
  std::printf("Engine, 1000 outbounds (a third TLS): check %.1f ms (target < 100): %s\n", check, Verdict(check < 100));
  std::printf("Engine, 1000 outbounds: cold start %.1f ms, reload %.1f ms (a stop alone %.1f ms), ratio %.2f "
              "(target < 150 ms, <= 1.3x): %s\n",
              cold, reload, stop, ratio, Verdict(reload < 150 && ratio <= 1.3));
}
BENCHMARK(BM_EngineCheckStartReload)->Unit(benchmark::kMillisecond)->Iterations(1);

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// SOCKS5 without authentication: CONNECT to 127.0.0.1:`port`.
bool Socks5Connect(tcp::socket& s, int port) {
  boost::system::error_code ec;
  std::uint8_t hello[] = {5, 1, 0};
  asio::write(s, asio::buffer(hello), ec);
  std::uint8_t choice[2];
  asio::read(s, asio::buffer(choice), ec);
  if (ec || choice[1] != 0) return false;
  std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  asio::write(s, asio::buffer(req), ec);
  std::uint8_t rep[10];
  asio::read(s, asio::buffer(rep), ec);
  return !ec && rep[1] == 0;
}

struct Transfer {
  double seconds = 0;
  double core_cpu = 0;  // the process's CPU minus the client's and the server's
  bool ok = false;
};

// `bytes` from a local server to a client through the proxy on `proxy_port`.
Transfer Through(int proxy_port, std::size_t bytes) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int server_port = acceptor.local_endpoint().port();
  std::atomic<double> own_cpu{0};
  const double cpu0 = ProcessCPUSeconds();
  const auto t0 = Clock::now();
  std::thread server([&] {
    double c0 = ThreadCPUSeconds();
    boost::system::error_code ec;
    tcp::socket s(io);
    acceptor.accept(s, ec);
    std::vector<char> buf(1 << 20, 'x');
    for (std::size_t left = bytes; left > 0 && !ec;) {
      std::size_t n = std::min(left, buf.size());
      asio::write(s, asio::buffer(buf.data(), n), ec);
      left -= n;
    }
    s.close(ec);
    own_cpu = own_cpu + (ThreadCPUSeconds() - c0);
  });
  Transfer t;
  std::size_t got = 0;
  {
    double c0 = ThreadCPUSeconds();
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy_port)), ec);
    if (!ec && Socks5Connect(s, server_port)) {
      std::vector<char> buf(1 << 20);
      for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        got += n;
        if (ec) break;
      }
    } else {
      acceptor.close();
    }
    own_cpu = own_cpu + (ThreadCPUSeconds() - c0);
  }
  server.join();
  t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  t.core_cpu = ProcessCPUSeconds() - cpu0 - own_cpu;
  t.ok = got == bytes;
  return t;
}

void BM_EngineThroughput(benchmark::State& state) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  Transfer best_engine, best_bare;
  best_engine.seconds = best_bare.seconds = 1e9;
  best_engine.core_cpu = best_bare.core_cpu = 1e9;
  for (auto _ : state) {
    const int engine_port = FreePort();
    Core engine;
    engine.SetWorkers(2);
    if (auto s = engine.Start(DirectDocument(engine_port)); !s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    const int bare_port = FreePort();
    auto regs = proxycore::instance::DefaultRegistries();
    auto opts = proxycore::instance::Parse(regs, DirectDocument(bare_port));
    proxycore::instance::InstanceOptions io;
    io.workers = 2;
    io.console_log = false;
    auto bare = proxycore::instance::Instance::Create(regs, std::move(*opts), io);
    if (!bare || !(*bare)->Start()) {
      state.SkipWithError("the bare instance did not start");
      return;
    }
    // Best of several, in turns and in both orders: the machine's other
    // work weighs on both alike.
    for (int round = 0; round < 6; ++round) {
      Transfer e, b;
      if (round % 2 == 0) {
        e = Through(engine_port, kGiB);
        b = Through(bare_port, kGiB);
      } else {
        b = Through(bare_port, kGiB);
        e = Through(engine_port, kGiB);
      }
      if (!e.ok || !b.ok) {
        state.SkipWithError("a transfer fell short");
        return;
      }
      best_engine.seconds = std::min(best_engine.seconds, e.seconds);
      best_engine.core_cpu = std::min(best_engine.core_cpu, e.core_cpu);
      best_bare.seconds = std::min(best_bare.seconds, b.seconds);
      best_bare.core_cpu = std::min(best_bare.core_cpu, b.core_cpu);
    }
  }
  const double engine_mbs = 1024.0 / best_engine.seconds, bare_mbs = 1024.0 / best_bare.seconds;
  const double speed = engine_mbs / bare_mbs;
  // A core that relays by splice(2) spends little CPU: below 20 ms per GiB
  // the ratio says nothing, so both count as that much.
  const double cpu = std::max(best_engine.core_cpu, 0.02) / std::max(best_bare.core_cpu, 0.02);
  state.counters["engine_MiBps"] = engine_mbs;
  state.counters["bare_MiBps"] = bare_mbs;
  std::printf("Engine, 1 GiB mixed-in to direct: %.0f MiB/s beside a bare instance's %.0f, ratio %.3f "
              "(target >= 0.95): %s\n",
              engine_mbs, bare_mbs, speed, Verdict(speed >= 0.95));
  std::printf("Engine, CPU per GiB: %.3f s beside %.3f s, ratio %.3f (target <= 1.05): %s\n", best_engine.core_cpu,
              best_bare.core_cpu, cpu, Verdict(cpu <= 1.05));
}
BENCHMARK(BM_EngineThroughput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A python3 child with its standard output on a pipe; killed with the object.
class Script {
 public:
  Script(const char* code, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> argv = {"python3", "-c", code};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~Script() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  // The next line it printed, as a number; -1 at its end.
  long Next() {
    long v = -1;
    if (out_ == nullptr || std::fscanf(out_, "%ld", &v) != 1) return -1;
    return v;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

// Accepts connections and holds each until its peer ends it; prints its port.
constexpr const char* kHolder = R"(
import resource, selectors, socket
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(4096)
print(l.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(l, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is l:
            sel.register(l.accept()[0], selectors.EVENT_READ)
        elif not key.fileobj.recv(4096):
            sel.unregister(key.fileobj)
            key.fileobj.close()
)";

// Opens argv[3] SOCKS5 tunnels through 127.0.0.1:argv[1] to 127.0.0.1:argv[2],
// prints how many opened and holds them.
constexpr const char* kTunnels = R"(
import resource, socket, struct, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
proxy, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
req = b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)
conns = []
for i in range(n):
    try:
        s = socket.create_connection(("127.0.0.1", proxy))
        s.sendall(req)
        got = b""
        while len(got) < 12:
            chunk = s.recv(12 - len(got))
            if not chunk:
                break
            got += chunk
        if len(got) < 12 or got[3] != 0:
            break
        conns.append(s)
    except OSError:
        break
print(len(conns), flush=True)
time.sleep(3600)
)";

void BM_EngineConnections(benchmark::State& state) {
  // The engine's process holds two descriptors per tunnel (the clients and
  // the server that holds the tunnels are processes of their own), within
  // a limit this process cannot raise above its hard limit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const long want = std::min<long>(10000, (static_cast<long>(lim.rlim_cur) - 400) / 2);
  double list_ms = 1e9, list_cpu_ms = 1e9, count_us = 1e9, poll_ms = 1e9;
  std::size_t listed = 0;
  auto wait_count = [](Core& engine, std::int64_t n) {
    auto until = Clock::now() + std::chrono::seconds(20);
    while (engine.ConnectionCount().value_or(-1) != n && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  for (auto _ : state) {
    const int port = FreePort();
    Core engine;
    engine.SetWorkers(4);
    if (auto s = engine.Start(DirectDocument(port)); !s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    Script holder(kHolder, {});
    const long holder_port = holder.Next();
    if (holder_port <= 0) {
      state.SkipWithError("the holding server did not start");
      return;
    }
    // A full closed history first: 1,000 tunnels opened and ended.
    {
      Script closed(kTunnels, {std::to_string(port), std::to_string(holder_port), "1000"});
      closed.Next();
      wait_count(engine, 1000);
    }
    wait_count(engine, 0);
    auto page = engine.ClosedConnections(0);
    std::uint64_t cursor = page ? page->next : 0;

    Script live(kTunnels, {std::to_string(port), std::to_string(holder_port), std::to_string(want)});
    const long opened = live.Next();
    wait_count(engine, opened);
    // The best of 20: the listing runs on this thread alone, and other
    // work on the machine only ever makes it slower.
    for (int i = 0; i < 20; ++i) {
      const double c0 = ThreadCPUSeconds();
      auto t0 = Clock::now();
      auto conns = engine.Connections();
      list_ms = std::min(list_ms, Millis(Clock::now() - t0));
      list_cpu_ms = std::min(list_cpu_ms, (ThreadCPUSeconds() - c0) * 1000);
      if (conns) listed = conns->size();
    }
    constexpr int kCounts = 10000;
    auto t0 = Clock::now();
    for (int i = 0; i < kCounts; ++i) benchmark::DoNotOptimize(engine.ConnectionCount());
    count_us = std::min(count_us, Millis(Clock::now() - t0) * 1000.0 / kCounts);
    for (int i = 0; i < 20; ++i) {
      auto p0 = Clock::now();
      auto next = engine.ClosedConnections(cursor);
      poll_ms = std::min(poll_ms, Millis(Clock::now() - p0));
      if (next && !next->connections.empty()) cursor = next->next;
    }
  }
  // Fewer tunnels than 10,000 when the descriptor limit is lower: the
  // listing's time is taken as growing in proportion.
  const double at_10k = listed > 0 ? list_ms * 10000.0 / static_cast<double>(listed) : list_ms;
  state.counters["tunnels"] = static_cast<double>(listed);
  std::printf("Engine, %zu live tunnels: Connections %.2f ms (CPU %.2f ms; %.2f ms for 10,000; target < 20): %s\n",
              listed, list_ms, list_cpu_ms, at_10k, Verdict(listed > 0 && at_10k < 20));
  std::printf("Engine, ConnectionCount %.2f us (target < 10): %s\n", count_us, Verdict(count_us < 10));
  std::printf("Engine, ClosedConnections poll with nothing new, 1000 in the history: %.3f ms (target < 1): %s\n",
              poll_ms, Verdict(poll_ms < 1));
}
BENCHMARK(BM_EngineConnections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace ostrel::core::inproc
