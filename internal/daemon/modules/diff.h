#ifndef OSTREL_INTERNAL_DAEMON_MODULES_DIFF_H_
#define OSTREL_INTERNAL_DAEMON_MODULES_DIFF_H_

// The override state of a profile and what a change does between two of
// them: nodes added, removed or changed field by field, chains, groups
// and their members, rule lines added, removed and moved.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/modules.h"
#include "internal/daemon/base/masked.h"
#include "internal/node/node.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"

namespace ostrel::daemon::modules {

// A profile resolved with its overrides, its rule lines after the
// overrides' edits and every override warning; or the resolution error
// with the warnings gathered before it.
struct State {
  std::optional<profile::Resolved> resolved;
  std::string error;
  std::vector<std::string> rules;
  std::vector<profile::OverrideWarning> warnings;
};
State OverrideState(const profile::Profile& p, const Resolver& resolve);

// The diff of two states, without warnings.
api::OverrideDiff OverrideDiff(const profile::Resolved& saved, const profile::Resolved& edited,
                               const std::vector<std::string>& saved_rules,
                               const std::vector<std::string>& edited_rules);

// Items of two lists paired by key: the pairs (old, new) in old order, the
// unpaired new indices and the unpaired old ones, ascending.
struct Matched {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<std::size_t> added;
  std::vector<std::size_t> removed;
};
Matched MatchLists(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list,
                   const std::function<std::string(const std::string&)>& key);

// The pairs outside one longest run of increasing new indices (patience
// sorting), in old order.
std::vector<std::pair<std::size_t, std::size_t>> Moved(const std::vector<std::pair<std::size_t, std::size_t>>& pairs);

// Dotted field path -> value text of a node, secrets and header values as
// "***".
std::map<std::string, std::string> FlatNode(const node::Node& n);

}  // namespace ostrel::daemon::modules

#endif  // OSTREL_INTERNAL_DAEMON_MODULES_DIFF_H_
