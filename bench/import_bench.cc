// The Clash configuration import on a generated 5 MB configuration (5,000
// proxies, 100 groups, 20,000 rules, 20 rule providers):
// - ClashForImport alone beside the plain Clash body reader on the same
//   bytes, measured in the same run (target: at most 2 times the reader);
// - the whole import through the service, dry run and real (which also
//   saves a recovery point and the profile), each under 1 s, with the
//   growth of the resident set's peak under 20 times the body.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/daemon_bench.h"
#include "internal/daemon/service.h"
#include "internal/node/subscription.h"
#include "internal/profile/clash.h"
#include "internal/profile/starter.h"

namespace ostrel::daemon {
namespace {

using namespace benchkit;

// Builds one large Clash document in memory and times its import, first through the parsing
// functions alone and then through a service on a throwaway folder. The benchmarks all call
// Generated, which uses no randomness, so separate processes measure the same bytes. The parsing
// comparison alternates the two functions and divides their best times, while the service runs
// share ImportThroughService, which also tracks memory. Groups list proxies and rules point at
// groups by their text, so a name format changed in one loop of Generated needs the same change in
// the others.
constexpr int kProxies = 5000;
// Counts the group Proxy too, so the numbered ones run from Group 001 to Group 099.
constexpr int kGroups = 100;
constexpr int kRules = 20000;
constexpr int kProviders = 20;

std::string Generated() {
  std::string y = "mode: rule\nmixed-port: 7890\nallow-lan: false\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    if (i % 2 == 0) {
      // The unsigned factors make the products wrap modulo 2^32 instead of overflowing int, and
      // each fits eight hex digits: i = 2 gives pw-3c6ef362-00013c6e. The first factor is odd, so
      // no two of these proxies share a password.
      y += fmt::format(
          "  - {{name: \"{} node {:05d}\", type: ss, server: ss{}.servers.example-provider.net, port: {}, cipher: "
          "aes-128-gcm, password: \"pw-{:08x}-{:08x}\", udp: true, tfo: false, skip-cert-verify: false}}\n",
          kRegions[i % 8], i, i, 10000 + i % 50000, i * 2654435761u, i * 40503u);
    } else {
      y += fmt::format(
          "  - {{name: \"{} node {:05d}\", type: vmess, server: vm{}.servers.example-provider.net, port: 443, uuid: "
          "{:08x}-1111-4222-8333-{:012x}, alterId: 0, cipher: auto, tls: true, servername: "
          "vm{}.servers.example-provider.net, network: ws, ws-opts: {{path: \"/ws/{:06d}\", headers: {{Host: "
          "vm{}.servers.example-provider.net}}}}}}\n",
          kRegions[i % 8], i, i, i, static_cast<unsigned long long>(i) * 7919u, i, i, i);
    }
  }
  y += "proxy-groups:\n";
  y += "  - {name: Proxy, type: select, proxies: [";
  for (int g = 1; g < kGroups; ++g) y += fmt::format("{}\"Group {:03d}\"", g > 1 ? ", " : "", g);
  y += "]}\n";
  const char* types[] = {"url-test", "fallback", "load-balance", "select"};
  for (int g = 1; g < kGroups; ++g) {
    y += fmt::format("  - {{name: \"Group {:03d}\", type: {}, url: \"https://cp.example.com/generate_204\", "
                     "interval: 300, proxies: [",
                     g, types[g % 4]);
    // A group takes 1,500 consecutive proxies and wraps at the end of the list: group 3 starts at
    // 4500, reaches 4999 and goes on from 0 to 999. As 1,500 is below kProxies, no proxy appears
    // twice in a group. The region comes from the wrapped number, as in the proxy loop, so the
    // quoted names match.
    for (int k = 0; k < 1500; ++k) {
      y += fmt::format("{}\"{} node {:05d}\"", k ? ", " : "", kRegions[(g * 1500 + k) % kProxies % 8],
                       (g * 1500 + k) % kProxies);
    }
    y += "]}\n";
  }
  y += "rule-providers:\n";
  for (int r = 0; r < kProviders; ++r) {
    y += fmt::format("  list{:02d}: {{type: http, behavior: domain, url: \"https://lists.example.com/list{:02d}.txt\", "
                     "path: ./rules/list{:02d}.yaml, interval: 86400}}\n",
                     r, r, r);
  }
  y += "rules:\n";
  // Stops one short of kRules because the closing MATCH line is the last rule.
  for (int i = 0; i < kRules - 1; ++i) {
    // Cycles through the numbered groups: i = 98 gives Group 099 and i = 99 is back at Group 001.
    // 99 and 5 share no factor, so each of the five rule kinds meets every group.
    const std::string policy = fmt::format("Group {:03d}", 1 + i % (kGroups - 1));
    switch (i % 5) {
      case 0:
        y += fmt::format("  - DOMAIN-SUFFIX,service-{:05d}.edge-cluster-{:03d}.region-{}.some-long-example-domain.com,{}\n",
                         i, i % 977, kRegions[i % 8], policy);
        break;
      case 1:
        y += fmt::format("  - DOMAIN,api-{:05d}.static-assets.cdn-{:03d}.region-{}.some-long-example-domain.com,{}\n", i,
                         i % 977, kRegions[i % 8], policy);
        break;
      case 2:
        y += fmt::format("  - RULE-SET,list{:02d},{}\n", i % kProviders, policy);
        break;
      case 3:
        y += fmt::format("  - IP-CIDR,10.{}.{}.0/24,{},no-resolve\n", (i >> 8) & 255, i & 255, policy);
        break;
      default:
        y += fmt::format("  - DOMAIN-KEYWORD,tracking-keyword-{:05d}-analytics-beacon,{}\n", i, policy);
    }
  }
  // Rules are tried in order and MATCH accepts everything, so it has to stay last.
  y += "  - MATCH,Proxy\n";
  return y;
}

double ReaderMillis(const std::string& body, int rounds) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto c = node::ParseClash(body);
    benchmark::DoNotOptimize(c);
    // The clock is read while c still exists, so freeing the parsed result is not part of the
    // figure.
    v.push_back(Millis(start));
  }
  return Best(v);
}

// Has to time the same span as ReaderMillis, the call without the destruction of its result, or
// the ratio of the two would compare unlike things.
double ImportMillis(const std::string& body, int rounds) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto r = profile::ClashForImport(body);
    benchmark::DoNotOptimize(r);
    v.push_back(Millis(start));
  }
  return Best(v);
}

// A service over the in-process engine on a fresh data folder holding
// the starter profile, or none with the reason in `failed`.
std::unique_ptr<Service> FreshService(const fs::path& dir, std::string& failed) {
  profile::Profile live = profile::StarterProfile(fmt::format("127.0.0.1:{}", FreePort()),
                                                  fmt::format("127.0.0.1:{}", FreePort()));
  // The profile must be on disk before Service::New receives the same folder as its home.
  if (auto s = live.Save(dir / "profile.yaml"); !s) {
    failed = s.error().message;
    return nullptr;
  }
  ServiceOptions o;
  o.home = dir.string();
  o.core = std::make_shared<core::inproc::Core>();
  o.sys = NoSystemProxy();
  auto made = Service::New(std::move(o));
  if (!made) {
    failed = made.error().message;
    return nullptr;
  }
  return std::move(*made);
}

void BM_ClashImportReader(benchmark::State& state) {
  const std::string body = Generated();
  // Larger than any plausible run, so the first round's std::min takes the measured time.
  double reader_ms = 1e9, import_ms = 1e9;
  std::size_t warnings = 0;
  for (auto _ : state) {
    // Taking turns lets a busy machine weigh on both alike.
    for (int i = 0; i < 3; ++i) {
      reader_ms = std::min(reader_ms, ReaderMillis(body, 1));
      import_ms = std::min(import_ms, ImportMillis(body, 1));
    }
    // One more call outside both figures, because ImportMillis drops its result; if it fails, the
    // count stays 0.
    if (auto r = profile::ClashForImport(body)) warnings = r->warnings.size();
  }
  const double ratio = import_ms / reader_ms;
  state.counters["reader_ms"] = reader_ms;
  state.counters["import_ms"] = import_ms;
  state.counters["ratio"] = ratio;
  std::printf("Clash import body: %.2f MB, %d proxies, %d groups, %d rules, %d rule providers (%zu warnings)\n",
              static_cast<double>(body.size()) / (1 << 20), kProxies, kGroups, kRules, kProviders, warnings);
  std::printf("ClashForImport %.1f ms, the plain Clash body reader %.1f ms, ratio %.2f (target <= 2x): %s\n",
              import_ms, reader_ms, ratio, Verdict(ratio <= 2));
}
// One iteration is pinned because the library would otherwise pick the count itself and could call
// the function several times, printing the lines each time.
BENCHMARK(BM_ClashImportReader)->Unit(benchmark::kMillisecond)->Iterations(1);

// The whole import through the service. The peak's growth is honest only
// for the first import of a process (run one per process:
// --benchmark_filter=Dry, then =Real): later ones reuse what the
// allocator kept.
void ImportThroughService(benchmark::State& state, bool dry_run) {
  const std::string body = Generated();
  const fs::path dir = proxycore::testenv::TempDir();
  // The folder is deleted with remove_all below; going on with the system's temporary folder
  // itself would wipe what other programs keep there.
  if (dir == fs::temp_directory_path()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string failed;
  std::unique_ptr<Service> svc = FreshService(dir, failed);
  double ms = -1;
  long peak_kb = -1;
  for (auto _ : state) {
    // A failed setup leaves the loop instead of returning, so the folder is still removed before
    // the error is reported.
    if (!svc) break;
    // Taken once the body and the service exist, so neither counts as growth. The peak is reset
    // after it and before the import, or an earlier high-water mark could hide the import's own.
    const long rss = StatusKB("VmRSS:");
    ResetPeak();
    const auto start = Clock::now();
    auto r = svc->ImportsSlice().ImportClash(body, dry_run, {});
    ms = Millis(start);
    peak_kb = StatusKB("VmHWM:") - rss;
    if (!r) failed = r.error().message;
  }
  // The service goes before the folder that is its home.
  svc.reset();
  fs::remove_all(dir);
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  // Both sides are in KB: a 5 MB body is 5,120 KB, so a peak 61,440 KB above the start gives 12.0.
  const double growth = static_cast<double>(peak_kb) / (static_cast<double>(body.size()) / 1024);
  state.counters["ms"] = ms;
  state.counters["peak_growth"] = growth;
  std::printf("Import of %.2f MB through the service, %s: %.1f ms (target < 1 s): %s; peak growth %.1fx the body "
              "(target < 20x): %s\n",
              static_cast<double>(body.size()) / (1 << 20), dry_run ? "dry run" : "real (recovery point, save)", ms,
              Verdict(ms < 1000), growth, Verdict(growth < 20));
}

void BM_ClashImportDry(benchmark::State& state) { ImportThroughService(state, true); }
void BM_ClashImportReal(benchmark::State& state) { ImportThroughService(state, false); }
BENCHMARK(BM_ClashImportDry)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ClashImportReal)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::daemon
