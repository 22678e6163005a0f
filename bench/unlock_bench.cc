// The service-check engine's own CPU per 100 checks: the built-in list's
// rules run over answers of a local site (a page of 64 KiB, as a site's
// title page), against a baseline of the same 100 answers fetched without
// the engine. The counter "ratio" is engine CPU over baseline CPU.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/unlock/engine.h"
#include "internal/unlock/list.h"

namespace ostrel::unlock {
namespace {

// The local site: every address answers 200 with the same page.
class LocalSite : public core::Prober {
 public:
  LocalSite() {
    page_.status = 200;
    page_.header = {{"Content-Type", "text/html"}, {"X-Dss-Country", "JP"}};
    page_.body.data.reserve(65536);
    while (page_.body.data.size() < 65536) page_.body.data += "<div class=\"title\">some title text</div>\n";
  }
  failure::Result<core::ProbeResponse> Probe(const core::Context&, std::string_view,
                                             const core::ProbeRequest& req) override {
    core::ProbeResponse r = page_;
    r.final_url = req.url;
    return r;
  }

 private:
  core::ProbeResponse page_;
};

std::vector<Check> HundredChecks(const List& list) {
  std::vector<Check> checks;
  for (int line = 0; checks.size() < 100; ++line) {
    for (const auto& t : list.targets) {
      if (checks.size() < 100) checks.push_back({"line " + std::to_string(line), &t});
    }
  }
  return checks;
}

// The process's CPU seconds (every thread's).
double CPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_EngineCPUPerHundredChecks(benchmark::State& state) {
  auto list = *Builtin();
  auto site = std::make_shared<LocalSite>();
  const auto checks = HundredChecks(*list);
  Engine e;
  e.prober = site;
  e.min_gap = e.max_gap = std::chrono::nanoseconds(1);  // no pacing: only the engine's own work
  double alone = 1e9, engine = 1e9;
  int done = 0;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      double t = CPUSeconds();
      for (const auto& c : checks) {
        core::ProbeRequest req{.method = "GET", .url = c.target->steps[0].request.url, .header = DefaultHeaders()};
        benchmark::DoNotOptimize(site->Probe(core::Context(), c.line, req));
      }
      alone = std::min(alone, CPUSeconds() - t);
      t = CPUSeconds();
      e.Run(core::Context(), checks, [&](const Check&, const api::UnlockResult&) { ++done; });
      engine = std::min(engine, CPUSeconds() - t);
    }
  }
  benchmark::DoNotOptimize(done);
  state.counters["alone_ms"] = alone * 1e3;
  state.counters["engine_ms"] = engine * 1e3;
  state.counters["ratio"] = engine / alone;
  std::printf("100 checks of the built-in list on a local site: answers alone %.2f ms CPU, through the engine %.2f ms CPU, "
              "ratio %.1f\n",
              alone * 1e3, engine * 1e3, engine / alone);
}
BENCHMARK(BM_EngineCPUPerHundredChecks)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::unlock
