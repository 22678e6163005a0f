#ifndef OSTREL_INTERNAL_NODE_SURGE_H_
#define OSTREL_INTERNAL_NODE_SURGE_H_

// Surge proxy lines ("name = protocol, server, port, key=value, ...") read
// into nodes, and the proxy section of a Surge text read as a node list.

#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/node/node.h"
#include "internal/node/subscription.h"

namespace ostrel::node {

// One proxy line read into a node.
struct SurgeProxy {
  Node node;               // validated
  std::string underlying_proxy;  // the underlying-proxy parameter, not resolved
  std::vector<std::string> notes;  // parameters read but not imported
};

// `name` is the entry's key (used as it is), `value` the text after "=".
// Unknown parameters fail the line; a few harmless ones become notes.
failure::Result<SurgeProxy> FromSurge(std::string_view name, std::string_view value);

// The proxy section of a Surge text: every good line a node, every bad line
// a skipped item "proxy at line %d" with its reason, every note a skipped
// item named after the proxy. Fails when the text does not parse or no node
// was imported ("Surge subscription has no supported proxies").
failure::Result<ImportResult> ParseSurgeProxies(std::string_view body);

}  // namespace ostrel::node

#endif  // OSTREL_INTERNAL_NODE_SURGE_H_
