#ifndef OSTREL_INTERNAL_DAEMON_NODES_LINESFROM_H_
#define OSTREL_INTERNAL_DAEMON_NODES_LINESFROM_H_

#ifndef OSTREL_DAEMON_SLICE_NODES
#error "internal/daemon/nodes/linesfrom.h is private to the nodes slice"
#endif

// Which lines the main group offers (the profile's "lines_from"): every
// source, the lines added by hand, or one subscription's.

#include <map>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/daemon/base/summary.h"

namespace ostrel::daemon::nodes {

inline constexpr CodeText kLinesAll{"lines.all", "lines from every source"};
inline constexpr CodeText kLinesManual{"lines.manual", "only the lines added by hand"};
inline constexpr CodeText kLinesManualMoved{"lines.manual_moved", "only the lines added by hand; now using %s"};  // node
inline constexpr CodeText kLinesSub{"lines.sub", "only the lines of subscription %s"};                          // name
inline constexpr CodeText kLinesSubMoved{"lines.sub_moved", "only the lines of subscription %s; now using %s"};  // name, node

// The line among `members` with the smallest recent delay (a result without
// an error and at least 1 ms; the earlier member on a tie), else the first
// line, else empty. Lines are the members with a source; groups, DIRECT and
// REJECT have none.
std::string FastestOf(const std::vector<std::string>& members, const std::map<std::string, std::string>& sources,
                      const std::map<std::string, api::NodeDelay>& recent);

}  // namespace ostrel::daemon::nodes

#endif  // OSTREL_INTERNAL_DAEMON_NODES_LINESFROM_H_
