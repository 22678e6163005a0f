#ifndef OSTREL_INTERNAL_DAEMON_RECORDS_ALERTS_H_
#define OSTREL_INTERNAL_DAEMON_RECORDS_ALERTS_H_

// Private to the records slice: other slices reach it through records.h.
#ifndef OSTREL_DAEMON_SLICE_RECORDS
#error "internal/daemon/records/alerts.h is private to the records slice; include records/records.h"
#endif

// Alerts: a look at the engine every 15 seconds, compared with the previous
// look, records events for a helper that stopped answering (or answers
// again, or is from another release) and for a url-test group that left a
// line because that line failed.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/daemon/base/engine.h"
#include "internal/daemon/records/events.h"
#include "internal/daemon/records/records.h"
#include "internal/failure/error.h"

namespace ostrel::daemon::records {

// What one look at the engine found; taken without the service lock.
struct AlertLook {
  bool running = false;
  bool tun = false;
  std::string helper;  // "", "missing", "outdated" or "ready"
  failure::Result<std::vector<core::GroupState>> groups = std::vector<core::GroupState>{};
};

// Takes one look: whether the engine runs, whether the profile has TUN on
// (`tun_on` takes the service lock just for that), the helper state when
// both hold, the group states when it runs.
AlertLook LookForAlerts(core::Core& engine, const std::function<bool()>& tun_on,
                        const std::function<std::string()>& helper_state);

inline constexpr std::chrono::seconds kLineFailedWindow{600};

// Whether the named line is known to have failed: the engine's URL-test
// history when it knows the line, else a recent latency result with an error.
bool LineFailed(core::Core& engine, std::string_view name, const LatencyLookup& latency);

// The watch state; guarded by the service lock.
class AlertWatch {
 public:
  // Compares the look with the previous one and records the events.
  void Compare(const AlertLook& look, EventLog& events, NoteStore& notes,
               const std::function<bool(std::string_view)>& line_failed);

  bool helper_seen() const { return helper_seen_; }
  bool helper_ok() const { return helper_ok_; }
  bool stale_noted() const { return stale_noted_; }

 private:
  // All four under the service's mu_: the watch has no lock of its own.
  bool helper_seen_ = false;
  bool helper_ok_ = false;
  bool stale_noted_ = false;
  std::optional<std::map<std::string, std::string>> now_;
};

inline constexpr std::string_view kHelperAnswersAgain = "the Ostrel Helper answers again";
inline constexpr std::string_view kHelperStale =
    "the Ostrel Helper is from another Ostrel version: this version's core changes (Auto choosing a line per site, "
    "among others) are not active until it is updated (the app's Update button, or `ostrel helper update`)";

inline constexpr std::chrono::seconds kAlertInterval{15};

// Runs `check` at every tick (the first one tick after the start) until the
// context ends.
void WatchAlerts(const core::Context& ctx, const std::function<void()>& check, const Ticker& ticker);

}  // namespace ostrel::daemon::records

#endif  // OSTREL_INTERNAL_DAEMON_RECORDS_ALERTS_H_
