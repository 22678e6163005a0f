// Rule-list conversion: one Convert of a 1,000,000-line domain list, with
// its time and the process's peak resident memory during the call (targets:
// under 2 s and 300 MB).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/core/inproc/rulesets.h"
#include "internal/ruleset/ruleset.h"

namespace {

namespace ruleset = ostrel::ruleset;

constexpr int kLines = 1000000;

std::string DomainList() {
  std::string text;
  text.reserve(kLines * 28);
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0: text += "+.zone" + n + ".example.net\n"; break;
      case 1: text += "." + n + ".cdn.example.org\n"; break;
      default: text += "host" + n + ".tracker.example.com\n"; break;
    }
  }
  return text;
}

// Peak resident set size (VmHWM) in kB; ResetPeak() starts a new peak at
// the current size.
long PeakKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long CurrentKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void ResetPeak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  std::fputs("5", f);
  std::fclose(f);
}

// The engine's binary writer behind the hook, as the in-process engine sets
// it at start-up.
void BM_ConvertMillionDomains(benchmark::State& state) {
  const bool binary = state.range(0) != 0;
  if (binary) {
    ostrel::core::inproc::InstallRuleSetHooks();
  } else {
    ruleset::CompileBinary = nullptr;
  }
  const std::string text = DomainList();
  double seconds = 0;
  long peak_kb = 0;
  long base_kb = 0;
  std::string format;
  for (auto _ : state) {
    ResetPeak();
    base_kb = CurrentKB();
    auto start = std::chrono::steady_clock::now();
    auto list = ruleset::Convert(text);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_kb = PeakKB();
    if (!list) {
      state.SkipWithError(list.error().message.c_str());
      break;
    }
    format = list->format;
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["seconds"] = benchmark::Counter(seconds);
  state.counters["peak_rss_mb"] = benchmark::Counter(static_cast<double>(peak_kb) / 1024.0);
  state.counters["peak_over_input_mb"] = benchmark::Counter(static_cast<double>(peak_kb - base_kb) / 1024.0);
  state.SetLabel("written as " + format);
  ruleset::CompileBinary = nullptr;
  ruleset::CheckBinary = nullptr;
}
BENCHMARK(BM_ConvertMillionDomains)->Arg(0)->Arg(1)->ArgName("binary")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
