// Rule modules: a build of a profile (200 nodes, 2,000 rules) with 10
// enabled modules of 5,000 rules each, against the same build with the
// modules off, measured in turns in the same run (target: the layers add
// under 50% and under 30 ms). Beside it the same build with the modules'
// rules written into the profile, which does the engine's and the
// compiler's share of the work without the layers; the first build after a
// switch is shown apart. The override diff has its own program
// (override_diff_bench.cc).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/daemon_bench.h"
#include "internal/daemon/modules/modules.h"
#include "internal/daemon/service.h"

namespace ostrel::daemon {

struct ServicePeer {
  // The rule lines a build resolves `p` to; the service lock is held.
  static std::vector<std::string> Lines(Service& s, const profile::Profile& p) {
    std::vector<std::string> out;
    if (auto built = s.Build(p)) {
      for (const auto& r : built->resolved.rules) out.push_back(r.line);
    }
    return out;
  }
};

namespace {

using namespace benchkit;
namespace fs = std::filesystem;

constexpr int kModules = 10;
constexpr int kModuleRules = 5000;

void BM_ModuleLayersInABuild(benchmark::State& state) {
  const fs::path dir = proxycore::testenv::TempDir();
  const std::string home = dir.string();
  profile::Profile p = SiteProfile(200, 2000, 9);
  if (auto s = p.Save(fs::path(home) / "profile.yaml"); !s) {
    state.SkipWithError(s.error().message.c_str());
    return;
  }
  std::vector<modules::Meta> metas;
  for (int m = 0; m < kModules; ++m) {
    modules::File f;
    f.module.name = fmt::format("module {}", m);
    for (int i = 0; i < kModuleRules; ++i) {
      f.module.rules.push_back(fmt::format("DOMAIN-SUFFIX,m{}-{}.example,{}", m, i, i % 2 ? "PROXY" : "REJECT"));
    }
    if (auto s = modules::WriteModuleFile(modules::ModulePath(home, f.module.name), f); !s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    metas.push_back({.name = f.module.name, .enabled = true});
  }
  ServiceOptions o;
  o.home = home;
  o.core = std::make_shared<core::inproc::Core>();
  o.sys = NoSystemProxy();
  auto made = Service::New(std::move(o));
  if (!made) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  std::unique_ptr<Service> svc = std::move(*made);
  const tree::Tree on = modules::EncodeMetas(metas);
  // The fair baseline: the same rule lines, as the modules lay them, written
  // among the user's own rules, built with the modules off. The engine's
  // check and the compile then do the same work, and what is left is the
  // cost of the layers.
  profile::Profile inlined = svc->ProfileLocked();
  std::vector<std::string> laid;
  for (int m = 0; m < kModules; ++m) {
    for (int i = 0; i < kModuleRules; ++i) {
      laid.push_back(fmt::format("DOMAIN-SUFFIX,m{}-{}.example,{}", m, i, i % 2 ? "Proxy" : "REJECT"));
    }
  }
  inlined.rules.insert(inlined.rules.begin(), laid.begin(), laid.end());
  // A build right after another kind (the engine's check has seen none of
  // the rules that came or went), and builds in a row of the same kind, as
  // each edit of a profile makes them.
  enum Kind { kWithout, kWith, kInlined };
  std::vector<double> steady[3], after_switch[3];
  std::vector<std::string> lines[3];
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      auto lock = svc->Lock();
      for (const Kind kind : {kWithout, kWith, kInlined}) {
        svc->StateLocked().modules = kind == kWith ? on : tree::Tree();
        for (int i = 0; i < 4; ++i) {
          const auto start = Clock::now();
          auto built = svc->BuildLocked(kind == kInlined ? inlined : svc->ProfileLocked());
          const double ms = Millis(start);
          if (!built) {
            state.SkipWithError(built.error().message.c_str());
            return;
          }
          (i == 0 ? after_switch : steady)[kind].push_back(ms);
        }
        if (lines[kind].empty()) lines[kind] = ServicePeer::Lines(*svc, kind == kInlined ? inlined : svc->ProfileLocked());
      }
    }
  }
  if (lines[kWith].empty() || lines[kWith] != lines[kInlined]) {
    state.SkipWithError("the inlined rules are not the rules the modules lay");
    return;
  }
  const double a = Best(steady[kWithout]), b = Best(steady[kWith]), c = Best(steady[kInlined]);
  state.counters["without_ms"] = a;
  state.counters["with_ms"] = b;
  state.counters["inlined_ms"] = c;
  state.counters["with_after_switch_ms"] = Best(after_switch[kWith]);
  state.counters["inlined_after_switch_ms"] = Best(after_switch[kInlined]);
  std::printf("build without modules %.1f ms (2,001 rules), with 10 x 5,000 module rules %.1f ms: %.2fx, +%.1f ms\n", a,
              b, a > 0 ? b / a : 0, b - a);
  const double ratio = c > 0 ? b / c : 0;
  std::printf("the same 52,001 rules as the user's own %.1f ms; the layers add %.2fx, +%.1f ms (target under 1.5x and "
              "under +30 ms) %s\n",
              c, ratio, b - c, Verdict(ratio < 1.5 && b - c < 30));
  std::printf("first build of a kind: with modules after none %.1f ms (the engine checks every rule that came), "
              "inlined after the same rules from modules %.1f ms, without after inlined %.1f ms\n",
              Best(after_switch[kWith]), Best(after_switch[kInlined]), Best(after_switch[kWithout]));
  svc.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_ModuleLayersInABuild)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::daemon
