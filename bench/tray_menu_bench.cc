// The tray menu model: Build, Shape and Labels of a profile with 50 select
// groups of 200 nodes each, with delays for every node and a full apps and
// sites submenu (target: Build under 2 ms, release build).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/traymenu/traymenu.h"

namespace {

using namespace ostrel;

traymenu::Input BigInput() {
  traymenu::Input in;
  in.language = "en";
  in.status.running = true;
  in.status.mode = "rule";
  in.status.listen = "127.0.0.1:7890";
  in.status.helper = "ready";
  in.traffic.down_bps = 3 << 20;
  in.traffic.up_bps = 40 << 10;
  in.show_speed = true;
  for (int g = 0; g < 50; ++g) {
    core::GroupState gs;
    gs.name = fmt::format("Group {:02}", g);
    gs.type = "select";
    for (int n = 0; n < 200; ++n) {
      std::string node = fmt::format("node-{:02}-{:03}", g, n);
      gs.members.push_back(node);
      in.delays[node] = api::NodeDelay{.ms = 40 + n};
      in.regions[node].country = n % 3 == 0 ? "US" : n % 3 == 1 ? "JP" : "HK";
    }
    gs.selected = gs.members[7];
    in.status.groups.push_back(std::move(gs));
  }
  for (int a = 0; a < 20; ++a) {
    api::AppInfo app;
    app.name = fmt::format("app-{:02}", a);
    app.route = "direct";
    in.apps.push_back(std::move(app));
  }
  in.sites = api::Sites{};
  for (int s = 0; s < 30; ++s) {
    in.sites->sites.push_back(api::SiteRule{.domain = fmt::format("site{:02}.example", s), .route = "auto"});
  }
  return in;
}

void BM_TrayBuild(benchmark::State& state) {
  const traymenu::Input in = BigInput();
  for (auto _ : state) benchmark::DoNotOptimize(traymenu::Build(in));
}
BENCHMARK(BM_TrayBuild)->Unit(benchmark::kMicrosecond);

// What the live tray does every second: build, then its shape key and labels.
void BM_TrayTick(benchmark::State& state) {
  const traymenu::Input in = BigInput();
  for (auto _ : state) {
    traymenu::Model m = traymenu::Build(in);
    benchmark::DoNotOptimize(m.Shape());
    benchmark::DoNotOptimize(m.Labels());
  }
}
BENCHMARK(BM_TrayTick)->Unit(benchmark::kMicrosecond);

}  // namespace
