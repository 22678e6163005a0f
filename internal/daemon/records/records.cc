/*
 * Holds the daemon's log ring, events, notifications and alert watch, and ties them to the kernel.
 * Changes to notification settings and alert comparisons happen under the kernel's lock.
 */
#include "internal/daemon/records/records.h"

#include <utility>

#include "internal/daemon/base/engine.h"
#include "internal/daemon/records/alerts.h"

namespace ostrel::daemon::records {

// The event clock keeps a reference to the kernel, which must outlive this object.
Records::Records(kernel::Kernel& kernel)
    : kernel_(kernel),
      logs_(std::make_unique<LogRing>()),
      events_([&kernel] { return kernel.Now(); }),
      alerts_(std::make_unique<AlertWatch>()) {}

Records::~Records() = default;

std::vector<api::Event> Records::Events(std::int64_t n) { return events_.Events(n); }

api::Notifications Records::Notifications(std::int64_t since) { return notes_.Notifications(since); }

api::Result<NoteStore::SetResult> Records::SetNotifications(const std::map<std::string, bool>& settings,
                                                            bool dry_run) {
  // Held across the change and the save, so another holder of the lock cannot come between them.
  auto lock = kernel_.Lock();
  auto r = notes_.SetNotifications(settings, dry_run);
  // A refusal, or a result with nothing to save, leaves the stored state alone.
  if (r && r->save) {
    kernel_.StateLocked().notifications = *r->save;
    kernel_.SaveState();
  }
  return r;
}

std::string Records::LogLevel() const {
  const auto levels = core::LogLevels();
  const auto rank = static_cast<std::size_t>(log_state_.Rank());
  // A rank beyond the list falls back to "info"; a negative one becomes a huge index and does the
  // same.
  return std::string(rank < levels.size() ? levels[rank] : std::string_view("info"));
}

api::Event Records::RecordText(std::string_view kind, std::string text) {
  return events_.Add(kind, text, "", {});
}

api::Event Records::EventCode(std::string_view kind, std::string_view code, const api::Args& args,
                              std::string_view text) {
  return RecordEventCode(events_, notes_, kind, code, text, args);
}

void Records::LoadNotificationSettings(std::optional<std::map<std::string, bool>> saved) {
  notes_.LoadSettings(std::move(saved));
}

void Records::WatchAlerts(const core::Context& ctx, LatencyLookup latency) {
  // Qualified because the member of the same name would hide the free function.
  records::WatchAlerts(
      ctx,
      [this, latency = std::move(latency)] {
        // Fetched anew on each look; the shared pointer keeps this engine alive until the look is
        // over, even if the kernel changes engines.
        const std::shared_ptr<core::Core> engine = kernel_.Engine();
        // Runs without the lock, as the first callback takes it itself, just long enough to read
        // tun.
        AlertLook look = LookForAlerts(
            *engine,
            [this] {
              auto lock = kernel_.Lock();
              return kernel_.ProfileLocked().tun;
            },
            [this] { return kernel_.HelperState(); });
        auto lock = kernel_.Lock();
        alerts_->Compare(look, events_, notes_,
                         [&](std::string_view name) { return LineFailed(*engine, name, latency); });
      },
      IntervalTicker(kAlertInterval));
}

LogQueryResult Records::Logs(std::int64_t since, std::string_view level, std::string_view source, std::string_view q,
                             std::size_t limit) const {
  // Zero means the default of 200, and a larger request is cut to kMaxLines.
  if (limit == 0) limit = 200;
  if (limit > LogRing::kMaxLines) limit = LogRing::kMaxLines;
  return logs_->Query(since, level, source, q, limit);
}

}  // namespace ostrel::daemon::records
