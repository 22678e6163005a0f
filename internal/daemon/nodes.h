#ifndef OSTREL_INTERNAL_DAEMON_NODES_H_
#define OSTREL_INTERNAL_DAEMON_NODES_H_

// The steps of the node list, import and removal (Service::Nodes,
// ImportNodes, RemoveNodes) that need no service.

#include <string>

#include "internal/node/node.h"

namespace ostrel::daemon {

// The node's JSON text with its name left empty: two nodes that differ
// only in name have the same key.
std::string ContentKey(const node::Node& n);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_NODES_H_
