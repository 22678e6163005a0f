#ifndef OSTREL_INTERNAL_DAEMON_GROUPS_H_
#define OSTREL_INTERNAL_DAEMON_GROUPS_H_

// Policy group edits: the request checks of a group set and the places of
// a profile that still name a group.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon {

// The group types a profile may hold, in the order messages list them.
inline constexpr std::array<std::string_view, 5> kGroupTypes = {"select", "url-test", "fallback", "load-balance",
                                                                "smart"};

// The checks of a group set that need no profile; answers the group with
// its name trimmed.
api::Result<profile::Group> CheckGroupSet(profile::Group g);

// Every place of `p` that names `name`, as readable texts, in this order:
// other groups' proxies, via entries (by node name), rules, listeners and
// sub-rule tables, the global policy, network policies' selections.
std::vector<std::string> GroupRefs(const profile::Profile& p, std::string_view name);

// Listeners whose policy is `name` ("listener L"), then sub-rule lines
// whose policy is `name` ("sub-rule table T: line"), tables by name.
std::vector<std::string> ListenerRefs(const profile::Profile& p, std::string_view name);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_GROUPS_H_
