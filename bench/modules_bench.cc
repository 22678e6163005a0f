// Rule modules: a build of a profile (200 nodes, 2,000 rules) with 10
// enabled modules of 5,000 rules each, against the same build with the
// modules off, measured in turns in the same run (target: the layers add
// under 50% and under 30 ms). The override diff has its own program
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
  std::vector<double> with, without;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto lock = svc->Lock();
      for (const bool modules_on : {false, true}) {
        svc->StateLocked().modules = modules_on ? on : tree::Tree();
        const auto start = Clock::now();
        auto built = svc->BuildLocked(svc->ProfileLocked());
        const double ms = Millis(start);
        if (!built) {
          state.SkipWithError(built.error().message.c_str());
          return;
        }
        (modules_on ? with : without).push_back(ms);
      }
    }
  }
  const double a = Best(without), b = Best(with);
  const double ratio = a > 0 ? b / a : 0;
  state.counters["without_ms"] = a;
  state.counters["with_ms"] = b;
  std::printf("build without modules %.1f ms, with 10 x 5,000 module rules %.1f ms: %.2fx, +%.1f ms (target under "
              "1.5x and under +30 ms) %s\n",
              a, b, ratio, b - a, Verdict(ratio < 1.5 && b - a < 30));
  svc.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_ModuleLayersInABuild)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::daemon
