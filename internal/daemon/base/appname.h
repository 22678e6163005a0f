#ifndef OSTREL_INTERNAL_DAEMON_BASE_APPNAME_H_
#define OSTREL_INTERNAL_DAEMON_BASE_APPNAME_H_

// The one name an app is shown by, from its executable path: the app list,
// the request history and the usage store all name apps with it.

#include <string>
#include <string_view>

namespace ostrel::daemon {

// The bundle's name for a path inside "<name>.app/", else the last path
// element without a final ".exe". Splits at "/" only.
std::string DisplayName(std::string_view path);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_APPNAME_H_
