#ifndef OSTREL_INTERNAL_NODE_SHARE_H_
#define OSTREL_INTERNAL_NODE_SHARE_H_

// Share links: the one-line text form of a node ("vless://...#name") that
// users copy between clients and subscriptions deliver one per line.
//
// Schemes read: ss, vmess (base64 JSON or the URL form), vless, trojan, tuic,
// anytls, socks/socks5, http/https, ssh, hysteria/hy, hysteria2/hy2,
// wireguard/wg. Written: the same protocols, except snell and any other
// type without a common link form.

#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/node/node.h"

namespace ostrel::node {

// Reads one share link (white space around it ignored, scheme in any letter
// case). The node has passed Validate; a node the link does not name is
// named after its address ("host:port", "[v6]:port"). Failure texts name the
// part of the link that is wrong and never quote its user information.
failure::Result<Node> ParseURI(std::string_view link);

// A written link and the settings it could not carry, one English sentence
// each ("heartbeat cannot be written in a share link and is left out").
struct ShareLink {
  std::string uri;
  std::vector<std::string> notes;
};

// Writes `n` as a share link that ParseURI reads back to the same node for
// every field the link form carries. Does not run Validate. Fails with
// ErrNoShareLink for a type without a link form (snell, ...), with
// "transport %q has no share-link form" for a vless or trojan transport of
// another kind, and with "wireguard node has no peer".
failure::Result<ShareLink> ShareURI(const Node& n);

// The failure code of ErrNoShareLink.
inline constexpr std::string_view kNoShareLinkCode = failure::kNoShareLink;

// The failure for a node type without a share-link form: code
// "no_share_link", the type as its only detail, and the message "%s nodes
// have no common share-link format; export them as Clash YAML instead".
failure::Error ErrNoShareLink(std::string_view type);

// True for a failure made by ErrNoShareLink (tested by its code).
bool IsNoShareLink(const failure::Error& e);

// The node type an ErrNoShareLink failure carries; empty for other failures.
std::string NoShareLinkType(const failure::Error& e);

}  // namespace ostrel::node

#endif  // OSTREL_INTERNAL_NODE_SHARE_H_
