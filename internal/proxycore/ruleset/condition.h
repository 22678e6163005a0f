#ifndef OSTREL_INTERNAL_PROXYCORE_RULESET_CONDITION_H_
#define OSTREL_INTERNAL_PROXYCORE_RULESET_CONDITION_H_

// Rule conditions, one grammar for route rules, DNS rules and the rules of
// rule sets: decoded from the document into the records of rule.h (failures
// name the key path), compiled once, then matched against a connection or a
// DNS query. Within a default rule the name conditions, the address
// conditions and "rule_set" are alternatives; every other condition must
// hold as well; "invert" turns the result round.
//
// Conditions this system has no information for (package names, Wi-Fi
// names, network types and costs) never hold.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/metadata.h"
#include "internal/proxycore/route/rules.h"
#include "internal/proxycore/ruleset/rule.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::ruleset {

// Where a condition stands; each place takes its own keys.
enum class Grammar { kRoute, kDNS, kRuleSet };

struct ConditionOptions {
  Grammar grammar = Grammar::kRuleSet;
  // The owner's action keys: skipped in a top-level rule, refused below it.
  bool (*action_key)(std::string_view key) = nullptr;
  bool top = false;
  // Checks a "rule_set" tag (route and DNS rules); fails naming `path`.
  std::function<failure::Status(std::string_view tag, const std::string& path)> check_set;
};

// Refuses the first key of rule `t` that is an action key of its owner
// (`is_action_key`; "action" itself and null values aside) and is not one
// of those `action` takes: "<path>.<key>: not allowed with action "<action>"".
failure::Status CheckActionKeys(const tree::Tree& t, const std::string& path, std::string_view action,
                                std::span<const std::string_view> allowed, bool (*is_action_key)(std::string_view));

// Decodes one rule object (default or logical) found at `path`.
failure::Result<Rule> DecodeCondition(const tree::Tree& t, const std::string& path, const ConditionOptions& opt);

// The conditions in readable form ("domain_suffix=[example.com] port=[443]",
// "always" for none).
std::string ConditionText(const Rule& rule);

// One connection or DNS query as the conditions read it.
struct MatchInput {
  const adapter::Metadata& md;
  std::string_view host;                      // md.Host() normalized, or the question's name
  std::optional<std::uint16_t> qtype;         // a DNS query's record type
  const adapter::Metadata* response = nullptr;  // DNS: md with the kept answer's addresses
};

class Condition {
 public:
  using FindSet = std::function<const route::RuleSetMatcher*(std::string_view tag)>;
  // Fails on a regular expression RE2 refuses or a tag `find` does not know.
  static failure::Result<std::unique_ptr<Condition>> Compile(const Rule& rule, const FindSet& find = {});

  virtual ~Condition() = default;
  virtual bool Match(const MatchInput& in) const = 0;
  // Whether it reads process_name/process_path.
  virtual bool ReadsProcess() const = 0;
};

}  // namespace ostrel::proxycore::ruleset

#endif  // OSTREL_INTERNAL_PROXYCORE_RULESET_CONDITION_H_
