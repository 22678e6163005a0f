#ifndef OSTREL_INTERNAL_NOTIFY_NOTIFY_H_
#define OSTREL_INTERNAL_NOTIFY_NOTIFY_H_

// Which service events become desktop notifications: the rule table of
// event codes and the hourly throttle.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/api.h"
#include "internal/core/records.h"

namespace ostrel::notify {

// The category a code belongs to and the web UI page that shows it.
struct Rule {
  std::string_view category;
  std::string_view page;
};

// The rule of an event code; none for a code that never notifies.
std::optional<Rule> RuleFor(std::string_view code);

// Every code with a rule, in the table's order.
const std::map<std::string_view, Rule>& NotifyRules();

// The same subject is notified at most once per this span.
inline constexpr std::chrono::seconds kThrottle{3600};

struct Decision {
  bool notify = false;
  std::string key;         // the throttle key
  api::Notification note;  // filled but for its id
};

// Whether an event becomes a notification. `settings` are the saved
// category switches (may be absent; a category without a switch takes its
// default), `last` the time of the last notification per throttle key.
// Changes neither map.
Decision Decide(const std::map<std::string, bool>* settings, const std::map<std::string, core::Instant>& last,
                core::Instant at, std::string_view kind, std::string_view text, std::string_view code,
                const api::Args& args);

// The desktop notification's title and body in a UI language ("zh",
// "zh-TW", anything else English), "{name}"-style placeholders filled from
// the arguments; "Ostrel" and the service's own text for a code without
// texts.
std::pair<std::string, std::string> Text(std::string_view lang, const api::Notification& n);

}  // namespace ostrel::notify

#endif  // OSTREL_INTERNAL_NOTIFY_NOTIFY_H_
