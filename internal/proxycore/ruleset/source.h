#ifndef OSTREL_INTERNAL_PROXYCORE_RULESET_SOURCE_H_
#define OSTREL_INTERNAL_PROXYCORE_RULESET_SOURCE_H_

// The JSON source form of a rule set:
//   {"version": 2, "rules": [{"domain_suffix": ["cn"]}, ...]}
// Every list field also takes one bare value. Versions 1 to kMaxVersion.

#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/ruleset/rule.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::ruleset {

// Reads a whole source document. Failures name the key path:
// "rules[1].port[0]: 70000 is out of range 0..65535",
// "missing rule-set version", "unknown rule-set version 9".
failure::Result<RuleSet> ParseSourceText(std::string_view json);

// Reads a "rules" list (of a source document or an inline rule set) found
// at `path` ("route.rule_set[0].rules").
failure::Result<std::vector<Rule>> ParseRules(const tree::Tree& rules, const std::string& path);

// Whether `key` belongs to a route rule's action ("outbound", "method", ...);
// such keys are refused inside rule-set rules and nested rules.
bool IsRouteActionKey(std::string_view key);

// The source document of a rule set: only non-empty fields, lists always as
// lists. Items the source form cannot spell (ad-block keys) are left out.
tree::Tree ToSource(const RuleSet& set);

// The record type number of a name ("A", "aaaa", "HTTPS", "TYPE65"); 0 when
// the name is not known.
std::uint16_t QueryTypeByName(std::string_view name);

}  // namespace ostrel::proxycore::ruleset

#endif  // OSTREL_INTERNAL_PROXYCORE_RULESET_SOURCE_H_
