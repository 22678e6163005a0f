// Subscription operations on provider-size bodies, each against baselines
// measured in the same run:
// - UpdateSubscriptions of one subscription whose body is a Clash document
//   of 5,000 shadowsocks proxies (about 5 MB with its groups, rules and
//   rule providers) served by a local nginx, with the engine running: at
//   most ParseSubscription of the body plus a cold engine start of the
//   resulting document plus 300 ms, and a peak resident growth under 15
//   times the body;
// - the same with a base64 body of 10,000 share links: under 1 s;
// - AutoUpdate over 500 subscriptions none of which is due: under 2 ms;
// - PreviewSubscription of a rename that touches every one of 5,000 cached
//   nodes, in a profile of 1,000 rules: under 100 ms.
// Every proxy points at one local ss-server; the data folder already knows
// where every node exits, so the location pass after each reload has
// nothing to do.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/daemon_bench.h"
#include "internal/b64/b64.h"
#include "internal/daemon/kernel/stores.h"
#include "internal/node/share.h"
#include "internal/node/subscription.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {
namespace {

using namespace benchkit;

constexpr const char* kSub = "airport";

// --- the provider ---

// nginx serving the folder www/ with a plan header and an access log.
struct Provider : StaticSite {
  Provider()
      : StaticSite("      add_header Subscription-Userinfo \"upload=1024; download=2048; total=107374182400\";\n"
                   "      add_header Profile-Update-Interval 24;\n") {}
};

// --- bodies ---

std::string SubNodeName(int i) { return fmt::format("{} {:05d} | IPLC", kRegions[i % 8], i); }

// A provider's Clash document: `nodes` shadowsocks proxies of the
// ss-server at `ss` (with "udp" as given, so that two documents differ in
// every proxy), the groups a provider hands out (each service group lists
// every proxy again), rules and rule providers.
std::string ClashBody(int nodes, int ss, bool udp) {
  static const char* const kServices[] = {"Netflix", "YouTube", "Disney+", "Spotify", "Telegram", "OpenAI",
                                          "Google",  "Microsoft", "Apple", "Steam",   "TikTok",   "Twitter",
                                          "Bilibili", "Games",  "Ads",     "Others"};
  std::string out =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:9090\n"
      "dns:\n  enable: true\n  nameserver: [223.5.5.5, 119.29.29.29]\n  fake-ip-filter: ['*.lan', "
      "localhost.ptlogin2.qq.com]\nproxies:\n";
  for (int i = 0; i < nodes; ++i) {
    out += fmt::format(
        "  - name: \"{}\"\n    type: ss\n    server: 127.0.0.1\n    port: {}\n    cipher: {}\n    password: {}\n"
        "    udp: {}\n",
        SubNodeName(i), ss, kMethod, kPassword, udp ? "true" : "false");
  }
  out += "proxy-groups:\n";
  auto group = [&](const std::string& name, const char* type, const std::vector<std::string>& first, int from,
                   int step, const char* extra) {
    out += fmt::format("  - name: {}\n    type: {}\n{}    proxies:\n", name, type, extra);
    for (const auto& f : first) out += "      - " + f + "\n";
    for (int i = from; i < nodes; i += step) out += "      - \"" + SubNodeName(i) + "\"\n";
  };
  group("Proxy", "select", {"Auto", "Fallback", "DIRECT"}, 0, 1, "");
  group("Auto", "url-test", {}, 0, 1, "    url: http://www.gstatic.com/generate_204\n    interval: 300\n");
  group("Fallback", "fallback", {}, 0, 1, "    url: http://www.gstatic.com/generate_204\n    interval: 300\n");
  for (int r = 0; r < 8; ++r) group(std::string(kRegions[r]) + " nodes", "select", {}, r, 8, "");
  for (const char* s : kServices) group(s, "select", {"Proxy", "Auto", "DIRECT"}, 0, 1, "");
  out += "rule-providers:\n";
  for (const char* s : kServices) {
    out += fmt::format(
        "  {0}:\n    type: http\n    behavior: classical\n    url: https://rules.example/{0}.yaml\n    path: "
        "./ruleset/{0}.yaml\n    interval: 86400\n",
        s);
  }
  out += "rules:\n";
  for (const char* s : kServices) out += fmt::format("  - RULE-SET,{0},{0}\n", s);
  for (int i = 0; i < 43000; ++i) {
    out += fmt::format("  - DOMAIN-SUFFIX,site{}.example,{}\n", i, kServices[i % 16]);
  }
  out += "  - GEOIP,CN,DIRECT\n  - MATCH,Proxy\n";
  return out;
}

// `links` ss:// share links with CRLF line ends, in base64.
failure::Result<std::string> LinksBody(int links, int ss) {
  std::string text;
  for (int i = 0; i < links; ++i) {
    auto link = node::ShareURI(SsEntry(SubNodeName(i), ss, kPassword).node);
    if (!link) return std::unexpected(link.error());
    text += link->uri + "\r\n";
  }
  return b64::Encode(text);
}

std::vector<std::string> SubNodeNames(int nodes) {
  std::vector<std::string> names;
  for (int i = 0; i < nodes; ++i) names.push_back(SubNodeName(i));
  return names;
}

// A profile whose select group "Proxy" uses the one subscription at `url`.
profile::Profile WithSubscription(const std::string& url) {
  profile::Profile p = LoopbackProfile();
  p.subscriptions.push_back({.name = kSub, .url = url, .interval = "24h"});
  p.groups.push_back({.name = "Proxy", .type = "select", .proxies = {"DIRECT"}, .use = {kSub}});
  p.rules.push_back("MATCH,Proxy");
  p.ApplyDefaults();
  return p;
}

// The best of `rounds` parses of `body`; -1 when one fails or does not
// find `nodes` nodes.
double ParseMillis(const std::string& body, std::size_t nodes, int rounds) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto r = node::ParseSubscription(body);
    const double ms = Millis(start);
    if (!r || r->nodes.size() != nodes) return -1;
    benchmark::DoNotOptimize(r);
    t.push_back(ms);
  }
  return Best(t);
}

// What one benchmark of UpdateSubscriptions found.
struct UpdateRun {
  std::vector<double> took;
  long peak_kb = -1;  // the largest growth over the rounds
  double parse_ms = -1;
  double cold_ms = -1;
  std::size_t body_bytes = 0;
  std::string failed;
};

// Serves `bodies[round % 2]` (of `nodes[round % 2]` nodes) and updates the
// subscription from it `rounds` times after one unmeasured first download,
// with the parse of each body beside; then a cold start of the document the
// updates left, with the service's engine stopped (it holds the ports).
UpdateRun RunUpdates(const std::string& file, const std::string (&bodies)[2], const std::size_t (&nodes)[2],
                     int rounds) {
  UpdateRun run;
  Provider provider;
  if (!provider.ok) {
    run.failed = "nginx did not start";
    return run;
  }
  const profile::Profile p = WithSubscription(provider.URL(file));
  Bench b(p, BenchSetup{.located = SubNodeNames(static_cast<int>(std::max(nodes[0], nodes[1])))});
  if (!b.failed.empty()) {
    run.failed = b.failed;
    return run;
  }
  run.body_bytes = bodies[0].size();
  for (int round = 0; round <= rounds && run.failed.empty(); ++round) {
    const std::size_t k = static_cast<std::size_t>(round % 2);
    provider.Serve(file, bodies[k]);
    const bool peak_ok = ResetPeak();
    const long rss = StatusKB("VmRSS:");
    const auto start = Clock::now();
    auto r = b.svc->SubscriptionsSlice().UpdateSubscriptions(core::Context(), {kSub});
    const double ms = Millis(start);
    const long peak = StatusKB("VmHWM:");
    if (!r) {
      run.failed = "update: " + r.error().message;
    } else if (r->size() != 1 || !(*r)[0].error.empty() || (*r)[0].nodes != static_cast<std::int64_t>(nodes[k])) {
      run.failed = fmt::format("update took {} node(s): {}", r->empty() ? 0 : (*r)[0].nodes,
                               r->empty() ? "no result" : (*r)[0].error);
    } else if (!b.Located(nodes[k])) {
      run.failed = "the exit-location pass after the update did not finish";
    } else if (round > 0) {  // the first fills an empty cache
      run.took.push_back(ms);
      if (peak_ok && rss > 0 && peak > 0) run.peak_kb = std::max(run.peak_kb, peak - rss);
      const double parse = ParseMillis(bodies[k], nodes[k], 1);
      if (parse < 0) run.failed = "the body does not parse to all its nodes";
      run.parse_ms = run.parse_ms < 0 ? parse : std::min(run.parse_ms, parse);
    }
  }
  if (!run.failed.empty()) return run;
  auto config = b.svc->Compiled(true);
  if (!config) {
    run.failed = "compile: " + config.error().message;
    return run;
  }
  (void)b.svc->Stop();
  run.cold_ms = ColdStartMillis(*config, b.mixed, 3);
  if (run.cold_ms < 0) run.failed = "the cold start of the updated document failed";
  return run;
}

void BM_SubscriptionUpdateClash5000(benchmark::State& state) {
  constexpr int kNodes = 5000, kRounds = 4;
  SsServer ss;
  if (!ss.ok) {
    state.SkipWithError("ss-server did not start");
    return;
  }
  const std::string bodies[2] = {ClashBody(kNodes, ss.port, true), ClashBody(kNodes, ss.port, false)};
  const std::size_t nodes[2] = {kNodes, kNodes};
  UpdateRun run;
  for (auto _ : state) run = RunUpdates("sub.yaml", bodies, nodes, kRounds);
  if (!run.failed.empty()) {
    state.SkipWithError(run.failed.c_str());
    return;
  }
  const double best = Best(run.took), budget = run.parse_ms + run.cold_ms + 300;
  const double body_kb = static_cast<double>(run.body_bytes) / 1024;
  const double peak_x = run.peak_kb < 0 ? -1 : static_cast<double>(run.peak_kb) / body_kb;
  state.counters["update_ms"] = best;
  state.counters["parse_ms"] = run.parse_ms;
  state.counters["cold_start_ms"] = run.cold_ms;
  state.counters["ratio"] = best / budget;
  state.counters["peak_x_body"] = peak_x;
  std::printf("Subscription update, Clash document of %d nodes (%.1f MB) from nginx, engine running: best %.1f ms, "
              "median %.1f ms; parse %.1f ms, cold engine start %.1f ms; %.2f of the budget (target <= parse + "
              "cold start + 300 ms = %.1f ms): %s\n",
              kNodes, body_kb / 1024, best, Median(run.took), run.parse_ms, run.cold_ms, best / budget, budget,
              Verdict(best <= budget));
  std::printf("Subscription update, peak resident growth: %.1f MB, %.1f times the body (target < 15): %s\n",
              static_cast<double>(run.peak_kb) / 1024, peak_x, Verdict(peak_x >= 0 && peak_x < 15));
}
BENCHMARK(BM_SubscriptionUpdateClash5000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SubscriptionUpdateLinks10k(benchmark::State& state) {
  constexpr int kLinks = 10000, kRounds = 4;
  SsServer ss;
  if (!ss.ok) {
    state.SkipWithError("ss-server did not start");
    return;
  }
  // The second body lacks the last link, so that each update changes the
  // node list.
  auto full = LinksBody(kLinks, ss.port), less = LinksBody(kLinks - 1, ss.port);
  if (!full || !less) {
    state.SkipWithError("share links failed");
    return;
  }
  const std::string bodies[2] = {std::move(*full), std::move(*less)};
  const std::size_t nodes[2] = {kLinks, kLinks - 1};
  UpdateRun run;
  for (auto _ : state) run = RunUpdates("links.txt", bodies, nodes, kRounds);
  if (!run.failed.empty()) {
    state.SkipWithError(run.failed.c_str());
    return;
  }
  const double best = Best(run.took), budget = 1000;
  state.counters["update_ms"] = best;
  state.counters["parse_ms"] = run.parse_ms;
  state.counters["cold_start_ms"] = run.cold_ms;
  state.counters["ratio"] = best / budget;
  std::printf("Subscription update, base64 body of %d links (%.1f MB), engine running: best %.1f ms, median "
              "%.1f ms; parse %.1f ms, cold engine start %.1f ms; %.2f of the budget (target < 1000 ms): %s\n",
              kLinks, static_cast<double>(run.body_bytes) / (1024 * 1024), best, Median(run.took), run.parse_ms,
              run.cold_ms, best / budget, Verdict(best < budget));
}
BENCHMARK(BM_SubscriptionUpdateLinks10k)->Unit(benchmark::kMillisecond)->Iterations(1);

// A cache file of the subscription: `nodes` nodes downloaded `age` ago.
std::string CacheFile(const std::vector<std::string>& names, int ss, core::Instant at) {
  SubCache c;
  c.format = "clash";
  c.updated_at = at;
  c.last_attempt = at;
  for (const auto& n : names) c.nodes.push_back(SsEntry(n, ss, kPassword).node);
  return tree::WriteYAML(tree::Encode(c, tree::Form::kYAML));
}

void BM_SubscriptionAutoUpdateNothingDue(benchmark::State& state) {
  constexpr int kSubs = 500, kEach = 10, kRounds = 200;
  static const char* const kIntervals[] = {"24h", "12h", "6h", "1h", "manual"};
  Provider provider;
  if (!provider.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  profile::Profile p = WithSubscription(provider.URL("never.yaml"));
  p.subscriptions.clear();
  p.groups.front().use.clear();
  BenchSetup setup{.start = false};
  const core::Instant now = core::Instant::Now();
  for (int s = 0; s < kSubs; ++s) {
    const std::string name = fmt::format("sub {:03d}", s);
    p.subscriptions.push_back({.name = name, .url = provider.URL(name + ".yaml"), .interval = kIntervals[s % 5]});
    p.groups.front().use.push_back(name);
    std::vector<std::string> names;
    for (int i = 0; i < kEach; ++i) names.push_back(fmt::format("{} {:03d}-{:02d}", kRegions[i % 8], s, i));
    setup.files.emplace_back("subscriptions/" + SafeName(name) + ".yaml", CacheFile(names, 8388, now));
  }
  std::vector<double> took;
  std::string failed;
  for (auto _ : state) {
    Bench b(p, setup);
    if (!b.failed.empty()) {
      failed = b.failed;
      break;
    }
    b.svc->SubscriptionsSlice().AutoUpdate(core::Context());  // the first reads every cache file
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      b.svc->SubscriptionsSlice().AutoUpdate(core::Context());
      took.push_back(Millis(start));
    }
  }
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const bool right = provider.Served() == 0;
  const double median = Median(took), budget = 2;
  state.counters["decide_ms"] = median;
  state.counters["ratio"] = median / budget;
  std::printf("AutoUpdate over %d subscriptions, none due: median %.3f ms, best %.3f ms; %.2f of the budget "
              "(target < 2 ms)%s: %s\n",
              kSubs, median, Best(took), median / budget, right ? "" : ", DOWNLOADED", Verdict(right && median < budget));
}
BENCHMARK(BM_SubscriptionAutoUpdateNothingDue)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SubscriptionPreviewRenameAll(benchmark::State& state) {
  constexpr int kNodes = 5000, kRules = 1000, kNamed = 200, kRounds = 10;
  static const std::map<std::string, std::string> kCountry = {{"HK", "Hong Kong"}, {"JP", "Japan"},
                                                              {"SG", "Singapore"}, {"US", "United States"},
                                                              {"TW", "Taiwan"},    {"KR", "Korea"},
                                                              {"DE", "Germany"},   {"GB", "United Kingdom"}};
  profile::Profile p = WithSubscription("http://127.0.0.1:9/never.yaml");
  // Rules name groups, and one in five a node of the subscription.
  p.groups.push_back({.name = "Streaming", .type = "select", .proxies = {"Proxy", SubNodeName(1), SubNodeName(2)}});
  p.rules.clear();
  for (int i = 0; i < kRules; ++i) {
    const std::string policy = i % 5 == 0 ? SubNodeName(i * 5 % kNodes) : (i % 2 ? "Proxy" : "Streaming");
    p.rules.push_back(fmt::format("DOMAIN-SUFFIX,site{}.example,{}", i, policy));
  }
  p.rules.push_back("MATCH,Proxy");
  BenchSetup setup{.start = false};
  setup.files.emplace_back("subscriptions/" + SafeName(kSub) + ".yaml",
                           CacheFile(SubNodeNames(kNodes), 8388, core::Instant::Now()));
  setup.files.emplace_back("state.json", fmt::format(R"({{"selected":{{"Proxy":"{}"}}}})", SubNodeName(3)));
  api::SubscriptionSet req;
  req.name = kSub;
  req.rename.emplace();
  for (const auto& [code, country] : kCountry) req.rename->push_back({.pattern = "^" + code + " ", .replace = country + " "});
  std::vector<double> took;
  std::string failed;
  api::SubscriptionPreview answer;
  for (auto _ : state) {
    Bench b(p, setup);
    if (!b.failed.empty()) {
      failed = b.failed;
      break;
    }
    for (int i = 0; i < kRounds && failed.empty(); ++i) {
      const auto start = Clock::now();
      auto r = b.svc->SubscriptionsSlice().PreviewSubscription(req);
      const double ms = Millis(start);
      if (!r) failed = "preview: " + r.error().message;
      else {
        took.push_back(ms);
        answer = std::move(*r);
      }
    }
  }
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  // Every node is renamed; the named ones (rules, Streaming, the selection)
  // follow.
  const bool right = answer.total == kNodes && answer.renamed == kNodes && answer.follow.size() >= kNamed;
  const double best = Best(took), budget = 100;
  state.counters["preview_ms"] = best;
  state.counters["ratio"] = best / budget;
  std::printf("Subscription preview renaming all %d cached nodes, %d rules: best %.1f ms, median %.1f ms; %zu "
              "references follow; %.2f of the budget (target < 100 ms)%s: %s\n",
              kNodes, kRules, best, Median(took), answer.follow.size(), best / budget, right ? "" : ", WRONG",
              Verdict(right && best < budget));
}
BENCHMARK(BM_SubscriptionPreviewRenameAll)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::daemon
