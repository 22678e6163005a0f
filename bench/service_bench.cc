// The service from its data folder to a mixed port that accepts: New and
// Start for the starter profile (target: under 200 ms) and for a profile of
// 2,000 nodes and 5,000 rules (under 800 ms); and Shutdown, then New and
// Resume, to an accepting engine again (under 500 ms). Each is printed
// beside the bare engine starting the same document in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/profile/profile.h"
#include "internal/profile/starter.h"
#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::daemon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using proxycore::testenv::FreePort;

double Millis(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Waits until 127.0.0.1:port accepts, at most 10 s.
bool Accepting(int port) {
  // The deadline is checked only between attempts; a connect already under way is not cut short.
  const auto until = Clock::now() + std::chrono::seconds(10);
  boost::asio::io_context io;
  while (Clock::now() < until) {
    // Each attempt gets a new socket, because one whose connect has failed is not fit for another
    // try. Leaving the scope closes it, also after a success.
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    // This pause limits how late the port is noticed, and so adds little to the measured times,
    // which are in milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Keeps the starter profile's other settings but replaces its groups and rules. The port is picked
// once here, so all rounds that use the returned profile listen on the same one.
profile::Profile Big() {
  profile::Profile p = profile::StarterProfile(fmt::format("127.0.0.1:{}", FreePort()));
  p.groups.clear();
  p.rules.clear();
  profile::Group all{.name = "All", .type = "select"};
  for (int i = 0; i < 2000; ++i) {
    profile::ProxyEntry e;
    e.node.name = fmt::format("tr-{}", i);
    e.node.type = "trojan";
    e.node.server = "127.0.0.1";
    e.node.port = 20000 + i;
    e.node.password = fmt::format("pass-{}", i);
    // The name has to be copied into the group before the entry is moved away on the next line.
    all.proxies.push_back(e.node.name);
    p.proxies.push_back(std::move(e));
  }
  all.proxies.push_back("DIRECT");
  p.groups.push_back(std::move(all));
  for (int i = 0; i < 4999; ++i) {
    p.rules.push_back(i % 2 ? fmt::format("DOMAIN-SUFFIX,b{}.example,All", i)
                            : fmt::format("IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve", i / 256, i % 256));
  }
  p.rules.push_back("MATCH,All");
  return p;
}

struct Figures {
  // The times start far above any real result, so the first std::min takes the first measurement.
  // They mean something only while `failed` is empty.
  double service_ms = 1e9;
  double engine_ms = 1e9;
  std::string failed;
};

// New and Start until accepting, beside the bare engine starting the
// document the service compiled.
Figures NewToAccepting(const profile::Profile& p, int rounds) {
  // Keeps the best time of the rounds for each side and stops at the first failure. Each round has
  // its own data folder, so no service starts on files left by the one before.
  Figures f;
  const int port = PortOf(p.listen);
  for (int r = 0; r < rounds && f.failed.empty(); ++r) {
    const fs::path home = proxycore::testenv::TempDir();
    if (auto s = p.Save(home / "profile.yaml"); !s) {
      f.failed = s.error().message;
      break;
    }
    ServiceOptions o;
    o.home = home.string();
    o.core = std::make_shared<core::inproc::Core>();
    o.sys = NoSystemProxy();
    // The clock starts after the profile is saved and the options are filled, so neither counts
    // towards the result.
    const auto start = Clock::now();
    auto made = Service::New(std::move(o));
    if (!made) {
      f.failed = made.error().message;
    } else if (auto started = (*made)->Start(false, false); !started) {
      f.failed = started.error().message;
    } else if (!Accepting(port)) {
      f.failed = "the mixed port never accepted";
    } else {
      f.service_ms = std::min(f.service_ms, Millis(start));
    }
    std::string config;
    // This runs after a failed start as well. The document must be fetched while the service
    // exists, and the service must be gone before the bare engine starts, since both use the same
    // port and Accepting cannot tell who answers.
    if (made) {
      if (auto c = (*made)->Compiled(true)) config = *c;
      (void)(*made)->Stop();
      // Destroys the Service inside the result; `made` itself still holds a value, now a null
      // pointer.
      made->reset();
    }
    if (f.failed.empty()) {
      core::inproc::Core bare;
      const auto t = Clock::now();
      if (auto s = bare.Start(config); !s || !Accepting(port)) {
        f.failed = "bare engine: " + (s ? std::string("not accepting") : s.error().message);
      } else {
        f.engine_ms = std::min(f.engine_ms, Millis(t));
      }
      (void)bare.Stop();
    }
    fs::remove_all(home);
  }
  return f;
}

// A failure replaces the figures with an error. Otherwise only service_ms is judged, strictly
// below the target: 120 ms against an engine's 80 ms prints ratio 1.50 and passes a target of 200.
void Report(benchmark::State& state, const char* what, const Figures& f, double target) {
  if (!f.failed.empty()) {
    state.SkipWithError(f.failed.c_str());
    return;
  }
  const double ratio = f.service_ms / f.engine_ms;
  state.counters["service_ms"] = f.service_ms;
  state.counters["engine_ms"] = f.engine_ms;
  state.counters["ratio"] = ratio;
  std::printf("%s: %.1f ms, the bare engine %.1f ms, ratio %.2f (target < %.0f ms): %s\n", what, f.service_ms,
              f.engine_ms, ratio, target, f.service_ms < target ? "PASS" : "FAIL");
}

void BM_ServiceNewStarter(benchmark::State& state) {
  Figures f;
  // The benchmark loop runs once; the repetition is the five rounds inside NewToAccepting.
  for (auto _ : state) f = NewToAccepting(profile::StarterProfile(fmt::format("127.0.0.1:{}", FreePort())), 5);
  Report(state, "Service New to the mixed port accepting, starter profile", f, 200);
}
BENCHMARK(BM_ServiceNewStarter)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ServiceNewLarge(benchmark::State& state) {
  Figures f;
  const profile::Profile big = Big();
  for (auto _ : state) f = NewToAccepting(big, 3);
  Report(state, "Service New to the mixed port accepting, 2,000 nodes and 5,000 rules", f, 800);
}
BENCHMARK(BM_ServiceNewLarge)->Unit(benchmark::kMillisecond)->Iterations(1);

// Shutdown, then New and Resume, until the mixed port accepts again;
// beside the bare engine's stop and start of the same document.
void BM_ServiceShutdownToRestored(benchmark::State& state) {
  Figures f;
  const profile::Profile p = profile::StarterProfile(fmt::format("127.0.0.1:{}", FreePort()));
  const int port = PortOf(p.listen);
  const fs::path home = proxycore::testenv::TempDir();
  // Opens a service on the shared folder with a new engine object each time, so no engine state is
  // carried over in memory. On failure it records the message in f.failed and returns null.
  auto open = [&]() -> std::unique_ptr<Service> {
    ServiceOptions o;
    o.home = home.string();
    o.core = std::make_shared<core::inproc::Core>();
    o.sys = NoSystemProxy();
    auto made = Service::New(std::move(o));
    if (!made) f.failed = made.error().message;
    return made ? std::move(*made) : nullptr;
  };
  for (auto _ : state) {
    if (auto s = p.Save(home / "profile.yaml"); !s) f.failed = s.error().message;
    auto svc = f.failed.empty() ? open() : nullptr;
    // This first start is not timed; it only provides a running service for the first Shutdown.
    if (svc && !svc->Start(false, false)) f.failed = "first start failed";
    std::string config;
    if (svc) {
      if (auto c = svc->Compiled(true)) config = *c;
    }
    for (int r = 0; r < 5 && svc && f.failed.empty(); ++r) {
      const auto start = Clock::now();
      svc->Shutdown();
      // The old service is destroyed before the new one is made. With the assignment alone, open()
      // would run first and both would exist at once on the same folder.
      svc.reset();
      svc = open();
      if (!svc) break;
      if (auto resumed = svc->Resume(); !resumed) {
        f.failed = resumed.error().message;
      } else if (!Accepting(port)) {
        f.failed = "not accepting after Resume";
      } else {
        f.service_ms = std::min(f.service_ms, Millis(start));
      }
    }
    // The port has to be free again before the bare engine's rounds below.
    if (svc) {
      (void)svc->Stop();
      svc.reset();
    }
    for (int r = 0; r < 5 && f.failed.empty(); ++r) {
      core::inproc::Core bare;
      if (!bare.Start(config)) {
        f.failed = "bare engine did not start";
        break;
      }
      // Only the stop and the second start are timed, as the counterpart of Shutdown and Resume. A
      // second Core is used because the service rounds also get a new one each time.
      const auto t = Clock::now();
      (void)bare.Stop();
      core::inproc::Core again;
      if (!again.Start(config) || !Accepting(port)) f.failed = "bare engine did not start again";
      // This also runs after a failed restart, but Report checks `failed` first, so such a time is
      // not shown.
      f.engine_ms = std::min(f.engine_ms, Millis(t));
      (void)again.Stop();
    }
  }
  fs::remove_all(home);
  Report(state, "Service Shutdown to a restored, accepting engine", f, 500);
}
BENCHMARK(BM_ServiceShutdownToRestored)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::daemon
