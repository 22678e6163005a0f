#ifndef OSTREL_INTERNAL_DAEMON_USAGE_STORE_H_
#define OSTREL_INTERNAL_DAEMON_USAGE_STORE_H_

// The usage store: bytes by day and by hour, per application, line and LAN
// device, kept in memory and written to an SQLite file; and the sampler
// that turns the engine's connections into byte deltas, each byte once.
// Public for the benchmarks; the service reaches it through usage.h.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/api/usage.h"
#include "internal/core/records.h"
#include "internal/daemon/base/lan.h"
#include "internal/failure/error.h"

struct sqlite3;

namespace ostrel::daemon::usage {

struct Pair {
  std::int64_t up = 0;
  std::int64_t down = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};
using Table = std::map<std::string, Pair, std::less<>>;
struct Bucket {
  Table apps;
  Table vias;
  Table devices;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};
// Bucket key -> bucket; keys sort chronologically.
using Buckets = std::map<std::string, Bucket, std::less<>>;

inline constexpr std::size_t kDayCap = 100;
inline constexpr std::size_t kHourCap = 50;
inline constexpr int kKeepDays = 90;
inline constexpr std::string_view kOther = "Other";

// Local-time keys: "YYYY-MM-DD" and "YYYY-MM-DDTHH".
std::string DayKey(core::Instant t);
std::string HourKey(core::Instant t);
// The day key of t's local date moved back by `days` calendar days.
std::string DayKeyBefore(core::Instant t, int days);

// The application a process path names (DisplayName); "Other" for no
// process.
std::string AppName(std::string_view process);

// Adds one delta to the bucket `key` of `table`, each half clamped at zero.
// A table of `cap` names sends new names to "Other".
void AddUsage(Buckets& table, std::string_view key, std::size_t cap, std::string_view app, std::string_view via,
              std::int64_t up, std::string_view device, std::int64_t down);

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads the file at `path`; a missing or unreadable one is an empty
  // store, replaced at the first write. An empty path is never written.
  void Load(std::string path);
  // Writes the buckets changed since the last good write, after dropping
  // those past their keeping time; nothing when nothing changed. False when
  // the write failed: the changes stay pending for the next call.
  bool Save(core::Instant now);

  // Adds one delta to the day bucket and, with an hour key, the hour bucket.
  void CountAt(std::string_view day, std::string_view hour, std::string_view app, std::string_view via,
               std::int64_t up, std::int64_t down, std::string_view device = {});

  // One delta of a batch: what CountAt takes, halves already clamped. The
  // names are the caller's, alive through the call.
  struct Delta {
    std::string_view app;
    std::string_view via;
    std::string_view device;
    Pair bytes;
  };
  // CountAt for each delta in order, taking the store lock once per few
  // hundred of them.
  void CountAll(std::string_view day, std::string_view hour, const std::vector<Delta>& deltas);

  // "GET /v1/stats": the days from `days` - 1 days back, and every month.
  api::Usage Report(core::Instant now, int days) const;
  // "GET /v1/stats/series"; `by` is "app", "line" or "device", `range`
  // "today", "7d" or "30d" (checked by the caller).
  api::UsageSeries Series(core::Instant now, std::string_view by, std::string_view range, int top,
                          const std::map<std::string, std::string>& labels, const AddrSet& own) const;

  // Runs `read` on the day buckets under the store lock.
  void ReadDays(const std::function<void(const Buckets&)>& read) const;

 private:
  void PruneLocked(core::Instant now);
  failure::Status WriteBuckets(const Buckets& changed, std::string_view day_cut, std::string_view hour_cut);
  failure::Status OpenLocked();

  std::mutex write_mu_;    // one writer: held through a whole Save, taken before mu_
  sqlite3* db_ = nullptr;  // guarded by write_mu_
  bool replace_ = false;   // guarded by write_mu_: the file could not be read; start it anew

  mutable std::mutex mu_;  // the store lock: guards everything below
  std::string path_;
  Buckets days_;
  Buckets hours_;
  std::set<std::string, std::less<>> dirty_;  // keys changed since the last good write
};

// Turns the live and closed connections into deltas for the store.
class Sampler {
 public:
  struct Input {
    bool running = false;
    // The live connections; none when the engine was not asked or the
    // listing failed.
    std::optional<std::vector<core::Connection>> live;
    // The connections closed since the last poll, each delivered once; an
    // error when the poll failed.
    failure::Result<std::vector<core::Connection>> closed = std::vector<core::Connection>{};
    AddrSet own;
    bool gateway_on = false;
  };

  // Takes the sample lock, runs `gather` and counts what it found at `t`.
  void Sample(core::Instant t, const std::function<Input()>& gather, Store& store);
  // How many live connections have counted bytes remembered.
  std::size_t Remembered() const;

 private:
  // The names a connection counts under, shared by every connection that
  // gives them, and where this sample's delta for them sits.
  struct Names {
    std::string app;
    std::string via;
    std::string device;
    std::uint64_t sample = 0;  // the last sample that counted under them
    std::size_t slot = 0;      // their delta in that sample's batch
  };
  // The fields the names come from, as one connection gave them.
  struct Source {
    std::string process;
    std::string via;
    std::string inbound;
    std::string source_ip;
    Names* names = nullptr;
  };
  struct Counted {
    Pair bytes;                      // already counted
    std::uint64_t sample = 0;        // the last sample that listed it
    const Source* source = nullptr;  // what its names came from when last counted
  };
  // The source of `c`: the remembered one while its fields still match,
  // else found or made anew.
  const Source& SourceOf(const core::Connection& c, const Source* last, const Input& in);
  // Adds what `c` moved since `counted` to the batch.
  void Count(const core::Connection& c, Counted& counted, const Input& in, std::vector<Store::Delta>& batch);
  // Forgets every source and name when what the devices came from changed
  // or the tables outgrew the connections.
  void ForgetNames(const Input& in);

  mutable std::mutex mu_;  // the sample lock; guards everything below
  std::unordered_map<std::string, Counted> last_;  // connection id -> what was counted
  std::uint64_t sample_ = 0;
  // Kept across samples, so a connection seen before costs one lookup.
  std::unordered_map<std::string, Source> sources_;  // process, via, inbound and source joined by NULs
  std::unordered_map<std::string, Names> names_;     // app, via and device joined by NULs
  std::string key_;                                  // lookup keys are built here, copied only when new
  AddrSet own_;                                      // what the device names were found with
  bool gateway_on_ = false;
};

}  // namespace ostrel::daemon::usage

#endif  // OSTREL_INTERNAL_DAEMON_USAGE_STORE_H_
