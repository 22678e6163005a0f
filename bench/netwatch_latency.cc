// The network watch in a network namespace of its own: the CPU its thread
// takes while nothing changes, and the time from an address change to the
// network policy applied in the running engine. Re-runs itself under
// `unshare -rn` with one interface carrying the default route.
//
//   ostrel_netwatch_latency [idle seconds, default 60] [rounds, default 20]

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/proxycore/instance/testenv_test.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

// Runs in two passes of the same program, told apart by this environment variable. The first pass
// builds the namespace through a shell and returns the exit status of the second, which starts a
// service with the watch on a thread of its own. That separate thread lets the idle cost be read
// from its own CPU clock. The main thread then adds and removes an address in turn, polling the
// service until the policy follows. The exit status is 0 only when both the idle and the latency
// targets are met.
constexpr const char* kInside = "OSTREL_NETWATCH_BENCH_NAMESPACE";
constexpr double kIdleTarget = 0.1;   // percent of one core
constexpr double kApplyTarget = 1000;  // ms

int Outer(char** argv) {
  // The steps are chained so the program is started only once the network is complete. If a dummy
  // interface cannot be created, a veth pair stands in, and its peer must be up too or nw0 would
  // have no carrier.
  std::string line = "ip link set lo up && { ip link add nw0 type dummy 2>/dev/null || "
                     "{ ip link add nw0 type veth peer name nw1 && ip link set nw1 up; }; } && ip link set nw0 up && "
                     "ip addr add 10.5.0.2/24 dev nw0 && ip route add default via 10.5.0.1 dev nw0 && exec \"$0\"";
  // env sets the marker before unshare, so the inner pass inherits it and does not start another
  // namespace. The word after the script becomes the shell's $0, which is how exec finds this
  // program.
  std::vector<std::string> args = {"env", std::string(kInside) + "=1", "unshare", "-rn", "sh", "-c", line};
  for (char** a = argv; *a != nullptr; ++a) args.emplace_back(*a);
  std::string cmd;
  for (const std::string& a : args) cmd += "'" + a + "' ";
  // system returns a wait status, not an exit code: a child that exits with 1 comes back as 256
  // and is turned into 1 again here.
  return WEXITSTATUS(std::system(cmd.c_str()));
}

// CPU time used so far by one thread, or -1 if it has no readable clock. The thread must not have
// been joined yet, since its handle is no longer valid after that.
double ThreadSeconds(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return -1;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool Ip(const char* verb) {
  return std::system((std::string("ip addr ") + verb + " 10.77.0.5/16 dev nw0").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInside) == nullptr) return Outer(argv);
  const int idle_s = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;

  const fs::path home = proxycore::testenv::TempDir();
  std::ofstream(home / "profile.yaml") << "mode: rule\nlisten: 127.0.0.1:" << proxycore::testenv::FreePort()
                                       << "\nproxies:\n"
                                          "  - {name: A, type: socks, server: 127.0.0.1, port: 9}\n"
                                          "  - {name: B, type: socks, server: 127.0.0.1, port: 9}\n"
                                          "groups:\n  - {name: Proxy, type: select, proxies: [A, B]}\n"
                                          "network_policies:\n"
                                          "  - {name: lab, match: {cidr: [10.77.0.0/16]}, select: {Proxy: B}}\n"
                                          "rules:\n  - MATCH,Proxy\n";
  daemon::ServiceOptions o;
  o.home = home.string();
  o.core = std::make_shared<core::inproc::Core>();
  o.sys = daemon::NoSystemProxy();
  o.is_root = [] { return false; };
  // The outside lookups are pointed at loopback, so they cannot reach a real service and disturb
  // the figures.
  o.trace_url = o.geoip_url = o.cdn_trace_url = "http://127.0.0.1:9/";
  o.update_api = "https://127.0.0.1:9/releases/latest";
  auto made = daemon::Service::New(std::move(o));
  if (!made) {
    std::fprintf(stderr, "service: %s\n", made.error().message.c_str());
    return 2;
  }
  daemon::Service& svc = **made;
  if (auto s = svc.Start(false, false); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().message.c_str());
    return 2;
  }
  core::Context ctx = core::Context().WithCancel();
  // The thread holds references to svc and ctx, so it has to be cancelled and joined before the
  // service is stopped and both go out of scope.
  std::thread watch([&] { svc.WatchNetwork(ctx); });
  auto policy = [&] {
    // A failed query gives "?", which equals neither "lab" nor the empty name, so the polling goes
    // on instead of taking it for an answer.
    auto n = svc.NetworkSlice().NetworkInfo();
    return n ? n->policy : std::string("?");
  };

  // Idle: the watch's own thread, after its first read has settled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = ThreadSeconds(watch.native_handle());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Processor time as a share of wall time: 0.03 s over 60 s is 0.05%, within the target of 0.1%.
  const double idle_pct = 100 * (ThreadSeconds(watch.native_handle()) - cpu0) / wall;

  // Address change to policy applied (and back), polled every millisecond.
  std::vector<double> applied, left;
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    for (const char* verb : {"add", "del"}) {
      // An empty name means that no policy applies, which is the state expected once the address
      // is gone.
      const std::string want = verb[0] == 'a' ? "lab" : "";
      // The clock starts before the ip command, so each figure includes the time to launch a shell
      // and ip.
      const auto start = Clock::now();
      ok = Ip(verb);
      while (ok && policy() != want) {
        // Gives up on a change that never shows. The elapsed time is still recorded, and at over
        // 10,000 ms it misses the target by itself.
        if (Clock::now() - start > std::chrono::seconds(10)) ok = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      (want.empty() ? left : applied).push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  ctx.Cancel();
  watch.join();
  (void)svc.Stop();
  fs::remove_all(home);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count takes the upper of the two middle values: of 20 rounds, the eleventh in order.
    // With no samples the result is -1.
    return v.empty() ? -1 : v[v.size() / 2];
  };
  auto worst = [](const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); };
  const bool idle_pass = idle_pct < kIdleTarget;
  const bool apply_pass = ok && worst(applied) < kApplyTarget && worst(left) < kApplyTarget;
  std::printf("network watch idle CPU over %.1f s: %.4f%% of one core (target < %.1f%%): %s\n", wall, idle_pct,
              kIdleTarget, idle_pass ? "PASS" : "FAIL");
  std::printf("address added -> policy applied, %zu rounds: median %.1f ms, worst %.1f ms (target < %.0f ms)\n",
              applied.size(), median(applied), worst(applied), kApplyTarget);
  std::printf("address removed -> policy left, %zu rounds: median %.1f ms, worst %.1f ms (target < %.0f ms): %s\n",
              left.size(), median(left), worst(left), kApplyTarget, apply_pass ? "PASS" : "FAIL");
  return idle_pass && apply_pass ? 0 : 1;
}
