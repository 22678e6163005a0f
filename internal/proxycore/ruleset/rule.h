#ifndef OSTREL_INTERNAL_PROXYCORE_RULESET_RULE_H_
#define OSTREL_INTERNAL_PROXYCORE_RULESET_RULE_H_

// Rule conditions as data: what the JSON source form spells out and what
// the binary form stores, plus the keys of route and DNS rules. Both
// rule-set forms read into these records and are written from them
// (source.h, binary.h); condition.h decodes and compiles them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::proxycore::ruleset {

// The newest rule-set version this program reads and writes.
inline constexpr int kMaxVersion = 3;

// Network types of "network_type" (binary item 18), in code order.
inline constexpr const char* kNetworkTypes[] = {"wifi", "cellular", "ethernet", "other"};

struct LogicalRule;

// A rule without "type" (or "type": "default"). Empty lists are unused.
struct DefaultRule {
  std::vector<std::uint16_t> query_type;
  std::vector<std::string> network;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<std::string> domain_regex;
  std::vector<std::string> source_ip_cidr;  // prefixes or bare addresses, as written
  std::vector<std::string> ip_cidr;
  std::vector<std::uint16_t> source_port;
  std::vector<std::string> source_port_range;  // "a:b", ":b", "a:"
  std::vector<std::uint16_t> port;
  std::vector<std::string> port_range;
  std::vector<std::string> process_name;
  std::vector<std::string> process_path;
  std::vector<std::string> process_path_regex;
  std::vector<std::string> package_name;
  std::vector<std::string> wifi_ssid;
  std::vector<std::string> wifi_bssid;
  std::vector<std::uint8_t> network_type;  // indexes into kNetworkTypes
  bool network_is_expensive = false;
  bool network_is_constrained = false;
  // Suffixes that match as plain text endings ("cn" also matching "xcn"), as
  // the earliest binary writers stored every suffix. Only read from binary.
  std::vector<std::string> domain_suffix_text;
  // Keys of an ad-block matcher (binary item 16), as stored. Only read from
  // binary; the JSON form cannot spell them.
  std::vector<std::string> adguard_keys;
  // Keys only route and DNS rules spell (neither rule-set form has them).
  std::vector<std::string> inbound;
  std::vector<std::string> auth_user;
  std::vector<std::string> protocol;
  int ip_version = 0;  // 4, 6, or 0 for any
  bool ip_is_private = false;
  std::vector<std::string> source_mac_address;  // as written
  std::vector<std::string> rule_set;            // tags
  bool match_response = false;                  // DNS: test the kept answer
  bool invert = false;

  bool HasDomainItem() const { return !domain.empty() || !domain_suffix.empty() || !domain_suffix_text.empty(); }
};

struct Rule {
  std::variant<DefaultRule, std::unique_ptr<LogicalRule>> v;

  Rule() = default;
  // Defined below LogicalRule: clang wants the type complete for them.
  Rule(DefaultRule d);                  // NOLINT: implicit on purpose
  Rule(std::unique_ptr<LogicalRule> l);  // NOLINT
  Rule(Rule&&) noexcept;
  Rule& operator=(Rule&&) noexcept;
  Rule(const Rule& other);
  Rule& operator=(const Rule& other);

  const DefaultRule* AsDefault() const { return std::get_if<DefaultRule>(&v); }
  const LogicalRule* AsLogical() const;
};

struct LogicalRule {
  bool mode_and = true;  // "and" / "or"
  std::vector<Rule> rules;
  bool invert = false;
};

inline Rule::Rule(DefaultRule d) : v(std::move(d)) {}
inline Rule::Rule(std::unique_ptr<LogicalRule> l) : v(std::move(l)) {}
inline Rule::Rule(Rule&&) noexcept = default;
inline Rule& Rule::operator=(Rule&&) noexcept = default;

// A whole rule set.
struct RuleSet {
  int version = 0;
  std::vector<Rule> rules;
};

}  // namespace ostrel::proxycore::ruleset

#endif  // OSTREL_INTERNAL_PROXYCORE_RULESET_RULE_H_
