#ifndef OSTREL_INTERNAL_DAEMON_NODES_REGIONS_H_
#define OSTREL_INTERNAL_DAEMON_NODES_REGIONS_H_

// Where nodes really exit: the answers of the location services, read
// into a Region, and the cache of one Region per node name that
// regions.json keeps. The location pass itself is an operation of the
// nodes slice (LocateNodes).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/core/records.h"
#include "internal/daemon/kernel/kernel.h"

namespace ostrel::daemon::nodes {

using Region = api::Region;

// An entry with a country stays fresh this long after it was checked.
inline constexpr std::chrono::hours kRegionFresh{24};
// A location pass rewrites regions.json at most this often.
inline constexpr std::chrono::seconds kRegionWriteEvery{1};
// A node never located waits this long before a background pass tries it
// again after a failure, doubling with each failure in a row up to the most.
inline constexpr std::chrono::minutes kLocateRetryFirst{1};
inline constexpr std::chrono::hours kLocateRetryMost{1};

using kernel::CountryMap;

// Node locations by name, kept in regions.json. Entries are never removed.
// Its lock comes after the service lock and is held only inside a call.
class RegionCache {
 public:
  // Remembers the path and reads the file; a missing, unreadable or damaged
  // file leaves the cache empty. An empty path keeps the cache in memory.
  void Load(const std::filesystem::path& path);
  api::RegionMap Get() const;
  std::optional<Region> Find(const std::string& name) const;
  // Whether the name has a country checked less than kRegionFresh before `at`.
  bool Fresh(const std::string& name, core::Instant at) const;
  // Whether a background pass at `at` should try the name: not fresh, and
  // not inside the back-off of its last failures without a country.
  bool DueInBackground(const std::string& name, core::Instant at) const;
  // The countries as one shared snapshot, rebuilt only after a change.
  std::shared_ptr<const CountryMap> Countries() const;
  // Stores the entry and rewrites the file whole, through a temporary file,
  // so that a crash leaves the old or the new cache. Write failures are
  // left for the next write to retry.
  void Put(const std::string& name, Region r);
  // Stores the entry at once but rewrites the file only when the last
  // rewrite was kRegionWriteEvery or more before `now` (or after it: the
  // clock went back); otherwise it waits for a later Put or Flush.
  void Put(const std::string& name, Region r, core::Instant now);
  // Rewrites the file if an entry waits for it.
  void Flush();

 private:
  // Consecutive failures of a node with no country, and when a background
  // pass may try it again. Kept in memory only: a restart tries once more.
  struct Retry {
    int failures = 0;
    core::Instant after;
  };

  void Store(const std::string& name, Region r);
  void NoteAttempt(const std::string& name, const Region& r, core::Instant now);
  void WriteLocked();

  mutable std::mutex mu_;  // guards every field below
  std::filesystem::path path_;
  api::RegionMap m_;
  mutable std::shared_ptr<const CountryMap> countries_;  // null: stale
  bool dirty_ = false;                                  // entries not in the file yet
  std::optional<core::Instant> written_;                // last timed rewrite
  std::map<std::string, Retry> retry_;                  // nodes with no country that failed
};

// The file form of regions.json: two-space indented, keys sorted.
std::string EncodeRegions(const api::RegionMap& m);

// A location service's answer: a JSON object ("ip", "city", "region",
// "country" or "country_code", "org" or "organization"), else trace lines.
// Sets no time and no error; the country is upper case.
Region ParseProbe(std::string_view body);

struct TraceAnswer {
  std::string country;  // upper case
  std::string ip;
  friend bool operator==(const TraceAnswer&, const TraceAnswer&) = default;
};
// key=value lines: "loc" gives the country, "ip" the address; later lines win.
TraceAnswer ParseTrace(std::string_view body);

}  // namespace ostrel::daemon::nodes

#endif  // OSTREL_INTERNAL_DAEMON_NODES_REGIONS_H_
