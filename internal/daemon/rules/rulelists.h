#ifndef OSTREL_INTERNAL_DAEMON_RULES_RULELISTS_H_
#define OSTREL_INTERNAL_DAEMON_RULES_RULELISTS_H_

// Private to the rules slice: other slices reach it through rules.h.
#ifndef OSTREL_DAEMON_SLICE_RULES
#error "internal/daemon/rules/rulelists.h is private to the rules slice; include rules/rules.h"
#endif

// Rule lists: remote lists of site and address rules taken in by address,
// named in the profile's rule_sets and routed by one RULE-SET line. The
// slice side (AddRuleList, UpdateRuleLists, RemoveRuleLists) is declared
// in rules.h; the files are those of rulesets.h.

#include <functional>
#include <string>
#include <string_view>

namespace ostrel::daemon::rules {

// A name for a list from its address: the last path element without its
// extension, commas and slashes blanked; "List" when nothing is left. When
// `taken` says the name is used, " 2", " 3", ... is appended.
std::string ListName(std::string_view address, const std::function<bool(std::string_view)>& taken);

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_RULELISTS_H_
