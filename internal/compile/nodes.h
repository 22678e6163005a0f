#ifndef OSTREL_INTERNAL_COMPILE_NODES_H_
#define OSTREL_INTERNAL_COMPILE_NODES_H_

// One proxy node as the proxy core's configuration objects: its outbound
// (two with a ShadowTLS wrapper) or its WireGuard endpoint.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/node/node.h"
#include "internal/tree/tree.h"

namespace ostrel::compile {

struct NodeObjects {
  // The main outbound first, then the ShadowTLS outbound; empty for a
  // WireGuard node. The last one is the one that reaches the server.
  std::vector<tree::Tree> outbounds;
  std::optional<tree::Tree> endpoint;  // WireGuard
  // About the node, without its name.
  std::vector<std::string> warnings;
};

// The engine's check of one node's objects (the one its document check
// runs on each outbound); a failure says why the engine cannot run them,
// coded failure::kInvalid when the reason lies in the objects alone (a
// later compile takes it as it stands while they are the same).
using OutboundCheck = std::function<failure::Status(const NodeObjects&)>;
// Makes the check a compilation runs on each node; the check may hold what
// its calls share (the trust store). Unset, nodes are not checked one by
// one. Programs that link the in-process engine set it at start, as the
// rule-set hooks are set, so that this package does not link the engine.
// Made on first use, so a hook set while another file's statics are
// initialised stays set whatever the link order.
std::function<OutboundCheck()>& NewOutboundCheck();

// The node's core objects. A node with missing credentials becomes a
// "block" outbound. Failures: "node %q: unsupported type %q", "node %q:
// unsupported transport %q".
failure::Result<NodeObjects> NodeConfig(const node::Node& n);

// The main outbound of a node that is neither WireGuard nor missing
// credentials.
failure::Result<tree::Tree> Outbound(const node::Node& n);

// The "tls" object of a node whose tls record is present.
tree::Tree TLSOptions(const node::Node& n);

// The lines of an ECH configuration: a PEM block as it stands, or a bare
// base64 list wrapped in "ECH CONFIGS" boundaries.
std::vector<std::string> ECHPEM(std::string_view config);

// The "transport" object of a node whose transport record is present.
failure::Result<tree::Tree> TransportOptions(const node::Node& n);

// Hop ports as "low:high" texts; entries that are no port or range are
// left out.
std::vector<std::string> ServerPorts(const std::vector<std::string>& ports);

// The "wireguard" endpoint of a node whose wireguard record is present.
tree::Tree WireGuardEndpoint(const node::Node& n);

}  // namespace ostrel::compile

#endif  // OSTREL_INTERNAL_COMPILE_NODES_H_
