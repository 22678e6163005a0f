#ifndef OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_INSTALL_H_
#define OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_INSTALL_H_

#ifndef OSTREL_DAEMON_SLICE_SUBSCRIPTIONS
#error "internal/daemon/subscriptions/install.h is private to the subscriptions slice"
#endif

// Installing a subscription from a link: the name it gets and the time it
// may take. The operations are Slice::InstallSubscription and
// Slice::SubscriptionWithURL (subscriptions.h).

#include <chrono>
#include <string>
#include <string_view>

#include "internal/profile/profile.h"

namespace ostrel::daemon::subscriptions {

// How long an install may take in all, whoever asked for it.
inline constexpr std::chrono::seconds kInstallLimit{90};
// The interval an installed subscription starts with.
inline constexpr std::string_view kInstallInterval = "12h";

// `name` when no subscription of `p` has it, else the first free of
// "name 2", "name 3", ... (always counted from `name` itself).
std::string UniqueSubName(const profile::Profile& p, std::string_view name);

}  // namespace ostrel::daemon::subscriptions

#endif  // OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_INSTALL_H_
