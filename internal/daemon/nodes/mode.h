#ifndef OSTREL_INTERNAL_DAEMON_NODES_MODE_H_
#define OSTREL_INTERNAL_DAEMON_NODES_MODE_H_

#ifndef OSTREL_DAEMON_SLICE_NODES
#error "internal/daemon/nodes/mode.h is private to the nodes slice"
#endif

// The routing mode (the profile's "mode"): "rule" lets the rules decide,
// "global" sends everything through one policy, "direct" proxies nothing.

#include <string_view>

#include "internal/daemon/base/summary.h"

namespace ostrel::daemon::nodes {

inline constexpr CodeText kModeSet{"mode.set", "mode -> %s"};  // mode

// Exactly "rule", "global" or "direct".
bool IsMode(std::string_view mode);

}  // namespace ostrel::daemon::nodes

#endif  // OSTREL_INTERNAL_DAEMON_NODES_MODE_H_
