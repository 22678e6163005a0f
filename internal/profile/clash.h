#ifndef OSTREL_INTERNAL_PROFILE_CLASH_H_
#define OSTREL_INTERNAL_PROFILE_CLASH_H_

// Clash configurations read into a fresh profile: proxies, groups, rules,
// rule and proxy providers, sub-rule tables, listeners, hosts, per-domain
// DNS and the fake-IP filter. Every item the profile cannot take is left
// out with one ImportWarning, in the order the import met it; only an
// unreadable document, or one with nothing to import, fails.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/node/subscription.h"
#include "internal/profile/profile.h"
#include "internal/profile/rule.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::profile {

// One item an import dropped or changed: a kind word and the element's name
// or line, and why.
struct ImportWarning {
  std::string item;
  std::string reason;

  static constexpr auto kFields = std::tuple{
      tree::Always("item", &ImportWarning::item),
      tree::Always("reason", &ImportWarning::reason),
  };
  friend bool operator==(const ImportWarning&, const ImportWarning&) = default;
};

// A profile an import made, with what it left out.
struct Imported {
  Profile profile;
  std::vector<ImportWarning> warnings;
  // FromClash only: the rule lines as read, for Resolve to take over.
  std::vector<Rule> rules;
};

// The configuration's bytes to a new profile holding the starter profile's
// listen address and what the configuration gives. Failures: "clash yaml:
// ..." and "clash config has no proxies or proxy-groups".
failure::Result<Imported> ClashForImport(std::string_view data);

// ClashForImport with the starter profile's mode (when the import left none),
// test address and DNS servers, and the rules as read.
failure::Result<Imported> FromClash(std::string_view data);

// --- the pieces, also used by the override-file conversion ---

// The text form of a YAML value: a text as is, a number in decimal, true or
// false, "<nil>" for null or a missing key.
std::string ClashText(const tree::Tree& object, std::string_view key);

// One proxy-group entry as a group without members, with its warnings
// (item "group " + name).
struct ConvertedGroup {
  Group group;
  std::vector<ImportWarning> warnings;
};
// `providers`: the proxy providers imported as subscriptions, which "use"
// may name; without them every "use" is one warning.
ConvertedGroup ClashGroup(const tree::Tree& entry, const std::set<std::string, std::less<>>* providers = nullptr);

// One rule provider as a rule set, or the one warning in its place.
struct ConvertedRuleSet {
  std::optional<RuleSet> rule_set;
  std::optional<ImportWarning> warning;
};
ConvertedRuleSet ClashRuleSet(std::string_view name, const tree::Tree& provider);

// The text form of every item of a list; anything else gives none.
std::vector<std::string> StringList(const tree::Tree& value);

// Removes, pass after pass, every SUB-RULE line of a table that names a
// table the profile lacks; tables themselves stay.
void DropMissingTables(Profile& p, std::vector<ImportWarning>& warnings);

// Whether `proxy` going via `via` closes a loop through `p`'s chains and its
// groups' members (resolve would refuse the whole profile).
bool ChainClosesLoop(const Profile& p, const std::string& proxy, const std::string& via);

// --- listeners and DNS ---

struct ConvertedListeners {
  std::vector<Listener> listeners;
  std::vector<ImportWarning> warnings;
};
// The configuration's "listeners". A listener without "listen" binds
// 127.0.0.1, or every address when `allow_lan`; one that other devices
// could reach and that has no users is refused, never made an open proxy.
ConvertedListeners ClashListeners(const std::vector<tree::Tree>& entries, bool allow_lan);

// Fills dns.hosts, dns.policy and fake_ip_filter from the configuration;
// reads the profile's rule sets, so it runs after the rule providers.
std::vector<ImportWarning> ImportClashDNS(Profile& p, const node::ClashConfig& c);

// The keys of a mapping in document order, each with the texts of its value
// (a list's items, a scalar's one text, nothing for anything else).
std::vector<std::pair<std::string, std::vector<std::string>>> YAMLPairs(const tree::Tree& mapping);

// One nameserver-policy key as (piece, match) pairs: "geosite:cn,private"
// gives geosite:cn and geosite:private.
std::vector<std::pair<std::string, std::string>> ClashPolicyMatches(std::string_view key);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_CLASH_H_
