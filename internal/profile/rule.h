#ifndef OSTREL_INTERNAL_PROFILE_RULE_H_
#define OSTREL_INTERNAL_PROFILE_RULE_H_

// Rule lines: "TYPE,VALUE,POLICY[,no-resolve]", "MATCH,POLICY", logical
// lines "AND,((COND),(COND)),POLICY" and "SUB-RULE,(COND),TABLE".

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace re2 {
class RE2;
}

namespace ostrel::profile {

// One parsed rule line (or one condition of a logical line). JSON only: the
// profile stores the line's text.
struct Rule {
  std::string type;    // upper case, aliases applied
  std::string value;   // checked and normalised; "(...)" for AND, OR, NOT, SUB-RULE
  std::string policy;  // canonical built-in or a name as written; empty in conditions
  bool no_resolve = false;
  std::string line;  // the line trimmed; for a condition, its own text
  std::vector<Rule> conditions;
  std::string sub;  // SUB-RULE: the sub-rule table

  static constexpr auto kFields = std::tuple{
      tree::Always("type", &Rule::type),
      tree::Omitempty("value", &Rule::value),
      tree::Always("policy", &Rule::policy),
      tree::Omitempty("no_resolve", &Rule::no_resolve),
      tree::Always("line", &Rule::line),
      tree::Omitempty("conditions", &Rule::conditions),
      tree::Omitempty("sub", &Rule::sub),
  };

  // Calls `fn` on this rule, then on every nested condition, depth first,
  // parents before children. Sub-rule tables are not entered.
  template <class F>
  void Walk(F&& fn) const {
    fn(*this);
    for (const Rule& c : conditions) c.Walk(fn);
  }

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Reads one rule line.
failure::Result<Rule> ParseRule(std::string_view line);

// The same, filling `out`; on failure `out` still carries the type read
// (upper case, aliased, possibly empty) and the trimmed line.
failure::Status ParseRule(std::string_view line, Rule& out);

struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// "443" or "1000-2000". Failures: "bad port %q", "bad port range %q".
failure::Result<PortRange> ParsePortRange(std::string_view text);

// The parts of the grammar, exposed for callers that read pieces of lines.
failure::Result<Rule> ParseLogical(std::string_view type, std::string_view line);
failure::Result<Rule> ParseSubRule(std::string_view line);
// Position of the parenthesis closing the one at or after `start`.
failure::Result<std::size_t> Closing(std::string_view text, std::size_t start);
failure::Result<std::vector<Rule>> Conditions(std::string_view text);
failure::Result<Rule> Condition(std::string_view text);

// "DIRECT" for "direct" in any case, "REJECT" for REJECT, REJECT-DROP,
// REJECT-NO-DROP and REJECT-TINYGIF in any case; any other text as it is.
std::string CanonicalPolicy(std::string_view policy);

// The upper-case type with its alias applied ("IP-CIDR6" -> "IP-CIDR").
std::string_view AliasRuleType(std::string_view upper_type);

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRuleTypeAliases = {{
    {"IP-CIDR6", "IP-CIDR"},
    {"FINAL", "MATCH"},
    {"DEST-PORT", "DST-PORT"},
    {"PROCESS", "PROCESS-NAME"},
}};

// The rule types ParseRule accepts, in the order the type listing uses.
inline constexpr std::array<std::string_view, 26> kSupportedRuleTypes = {
    "DOMAIN",     "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "IP-CIDR",  "SRC-IP-CIDR",
    "GEOIP",      "GEOSITE",       "PROCESS-NAME",   "PROCESS-PATH", "DST-PORT", "SRC-PORT",
    "PROTOCOL",   "IP-ASN",        "SUBNET",         "NETWORK",      "RULE-SET", "IN-USER",
    "IN-NAME",    "IN-PORT",       "IN-TYPE",        "AND",          "OR",       "NOT",
    "SUB-RULE",   "MATCH"};
inline constexpr const auto& kRuleTypeOrder = kSupportedRuleTypes;

// One row of the rule-type table.
struct RuleTypeInfo {
  std::string type;  // empty in RuleTypeTable(); the row's key is the type
  std::string kind;
  std::string example;
  bool no_resolve = false;
  bool logical = false;
  std::int64_t max_conditions = 0;

  static constexpr auto kFields = std::tuple{
      tree::Always("type", &RuleTypeInfo::type),
      tree::Always("kind", &RuleTypeInfo::kind),
      tree::Omitempty("example", &RuleTypeInfo::example),
      tree::Omitempty("no_resolve", &RuleTypeInfo::no_resolve),
      tree::Omitempty("logical", &RuleTypeInfo::logical),
      tree::Omitempty("max_conditions", &RuleTypeInfo::max_conditions),
  };
  friend bool operator==(const RuleTypeInfo&, const RuleTypeInfo&) = default;
};

// Rule type -> its row, 26 rows.
const std::map<std::string, RuleTypeInfo, std::less<>>& RuleTypeTable();

// Name patterns, compiled once.
// "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$": sub-rule tables, listeners, imports.
const re2::RE2& NamePattern();
// Android package names ("com.example.app").
const re2::RE2& PackagePattern();
// "(?i),REJECT-(TINYGIF|DROP|NO-DROP|200)(,|$)": REJECT variants in module lines.
const re2::RE2& RejectVariants();

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_RULE_H_
