#ifndef OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_EDIT_H_
#define OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_EDIT_H_

#ifndef OSTREL_DAEMON_SLICE_SUBSCRIPTIONS
#error "internal/daemon/subscriptions/edit.h is private to the subscriptions slice"
#endif

// Subscription edits: the interval normaliser, the settings an edit
// applies, and the places of a profile that name a node (found, and
// rewritten when the node is renamed).

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/api/api.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::subscriptions {

// An update interval in its stored form: "" for "0", "off" or "manual"
// (any case, blanks around); otherwise a duration of at least one minute in
// whole hours, minutes and seconds ("90m" -> "1h30m0s"). Anything else is
// "bad_request" "interval %q".
api::Result<std::string> NormInterval(std::string_view text);

// The entry with the request's given settings applied (name and URL stay).
api::Result<profile::Subscription> Edited(const api::SubscriptionSet& req, const profile::Subscription& entry);

// The references to nodes of one profile, indexed once so that many names
// can be asked without scanning the profile again for each.
class NodeRefIndex {
 public:
  explicit NodeRefIndex(const profile::Profile& p);
  // The places that name `name`: groups' proxies, rules, listeners and
  // sub-rule tables, the global policy, the nickname, network policies'
  // choices, then the via entries from and to it.
  const std::vector<std::string>& Of(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> refs_;
};

// NodeRefIndex(p).Of(name).
std::vector<std::string> NodeRefs(const profile::Profile& p, std::string_view name);

// Rewrites every reference to an old name of `renames` to its new name:
// groups' proxies, rule and sub-rule policies, listeners, the global
// policy, nicknames (moved to the new key), network policies' choices and
// both sides of via. Groups' "use" lists stay.
void RenameRefs(profile::Profile& p, const std::map<std::string, std::string>& renames);

// The rule line with its policy `old_policy` replaced by `new_policy`; the
// value and options stay ("DOMAIN,a,HK 01,no-resolve").
std::string ReplacePolicy(std::string_view line, std::string_view old_policy, std::string_view new_policy);

}  // namespace ostrel::daemon::subscriptions

#endif  // OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_EDIT_H_
