// Scheduled backups: full recovery points in "backups/auto" on the
// service clock, by default only when the configuration changed since the
// last one, keeping a chosen number of the newest.

#include <chrono>

#include <fmt/format.h>

#include "internal/daemon/backups/backups.h"
#include "internal/daemon/backups/errors.h"
#include "internal/daemon/base/engine.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::backups {
namespace {

using namespace std::chrono_literals;

// Used twice in Loop: as the wait before the first pass and as the earliest time a backup may fall
// due.
constexpr auto kFirstWait = 2min;
// How often the loop looks whether a backup is due, not how often one is made.
constexpr auto kPass = 60s;

}  // namespace

// Turns stored values into usable ones, so state holding an unknown interval or a count out of
// range still works: interval "5h" with keep 0 gives 24h and 7. The text and the duration are set
// together and must stay in step.
Schedule::Effective Schedule::Settings() const {
  Effective e{"24h", 24h, 7, only_when_changed.value_or(true)};
  if (interval == "6h") e.interval = "6h", e.every = 6h;
  if (interval == "12h") e.interval = "12h", e.every = 12h;
  if (interval == "7d") e.interval = "7d", e.every = 7 * 24h;
  if (keep >= 1 && keep <= 100) e.keep = static_cast<int>(keep);
  return e;
}

Schedule Slice::ScheduleLocked() {
  const tree::Tree& t = kernel_.StateLocked().auto_backup;
  // State that is absent, of another shape or not decodable reads as a default schedule and raises
  // no error.
  if (!t.is_object()) return {};
  auto s = tree::Decode<Schedule>(t);
  return s ? *s : Schedule{};
}

void Slice::PutScheduleLocked(const Schedule& s) {
  tree::Tree t = tree::Encode(s, tree::Form::kJSON);
  // A schedule that encodes to nothing is stored as an empty tree, which ScheduleLocked reads back
  // as the defaults. The caller has to save the state.
  kernel_.StateLocked().auto_backup = t.empty() ? tree::Tree() : t;
}

// With a 24h interval, one failure shortens the wait to 1h, and success brings back the full
// interval. A time that passed while the service was down is moved up to from_, so an overdue
// backup does not start at once.
std::optional<core::Instant> Slice::NextLocked(const Schedule& s) {
  if (!s.last_check) return from_;
  auto every = s.Settings().every;
  if (s.failures > 0 && every > 1h) every = 1h;
  const core::Instant next(s.last_check->at + every);
  return next < from_ ? from_ : next;
}

// Scans the backup folder, so callers do it before taking the service lock. A failed scan counts
// as 0.
int Slice::AutoCount() {
  if (kernel_.Home().empty()) return 0;
  auto scanned = Auto().Scan();
  return scanned ? static_cast<int>(scanned->points.size()) : 0;
}

api::AutoBackup Slice::ViewLocked(int count, const Schedule& s) {
  api::AutoBackup v;
  if (kernel_.Home().empty()) return v;
  const auto e = s.Settings();
  v.supported = true;
  v.enabled = s.enabled;
  v.interval = e.interval;
  v.keep = e.keep;
  v.only_when_changed = e.only_when_changed;
  v.last_run = s.last_run;
  v.last_check = s.last_check;
  v.last_error = s.last_error;
  v.failures = s.failures;
  v.backups = count;
  if (s.enabled) {
    const core::Instant now = kernel_.Now();
    auto next = NextLocked(s);
    // An overdue or unknown time is shown as now, never as a time in the past.
    v.next_run = next && *next > now ? *next : now;
  }
  return v;
}

api::AutoBackup Slice::AutoBackup() {
  const int count = AutoCount();
  auto lock = kernel_.Lock();
  return ViewLocked(count, ScheduleLocked());
}

api::Result<api::AutoBackup> Slice::SetAutoBackup(const api::AutoBackupPatch& patch) {
  if (kernel_.Home().empty())
    return std::unexpected(api::NewError(api::kUnsupported, "scheduled backups are not made here"));
  if (patch.interval && *patch.interval != "6h" && *patch.interval != "12h" && *patch.interval != "24h" &&
      *patch.interval != "7d") {
    return std::unexpected(api::NewError(api::kBadRequest, fmt::format("interval {}", strfmt::Quote(*patch.interval)),
                                         "interval is 6h, 12h, 24h, 7d"));
  }
  if (patch.keep && (*patch.keep < 1 || *patch.keep > 100)) {
    return std::unexpected(
        api::NewError(api::kBadRequest, fmt::format("keep {}", *patch.keep), "keep 1 to 100 backups"));
  }
  // Taken before the service lock, the same order as in Run; the reverse order could deadlock. It
  // keeps the pruning below from running while a backup is being saved. A dry run deletes nothing
  // and does without it.
  std::unique_lock<std::mutex> run;
  if (patch.keep && !patch.dry_run) run = std::unique_lock(run_mu_);
  int count = AutoCount();
  auto lock = kernel_.Lock();
  const Schedule old = ScheduleLocked();
  Schedule s = old;
  if (patch.enabled) s.enabled = *patch.enabled;
  if (patch.interval) s.interval = *patch.interval;
  if (patch.keep) s.keep = *patch.keep;
  if (patch.only_when_changed) s.only_when_changed = *patch.only_when_changed;
  if (patch.dry_run) return ViewLocked(count, s);
  // Compares effective values, not stored ones: going from an unset count, which means 7, to 5 is
  // a lowering and prunes.
  const bool lower = s.Settings().keep < old.Settings().keep;
  PutScheduleLocked(s);
  kernel_.SaveState();
  if (lower) {
    // The new settings are already saved here, so an error means that the cleanup failed, not the
    // change.
    if (auto pruned = Auto(s.Settings().keep).Prune(""); !pruned) {
      return std::unexpected(api::NewError(api::kInternal, pruned.error().message, "check the backups folder"));
    }
    count = std::min(count, s.Settings().keep);
  }
  return ViewLocked(count, s);
}

// An empty optional means the scheduled run found nothing new. A manual run skips that comparison
// and leaves last_check and the failure count alone when it fails.
api::Result<std::optional<backup::Info>> Slice::Run(bool manual) {
  std::lock_guard run(run_mu_);
  auto lock = kernel_.Lock();
  Schedule s = ScheduleLocked();
  const auto e = s.Settings();
  const core::Instant now = kernel_.Now();
  // Read under the same lock as the export below, so last_base describes exactly what the file
  // holds.
  const std::string base = BaseLocked();
  if (!manual) {
    s.last_check = now;
    if (e.only_when_changed && base == s.last_base) {
      // Finding nothing to do counts as a success and ends a series of failures.
      s.last_error.clear();
      s.failures = 0;
      s.notified = false;
      PutScheduleLocked(s);
      kernel_.SaveState();
      return std::optional<backup::Info>();
    }
  }
  auto doc = backup::Export(kernel_.ProfileLocked(), kernel_.PersonalSelectionsLocked(),
                            modules_.BackupModulesLocked(), true);
  lock.unlock();
  // The disk work runs without the service lock.
  api::Result<backup::Saved> saved = std::unexpected(
      api::NewError(api::kInvalid, "cannot back up the current configuration", "check the current profile"));
  if (doc) {
    auto stored = Auto(e.keep).Save(*doc, manual ? "saved on request" : "scheduled");
    if (stored) {
      saved = std::move(*stored);
    } else {
      saved = std::unexpected(api::NewError(api::kInternal, stored.error().message,
                                            "check free disk space and the backups folder's permissions"));
    }
  }
  lock.lock();
  // The settings may have changed while the file was written.
  Schedule now_s = ScheduleLocked();
  if (!manual) now_s.last_check = s.last_check;
  if (!saved) {
    if (!manual) {
      CountFailureLocked(kernel_, now_s, saved.error().message, "backup.failed", "scheduled backups");
      PutScheduleLocked(now_s);
      kernel_.SaveState();
    }
    return std::unexpected(saved.error());
  }
  // The moment the configuration was read, not the moment the file was finished.
  now_s.last_run = now;
  now_s.last_base = base;
  // A saved backup may carry a warning; it is shown as the last error while the failure count
  // still returns to 0.
  now_s.last_error = saved->warning ? saved->warning->message : "";
  now_s.failures = 0;
  now_s.notified = false;
  PutScheduleLocked(now_s);
  kernel_.SaveState();
  return std::optional<backup::Info>(saved->info);
}

api::Result<api::AutoBackupResult> Slice::RunAutoBackup(bool dry_run) {
  if (kernel_.Home().empty())
    return std::unexpected(api::NewError(api::kUnsupported, "scheduled backups are not made here"));
  api::AutoBackupResult out;
  out.dry_run = dry_run;
  if (dry_run) return out;
  OSTREL_TRY_ASSIGN(auto info, Run(true));
  out.saved = true;
  // A manual run that succeeds has a value, because the empty answer belongs to the scheduled
  // branch.
  out.backup = *info;
  // A failed upload does not fail the backup.
  auto up = WebDAVAfterBackup(core::Context(), true);
  if (up) {
    out.upload = std::move(*up);
  } else {
    out.upload_error = up.error().message;
  }
  return out;
}

// The due test has its own block so that the lock is released before Run takes it again.
void Slice::LoopPass(const core::Context& ctx) {
  bool due = false;
  {
    auto lock = kernel_.Lock();
    const Schedule s = ScheduleLocked();
    auto next = NextLocked(s);
    due = s.enabled && next && !(kernel_.Now() < *next);
  }
  if (!due) return;
  // An upload follows a new backup, or retries one that failed.
  if (auto saved = Run(false)) (void)WebDAVAfterBackup(ctx, saved->has_value());
}

void Slice::Loop(const core::Context& ctx) {
  if (kernel_.Home().empty()) return;
  {
    auto lock = kernel_.Lock();
    // Set under the lock because NextLocked reads it for requests coming in on other threads.
    from_ = core::Instant(kernel_.Now().at + kFirstWait);
  }
  // A false from the ticker ends the loop. The first pass thus comes after two minutes and the
  // later ones a minute apart.
  if (!IntervalTicker(kFirstWait)(ctx)) return;
  const Ticker every = IntervalTicker(kPass);
  do {
    LoopPass(ctx);
  } while (every(ctx));
}

}  // namespace ostrel::daemon::backups
