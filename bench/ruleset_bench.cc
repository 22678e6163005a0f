// Rule-list conversion: one Convert of a 1,000,000-line domain list, with
// its time and the process's peak resident memory during the call (targets:
// under 2 s and 300 MB). Then the engine's side: the stored file of that
// list read and compiled for matching, as an engine start does it.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/core/inproc/rulesets.h"
#include "internal/proxycore/adapter/metadata.h"
#include "internal/proxycore/ruleset/manager.h"
#include "internal/proxycore/ruleset/matcher.h"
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
    ruleset::CompileBinary() = nullptr;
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
  ruleset::CompileBinary() = nullptr;
  ruleset::CheckBinary() = nullptr;
}
BENCHMARK(BM_ConvertMillionDomains)->Arg(0)->Arg(1)->ArgName("binary")->Unit(benchmark::kMillisecond)->Iterations(3);

// The engine loading the stored file of the million-line list (binary, as
// the service writes it with the engine's hooks; source without them):
// ReadFile and CompiledSet::Compile, what Manager::Load does per set.
void BM_LoadMillionDomainSet(benchmark::State& state) {
  namespace proxycore = ostrel::proxycore;
  const bool binary = state.range(0) != 0;
  if (binary) {
    ostrel::core::inproc::InstallRuleSetHooks();
  } else {
    ruleset::CompileBinary() = nullptr;
  }
  auto list = ruleset::Convert(DomainList());
  ruleset::CompileBinary() = nullptr;
  ruleset::CheckBinary() = nullptr;
  if (!list) {
    state.SkipWithError(list.error().message.c_str());
    return;
  }
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("ostrel-bench-set-" + std::to_string(::getpid()) + (binary ? ".srs" : ".json"));
  {
    std::ofstream f(path, std::ios::binary);
    f << list->data;
  }
  const std::size_t file_bytes = list->data.size();
  list->data.clear();
  list->data.shrink_to_fit();

  proxycore::adapter::Metadata hit;
  hit.domain = "host999997.tracker.example.com";
  proxycore::adapter::Metadata miss;
  miss.domain = "host999997.tracker.example.net";
  double seconds = 0;
  long peak_kb = 0;
  long base_kb = 0;
  for (auto _ : state) {
    // Memory freed before (the conversion, the last round) goes back first,
    // so the growth is the load's own.
    malloc_trim(0);
    ResetPeak();
    base_kb = CurrentKB();
    auto start = std::chrono::steady_clock::now();
    auto set = proxycore::ruleset::ReadFile(path.string(), "");
    if (!set) {
      state.SkipWithError(set.error().message.c_str());
      break;
    }
    auto compiled = proxycore::ruleset::CompiledSet::Compile(std::move(*set));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_kb = PeakKB();
    if (!compiled) {
      state.SkipWithError(compiled.error().message.c_str());
      break;
    }
    if (!(*compiled)->Match(hit, std::nullopt) || (*compiled)->Match(miss, std::nullopt)) {
      state.SkipWithError("the loaded set matches wrongly");
      break;
    }
    benchmark::DoNotOptimize(compiled);
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["seconds"] = benchmark::Counter(seconds);
  state.counters["file_mb"] = benchmark::Counter(static_cast<double>(file_bytes) / (1024.0 * 1024.0));
  state.counters["peak_over_start_mb"] = benchmark::Counter(static_cast<double>(peak_kb - base_kb) / 1024.0);
}
BENCHMARK(BM_LoadMillionDomainSet)->Arg(1)->Arg(0)->ArgName("binary")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
