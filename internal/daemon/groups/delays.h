#ifndef OSTREL_INTERNAL_DAEMON_GROUPS_DELAYS_H_
#define OSTREL_INTERNAL_DAEMON_GROUPS_DELAYS_H_

// The latency cache: the latest test result of every node and group, kept
// in delays.json so that the menu, the line choice and the alerts can use
// recent latencies after a restart.
//
//   DelayCache c;
//   c.Load(home / "delays.json");
//   c.Record(results, kernel.Now(), &known_names);
//   auto recent = c.Within(kernel.Now(), std::chrono::minutes(10));

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/records.h"

namespace ostrel::daemon::groups {

// The most entries the cache keeps; the most recently recorded names stay.
inline constexpr std::size_t kDelayCacheMax = 2000;

// The span the menu and the line choices look back over.
inline constexpr std::chrono::minutes kRecentDelays{10};

// The failure class of a latency-test error text: "delay.dns",
// "delay.timeout", "delay.refused", "delay.tls", "delay.closed" or
// "delay.failed", tried in that order on the lower-cased text.
std::string DelayReason(std::string_view error);

class DelayCache {
 public:
  // Reads the file at `path` and remembers the path for saving (an empty
  // path never saves). A missing or damaged file leaves the cache empty.
  void Load(const std::filesystem::path& path);

  // Stores each result under its name stamped `at`, then, when `known` is
  // given, forgets every entry named neither in `known` nor in `results`;
  // trims and saves (best effort).
  void Record(const std::vector<core::Delay>& results, core::Instant at,
              const std::set<std::string>* known = nullptr);

  // A copy of the entries at most `max_age` old at `now` (entries stamped
  // after `now` count as young); every entry when `max_age` <= 0.
  std::map<std::string, api::NodeDelay> Within(core::Instant now, std::chrono::nanoseconds max_age) const;

 private:
  void TrimLocked();
  void SaveLocked() const;

  mutable std::mutex mu_;  // guards the two below
  std::filesystem::path path_;
  std::map<std::string, api::NodeDelay> last_;
};

}  // namespace ostrel::daemon::groups

#endif  // OSTREL_INTERNAL_DAEMON_GROUPS_DELAYS_H_
