#ifndef OSTREL_INTERNAL_DAEMON_NODES_NODEFILTER_H_
#define OSTREL_INTERNAL_DAEMON_NODES_NODEFILTER_H_

#ifndef OSTREL_DAEMON_SLICE_NODES
#error "internal/daemon/nodes/nodefilter.h is private to the nodes slice"
#endif

// The node list's query: "source", "q" and "limit".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/daemon/base/http.h"

namespace ostrel::daemon::nodes {

// The query read: the first values of "source" (empty, "profile" or
// "subscription:<name>"), "q" (trimmed, matched ignoring case against the
// name) and "limit" (0: no limit).
struct NodeFilter {
  std::string source;
  std::string q;  // lower case
  std::int64_t limit = 0;

  bool Matches(std::string_view node_source, std::string_view name) const;
};

// Reads the query. `sources` gives the known subscription sources; it is
// called only for a source other than empty or "profile".
// Refusals: "bad_request" "limit %q", "not_found" "no source %q".
api::Result<NodeFilter> ParseNodeFilter(const Query& query,
                                        const std::function<std::vector<std::string>()>& sources);

// The list narrowed by the query (ParseNodeFilter): "total" counts every
// match, "truncated" tells that the limit left some out.
api::Result<api::NodeList> FilterNodeList(api::NodeList list, const Query& query,
                                          const std::function<std::vector<std::string>()>& sources);

}  // namespace ostrel::daemon::nodes

#endif  // OSTREL_INTERNAL_DAEMON_NODES_NODEFILTER_H_
