#ifndef OSTREL_INTERNAL_DAEMON_NODES_VIA_H_
#define OSTREL_INTERNAL_DAEMON_NODES_VIA_H_

#ifndef OSTREL_DAEMON_SLICE_NODES
#error "internal/daemon/nodes/via.h is private to the nodes slice"
#endif

// Node chaining (the profile's "via" map): a node connects through another
// node or group, or directly again. Loops and bad targets are refused by the
// profile resolution inside the change transaction.

#include <string_view>

#include "internal/api/api.h"
#include "internal/daemon/base/summary.h"

namespace ostrel::daemon::nodes {

inline constexpr CodeText kNodeVia{"node.via", "%q connects via %q"};            // name, via
inline constexpr CodeText kNodeViaDirect{"node.via_direct", "%q connects directly"};  // name
inline constexpr std::string_view kReasonNodeNotFound = "node.not_found";         // name

// "not_found" "no node %q" with the node list's suggestion and the reason
// "node.not_found".
api::Error NoNodeError(std::string_view name);

}  // namespace ostrel::daemon::nodes

#endif  // OSTREL_INTERNAL_DAEMON_NODES_VIA_H_
