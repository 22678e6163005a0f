// The request history and the diagnostics report. A poll that brings
// 10,000 closed connections (the history keeps the newest 1,000) and a
// listing of the full history with a search and folding, against copying
// the same batch, measured in the same run; the report of a service with
// 500 nodes, 500 log lines and 100 events. Targets: a poll under 5 ms, the
// report under 100 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/observe/observe.h"
#include "internal/daemon/observe/requests.h"
#include "internal/daemon/service.h"

namespace {

namespace observe = ostrel::daemon::observe;
namespace core = ostrel::core;

std::vector<core::Connection> Batch(int n, int from) {
  std::vector<core::Connection> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    core::Connection c;
    c.id = "conn-" + std::to_string(from + i);
    c.network = "tcp";
    c.host = "host" + std::to_string(i % 97) + ".example.com";
    c.dest_port = "443";
    c.process = i % 2 ? "/usr/bin/curl" : "/usr/lib/firefox/firefox";
    c.rule = "DOMAIN-SUFFIX,example.com";
    c.chain = {"Proxy", "Tokyo " + std::to_string(i % 5)};
    c.upload = i;
    c.download = 3 * i;
    c.start = core::Instant(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + from + i)));
    out.push_back(std::move(c));
  }
  return out;
}

// The baseline: copying the batch once.
void BM_CopyBatch(benchmark::State& state) {
  const auto batch = Batch(10000, 0);
  for (auto _ : state) {
    auto copy = batch;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyBatch)->Unit(benchmark::kMillisecond);

// One poll's worth: 10,000 new closed connections into the history, and
// the ratio to copying the same batch once, measured beside it.
void BM_TrackRequestsPoll(benchmark::State& state) {
  int from = 0;
  observe::RequestLog log;
  double poll_s = 0, copy_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = Batch(10000, from);
    from += 10000;
    const auto c0 = std::chrono::steady_clock::now();
    auto copy = batch;
    benchmark::DoNotOptimize(copy);
    copy_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    state.ResumeTiming();
    const auto p0 = std::chrono::steady_clock::now();
    auto added = log.Add(std::move(batch), [](std::string_view) { return std::string(); });
    benchmark::DoNotOptimize(added);
    poll_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
  }
  state.counters["x_copy"] = copy_s > 0 ? poll_s / copy_s : 0;
}
BENCHMARK(BM_TrackRequestsPoll)->Unit(benchmark::kMillisecond);

// Listing the full history with a search and folding.
void BM_ListRequests(benchmark::State& state) {
  observe::RequestLog log;
  log.Add(Batch(1000, 0));
  auto f = observe::ParseRequestFilter(ostrel::daemon::Query("q=example+-host3&collapse=1"));
  for (auto _ : state) {
    std::vector<ostrel::api::Request> closed;
    for (auto& c : log.Closed()) closed.push_back(observe::ToRequest(std::move(c), false));
    auto list = observe::ListRequests({}, std::move(closed), *f);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListRequests)->Unit(benchmark::kMillisecond);

// The report of a service with 500 nodes.
void BM_Diagnostics(benchmark::State& state) {
  const auto home = std::filesystem::temp_directory_path() / ("ostrel-observe-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  {
    std::ofstream p(home / "profile.yaml");
    p << "mode: rule\nlisten: 127.0.0.1:1\nproxies:\n";
    for (int i = 0; i < 500; ++i) {
      p << "  - {name: n" << i << ", type: trojan, server: s" << i << ".example.net, port: 443, password: pw" << i
        << "}\n";
    }
    p << "rules:\n  - MATCH,DIRECT\n";
  }
  ostrel::daemon::ServiceOptions o;
  o.home = home.string();
  o.core = std::make_shared<core::inproc::Core>();
  o.sys = ostrel::daemon::NoSystemProxy();
  o.is_root = [] { return false; };
  auto svc = ostrel::daemon::Service::New(std::move(o));
  if (!svc) {
    state.SkipWithError(svc.error().message.c_str());
    return;
  }
  for (int i = 0; i < 100; ++i) (*svc)->RecordsSlice().RecordText("select", "n1 on s1.example.net:443");
  for (auto _ : state) {
    auto r = (*svc)->ObserveSlice().Diagnostics();
    benchmark::DoNotOptimize(r);
  }
  svc->reset();
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_Diagnostics)->Unit(benchmark::kMillisecond);

}  // namespace
