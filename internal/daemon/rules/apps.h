#ifndef OSTREL_INTERNAL_DAEMON_RULES_APPS_H_
#define OSTREL_INTERNAL_DAEMON_RULES_APPS_H_

// Private to the rules slice: other slices reach it through rules.h.
#ifndef OSTREL_DAEMON_SLICE_RULES
#error "internal/daemon/rules/apps.h is private to the rules slice; include rules/rules.h"
#endif

// App routes: one select group per app ("App: " + its name) whose chosen
// member is where the app goes, and one PROCESS-NAME rule per process name
// pointing at it, right after the device rules. The slice side
// (RouteApp, AppRoutesThrough) is declared in rules.h.

#include <string>
#include <string_view>

#include "internal/profile/profile.h"

namespace ostrel::daemon::rules {

inline constexpr std::string_view kAppGroupPrefix = "App: ";

// The app group `name` for `p` (not added to it): a select group over every
// node with DIRECT first, the main group right after it, then every
// automatic group. Other app groups and later select groups are left out.
profile::Group AppGroupFor(const profile::Profile& p, std::string_view name);

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_APPS_H_
