#ifndef OSTREL_INTERNAL_PROXYCORE_ROUTE_RULE_H_
#define OSTREL_INTERNAL_PROXYCORE_ROUTE_RULE_H_

// Route rules: a condition (ruleset/condition.h) and an action, decoded from
// the document's rule objects (failures name the key path).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/route/rules.h"
#include "internal/proxycore/ruleset/condition.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::route {

struct Rule {
  std::unique_ptr<ruleset::Condition> condition;
  Action action;
  std::string text;  // "conditions => action"
};

// Finds a rule set by tag; nullptr when unknown.
using FindSet = std::function<const RuleSetMatcher*(std::string_view tag)>;

// Decodes one top-level rule object found at `path`.
failure::Result<Rule> DecodeRule(const tree::Tree& t, const std::string& path, const FindSet& find);

// The action keys of a top-level rule object.
failure::Result<Action> DecodeAction(const tree::Tree& t, const std::string& path);

}  // namespace ostrel::proxycore::route

#endif  // OSTREL_INTERNAL_PROXYCORE_ROUTE_RULE_H_
