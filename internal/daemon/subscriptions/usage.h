#ifndef OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_USAGE_H_
#define OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_USAGE_H_

#ifndef OSTREL_DAEMON_SLICE_SUBSCRIPTIONS
#error "internal/daemon/subscriptions/usage.h is private to the subscriptions slice"
#endif

// A subscription's plan as its provider reports it in the answer headers
// ("Subscription-Userinfo", "Profile-Update-Interval"), the alert word the
// plan earns and the notification each new word raises.

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/core/records.h"
#include "internal/daemon/kernel/stores.h"
#include "internal/daemon/base/summary.h"

namespace ostrel::daemon::subscriptions {

// The alert words, in the order SubAlert tests them.
inline constexpr std::string_view kAlertExpired = "expired";
inline constexpr std::string_view kAlertExhausted = "exhausted";
inline constexpr std::string_view kAlertExpiring = "expiring";
inline constexpr std::string_view kAlertLow = "low";

// "upload=1024; download=2048; total=10240; expire=1767225600": keys
// without regard to case, values decimal numbers (exponents too) from 0 to
// 2^62, cut to whole numbers; an expire of 0 and unknown keys are ignored,
// a repeated key keeps its last value; an expiry past 2262 is kept as the
// last second of 2262's range. None when no key was taken.
std::optional<SubUsage> ParseUserinfo(std::string_view header);

// Hours (0 < h <= 8760) as an interval rounded to the minute: "24" ->
// "24h0m0s", "0.5" -> "30m0s"; "" for anything else.
std::string ParseUpdateInterval(std::string_view header);

// "expired", "exhausted", "expiring" (7 days or less left), "low" (90 % of
// the data used) or "", the first that holds.
std::string SubAlert(const SubUsage& usage, core::Instant now);

// The plan for the API; none for none.
std::optional<api::SubscriptionUsage> UsageInfo(const std::optional<SubUsage>& usage, core::Instant now);

// The notification of an alert word: "sub.expired", "sub.exhausted",
// "sub.expiring" or "sub.low", with the subscription's name and, for the
// time words, the expiry's local date.
Summary SubAlertEvent(std::string_view name, std::string_view alert, const SubUsage& usage);

// What a fresh usage does to the alert word a cache record keeps: the new
// word, and the notification when it changed to a word that is not empty
// (a plan back in order clears the word silently).
struct AlertStep {
  std::string word;
  std::optional<Summary> note;
};
AlertStep NextAlert(std::string_view name, std::string_view alerted, const SubUsage& usage, core::Instant now);

}  // namespace ostrel::daemon::subscriptions

#endif  // OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_USAGE_H_
