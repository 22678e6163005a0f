#ifndef OSTREL_INTERNAL_DAEMON_GROUPS_SELECTION_H_
#define OSTREL_INTERNAL_DAEMON_GROUPS_SELECTION_H_

#ifndef OSTREL_DAEMON_SLICE_GROUPS
#error "internal/daemon/groups/selection.h is private to the groups slice; include groups/groups.h"
#endif

// Pure steps of the group operations (the operations themselves are
// methods of groups::Slice: Groups, Select, Test, ProbeGroup).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/records.h"

namespace ostrel::daemon::groups {

// Time limit of one latency test when the request names none.
inline constexpr std::chrono::seconds kDefaultTestTimeout{5};

// Orders test results in place, stably: successes by rising ms, then
// failures in their given order.
void SortDelays(std::vector<core::Delay>& results);

// A probe destination "host:port" trimmed and joined again (IPv6 hosts in
// brackets); none when the host is empty or the port is not 1..65535.
std::optional<std::string> ProbeDestination(std::string_view dest);

}  // namespace ostrel::daemon::groups

#endif  // OSTREL_INTERNAL_DAEMON_GROUPS_SELECTION_H_
