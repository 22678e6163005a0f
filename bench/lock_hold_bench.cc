// How long a rule add holds the service's main lock (`mu_`) with the
// engine running, on a small profile (10 nodes, 20 rules) and on a large
// one (2,000 nodes, 5,000 rules). A watcher thread tries the lock without
// waiting, back to back, and times every stretch in which someone else has
// it; each add's holds are those inside its call. Every add is a real
// change (a line of the same site with the other policy replaces the last
// one), saved and reloaded. Reports the median and the worst add: its wall
// time, the time mu_ was held during it and its longest single hold. No
// target: the figures are for comparing one tree with another.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/daemon_bench.h"

namespace ostrel::daemon {

// The service's main lock, for the watcher.
struct ServicePeer {
  static std::mutex& Mu(Service& s) { return s.mu_; }
};

namespace {

using namespace benchkit;

using Span = std::pair<Clock::time_point, Clock::time_point>;

// Times the stretches in which `mu` is held by another thread until
// stopped. The stretches are read once the watcher has been joined.
class HoldWatch {
 public:
  explicit HoldWatch(std::mutex& mu) : mu_(mu) {
    held_.reserve(1 << 16);
    thread_ = std::thread([this] { Run(); });
  }
  std::vector<Span> Stop() {
    stop_.store(true);
    thread_.join();
    return std::move(held_);
  }

 private:
  void Run() {
    bool in = false;
    Clock::time_point since;
    while (!stop_.load(std::memory_order_relaxed)) {
      if (mu_.try_lock()) {
        mu_.unlock();
        if (in) held_.emplace_back(since, Clock::now());
        in = false;
      } else if (!in) {
        in = true;
        since = Clock::now();
      }
    }
  }

  std::mutex& mu_;
  std::atomic<bool> stop_{false};
  std::vector<Span> held_;  // written by the watcher only
  std::thread thread_;
};

struct AddFigures {
  double wall_ms = 0;
  double held_ms = 0;     // mu_ held inside the call
  double longest_ms = 0;  // its longest single hold
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_RuleAddLockHold(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const int nodes = large ? 2000 : 10, rules = large ? 5000 : 20, adds = large ? 8 : 30;
  SsServer ss;
  if (!ss.ok) {
    state.SkipWithError("ss-server did not start");
    return;
  }
  const profile::Profile p = SiteProfile(nodes, rules, ss.port);
  std::vector<AddFigures> figures;
  std::string failed;
  for (auto _ : state) {
    Bench b(p);
    if (!b.failed.empty()) {
      failed = b.failed;
      break;
    }
    Service& svc = *b.svc;
    std::vector<Span> calls;
    HoldWatch watch(ServicePeer::Mu(svc));
    for (int i = 0; i < adds && failed.empty(); ++i) {
      const std::string rule =
          fmt::format("DOMAIN-SUFFIX,held{}.example,{}", i % 4, (i / 4) % 2 == 0 ? "DIRECT" : "REJECT");
      const auto start = Clock::now();
      auto r = svc.RulesSlice().AddRule({.rule = rule, .position = 0});
      calls.emplace_back(start, Clock::now());
      if (!r) failed = "add: " + r.error().message;
      else if (!r->applied || !r->reloaded) failed = "the add was not applied and reloaded";
      else if (!b.Located(static_cast<std::size_t>(nodes))) failed = "the location pass did not finish";
      // The location pass each reload starts takes the lock too: it has
      // ended before the next add.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::vector<Span> held = watch.Stop();
    for (const auto& [from, to] : calls) {
      AddFigures f{.wall_ms = Ms(to - from)};
      for (const auto& [a, z] : held) {
        const auto lo = std::max(a, from), hi = std::min(z, to);
        if (hi <= lo) continue;
        f.held_ms += Ms(hi - lo);
        f.longest_ms = std::max(f.longest_ms, Ms(hi - lo));
      }
      figures.push_back(f);
    }
  }
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  auto pick = [&](double AddFigures::*field) {
    std::vector<double> v;
    for (const auto& f : figures) v.push_back(f.*field);
    return std::pair{Median(v), *std::max_element(v.begin(), v.end())};
  };
  const auto [wall, wall_max] = pick(&AddFigures::wall_ms);
  const auto [held, held_max] = pick(&AddFigures::held_ms);
  const auto [longest, longest_max] = pick(&AddFigures::longest_ms);
  state.counters["wall_ms"] = wall;
  state.counters["held_ms"] = held;
  state.counters["longest_hold_ms"] = longest;
  std::printf(
      "Rule add, %d nodes and %d rules, engine running (%zu adds): wall %.1f ms (worst %.1f), mu_ held %.1f ms "
      "(worst %.1f), longest single hold %.1f ms (worst %.1f)\n",
      nodes, rules, figures.size(), wall, wall_max, held, held_max, longest, longest_max);
}
BENCHMARK(BM_RuleAddLockHold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::daemon
