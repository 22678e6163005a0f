// The configuration finder over one client folder whose index lists 256
// profiles of 1 MiB each (300 proxies, 12 groups and about 13,000 rules
// apiece): every one is read, converted and resolved, the sources spread
// over the usable cores. Target: a whole search under 1 s. Beside it, in
// the same run, the conversion and resolution of one such profile alone,
// which a search does 256 times. The search's processor time over 8 gives
// its figure on 8 free cores, whatever else the machine runs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "internal/cores/cores.h"
#include "internal/migration/migration.h"
#include "internal/profile/clash.h"
#include "internal/profile/resolve.h"

namespace ostrel::migration {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a synthetic client folder in the temporary directory and times the finder over it, then
// times a single profile in memory for comparison. Profile generates the YAML text, and Home
// writes 256 variants of it with an index and deletes them when it goes out of scope. The first
// benchmark points the finder at Home's root, while the second hands Profile(0) straight to the
// converter and resolver with no file access. Both build their input before the timed loop and
// keep the lowest time of their iterations. Only the finder's line carries a PASS or FAIL.
constexpr int kSources = 256;
constexpr std::size_t kProfileBytes = std::size_t{1} << 20;
constexpr int kProxies = 300;
constexpr int kGroups = 12;

// RUSAGE_SELF sums user and system time over all threads of the process, so a search spread over
// several cores can show more processor time than wall time. Only the difference between two calls
// is meaningful.
double ProcessCPUMillis() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A Clash configuration of about kProfileBytes: the rules fill what the
// proxies and groups leave, as in a provider's real profile.
std::string Profile(int salt) {
  std::string y = "mixed-port: 7890\nmode: rule\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    // The salt goes into names and servers, so no two of the 256 files are alike. Multiplying by
    // an unsigned constant wraps at 32 bits and keeps the password at eight hex digits: i = 1
    // gives pw-9e3779b1, i = 2 gives pw-3c6ef362.
    y += fmt::format(
        "  - {{name: \"node {:03d}-{:03d}\", type: ss, server: s{}.provider-{}.example.net, port: {}, cipher: "
        "aes-128-gcm, password: \"pw-{:08x}\", udp: true}}\n",
        salt, i, i, salt, 10000 + i, i * 2654435761u);
  }
  y += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [";
  // Numbering starts at 1 because Proxy itself counts as one of the kGroups: it selects among
  // Group 01 to Group 11.
  for (int g = 1; g < kGroups; ++g) y += fmt::format("{}\"Group {:02d}\"", g > 1 ? ", " : "", g);
  y += "]}\n";
  for (int g = 1; g < kGroups; ++g) {
    y += fmt::format("  - {{name: \"Group {:02d}\", type: url-test, url: \"https://cp.example.com/generate_204\", "
                     "interval: 300, proxies: [",
                     g);
    // Each group takes 75 consecutive nodes from its own offset, wrapping at 300: group 8 starts
    // at 296 and holds 296 to 299, then 0 to 70. The name format must match the one used for the
    // proxies above, or the groups would refer to nodes that do not exist.
    for (int k = 0; k < kProxies / 4; ++k) {
      y += fmt::format("{}\"node {:03d}-{:03d}\"", k ? ", " : "", salt, (g * 37 + k) % kProxies);
    }
    y += "]}\n";
  }
  y += "rules:\n";
  for (int i = 0; y.size() + 64 < kProfileBytes; ++i) {
    const std::string policy = fmt::format("Group {:02d}", 1 + i % (kGroups - 1));
    switch (i % 4) {
      case 0: y += fmt::format("  - DOMAIN-SUFFIX,site-{:05d}.example.com,{}\n", i, policy); break;
      case 1: y += fmt::format("  - DOMAIN,api-{:05d}.example.org,{}\n", i, policy); break;
      case 2: y += fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", i / 256 % 256, i % 256); break;
      default: y += fmt::format("  - DOMAIN-KEYWORD,word{:05d},Proxy\n", i); break;
    }
  }
  // Rules are tried from the top, so the catch-all has to come last.
  y += "  - MATCH,Proxy\n";
  return y;
}

// A home folder holding Clash Verge Rev's folder with the index and its
// profiles; removed at the end.
class Home {
 public:
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-finder-bench-XXXXXX").string();
    // mkdtemp fills in the X's in place, hence the writable string. On failure root_ stays empty,
    // which the benchmark tests for and the destructor takes as nothing to remove.
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    const fs::path client = root_ / ".local/share/io.github.clash-verge-rev.clash-verge-rev";
    fs::create_directories(client / "profiles");
    std::string index = "current: R000\nitems:\n";
    for (int i = 0; i < kSources; ++i) {
      const std::string uid = fmt::format("R{:03d}", i);
      index += fmt::format("  - {{uid: {}, type: remote, name: \"Provider {:03d}\", file: {}.yaml}}\n", uid, i, uid);
      const std::string body = Profile(i);
      bytes_ += body.size();
      // The temporary stream is closed at the end of the statement, so each profile is flushed to
      // its file before the next one is made.
      std::ofstream(client / "profiles" / (uid + ".yaml"), std::ios::binary) << body;
    }
    std::ofstream(client / "profiles.yaml", std::ios::binary) << index;
  }
  ~Home() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // A copy would share the folder, and the first one destroyed would delete it under the other.
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const fs::path& root() const { return root_; }
  std::size_t bytes() const { return bytes_; }

 private:
  fs::path root_;
  std::size_t bytes_ = 0;
};

void BM_FinderDetect256Sources(benchmark::State& state) {
  const Home home;
  if (home.root().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const Detector finder = New(home.root().string());
  double best_ms = 1e9, cpu_ms = 1e9;
  std::size_t available = 0, listed = 0;
  for (auto _ : state) {
    const double cpu_start = ProcessCPUMillis();
    const auto start = Clock::now();
    const auto found = finder.Detect();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu_ms = std::min(cpu_ms, ProcessCPUMillis() - cpu_start);
    listed = found.size();
    // Counted so that a search which is fast because it could not use some profiles does not pass:
    // the verdict needs all 256 available as well as the time.
    available = static_cast<std::size_t>(std::ranges::count_if(found, [](const Candidate& c) { return c.available; }));
  }
  const std::size_t cores = ostrel::cores::Usable();
  state.counters["best_ms"] = best_ms;
  state.counters["cpu_ms"] = cpu_ms;
  state.counters["cores"] = static_cast<double>(cores);
  state.counters["available"] = static_cast<double>(available);
  std::printf("Finder over %zu sources, %.1f MiB in all (%zu available) on %zu usable cores: best %.1f ms (target < 1 s): "
              "%s\n",
              listed, static_cast<double>(home.bytes()) / (1 << 20), available, cores, best_ms,
              best_ms < 1000 && available == kSources ? "PASS" : "FAIL");
  // Assumes the work divides evenly: 4,000 ms of processor time is reported as about 500 ms.
  std::printf("Processor time of the best search %.0f ms: about %.0f ms on 8 free cores\n", cpu_ms, cpu_ms / 8);
}
BENCHMARK(BM_FinderDetect256Sources)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FinderOneConversion(benchmark::State& state) {
  const std::string body = Profile(0);
  double best_ms = 1e9;
  bool ok = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto imported = profile::FromClash(body);
    // Resolve consumes the imported parts, so each iteration converts the body afresh. The check
    // on imported comes first because a failed conversion has nothing to move from.
    ok = imported && profile::Resolve(std::move(imported->profile), std::move(imported->rules), {}).has_value();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["best_ms"] = best_ms;
  // The product is the cost of all conversions done one after another: 12 ms each would make 3,072
  // ms.
  std::printf("One profile of %.2f MiB converted and resolved%s: best %.1f ms, %.0f ms for %d of them\n",
              static_cast<double>(body.size()) / (1 << 20), ok ? "" : " (FAILED)", best_ms, best_ms * kSources,
              kSources);
}
BENCHMARK(BM_FinderOneConversion)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace ostrel::migration
