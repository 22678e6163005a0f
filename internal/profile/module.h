#ifndef OSTREL_INTERNAL_PROFILE_MODULE_H_
#define OSTREL_INTERNAL_PROFILE_MODULE_H_

// Rule modules: a bundle of rule lines, host mappings and per-domain DNS
// servers, read from the program's own YAML form or from a Surge module,
// with a skip record for every line or section left out.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "internal/failure/error.h"
#include "internal/profile/dns.h"
#include "internal/tree/record.h"

namespace ostrel::profile {

// At most this many rules, counted after the skipped ones.
inline constexpr std::size_t kMaxModuleRules = 5000;

struct Module {
  std::string name;
  std::string description;
  std::vector<std::string> rules;
  std::map<std::string, HostValue> hosts;  // keys normalised
  std::vector<DNSPolicy> dns_policy;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Module::name),
      tree::Omitempty("description", &Module::description),
      tree::Omitempty("rules", &Module::rules),
      tree::Omitempty("hosts", &Module::hosts),
      tree::Omitempty("dns_policy", &Module::dns_policy),
  };
  friend bool operator==(const Module&, const Module&) = default;
};

// One line or section of the source that the module does not take.
struct ModuleSkip {
  std::string section;  // "rules", "hosts", "dns_policy"; "Rule", "Host", "General" or a Surge section title
  std::int64_t line = 0;   // 1-based rule position or source line; 0 for a whole section
  std::int64_t lines = 0;  // entries of a skipped section
  std::string code;
  std::string key;
  std::string reason;

  static constexpr auto kFields = std::tuple{
      tree::Always("section", &ModuleSkip::section),
      tree::Omitempty("line", &ModuleSkip::line),
      tree::Omitempty("lines", &ModuleSkip::lines),
      tree::Always("code", &ModuleSkip::code),
      tree::Omitempty("key", &ModuleSkip::key),
      tree::Always("reason", &ModuleSkip::reason),
  };
  friend bool operator==(const ModuleSkip&, const ModuleSkip&) = default;
};

struct ParsedModule {
  Module module;
  std::vector<ModuleSkip> skipped;
};

// A Surge module (text that looks like Surge, or begins with "#!") or the
// YAML form. Failures: "not a Ostrel module (YAML with name, rules, hosts,
// dns_policy) or a Surge .sgmodule: %w", the Surge line parser's, "the
// module has no #!name line", "the module has %d rules; a module may have at
// most %d", "the module has no rules, hosts or DNS servers Ostrel can use".
failure::Result<ParsedModule> ParseModule(std::string_view source);

// One rule line: the line to keep (trimmed, REJECT variants as REJECT), or
// the skip code ("needs_mitm", "remote_list", "invalid_rule", "final").
struct ModuleRuleSkip {
  std::string code;
};
std::variant<std::string, ModuleRuleSkip> ModuleRule(std::string_view line);

// A skip record: lines 0, the code's reason with "{key}" filled.
ModuleSkip Skip(std::string_view section, std::int64_t line, std::string_view code, std::string_view key);

// "MITM", "URL Rewrite", else every word's first letter upper-cased.
std::string SurgeSectionTitle(std::string_view section);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_MODULE_H_
