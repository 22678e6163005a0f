// One rule edit through the service's change transaction on a profile of
// 2,000 nodes and 5,000 rules: the dry run beside what it cannot avoid,
// resolving, compiling and the engine's check of the same profile, measured
// in the same run (target: under 150 ms and at most 3 times that); then the
// real edit with the engine running, which also saves a recovery point,
// saves the profile and reloads the engine (target: under 600 ms).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/compile/compile.h"
#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {
namespace {

namespace fs = std::filesystem;
using proxycore::testenv::FreePort;

constexpr int kNodes = 2000;
constexpr int kRules = 5000;
constexpr int kGroups = 10;

std::string RuleLine(int i) {
  const std::string policy = i % 3 == 0 ? "DIRECT" : fmt::format("G{}", i % kGroups);
  switch (i % 5) {
    case 0:
      return fmt::format("DOMAIN-SUFFIX,site{}.test,{}", i, policy);
    case 1:
      return fmt::format("DOMAIN,host{}.test,{}", i, policy);
    case 2:
      return fmt::format("DOMAIN-KEYWORD,kw{},{}", i, policy);
    case 3:
      return fmt::format("IP-CIDR,10.{}.{}.0/24,{},no-resolve", (i >> 8) & 255, i & 255, policy);
    default:
      return fmt::format("DST-PORT,{},{}", 1000 + i % 60000, policy);
  }
}

profile::Profile Large() {
  profile::Profile p;
  p.mode = "rule";
  p.listen = fmt::format("127.0.0.1:{}", FreePort());
  p.browser_listen = fmt::format("127.0.0.1:{}", FreePort());
  p.dns.remote = {"https://1.1.1.1/dns-query"};
  p.dns.direct = {"system"};
  for (int i = 0; i < kNodes; ++i) {
    profile::ProxyEntry e;
    e.node.name = fmt::format("node-{:04d}", i);
    e.node.type = "shadowsocks";
    e.node.server = "127.0.0.1";
    e.node.port = 10000 + i;
    e.node.method = "aes-128-gcm";
    e.node.password = fmt::format("secret-{}", i);
    p.proxies.push_back(std::move(e));
  }
  for (int g = 0; g < kGroups; ++g) {
    profile::Group group{.name = fmt::format("G{}", g), .type = "select"};
    for (int i = g; i < kNodes; i += kGroups) group.proxies.push_back(fmt::format("node-{:04d}", i));
    group.proxies.push_back("DIRECT");
    p.groups.push_back(std::move(group));
  }
  for (int i = 0; i < kRules - 1; ++i) p.rules.push_back(RuleLine(i));
  p.rules.push_back("MATCH,G0");
  p.ApplyDefaults();
  return p;
}

double Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// What a dry run cannot avoid: resolving, compiling, writing and the
// engine's rule check of the edited profile.
double CompileAndCheckMillis(const profile::Profile& p, core::inproc::Core& engine, const std::string& home) {
  const auto start = std::chrono::steady_clock::now();
  auto resolved = profile::Resolve(p, {});
  if (!resolved) return -1;
  compile::CoreConfigOptions o;
  o.platform = "linux";
  o.cache_file = home + "/cache.db";
  auto result = compile::CoreConfig(*resolved, o);
  if (!result) return -1;
  const std::string json = tree::WriteJSON(result->config, 2);
  if (auto keys = engine.CheckRules(json); !keys) return -1;
  return Millis(start);
}

void BM_ChangeOneRule(benchmark::State& state) {
  const fs::path dir = proxycore::testenv::TempDir();
  if (dir == fs::temp_directory_path()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string home = dir.string();
  const profile::Profile large = Large();
  if (auto s = large.Save(fs::path(home) / "profile.yaml"); !s) {
    state.SkipWithError(s.error().message.c_str());
    return;
  }
  auto engine = std::make_shared<core::inproc::Core>();
  ServiceOptions o;
  o.home = home;
  o.core = engine;
  o.sys = NoSystemProxy();
  auto made = Service::New(std::move(o));
  if (!made) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  std::unique_ptr<Service> svc = std::move(*made);

  int round = 0;
  auto edit = [&round](profile::Profile& p) -> api::Result<void> {
    p.rules[0] = fmt::format("DOMAIN-SUFFIX,edited{}.test,G1", round);
    return {};
  };
  const Summary sum = Sum("rule.replaced", "rule replaced");

  double dry_ms = 1e9, base_ms = 1e9, real_ms = 1e9;
  std::string failed;
  for (auto _ : state) {
    // The dry run and its baseline take turns, so that a busy machine
    // weighs on both alike.
    profile::Profile edited = large;
    (void)edit(edited);
    for (int i = 0; i < 7 && failed.empty(); ++i) {
      const double b = CompileAndCheckMillis(edited, *engine, home);
      if (b < 0) failed = "the baseline did not compile";
      base_ms = std::min(base_ms, b);
      const auto start = std::chrono::steady_clock::now();
      auto c = svc->ChangeProfileWithBackup(sum, true, edit);
      if (!c) failed = "dry run: " + c.error().message;
      dry_ms = std::min(dry_ms, Millis(start));
    }
    if (auto started = svc->Start(false, false); !started && failed.empty()) {
      failed = "start: " + started.error().message;
    }
    for (int i = 0; i < 5 && failed.empty(); ++i) {
      ++round;
      const auto start = std::chrono::steady_clock::now();
      auto c = svc->ChangeProfileWithBackup(sum, false, edit);
      const double ms = Millis(start);
      if (!c) {
        failed = "edit: " + c.error().message;
      } else if (!c->reloaded) {
        failed = "the edit did not reload the engine";
      }
      real_ms = std::min(real_ms, ms);
    }
    (void)svc->Stop();
  }
  svc.reset();
  fs::remove_all(home);
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const double ratio = dry_ms / base_ms;
  const bool dry_pass = dry_ms < 150 && ratio <= 3;
  const bool real_pass = real_ms < 600;
  state.counters["dry_ms"] = dry_ms;
  state.counters["compile_check_ms"] = base_ms;
  state.counters["ratio"] = ratio;
  state.counters["real_ms"] = real_ms;
  std::printf(
      "Change one rule, %d nodes and %d rules: dry run %.1f ms, compile and check %.1f ms, ratio %.2f "
      "(target < 150 ms, <= 3x): %s\n",
      kNodes, kRules, dry_ms, base_ms, ratio, dry_pass ? "PASS" : "FAIL");
  std::printf("Change one rule with the engine running: %.1f ms (target < 600 ms): %s\n", real_ms,
              real_pass ? "PASS" : "FAIL");
}
BENCHMARK(BM_ChangeOneRule)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::daemon
