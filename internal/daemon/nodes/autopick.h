#ifndef OSTREL_INTERNAL_DAEMON_NODES_AUTOPICK_H_
#define OSTREL_INTERNAL_DAEMON_NODES_AUTOPICK_H_

// The automatic pick after a change brings the first lines into the main
// group (Slice::AutoPick), and the helpers its callers share.

#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/profile/resolve.h"

namespace ostrel::daemon::nodes {

// The members of a resolved group without "DIRECT" and "REJECT", in order.
std::vector<std::string> Lines(const profile::ResolvedGroup& g);

// Puts a pick into the caller's change: "selected", and "; %s now uses %s"
// (group, member) appended to the summary. Nothing for no pick.
void NotePick(api::Change& change, const std::optional<api::Selection>& pick);

}  // namespace ostrel::daemon::nodes

#endif  // OSTREL_INTERNAL_DAEMON_NODES_AUTOPICK_H_
