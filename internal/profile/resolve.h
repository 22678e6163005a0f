#ifndef OSTREL_INTERNAL_PROFILE_RESOLVE_H_
#define OSTREL_INTERNAL_PROFILE_RESOLVE_H_

// Resolution: a whole profile checked and expanded into the form the
// compiler, the route explanation and the service work on. Every problem is
// reported at once, one sentence each, led by its key path or item.

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/node/node.h"
#include "internal/profile/dns.h"
#include "internal/profile/listeners.h"
#include "internal/profile/network.h"
#include "internal/profile/override.h"
#include "internal/profile/profile.h"
#include "internal/profile/rule.h"
#include "internal/profile/subview.h"

namespace ostrel::profile {

// A subscription's name -> the nodes last fetched for it (none when there
// are none). The nodes must stay valid until ResolveWith returns; it copies
// the ones it keeps.
using SubscriptionNodes = std::function<std::span<const node::Node>(std::string_view)>;

// A profile group with its final members; `type` may differ from the
// profile's (a group that found no node, or one whose pick is "speed",
// becomes a select group).
struct ResolvedGroup : Group {
  std::vector<std::string> members;

  friend bool operator==(const ResolvedGroup&, const ResolvedGroup&) = default;
};

struct Resolved {
  // The profile as resolved: a copy with the overrides' group and rule
  // edits applied. Nothing here shares anything with the input profile.
  Profile profile;
  std::vector<node::Node> nodes;  // unique names, in the order added
  std::vector<ResolvedGroup> groups;
  std::vector<Rule> rules;
  std::map<std::string, std::vector<Rule>> sub_rules;
  // Node name -> "profile" or "subscription:<name>".
  std::map<std::string, std::string> sources;
  // Node name -> the node or group its connections go through.
  std::map<std::string, std::string> chains;
  std::vector<HostEntry> hosts;
  // Each distinct warning once, in the order first raised.
  std::vector<OverrideWarning> override_warnings;
  OverrideOwner override_owner;
  // Patch key (override, 0x00, match) -> sorted server keys (NodeOverrides).
  std::map<std::string, std::vector<std::string>> header_reach;
  // Nodes an override added or changed.
  std::map<std::string, NodeMark> node_marks;
  // What resolution left out without failing, one sentence each.
  std::vector<std::string> warnings;

  // The node or group of exactly that name, or none.
  const node::Node* Node(std::string_view name) const;
  const ResolvedGroup* Group(std::string_view name) const;

  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Code of a resolution failure that holds a cycle among groups and chains;
// every other resolution failure has code "invalid".
inline constexpr std::string_view kCycleCode = failure::kCycle;
inline bool IsCycle(const failure::Error& e) { return e.code == kCycleCode; }

// Checks and expands the profile. `subscriptions` and `country` may be
// empty. The failure's message holds every problem, one per line, in the
// order of the checks; `details` holds them one by one.
failure::Result<Resolved> ResolveWith(const Profile& p, const SubscriptionNodes& subscriptions,
                                      const CountryOf& country);

// ResolveWith for a caller that reads only the nodes, their sources and
// the groups: it fails as ResolveWith does, but keeps no rules and, unless
// an override edits the routing, no profile; its groups keep their members
// but not the written proxies.
failure::Result<Resolved> ResolveGroupsWith(const Profile& p, const SubscriptionNodes& subscriptions,
                                            const CountryOf& country);

// ResolveWith without country codes.
failure::Result<Resolved> Resolve(const Profile& p, const SubscriptionNodes& subscriptions);
// Resolve of a profile the caller gives up: the resolution keeps it instead
// of a copy, and `p` is left moved from.
failure::Result<Resolved> Resolve(Profile&& p, const SubscriptionNodes& subscriptions);
// The same with rule lines read already: `rules`, in the order of
// `p.rules`, each one that ParseRule accepted (as an import reads them). A
// line without one is read as usual.
failure::Result<Resolved> Resolve(Profile&& p, std::vector<Rule>&& rules, const SubscriptionNodes& subscriptions);

// The policy of global mode: `global`, else the first group, else "DIRECT"
// without nodes, else the first node.
std::string GlobalPolicy(const Resolved& r);

// Narrows the main group, and the url-test groups directly inside it, to
// the nodes of the source `lines_from` names.
void LimitLines(Resolved& r, const std::set<std::string, std::less<>>& declared);
// The same with the settings read from `p` in place of r.profile.
void LimitLines(Resolved& r, const Profile& p, const std::set<std::string, std::less<>>& declared);

// The first cycle among group members and node chains: "cycle: A -> B -> A".
failure::Status CheckCycles(const std::vector<ResolvedGroup>& groups,
                            const std::map<std::string, std::string>& chains);

// Depth-first search from `starts`, in order, over the names that have an
// edge list of their own.
failure::Status FindCycle(const std::vector<std::string>& starts,
                          const std::map<std::string, std::vector<std::string>>& graph);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_RESOLVE_H_
