#ifndef OSTREL_INTERNAL_DAEMON_APPS_H_
#define OSTREL_INTERNAL_DAEMON_APPS_H_

// App routes: one select group per app ("App: " + its name) whose chosen
// member is where the app goes, and one PROCESS-NAME rule per process name
// pointing at it, right after the device rules. The Service side
// (RouteApp, AppRoutesThrough) is declared in service.h.

#include <string>
#include <string_view>

#include "internal/profile/profile.h"

namespace ostrel::daemon {

inline constexpr std::string_view kAppGroupPrefix = "App: ";

// The app group `name` for `p` (not added to it): a select group over every
// node with DIRECT first, the main group right after it, then every
// automatic group. Other app groups and later select groups are left out.
profile::Group AppGroupFor(const profile::Profile& p, std::string_view name);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_APPS_H_
