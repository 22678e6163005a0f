#ifndef OSTREL_INTERNAL_DAEMON_RULES_APPROUTE_H_
#define OSTREL_INTERNAL_DAEMON_RULES_APPROUTE_H_

// Route words ("proxy", "auto", "US", "node:HK 01", ...) and the automatic
// groups they need. The slice side (PolicyFor, IsNode, NodeLookup) lives
// in rules.h; everything here works only on what it is given and takes
// no lock.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/profile/profile.h"

namespace ostrel::daemon::rules {

// Whether a name is a node; one test serves one view's computation.
using NodeTest = std::function<bool(std::string_view)>;

// What a route word turned into: the policy, and the group added for it
// (empty when nothing was added).
struct RoutePolicy {
  std::string policy;
  std::string added;
  friend bool operator==(const RoutePolicy&, const RoutePolicy&) = default;
};

// Type "smart" or "url-test", or pick "speed" (exact comparisons).
bool AutoKind(const profile::Group& g);
// An automatic kind with include_all or a country.
bool AutoGroup(const profile::Group& g);

// The automatic group for a country code, or over all nodes when `country`
// is empty: the first existing one, else a new smart group "Auto", "Auto US",
// made unique with a number from 2 and appended to `p`. `added` names the
// new group.
RoutePolicy EnsureAutoGroup(profile::Profile& p, std::string_view country);

// Groups the program made itself in an older form (url-test, or select
// picking by speed, named Auto[ CC][ N]).
bool MadeByOstrel(const profile::Group& g);
// Turns those groups into smart groups in place; whether any changed.
bool MigrateAutoGroups(profile::Profile& p);

// The route word the views show for a policy: "follow", "node:<name>",
// "direct", "auto", a country code, "proxy" or "custom".
std::string RouteOf(const profile::Profile& p, std::string_view policy, const NodeTest& is_node);

// The groups of `next` whose name no group of `prev` has, in `next`'s order.
std::vector<profile::Group> NewGroups(const profile::Profile& prev, const profile::Profile& next);

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_APPROUTE_H_
