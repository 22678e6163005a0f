#ifndef OSTREL_BENCH_PEAK_H_
#define OSTREL_BENCH_PEAK_H_

// The resident set as the kernel counts it, and a new high-water mark, for
// benchmarks that bound what an operation takes at its peak.

#include <fstream>
#include <string>
#include <string_view>

namespace ostrel::benchkit {

// A value in KiB of /proc/self/status ("VmRSS:", "VmHWM:"); -1 if absent.
inline long StatusKB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Starts a new high-water mark of the resident set at its present size.
inline bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

}  // namespace ostrel::benchkit

#endif  // OSTREL_BENCH_PEAK_H_
