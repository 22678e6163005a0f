#ifndef OSTREL_INTERNAL_DAEMON_RULES_ORDER_H_
#define OSTREL_INTERNAL_DAEMON_RULES_ORDER_H_

// Private to the rules slice: other slices reach it through rules.h.
#ifndef OSTREL_DAEMON_SLICE_RULES
#error "internal/daemon/rules/order.h is private to the rules slice; include rules/rules.h"
#endif

// The rule order every operation that inserts rule lines keeps:
//   1. device rules (SRC-IP-CIDR of one address) form a block at the top;
//   2. the leading zone follows: PROCESS-NAME, PROCESS-PATH and IN-USER
//      lines, then site lines (DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD,
//      DOMAIN-REGEX);
//   3. RULE-SET lines and category lines come after the zone;
//   4. a MATCH line stays last.
// Everything here is pure: no state, no lock, no failure. The slice side
// of the rule operations (Rules, AddRule, CheckRule, Explain, ...) is
// declared in rules.h.

#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/profile/rule.h"

namespace ostrel::daemon::rules {

// The types that open the leading zone, in this order.
inline constexpr std::array<std::string_view, 3> kLeadingTypes = {"PROCESS-NAME", "PROCESS-PATH", "IN-USER"};
// The leading types followed by the site types.
inline constexpr std::array<std::string_view, 7> kZoneTypes = {
    "PROCESS-NAME", "PROCESS-PATH", "IN-USER", "DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX"};

// A line that parses and routes exactly one source address (/32 or /128).
bool IsDeviceLine(std::string_view line);

// Whether every device line stands in the block at the top (an empty list
// and one without device lines: yes).
bool DevicesFirst(const std::vector<std::string>& lines);

// The device block's length is profile::DeviceRun.

// The rule's line without its policy, keeping a trailing ",no-resolve":
// "IP-CIDR,10.0.0.0/8,Proxy,no-resolve" -> "IP-CIDR,10.0.0.0/8,no-resolve".
// A line whose end is not ",<policy>" exactly keeps it.
std::string MatchOf(const profile::Rule& rule);

// The identity of a rule for category purposes: type upper-cased, ",",
// value lower-cased.
std::string RuleKey(std::string_view type, std::string_view value);

// The index of the first line after the device block that does not parse
// or whose type is not one of `types`; the list's length when none.
std::size_t LeadingRun(const std::vector<std::string>& lines, std::span<const std::string_view> types);

// The end of the leading zone: LeadingRun over the zone types.
std::size_t ZoneStart(const std::vector<std::string>& lines);

// Where a line asked for at `at` goes so that a final MATCH stays last:
// length - 1 when `at` reaches the end and the last line is MATCH, else
// the smaller of `at` and the length.
std::size_t BeforeMatch(const std::vector<std::string>& lines, std::size_t at);
// Whether the last line is the final MATCH rule, which stays last.
bool EndsWithMatch(const std::vector<std::string>& lines);

// Where a rule line comes from, for the listing: "category", "device",
// "final", "app", "browser", "site", "list" or "manual". `category_keys`
// maps rule keys of the built-in site categories to their ids.
std::string RuleSource(const std::map<std::string, std::string>& category_keys, const profile::Rule& rule);

// A one-line format hint for a rule type ("format: GEOIP,cn,Proxy"); a
// general one for a type with no row, the empty type included.
std::string RuleHint(std::string_view type);

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_ORDER_H_
