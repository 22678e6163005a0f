#ifndef OSTREL_INTERNAL_DAEMON_RECORDS_EVENTS_H_
#define OSTREL_INTERNAL_DAEMON_RECORDS_EVENTS_H_

// The service's short list of events (the newest 300, in memory only) and
// the store of notifications made from the coded ones (the newest 50), each
// with a lock of its own that is never held while calling anything else.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/records.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::records {

using InstantClock = std::function<core::Instant()>;

class EventLog {
 public:
  static constexpr std::size_t kMax = 300;

  explicit EventLog(InstantClock clock) : clock_(std::move(clock)) {}

  // Appends one event stamped with the clock's time and answers it.
  api::Event Add(std::string_view kind, std::string_view text, std::string_view code, api::Args args);

  // A copy of the last n events, oldest first; all of them when n <= 0 or
  // n is not below the number held.
  std::vector<api::Event> Events(std::int64_t n) const;

 private:
  InstantClock clock_;  // set once at construction
  mutable std::mutex mu_;  // guards events_
  std::vector<api::Event> events_;
};

class NoteStore {
 public:
  static constexpr std::size_t kMax = 50;

  // The saved switches (from state.json); none saved: every default.
  void LoadSettings(std::optional<std::map<std::string, bool>> saved);

  // Records a notification for a coded event when notify::Decide says so.
  void Consider(const api::Event& event);

  // The switch of every category and the notifications with an id above since.
  api::Notifications Notifications(std::int64_t since) const;

  struct SetResult {
    api::Notifications answer;
    // The whole saved map to write to the state; none for a dry run.
    std::optional<std::map<std::string, bool>> save;
  };
  // Checks every named category; a dry run answers the switches as they
  // would be and keeps them; otherwise stores them.
  api::Result<SetResult> SetNotifications(const std::map<std::string, bool>& settings, bool dry_run);

 private:
  mutable std::mutex mu_;  // guards every field below
  std::optional<std::map<std::string, bool>> settings_;
  std::optional<std::map<std::string, core::Instant>> last_;
  std::vector<api::Notification> items_;
  std::int64_t next_id_ = 0;
};

// An event without a code: its text is the format filled with the values.
template <class... A>
api::Event RecordEvent(EventLog& log, std::string_view kind, std::string_view format, const A&... values) {
  return log.Add(kind, strfmt::Sprintf(format, values...), "", {});
}

// An event with a code (text taken as it is), then offered to the store.
api::Event RecordEventCode(EventLog& log, NoteStore& notes, std::string_view kind, std::string_view code,
                           std::string_view text, const api::Args& args);

}  // namespace ostrel::daemon::records

#endif  // OSTREL_INTERNAL_DAEMON_RECORDS_EVENTS_H_
