#ifndef OSTREL_INTERNAL_DAEMON_BASE_CHANGE_LIST_H_
#define OSTREL_INTERNAL_DAEMON_BASE_CHANGE_LIST_H_

// The change list of an edit: which named items of the profile were added,
// updated or removed, whether the rule order moved, and which top-level
// settings changed. Pure: it reads two profiles and cannot fail.

#include <cstddef>
#include <vector>

#include "internal/api/api.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon {

// A change answer carries at most this many items.
inline constexpr std::size_t kChangeListLimit = 100;

// The items from `old_profile` (the live one) to `new_profile` (the edited
// one), kind by kind: nodes, subscriptions, groups, rule lists, rules,
// overrides, network policies, nicknames, via entries, DNS hosts, DNS
// policies, then settings. Within a kind adds and updates come before
// removes. Listeners, sub-rules and unknown top-level keys are not compared.
std::vector<api::ChangeItem> ProfileChanges(const profile::Profile& old_profile,
                                            const profile::Profile& new_profile);

// Puts the first kChangeListLimit items into the answer's "changes" and the
// number cut off into "changes_more".
void SetChanges(api::Change& change, std::vector<api::ChangeItem> items);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_CHANGE_LIST_H_
