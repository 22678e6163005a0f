#ifndef OSTREL_INTERNAL_DAEMON_RECORDS_LOGRING_H_
#define OSTREL_INTERNAL_DAEMON_RECORDS_LOGRING_H_

// The service's own log in memory: process lines (source "ostrel") and the
// proxy core's lines (source "core"), filtered by the log level, redacted
// (URL credentials, web URL paths and queries, known secrets) and cut to a
// bounded size before they are kept, so nothing read from the ring can leak
// a password and no line grows it without bound.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/core/records.h"
#include "internal/daemon/base/secrets.h"
#include "internal/failure/error.h"
#include "internal/node/node.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::records {

// The rank of a level word: "trace" 0 to "error" 4, "fatal" and "panic" 5,
// any other word (the empty one included) as "info".
inline int LevelRank(std::string_view level) { return core::LevelRank(level); }

// A follower's wake signal: holds at most one pending wake.
class Wake {
 public:
  // `also` runs on every Notify too (for a follower that does not wait).
  explicit Wake(std::function<void()> also = {}) : also_(std::move(also)) {}
  // Signals without waiting; a signal already pending stays as it is.
  void Notify();
  // Waits for a signal (and takes it) or for the context to end; true when
  // signalled, false when the context ended first.
  bool Wait(const core::Context& ctx);

 private:
  std::mutex mu_;  // guards signalled_
  std::condition_variable cv_;
  bool signalled_ = false;
  std::function<void()> also_;
};

struct LogQueryResult {
  std::vector<api::LogEntry> lines;  // oldest first
  std::int64_t next = 0;             // the id of the newest line ever added, 0 when none
};

class LogRing {
 public:
  static constexpr std::size_t kMaxLines = 2000;
  static constexpr std::int64_t kMaxBytes = 1 << 20;

  LogRing();
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Stores the entry under the next id (its own id is ignored), drops the
  // oldest lines beyond the limits (never the newest) and wakes every
  // follower; answers the id it stored the entry under.
  std::int64_t Add(api::LogEntry entry);

  // Lines with an id above `since` (a `since` this ring never reached reads
  // as 0), of at least the level's rank (empty: "info"), of the source
  // (empty: any), whose text holds `q` ignoring case (empty: any); the
  // newest `limit` of them, oldest first.
  LogQueryResult Query(std::int64_t since, std::string_view level, std::string_view source, std::string_view q,
                       std::size_t limit) const;

  // A new wake signal and the function that ends the subscription; `also`
  // runs on each signal.
  std::pair<std::shared_ptr<Wake>, std::function<void()>> Subscribe(std::function<void()> also = {});

  // How many subscriptions are open (log streams in progress).
  int Followers() const { return sub_count_.load(std::memory_order_acquire); }

  const std::string& Boot() const { return boot_; }
  // The summed text bytes of the kept lines.
  std::int64_t TextBytes() const;
  std::size_t Size() const;

 private:
  // The state word: the id of the newest line whose place is settled, and
  // below it the number of kept lines (so the oldest kept id follows).
  static constexpr int kCountBits = 12;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
  static_assert(kMaxLines <= kCountMask);

  static constexpr std::size_t kLine = 64;  // hot fields sit on lines of their own

  // The fields an adder touches first share the slot's first cache line.
  struct alignas(kLine) Slot {
    mutable std::mutex mu;     // guards filled, cleared and entry
    std::int64_t filled = 0;   // the id whose entry is in place, 0 before any
    std::int64_t size = 0;     // text length; read and written only in id order
    bool cleared = false;      // the text was let go after the line was dropped
    api::LogEntry entry;
  };

  const Slot& SlotOf(std::int64_t id) const { return slots_[static_cast<std::size_t>(id - 1) % kMaxLines]; }
  Slot& SlotOf(std::int64_t id) { return slots_[static_cast<std::size_t>(id - 1) % kMaxLines]; }
  // Waits until the slot holds `id`'s entry or a newer one; answers with its
  // lock held.
  std::unique_lock<std::mutex> FilledLock(const Slot& slot, std::int64_t id) const;
  void WakeAll();

  // A circle of kMaxLines, line id at (id - 1) % kMaxLines; set once at
  // construction, each slot under its own lock.
  std::unique_ptr<Slot[]> slots_;
  alignas(kLine) std::atomic<std::int64_t> taken_{0};  // ids handed out; atomic
  // Lines settle their place one after another in id order; only the one
  // whose turn it is writes these two.
  alignas(kLine) std::atomic<std::uint64_t> state_{0};
  std::atomic<std::int64_t> bytes_{0};  // atomic, written as state_ is
  alignas(kLine) std::atomic<int> sub_count_{0};  // atomic
  std::mutex subs_mu_;                            // guards subs_
  std::vector<std::shared_ptr<Wake>> subs_;
  alignas(kLine) const std::string boot_;  // set once at construction
};

// The level rank in force and the known secrets.
class LogState {
 public:
  // Lines of a lower rank are dropped; 0 until the level is first applied.
  void SetRank(int rank) { rank_.store(rank, std::memory_order_relaxed); }
  int Rank() const { return rank_.load(std::memory_order_relaxed); }

  // Replaces the known secrets (none: no replacer).
  void SetSecrets(std::shared_ptr<const SecretReplacer> replacer);
  // The replacer and the length of the longest secret, read together.
  std::pair<std::shared_ptr<const SecretReplacer>, std::size_t> Secrets() const;
  // The same for the logging path: a copy kept per thread and taken again
  // under the lock only after the secrets changed, so threads that log at
  // once do not contend for the lock.
  std::pair<const SecretReplacer*, std::size_t> ThreadSecrets() const;

  LogState();

 private:
  std::atomic<int> rank_{0};  // atomic
  mutable std::mutex mu_;  // guards secret_ and longest_
  std::shared_ptr<const SecretReplacer> secret_;
  std::size_t longest_ = 0;
  std::atomic<std::uint64_t> generation_;  // unique across every LogState; changes with the secrets
};

// --- redaction ---

inline constexpr std::size_t kLogReadMax = 65536;  // longest text looked at
inline constexpr std::size_t kLogTextMax = 8192;   // longest text kept
inline constexpr std::string_view kCutMark = " \xE2\x80\xA6(cut)";

// The text as stored: cut to 65,536 bytes, redacted, its tail dropped when
// it was cut (a split secret may have escaped the replacer), cut to 8,192
// bytes and marked " …(cut)" when anything was cut.
std::string CutRedact(std::string_view text, bool cut, const SecretReplacer* replacer, std::size_t longest);

// http(s) URLs shortened by MaskLogURL, other URLs' user information
// "***@", then the known secrets "***". Schemes match in any letter case.
std::string RedactLog(std::string_view text, const SecretReplacer* replacer);

// The URL unchanged when it has no user information, a path of at most
// "/", no query and no fragment; otherwise MaskURL of it.
std::string MaskLogURL(std::string_view url);

// The level of a process log line, guessed from its words.
std::string_view OstrelLevel(std::string_view line);

// --- known secrets ---

// What the known secrets are gathered from.
struct LogSecretSources {
  const profile::Profile* profile = nullptr;   // the live profile, may be absent
  std::span<const std::string> module_urls;    // source URLs of the rule modules in the state
  std::span<const node::Node> cached_nodes;    // nodes of every cached subscription
  std::string_view controller_secret;          // the engine controller's secret
  std::span<const std::string> extra;          // secrets registered at run time (API token, passwords)
};

// Every known secret of at least 4 bytes, longest first, without repeats.
std::vector<std::string> KnownSecrets(const LogSecretSources& from);

// Gathers the known secrets again and stores their replacer in the state.
void UpdateLogSecrets(LogState& state, const LogSecretSources& from);

// --- storing lines ---

// Filters one line by the state's rank (and drops a blank one), redacts and
// cuts it, and stores it with the time in UTC.
void AddLogCut(LogRing& ring, const LogState& state, std::string_view source, std::string_view level,
               std::string_view text, bool cut, core::Instant time);

// One line of process log output: the logger's date prefix removed, the
// level guessed, stored as source "ostrel" at `now`.
void AddOstrelLine(LogRing& ring, const LogState& state, std::string_view line, core::Instant now);

// One engine log line, stored as source "core".
void CoreLogSink(LogRing& ring, const LogState& state, const core::LogLine& line);

// Turns written bytes into lines; an over-long line is handed on at 65,537
// bytes and its rest up to the newline dropped.
class LineWriter {
 public:
  explicit LineWriter(std::function<void(std::string_view)> line) : line_(std::move(line)) {}
  // Always takes every byte.
  std::size_t Write(std::string_view bytes);

 private:
  std::mutex mu_;  // guards buf_ and skip_
  std::string buf_;
  bool skip_ = false;
  std::function<void(std::string_view)> line_;  // set once at construction
};

// A line writer feeding AddOstrelLine with the clock's time.
std::shared_ptr<LineWriter> OstrelLogWriter(LogRing& ring, const LogState& state,
                                            std::function<core::Instant()> clock);

// Makes the process logger write to its current output and into the ring.
void CaptureLog(LogRing& ring, const LogState& state, std::function<core::Instant()> clock);

// --- reading ---

// A query answer: the limit defaults to 200 and is at most 2000; `level` is
// the service's effective level.
api::LogList Logs(const LogRing& ring, const api::LogQuery& query, std::string_view level);

// Hands every new batch of matching lines to `send` until the context ends
// (no error) or `send` fails (its error).
using LogSend = std::function<failure::Status(const std::vector<api::LogEntry>&)>;
failure::Status FollowLogs(const core::Context& ctx, LogRing& ring, const api::LogQuery& query,
                           const LogSend& send);

}  // namespace ostrel::daemon::records

#endif  // OSTREL_INTERNAL_DAEMON_RECORDS_LOGRING_H_
