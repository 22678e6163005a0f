// How long a rule add holds the service's main lock (`mu_`) with the
// engine running, on a small profile (10 nodes, 20 rules) and on a large
// one (2,000 nodes, 5,000 rules), and how long a restore preview of 1,000
// nodes and 5,000 rules holds it. A watcher thread tries the lock without
// waiting, back to back, and times every stretch in which someone else has
// it; each add's holds are those inside its call. Every add is a real
// change (a line of the same site with the other policy replaces the last
// one), saved and reloaded. Reports the median and the worst add: its wall
// time, the time mu_ was held during it and its longest single hold. No
// target for the add: its figures are for comparing one tree with another;
// the preview's time under the lock has a target of 20 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/daemon_bench.h"
#include "internal/backup/backup.h"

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

// The figures of each call from the stretches the watcher saw.
std::vector<AddFigures> FiguresOf(const std::vector<Span>& calls, const std::vector<Span>& held) {
  std::vector<AddFigures> out;
  for (const auto& [from, to] : calls) {
    AddFigures f{.wall_ms = Ms(to - from)};
    for (const auto& [a, z] : held) {
      const auto lo = std::max(a, from), hi = std::min(z, to);
      if (hi <= lo) continue;
      f.held_ms += Ms(hi - lo);
      f.longest_ms = std::max(f.longest_ms, Ms(hi - lo));
    }
    out.push_back(f);
  }
  return out;
}

// The median and the worst of one figure.
std::pair<double, double> Pick(const std::vector<AddFigures>& figures, double AddFigures::*field) {
  std::vector<double> v;
  for (const auto& f : figures) v.push_back(f.*field);
  return {Median(v), *std::max_element(v.begin(), v.end())};
}

// The medians as counters and one line with the worst beside them; with a
// target, whether the worst time under the lock met it.
void Report(benchmark::State& state, const std::vector<AddFigures>& figures, const std::string& what,
            double held_target_ms = 0) {
  const auto [wall, wall_max] = Pick(figures, &AddFigures::wall_ms);
  const auto [held, held_max] = Pick(figures, &AddFigures::held_ms);
  const auto [longest, longest_max] = Pick(figures, &AddFigures::longest_ms);
  state.counters["wall_ms"] = wall;
  state.counters["held_ms"] = held;
  state.counters["longest_hold_ms"] = longest;
  const std::string target =
      held_target_ms > 0 ? fmt::format(", target under {:g}: {}", held_target_ms, Verdict(held_max < held_target_ms))
                         : "";
  std::printf(
      "%s: wall %.1f ms (worst %.1f), mu_ held %.1f ms (worst %.1f%s), longest single hold %.1f ms (worst %.1f)\n",
      what.c_str(), wall, wall_max, held, held_max, target.c_str(), longest, longest_max);
}

// One measured call: its span and, when it failed, why.
struct Call {
  Span span;
  std::string failed;
};

// Each iteration: a Bench of `p` and `n` calls of `call` while the watcher
// runs; the figures of every call. Stops at the first failure, in `failed`.
std::vector<AddFigures> Watched(benchmark::State& state, const profile::Profile& p, const BenchSetup& setup, int n,
                                std::string& failed, const std::function<Call(Bench&, int)>& call) {
  std::vector<AddFigures> figures;
  for (auto _ : state) {
    Bench b(p, setup);
    if (!b.failed.empty()) {
      failed = b.failed;
      break;
    }
    std::vector<Span> calls;
    HoldWatch watch(ServicePeer::Mu(*b.svc));
    for (int i = 0; i < n && failed.empty(); ++i) {
      Call c = call(b, i);
      calls.push_back(c.span);
      failed = std::move(c.failed);
    }
    for (const auto& f : FiguresOf(calls, watch.Stop())) figures.push_back(f);
  }
  return figures;
}

void BM_RuleAddLockHold(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const int nodes = large ? 2000 : 10, rules = large ? 5000 : 20, adds = large ? 8 : 30;
  SsServer ss;
  if (!ss.ok) {
    state.SkipWithError("ss-server did not start");
    return;
  }
  const profile::Profile p = SiteProfile(nodes, rules, ss.port);
  std::string failed;
  const auto figures = Watched(state, p, {}, adds, failed, [&](Bench& b, int i) {
    const std::string rule =
        fmt::format("DOMAIN-SUFFIX,held{}.example,{}", i % 4, (i / 4) % 2 == 0 ? "DIRECT" : "REJECT");
    Call c{{Clock::now(), {}}, {}};
    auto r = b.svc->RulesSlice().AddRule({.rule = rule, .position = 0});
    c.span.second = Clock::now();
    if (!r) {
      c.failed = "add: " + r.error().message;
    } else if (!r->applied || !r->reloaded) {
      c.failed = "the add was not applied and reloaded";
    } else if (!b.Located(static_cast<std::size_t>(nodes))) {
      c.failed = "the location pass did not finish";
    }
    // The location pass each reload starts takes the lock too: it has
    // ended before the next add.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return c;
  });
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  Report(state, figures,
         fmt::format("Rule add, {} nodes and {} rules, engine running ({} adds)", nodes, rules, figures.size()));
}
BENCHMARK(BM_RuleAddLockHold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// A restore preview of a full backup against a live profile of 1,000 nodes
// and 5,000 rules; the backup differs in every 97th rule, every 50th node's
// password and the selection. The engine is not started: the preview never
// calls it.
void BM_RestorePreviewLockHold(benchmark::State& state) {
  constexpr int kNodes = 1000, kRules = 5000, kPreviews = 8;
  const profile::Profile live = SiteProfile(kNodes, kRules, FreePort());
  profile::Profile other = live;
  for (std::size_t i = 0; i < other.rules.size(); i += 97) {
    other.rules[i] = fmt::format("DOMAIN,moved{}.example,DIRECT", i);
  }
  for (std::size_t i = 0; i < other.proxies.size(); i += 50) other.proxies[i].node.password = fmt::format("pw-{}", i);
  auto doc = backup::ExportFull(other, backup::Selections{{"Proxy", NodeName(3)}}, {});
  if (!doc) {
    state.SkipWithError(doc.error().message.c_str());
    return;
  }
  const std::string data = backup::Encode(*doc, -1);
  std::string failed;
  const auto figures = Watched(state, live, {.start = false}, kPreviews, failed, [&](Bench& b, int) {
    Call c{{Clock::now(), {}}, {}};
    auto r = b.svc->BackupsSlice().PreviewRestore(core::Context(), {.data = data});
    c.span.second = Clock::now();
    if (!r) {
      c.failed = "preview: " + r.error().message;
    } else if (!r->can_apply) {
      c.failed = "the preview cannot apply";
    }
    return c;
  });
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  Report(state, figures,
         fmt::format("Restore preview, {} nodes and {} rules ({} previews)", kNodes, kRules, figures.size()), 20);
}
BENCHMARK(BM_RestorePreviewLockHold)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::daemon
