// A WebDAV folder listing of 10,000 backups (the multistatus answer of a
// PROPFIND with Depth 1, as a server writes it) read into files. Targets:
// under 100 ms, and the peak of the resident set while it reads under 10
// times the answer's size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/peak.h"
#include "internal/webdav/webdav.h"

namespace ostrel::webdav {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 10000;

std::string Listing() {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/backups/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
      "<D:getlastmodified>Tue, 29 Dec 2026 03:00:00 GMT</D:getlastmodified></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
  for (int i = 0; i < kEntries; ++i) {
    const int day = 1 + i / 1440 % 28, hour = i / 60 % 24, minute = i % 60;
    body += fmt::format(
        "<D:response><D:href>/backups/ostrel-laptop-202612{:02d}-{:02d}{:02d}00.ostrel-backup.enc</D:href>"
        "<D:propstat><D:prop><D:resourcetype></D:resourcetype><D:getcontentlength>{}</D:getcontentlength>"
        "<D:getlastmodified>Mon, {:02d} Dec 2026 {:02d}:{:02d}:00 GMT</D:getlastmodified>"
        "<D:getcontenttype>application/octet-stream</D:getcontenttype></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n",
        day, hour, minute, 40000 + i, day, hour, minute);
  }
  body += "</D:multistatus>\n";
  return body;
}

// A new high-water mark of the resident set, after handing the allocator's
// free pages back so that the read must grow the set for what it takes.
bool ResetPeakTrimmed() {
  ::malloc_trim(0);
  return benchkit::ResetPeak();
}

// Registered first: the peak is honest only before other reads in this
// process have left pages with the allocator.
void BM_PropfindListingPeak(benchmark::State& state) {
  const std::string body = Listing();
  long growth_kb = -1;
  std::size_t files = 0;
  for (auto _ : state) {
    if (!ResetPeakTrimmed()) {
      state.SkipWithError("cannot reset the peak");
      return;
    }
    const long before = benchkit::StatusKB("VmRSS:");
    auto got = ParseMultistatus(body);
    growth_kb = benchkit::StatusKB("VmHWM:") - before;
    files = got ? got->size() : 0;
  }
  const double ratio = static_cast<double>(growth_kb) * 1024 / static_cast<double>(body.size());
  state.counters["peak_growth"] = ratio;
  std::printf("PROPFIND answer of %zu files, %.2f MiB: peak growth %ld KiB, %.2fx the body (target < 10x): %s\n",
              files, static_cast<double>(body.size()) / (1 << 20), growth_kb, ratio,
              ratio < 10 && files == kEntries ? "PASS" : "FAIL");
}
BENCHMARK(BM_PropfindListingPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PropfindListing(benchmark::State& state) {
  const std::string body = Listing();
  double best_ms = 1e9;
  std::size_t files = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto got = ParseMultistatus(body);
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    files = got ? got->size() : 0;
    benchmark::DoNotOptimize(got);
  }
  state.counters["best_ms"] = best_ms;
  std::printf("PROPFIND answer of %zu files: best %.1f ms (target < 100 ms): %s\n", files, best_ms,
              best_ms < 100 && files == kEntries ? "PASS" : "FAIL");
}
BENCHMARK(BM_PropfindListing)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace ostrel::webdav
