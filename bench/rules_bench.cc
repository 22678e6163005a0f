// Rule operations on a profile of 5,000 nodes and 10,000 rules with the
// engine running, against one resolve and one cold engine start of the
// same profile measured in the same run:
// - AddRule for real: at most the cold start plus 250 ms;
// - AddRule as a dry run: under 150 ms; with 20 live temporary layers (10
//   with hosts) at most 3 times the plain dry run;
// - Sites: at most a resolve plus 10 ms;
// - a verbose Explain: at most a resolve plus 5 ms;
// - the live end of a temporary rule with a fallback (the clock moved, the
//   expiry step run): under 10 ms, beside one reload;
// - AddRuleList of a 1,000,000-line list from a local nginx: under 3 s,
//   peak resident growth under 400 MB.
// Every node points at one local ss-server; the data folder already knows
// where every node exits.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/daemon_bench.h"

namespace ostrel::daemon {
namespace {

using namespace benchkit;

// The best of `rounds` dry runs of adding `rule`; -1 on a failure.
double DryMillis(Service& svc, const std::string& rule, int rounds, std::string& failed) {
  std::vector<double> t;
  for (int i = 0; i < rounds && failed.empty(); ++i) {
    const auto start = Clock::now();
    auto r = svc.RulesSlice().AddRule({.rule = rule, .position = 0, .dry_run = true});
    const double ms = Millis(start);
    if (!r) failed = "dry run: " + r.error().message;
    else if (r->applied) failed = "the dry run applied";
    else t.push_back(ms);
  }
  return Best(t);
}

void BM_RuleOperations(benchmark::State& state) {
  constexpr int kNodes = 5000, kRules = 10000, kRounds = 3, kListLines = 1000000;
  SsServer ss;
  if (!ss.ok) {
    state.SkipWithError("ss-server did not start");
    return;
  }
  StaticSite files;
  if (!files.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  {
    std::string list;
    list.reserve(static_cast<std::size_t>(kListLines) * 24);
    for (int i = 0; i < kListLines; ++i) list += fmt::format("host{}.list.example\n", i);
    files.dir.Write("www/big.txt", list);
  }
  const profile::Profile p = SiteProfile(kNodes, kRules, ss.port);
  // The service clock runs `shift` ahead of the wall clock.
  auto shift = std::make_shared<std::atomic<std::int64_t>>(0);
  BenchSetup setup;
  setup.clock = [shift] {
    return core::Instant(std::chrono::system_clock::now() + std::chrono::seconds(shift->load()));
  };

  std::vector<double> real, dry, dry_layers, live_end, reload, sites, explain, list_ms;
  double resolve_ms = -1, cold_ms = -1;
  long peak_kb = -1;
  std::string failed;
  for (auto _ : state) {
    Bench b(p, setup);
    if (!b.failed.empty()) {
      failed = b.failed;
      break;
    }
    resolve_ms = b.resolve_ms;
    cold_ms = b.cold_ms;
    Service& svc = *b.svc;

    // For real: each adds a new line, saved and reloaded.
    for (int i = 0; i < kRounds && failed.empty(); ++i) {
      const auto start = Clock::now();
      auto r = svc.RulesSlice().AddRule({.rule = fmt::format("DOMAIN-SUFFIX,added{}.example,DIRECT", i), .position = 0});
      const double ms = Millis(start);
      if (!r) failed = "add: " + r.error().message;
      else if (!r->applied || !r->reloaded) failed = "the add was not applied and reloaded";
      else if (!b.Located(kNodes)) failed = "the exit-location pass after the add did not finish";
      else real.push_back(ms);
    }
    if (!failed.empty()) break;

    const double plain = DryMillis(svc, "DOMAIN-SUFFIX,dry.example,DIRECT", 5, failed);
    if (!failed.empty()) break;
    dry.push_back(plain);

    // 20 temporary layers for two hours, 10 of them naming hosts.
    for (int i = 0; i < 20 && failed.empty(); ++i) {
      const std::string rule = i % 2 ? fmt::format("DOMAIN-SUFFIX,temp{}.example,DIRECT", i)
                                     : fmt::format("DST-PORT,{},DIRECT", 20000 + i);
      auto r = svc.RulesSlice().AddRule({.rule = rule, .position = 0, .for_ = "2h"});
      if (!r) failed = "temporary add: " + r.error().message;
      else if (!r->temporary) failed = "the add made no temporary rule";
    }
    if (!failed.empty()) break;
    dry_layers.push_back(DryMillis(svc, "DOMAIN-SUFFIX,dry.example,DIRECT", 5, failed));
    if (!failed.empty()) break;

    for (int i = 0; i < 5 && failed.empty(); ++i) {
      const auto start = Clock::now();
      auto r = svc.RulesSlice().Sites();
      const double ms = Millis(start);
      if (!r) failed = "sites: " + r.error().message;
      else sites.push_back(ms);
      benchmark::DoNotOptimize(r);
    }
    for (int i = 0; i < 5 && failed.empty(); ++i) {
      api::ExplainRequest req;
      req.host = fmt::format("a.site{}.example", kRules - 1);
      req.port = 443;
      req.verbose = true;
      const auto start = Clock::now();
      auto r = svc.RulesSlice().Explain(core::Context(), req);
      const double ms = Millis(start);
      if (!r) failed = "explain: " + r.error().message;
      else explain.push_back(ms);
      benchmark::DoNotOptimize(r);
    }
    if (!failed.empty()) break;

    // A live end: DIRECT for ten minutes over a site that goes through
    // Proxy otherwise, so that its end switches back to Proxy.
    {
      auto r = svc.RulesSlice().AddRule({.rule = "DOMAIN-SUFFIX,site1.example,DIRECT", .position = 0, .for_ = "10m"});
      if (!r || !r->temporary || !r->temporary->switches_live) {
        failed = r ? "the temporary rule has no fallback" : "temporary add: " + r.error().message;
        break;
      }
      shift->store(11 * 60);
      const auto start = Clock::now();
      svc.RulesSlice().ExpireTemp();
      live_end.push_back(Millis(start));
    }
    // One reload: the end of a layer without a host (no fallback).
    {
      auto r = svc.RulesSlice().AddRule({.rule = "DST-PORT,29999,DIRECT", .position = 0, .for_ = "10m"});
      if (!r || !r->temporary) {
        failed = r ? "the add made no temporary rule" : "temporary add: " + r.error().message;
        break;
      }
      shift->store(22 * 60);
      const auto start = Clock::now();
      svc.RulesSlice().ExpireTemp();
      reload.push_back(Millis(start));
      if (!b.Located(kNodes)) {
        failed = "the exit-location pass after the reload did not finish";
        break;
      }
    }

    // The rule list.
    {
      const bool peak_ok = ResetPeak();
      const long rss = StatusKB("VmRSS:");
      const auto start = Clock::now();
      auto r = svc.RulesSlice().AddRuleList(core::Context(), {.name = "Big", .url = files.URL("big.txt"), .via = "direct"});
      const double ms = Millis(start);
      const long peak = StatusKB("VmHWM:");
      if (!r) {
        failed = "rule list: " + r.error().message;
        break;
      }
      if (!r->applied) {
        failed = "the rule list was not applied";
        break;
      }
      list_ms.push_back(ms);
      if (peak_ok && rss > 0 && peak > 0) peak_kb = peak - rss;
    }
  }
  // What was measured is printed even when a later step failed.
  if (!failed.empty()) state.SkipWithError(failed.c_str());
  if (real.empty()) return;
  const double real_ms = Best(real), real_budget = cold_ms + 250;
  std::printf("Rules, AddRule for real (%d nodes, %d rules, engine running): best %.1f ms, median %.1f ms, a cold "
              "engine start %.1f ms; %.2f of the budget (target <= cold start + 250 ms = %.1f ms): %s\n",
              kNodes, kRules, real_ms, Median(real), cold_ms, real_ms / real_budget, real_budget,
              Verdict(real_ms <= real_budget));
  if (dry.empty()) return;
  const double dry_ms = dry[0], dry_budget = 150;
  std::printf("Rules, AddRule dry run: best %.1f ms; %.2f of the budget (target < 150 ms): %s\n", dry_ms,
              dry_ms / dry_budget, Verdict(dry_ms < dry_budget));
  if (dry_layers.empty()) return;
  const double layered = dry_layers[0], layered_budget = 3 * dry_ms;
  std::printf("Rules, AddRule dry run with 20 live temporary layers (10 with hosts): best %.1f ms, %.2f times the "
              "plain dry run; %.2f of the budget (target <= 3x = %.1f ms): %s\n",
              layered, layered / dry_ms, layered / layered_budget, layered_budget, Verdict(layered <= layered_budget));
  if (sites.empty() || explain.empty()) return;
  const double sites_ms = Best(sites), sites_budget = resolve_ms + 10;
  std::printf("Rules, Sites: best %.1f ms, a resolve %.1f ms; %.2f of the budget (target <= resolve + 10 ms = "
              "%.1f ms): %s\n",
              sites_ms, resolve_ms, sites_ms / sites_budget, sites_budget, Verdict(sites_ms <= sites_budget));
  const double explain_ms = Best(explain), explain_budget = resolve_ms + 5;
  std::printf("Rules, verbose Explain: best %.1f ms, a resolve %.1f ms; %.2f of the budget (target <= resolve + "
              "5 ms = %.1f ms): %s\n",
              explain_ms, resolve_ms, explain_ms / explain_budget, explain_budget,
              Verdict(explain_ms <= explain_budget));
  if (live_end.empty() || reload.empty()) return;
  const double end_ms = live_end[0], end_budget = 10;
  std::printf("Rules, live end of a temporary rule with a fallback: %.2f ms (one reload: %.1f ms); %.2f of the "
              "budget (target < 10 ms): %s\n",
              end_ms, reload[0], end_ms / end_budget, Verdict(end_ms < end_budget));
  if (list_ms.empty()) return;
  const double lm = list_ms[0], list_budget = 3000;
  const double peak_mb = static_cast<double>(peak_kb) / 1024;
  std::printf("Rules, AddRuleList of %d lines from nginx: %.1f ms; %.2f of the budget (target < 3000 ms): %s\n",
              kListLines, lm, lm / list_budget, Verdict(lm < list_budget));
  std::printf("Rules, AddRuleList peak resident growth: %.1f MB; %.2f of the budget (target < 400 MB): %s\n",
              peak_mb, peak_mb / 400, Verdict(peak_kb >= 0 && peak_mb < 400));
  state.counters["add_ms"] = real_ms;
  state.counters["dry_ms"] = dry_ms;
  state.counters["dry_layers_ms"] = layered;
  state.counters["sites_ms"] = sites_ms;
  state.counters["explain_ms"] = explain_ms;
  state.counters["live_end_ms"] = end_ms;
  state.counters["reload_ms"] = reload[0];
  state.counters["rulelist_ms"] = lm;
  state.counters["rulelist_peak_mb"] = peak_mb;
  state.counters["resolve_ms"] = resolve_ms;
  state.counters["cold_start_ms"] = cold_ms;
}
BENCHMARK(BM_RuleOperations)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::daemon
