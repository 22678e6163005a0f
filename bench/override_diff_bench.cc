// The diff of two override states of 5,000 nodes and 10,000 rules with
// changed, added and moved entries (target: under 100 ms).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/daemon_bench.h"
#include "internal/daemon/modules/diff.h"
#include "internal/profile/resolve.h"

namespace ostrel::daemon {
namespace {

using namespace benchkit;

// Both profiles are built, edited and resolved once, before the timed loop, so the samples cover
// only the diff. It gets the raw rule lists next to the resolved profiles.
void BM_OverrideDiff(benchmark::State& state) {
  profile::Profile before = SiteProfile(5000, 9999, 9);
  profile::Profile after = before.Clone();
  // Touches 100 nodes, one in fifty: node 0 gets port 10000, node 50 gets 10050, node 4950 gets
  // 14950, all within the port range.
  for (int i = 0; i < 5000; i += 50) after.proxies[static_cast<std::size_t>(i)].node.port = 10000 + i;
  for (int i = 0; i < 100; ++i) after.proxies.push_back(SsEntry(fmt::format("new {}", i), 9, kPassword));
  // Swaps the first two blocks of 100 rules: old rule 100 becomes the first, old rule 0 lands at
  // index 100, and everything from 200 on stays put. Needs at least 200 rules.
  std::rotate(after.rules.begin(), after.rules.begin() + 100, after.rules.begin() + 200);
  auto a = profile::Resolve(before, {});
  auto b = profile::Resolve(after, {});
  if (!a || !b) {
    state.SkipWithError("the profiles do not resolve");
    return;
  }
  std::vector<double> t;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto d = modules::OverrideDiff(*a, *b, before.rules, after.rules);
    t.push_back(Millis(start));
    benchmark::DoNotOptimize(d);
  }
  std::printf("override diff of 5,000 nodes and 10,000 rules: %.1f ms (target under 100 ms) %s\n", Best(t),
              Verdict(Best(t) < 100));
}
BENCHMARK(BM_OverrideDiff)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::daemon
