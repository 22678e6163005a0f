#ifndef OSTREL_INTERNAL_NODE_CLASH_H_
#define OSTREL_INTERNAL_NODE_CLASH_H_

// Clash proxy entries: the mappings listed under `proxies` in a Clash YAML
// document, read into nodes and written from them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/node/node.h"
#include "internal/tree/tree.h"

namespace ostrel::node {

// One Clash proxy entry: a tree object as tree::ReadYAML builds it (texts,
// integers, floats, booleans, lists, nested objects, null). Keys are matched
// exactly; their order carries no meaning.
using ClashProxy = tree::Tree;

// Reads one entry into a validated node. Loosely typed values are read
// leniently (a port as text, a bandwidth with a unit, durations without a
// unit). Failures: "clash proxy %q: ..." for what the entry cannot express,
// or the node's own validation failure. The entry is not changed.
failure::Result<Node> FromClash(const ClashProxy& entry);

// Writes `n` as one Clash proxy entry, keys in this order: name, server,
// port, type, the protocol's keys, then transport keys and TLS keys. False
// flags and empty optional values are left out. Does not validate. Fails
// with "%s nodes have no Clash form", "trojan without TLS has no Clash form
// (Clash always uses TLS for trojan)", "shadowsocks plugin %q has no Clash
// form" and "wireguard node has no settings".
failure::Result<tree::Tree> ToClash(const Node& n);

// A duration text as Clash writes it in seconds: "30s" gives "30"; any other
// text ("1m", "500ms", "1.5s", "30") is returned unchanged.
std::string ClashSeconds(std::string_view duration);

// A duration text as Clash writes it in milliseconds: "10000ms" gives
// "10000"; any other text is returned unchanged.
std::string ClashMillis(std::string_view duration);

// Lenient accessors of an entry (or of a nested option object). A missing
// key, a non-object argument or a value of an unexpected shape gives the
// empty result; they never fail.
namespace clash {

// Text of a text, integer, float (shortest form without exponent: 443.0
// gives "443") or boolean ("true"/"false").
std::string Str(const ClashProxy& m, std::string_view key);

// An integer, a float truncated toward zero, or the first word of a text
// read as a signed decimal integer.
std::int64_t Int(const ClashProxy& m, std::string_view key);

// The text elements of a list, or a text split at every "," (pieces
// untrimmed, empty pieces kept; the empty text gives no element).
std::vector<std::string> Strs(const ClashProxy& m, std::string_view key);

// A boolean, or true for exactly the text "true".
bool Bool(const ClashProxy& m, std::string_view key);

// A Clash duration in seconds as a node duration text: trimmed, with "s"
// appended to a decimal integer ("30" gives "30s", "1m" stays "1m").
std::string Seconds(std::string_view text);

// The same for milliseconds ("10000" gives "10000ms").
std::string Millis(std::string_view text);

}  // namespace clash
}  // namespace ostrel::node

#endif  // OSTREL_INTERNAL_NODE_CLASH_H_
