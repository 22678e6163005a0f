// The service log ring: AddLogCut of mixed log lines (120 to 300 bytes; a
// third with URLs carrying credentials, a tenth with a known secret) with
// 1,000 known secrets of 8 to 64 bytes, against the same lines with no
// known secrets, measured in the same run. Targets: at least 250,000 lines
// per second on one thread, at least 0.6 times the rate without secrets,
// four threads together at least twice one thread, and the ring's text
// never above 1 MiB.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/records/logring.h"

namespace {

namespace daemon = ostrel::daemon;

constexpr int kLines = 200000;
constexpr int kSecrets = 1000;

std::string Random(std::mt19937_64& rng, std::size_t n) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kAlpha[rng() % 64];
  return s;
}

struct Input {
  std::vector<std::string> secrets;
  std::vector<std::string> lines;

  Input() {
    std::mt19937_64 rng(19);
    for (int i = 0; i < kSecrets; ++i) secrets.push_back(Random(rng, 8 + rng() % 57));
    static const char* kWords[] = {"dial", "tcp", "inbound/mixed", "outbound/trojan", "connection", "to",
                                   "from", "127.0.0.1:7890", "established", "closed", "router", "match",
                                   "rule", "DOMAIN-SUFFIX", "=>", "proxy", "dns", "exchange", "A", "AAAA"};
    for (int i = 0; i < kLines; ++i) {
      const std::size_t want = 120 + rng() % 181;
      std::string line = "[" + std::to_string(1000 + i) + " " + std::to_string(rng() % 900) + "ms] ";
      if (i % 3 == 0) line += "fetch https://user" + std::to_string(i) + ":" + Random(rng, 12) + "@sub.example.com/api/v1?token=" + Random(rng, 16) + " ";
      if (i % 10 == 0) line += "auth " + secrets[rng() % kSecrets] + " ";
      while (line.size() < want) {
        line += kWords[rng() % 20];
        line += ' ';
      }
      line.resize(want);
      lines.push_back(std::move(line));
    }
  }
};

const Input& TheInput() {
  static const Input* in = new Input();
  return *in;
}

// Time and CPU spent adding lines, summed over the slices a side added.
struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // tells contention from a machine short of cores
  std::int64_t lines = 0;
  std::int64_t max_bytes = 0;

  double LinesPerSecond() const { return static_cast<double>(lines) / seconds; }
  double CPUMicrosPerLine() const { return cpu_seconds * 1e6 / static_cast<double>(lines); }
};

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Adds lines [begin, end) from `threads` threads at once, each taking its
// share, and counts it into `run`.
void AddSlice(daemon::records::LogRing& ring, const daemon::records::LogState& state, int threads, std::size_t begin,
              std::size_t end, Run& run) {
  const auto& lines = TheInput().lines;
  std::atomic<std::int64_t> max_bytes = 0;
  const auto t = ostrel::core::Instant::Now();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CPUSeconds();
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&, w] {
      for (std::size_t i = begin + static_cast<std::size_t>(w); i < end; i += static_cast<std::size_t>(threads)) {
        daemon::records::AddLogCut(ring, state, "core", "info", lines[i], false, t);
        if (w == 0 && i % 4096 == 0) {
          const std::int64_t b = ring.TextBytes();
          if (b > max_bytes.load()) max_bytes.store(b);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  run.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_seconds += CPUSeconds() - cpu_start;
  run.lines += static_cast<std::int64_t>(end - begin);
  run.max_bytes = std::max({run.max_bytes, max_bytes.load(), ring.TextBytes()});
}

void BM_LogRingAddLogCut(benchmark::State& bench) {
  daemon::records::LogState plain;
  daemon::records::LogState known;
  daemon::records::LogSecretSources from;
  from.extra = TheInput().secrets;
  daemon::records::UpdateLogSecrets(known, from);
  // The machine is shared: the three sides take turns on short slices of
  // the lines, so a burst of other work falls on each of them alike.
  constexpr std::size_t kSlice = 20000;
  constexpr int kPasses = 2;
  const std::size_t count = TheInput().lines.size();
  Run none, one, four;
  for (auto _ : bench) {
    {
      daemon::records::LogRing warm;
      Run ignored;
      AddSlice(warm, known, 1, 0, count, ignored);
    }
    daemon::records::LogRing ring_none, ring_one, ring_four;
    for (int pass = 0; pass < kPasses; ++pass) {
      for (std::size_t begin = 0; begin < count; begin += kSlice) {
        const std::size_t end = std::min(count, begin + kSlice);
        AddSlice(ring_none, plain, 1, begin, end, none);
        AddSlice(ring_one, known, 1, begin, end, one);
        AddSlice(ring_four, known, 4, begin, end, four);
      }
    }
  }
  const double vs_none = one.LinesPerSecond() / none.LinesPerSecond();
  const double scale = four.LinesPerSecond() / one.LinesPerSecond();
  const std::int64_t bytes = std::max({none.max_bytes, one.max_bytes, four.max_bytes});
  const bool pass = one.LinesPerSecond() >= 250000 && vs_none >= 0.6 && scale >= 2 && bytes <= (1 << 20);
  bench.counters["lines_per_s"] = one.LinesPerSecond();
  bench.counters["vs_no_secrets"] = vs_none;
  bench.counters["four_threads_x"] = scale;
  std::printf(
      "Log ring, %d lines, %d known secrets, sides taking turns on %zu-line slices: one thread %.0f lines/s (no "
      "secrets %.0f, ratio %.2f), four threads %.0f lines/s (%.2fx; CPU per line %.2f us against %.2f us on one), "
      "ring text at most %lld bytes (targets >= 250000/s, >= 0.6, >= 2x, <= 1 MiB): %s\n",
      kLines, kSecrets, kSlice, one.LinesPerSecond(), none.LinesPerSecond(), vs_none, four.LinesPerSecond(), scale,
      four.CPUMicrosPerLine(), one.CPUMicrosPerLine(), static_cast<long long>(bytes), pass ? "PASS" : "FAIL");
}
BENCHMARK(BM_LogRingAddLogCut)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
