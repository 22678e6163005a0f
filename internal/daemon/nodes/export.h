#ifndef OSTREL_INTERNAL_DAEMON_NODES_EXPORT_H_
#define OSTREL_INTERNAL_DAEMON_NODES_EXPORT_H_

#ifndef OSTREL_DAEMON_SLICE_NODES
#error "internal/daemon/nodes/export.h is private to the nodes slice"
#endif

// Handing nodes out: one node's share link and the export document of
// several (Slice::NodeShare, NodesExport). The link and document forms
// are the export package's; this picks the nodes and words the failures.

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/export/export.h"

namespace ostrel::daemon::nodes {

// The subscription a node's source names: "subscription:Home" -> "Home",
// a bare "subscription:" -> "unknown"; empty for the profile's own nodes.
std::string SubscriptionOf(std::string_view source);

// The share answer for the first node of `list` named exactly `name`.
api::Result<api::NodeShare> ShareFrom(const api::NodeList& list, std::string_view name, bool secrets);

// The export document of the nodes of `list` named in `names` (every node
// when empty), in the list's order.
api::Result<export_::Result> ExportFrom(const api::NodeList& list, std::string_view format,
                                        const std::vector<std::string>& names, bool secrets);

}  // namespace ostrel::daemon::nodes

#endif  // OSTREL_INTERNAL_DAEMON_NODES_EXPORT_H_
