/*
 * Declares the records the API exchanges for logs, events and notifications, and the one table of
 * default notification switches. Apart from CategoryDefault, the structs pair their data members
 * with a kFields tuple that ties each key to a member; they hold no logic beyond memberwise
 * equality. Always keeps a key in the output, while Omitempty drops it when the value is empty, so
 * a reader must take a missing key for the empty value. Categories() and NotificationDefault()
 * both read kNotificationDefaults.
 */
#ifndef OSTREL_INTERNAL_API_RECORDS_H_
#define OSTREL_INTERNAL_API_RECORDS_H_

// Logs, events and notifications.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/api/list.h"
#include "internal/core/records.h"

namespace ostrel::api {

struct LogEntry {
  std::int64_t id = 0;
  core::Instant time;
  std::string level;
  std::string source;  // "ostrel" or "core"
  std::string text;

  // The tuple has to stand below the members, because a static member's initializer sees only what
  // the class has declared so far. A new member needs its own entry here to reach the output,
  // though operator== picks it up without one.
  static constexpr auto kFields = std::tuple{
      tree::Always("id", &LogEntry::id),
      tree::Always("time", &LogEntry::time),
      tree::Always("level", &LogEntry::level),
      tree::Always("source", &LogEntry::source),
      tree::Always("text", &LogEntry::text),
  };
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct LogList {
  List<LogEntry> logs;
  std::int64_t next = 0;
  std::string level;
  std::string boot;

  static constexpr auto kFields = std::tuple{
      tree::Always("logs", &LogList::logs),
      tree::Always("next", &LogList::next),
      tree::Always("level", &LogList::level),
      tree::Always("boot", &LogList::boot),
  };
  friend bool operator==(const LogList&, const LogList&) = default;
};

// Zero and empty stand for not given: a query with only limit = 50 encodes as {"limit":50}, and
// since = 0 cannot be told from no since at all.
struct LogQuery {
  std::int64_t since = 0;
  std::string level;
  std::string source;
  std::string q;
  std::int64_t limit = 0;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("since", &LogQuery::since),
      tree::Omitempty("level", &LogQuery::level),
      tree::Omitempty("source", &LogQuery::source),
      tree::Omitempty("q", &LogQuery::q),
      tree::Omitempty("limit", &LogQuery::limit),
  };
  friend bool operator==(const LogQuery&, const LogQuery&) = default;
};

// The view owns nothing; the rows below use string literals, which live as long as the program.
struct CategoryDefault {
  std::string_view category;
  bool on;
};

// The default switch of every notification category, in the categories'
// fixed order; the table's keys are the known categories.
inline constexpr std::array<CategoryDefault, 9> kNotificationDefaults{{
    {"subscription", true},
    {"enhanced", true},
    {"update", true},
    {"failover", false},
    {"network", false},
    {"temporary", false},
    {"modules", true},
    {"smart", false},
    {"backup", true},
}};

// The categories in their fixed order.
const std::array<std::string_view, 9>& Categories();

// The default of a category; none for a category outside the table.
std::optional<bool> NotificationDefault(std::string_view category);

struct Event {
  core::Instant time;
  std::string kind;
  std::string text;
  std::string code;
  Args args;

  // An empty code is dropped here, whereas Notification writes its code even when empty.
  static constexpr auto kFields = std::tuple{
      tree::Always("time", &Event::time),
      tree::Always("kind", &Event::kind),
      tree::Always("text", &Event::text),
      tree::Omitempty("code", &Event::code),
      tree::Omitempty("args", &Event::args),
  };
  friend bool operator==(const Event&, const Event&) = default;
};

struct EventList {
  // List keeps the value an array, [] when there are no events.
  List<Event> events;

  static constexpr auto kFields = std::tuple{tree::Always("events", &EventList::events)};
  friend bool operator==(const EventList&, const EventList&) = default;
};

struct Notification {
  std::int64_t id = 0;
  core::Instant time;
  std::string category;
  std::string code;
  Args args;
  std::string text;
  std::string page;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &Notification::id),
      tree::Always("time", &Notification::time),
      tree::Always("category", &Notification::category),
      tree::Always("code", &Notification::code),
      tree::Omitempty("args", &Notification::args),
      tree::Always("text", &Notification::text),
      tree::Always("page", &Notification::page),
  };
  friend bool operator==(const Notification&, const Notification&) = default;
};

struct Notifications {
  // A std::map walks its keys alphabetically, "backup" first, so the categories' fixed order has
  // to come from Categories().
  std::map<std::string, bool> settings;
  List<Notification> recent;

  static constexpr auto kFields = std::tuple{
      tree::Always("settings", &Notifications::settings),
      tree::Always("recent", &Notifications::recent),
  };
  friend bool operator==(const Notifications&, const Notifications&) = default;
};

struct NotificationSettings {
  std::map<std::string, bool> settings;
  bool dry_run = false;

  // settings is written even as an empty map, while dry_run shows up only when true.
  static constexpr auto kFields = std::tuple{
      tree::Always("settings", &NotificationSettings::settings),
      tree::Omitempty("dry_run", &NotificationSettings::dry_run),
  };
  friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
};

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_RECORDS_H_
