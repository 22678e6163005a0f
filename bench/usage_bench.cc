// The usage store: one sample of 10,000 open connections (target under
// 5 ms, and no reader kept from the store lock over 1 ms meanwhile), a
// month report over a year of hourly buckets for 500 apps (target under
// 50 ms), and the SQLite file's size for a month of that data. Each figure
// is printed beside a baseline measured in the same run: the copy of the
// connection list alone for the sample, a one-day report for the month.
// The sample is handed its listing as the service hands it the engine's:
// moved, not copied, and freed inside the timed sample.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/usage/store.h"

namespace ostrel::daemon::usage {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::vector<core::Connection> Open(int n, std::int64_t grown) {
  std::vector<core::Connection> out(n);
  for (int i = 0; i < n; ++i) {
    auto& c = out[i];
    c.id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
    c.process = fmt::format("/usr/bin/app{}", i % 500);
    c.chain = {"Proxy", fmt::format("node {}", i % 40)};
    c.inbound = "mixed/mixed-in";
    c.source_ip = fmt::format("192.168.1.{}", i % 200 + 2);
    c.upload = 1000 + grown * (i % 7);
    c.download = 5000 + grown * (i % 11);
  }
  return out;
}

core::Instant Hour(int h) {
  return core::Instant(std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) +
                       std::chrono::hours(h));
}

void BM_SampleUsage(benchmark::State& state) {
  Store store;
  Sampler sampler;
  const AddrSet own;
  std::int64_t grown = 0;
  double copy_ns = 0, sample_ns = 0, worst_wait_ns = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto conns = Open(10000, ++grown);
    // Baseline: one copy of the list.
    auto t0 = Clock::now();
    auto copy = conns;
    benchmark::DoNotOptimize(copy);
    auto t1 = Clock::now();
    // A reader asking for the store lock over and over while the sample runs.
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread reader([&] {
      while (!done.load()) {
        const auto a = Clock::now();
        store.ReadDays([](const Buckets&) {});
        worst = std::max(worst, std::chrono::duration<double, std::nano>(Clock::now() - a).count());
      }
    });
    auto t2 = Clock::now();
    sampler.Sample(Hour(10), [&] { return Sampler::Input{.running = true, .live = std::move(copy), .own = own}; }, store);
    auto t3 = Clock::now();
    done.store(true);
    reader.join();
    copy_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    sample_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
    worst_wait_ns = std::max(worst_wait_ns, worst);
    ++n;
  }
  state.counters["sample_ms"] = sample_ns / n / 1e6;
  state.counters["list_copy_ms"] = copy_ns / n / 1e6;
  state.counters["ratio_to_copy"] = sample_ns / std::max(copy_ns, 1.0);
  state.counters["worst_reader_wait_ms"] = worst_wait_ns / 1e6;
}
BENCHMARK(BM_SampleUsage)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// A year of hourly counting for 500 apps; the store keeps what it keeps.
void FillYear(Store& store, int hours) {
  for (int h = 0; h < hours; ++h) {
    const core::Instant t = Hour(h);
    const std::string day = DayKey(t), hour = HourKey(t);
    for (int a = 0; a < 500; ++a) {
      store.CountAt(day, hour, fmt::format("app{}", a), fmt::format("node {}", a % 40), 1000 + a, 9000 + a,
                    fmt::format("192.168.1.{}", a % 200 + 2));
    }
  }
}

void BM_MonthReport(benchmark::State& state) {
  Store store;
  FillYear(store, 365 * 24);
  const core::Instant now = Hour(365 * 24 - 1);
  double month_ns = 0, day_ns = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto day = store.Report(now, 1);
    auto t1 = Clock::now();
    auto month = store.Report(now, 30);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(day);
    benchmark::DoNotOptimize(month);
    day_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    month_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++n;
  }
  state.counters["month_ms"] = month_ns / n / 1e6;
  state.counters["day_ms"] = day_ns / n / 1e6;
  state.counters["ratio_to_day"] = month_ns / std::max(day_ns, 1.0);
}
BENCHMARK(BM_MonthReport)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_FileSizePerMonth(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("usage-bench-{}", ::getpid());
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    Store store;
    store.Load((dir / "stats.db").string());
    FillYear(store, 30 * 24);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(store.Save(Hour(30 * 24 - 1)));
    state.counters["save_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  std::uintmax_t bytes = 0;
  for (const char* f : {"stats.db", "stats.db-wal"}) {
    std::error_code ec;
    const auto s = fs::file_size(dir / f, ec);
    if (!ec) bytes += s;
  }
  state.counters["file_kib_per_month"] = static_cast<double>(bytes) / 1024;
  fs::remove_all(dir);
}
BENCHMARK(BM_FileSizePerMonth)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace ostrel::daemon::usage
