#ifndef OSTREL_INTERNAL_HELPER_POLICY_H_
#define OSTREL_INTERNAL_HELPER_POLICY_H_

// What the root helper lets through to the proxy core: a fixed allow-list
// of the configuration's shape, a few value rules, and the rewrite that
// takes every file path, the cache file, the log file and the routing
// numbers out of the sender's hands. Pure functions over the document.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/tree/tree.h"

namespace ostrel::helper {

// What a value may be. Which members are set decides the kind: `fields`
// (an object with those members), `item` (an array), `variants` (an object
// whose "type" picks the shape), `data` (an object of free names with
// scalar values); none of them: a scalar or a list of scalars.
struct ConfigShape {
  std::map<std::string, const ConfigShape*, std::less<>> fields;
  const ConfigShape* item = nullptr;
  std::map<std::string, const ConfigShape*, std::less<>> variants;
  bool data = false;
  bool string_shorthand = false;  // a string stands in for the object

  // The first violation in `value`, found at nesting `depth` (0 at the top).
  failure::Status Check(const tree::Tree& value, int depth) const;
};

// Nesting deeper than this many steps is refused.
inline constexpr int kMaxConfigDepth = 64;

// The allow-list, built once.
const ConfigShape& HelperConfigShape();

// The shape check and the value rules on the decoded top-level object.
failure::Status ValidateHelperConfig(const tree::Tree& doc);
// Only "obfs-local" and "v2ray-plugin", with their own option keys.
failure::Status ValidatePluginOptions(std::string_view plugin, std::string_view options);

// The helper's routing table and first rule priority for its state folder;
// it owns that priority and the 19 after it.
struct RouteRange {
  int table = 0;
  int priority = 0;
};
inline constexpr int kRulePriorities = 20;
RouteRange RouteRangeFor(std::string_view dir);

// Replaces one named file path by the path the core may open.
using PathResolver = std::function<failure::Result<std::string>(const std::string&)>;

// Checks and rewrites a configuration for the root core: no log file, the
// cache file in `dir`, no controller (one outside loopback is refused),
// the TUN routing numbers of `dir`, and every file path through `resolve`.
failure::Result<std::string> SanitizeConfig(std::string_view config, std::string_view dir,
                                            const PathResolver& resolve);

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_POLICY_H_
