/*
 * Formats instants in the process's time zone, with both public functions sharing one helper that
 * splits off the milliseconds before localtime_r breaks down the whole seconds.
 */
#include "internal/cli/commands/settings_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace ostrel::cli::commands {

namespace {

std::tm LocalTM(const core::Instant& t, std::int64_t& millis) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so millis stays within 0 to 999 before 1970 too: -1.25 s becomes
  // -2 s and 750 ms.
  auto secs = floor<seconds>(t.at);
  millis = duration_cast<milliseconds>(t.at - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string LocalClock(const core::Instant& t, const char* format) {
  std::int64_t millis = 0;
  std::tm tm = LocalTM(t, millis);
  char buf[64];
  // Returns 0 when the text doesn't fit, and buf is then unspecified; building the string from n
  // gives an empty one.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string LocalClockMillis(const core::Instant& t) {
  std::int64_t millis = 0;
  std::tm tm = LocalTM(t, millis);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

}  // namespace ostrel::cli::commands
