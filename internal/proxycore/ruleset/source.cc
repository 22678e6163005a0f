/*
 * Reads a JSON rule-set document into rule records, writes such records back as JSON, and holds
 * the copy operations of Rule. Reading goes from text to tree, through a check of the top-level
 * keys, to ParseRules, which hands each list element to DecodeCondition; the first failure ends
 * the read and is returned. Writing walks the records recursively, since logical rules nest. No
 * state is kept between calls.
 */
#include "internal/proxycore/ruleset/source.h"

// stdbool.h first: without it ldns defines true and false as macros.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/ruleset/condition.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ruleset {

// A logical rule sits behind a unique_ptr, so its copy is spelled out: cloning the LogicalRule
// copies its `rules` vector, which comes back here for each child and yields a deep copy. The
// logical pointer must not be null, as it is dereferenced.
Rule::Rule(const Rule& other) {
  if (const auto* d = other.AsDefault()) {
    v = *d;
  } else {
    v = std::make_unique<LogicalRule>(*other.AsLogical());
  }
}

Rule& Rule::operator=(const Rule& other) {
  // The copy is complete before the old content goes, so a throw leaves the target unchanged and a
  // rule can be assigned from one of its own children.
  if (this != &other) *this = Rule(other);
  return *this;
}

const LogicalRule* Rule::AsLogical() const {
  const auto* p = std::get_if<std::unique_ptr<LogicalRule>>(&v);
  return p == nullptr ? nullptr : p->get();
}

std::uint16_t QueryTypeByName(std::string_view name) {
  if (name.empty() || name.size() > 32) return 0;
  std::string upper(name);
  for (char& c : upper) {
    // Only ASCII letters are folded, whatever the locale: "aaaa" is looked up as "AAAA".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return static_cast<std::uint16_t>(ldns_get_rr_type_by_name(upper.c_str()));
}

bool IsRouteActionKey(std::string_view key) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "action", "outbound", "override_address", "override_port", "method",
      "sniffer", "server", "strategy", "disable_cache", "disable_optimistic_cache"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

namespace {

using adapter::InvalidAt;
using failure::Result;
using failure::Status;
using tree::Tree;

// --- writing the source form ---

Tree StringList(const std::vector<std::string>& v) { return Tree(v); }

Tree ToSourceRule(const Rule& rule) {
  Tree o = Tree::object();
  if (const LogicalRule* l = rule.AsLogical()) {
    o["type"] = "logical";
    o["mode"] = l->mode_and ? "and" : "or";
    Tree list = Tree::array();
    for (const auto& r : l->rules) list.push_back(ToSourceRule(r));
    o["rules"] = std::move(list);
    if (l->invert) o["invert"] = true;
    return o;
  }
  const DefaultRule& r = *rule.AsDefault();
  auto strings = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) o[key] = StringList(v);
  };
  auto numbers = [&](const char* key, const std::vector<std::uint16_t>& v) {
    if (!v.empty()) o[key] = Tree(v);
  };
  numbers("query_type", r.query_type);
  strings("network", r.network);
  strings("domain", r.domain);
  // The source form has one suffix key, so both lists go under it, ordinary suffixes first; the
  // output no longer marks which ones were plain text endings.
  std::vector<std::string> suffixes = r.domain_suffix;
  suffixes.insert(suffixes.end(), r.domain_suffix_text.begin(), r.domain_suffix_text.end());
  strings("domain_suffix", suffixes);
  strings("domain_keyword", r.domain_keyword);
  strings("domain_regex", r.domain_regex);
  strings("source_ip_cidr", r.source_ip_cidr);
  strings("ip_cidr", r.ip_cidr);
  numbers("source_port", r.source_port);
  strings("source_port_range", r.source_port_range);
  numbers("port", r.port);
  strings("port_range", r.port_range);
  strings("process_name", r.process_name);
  strings("process_path", r.process_path);
  strings("process_path_regex", r.process_path_regex);
  strings("package_name", r.package_name);
  strings("wifi_ssid", r.wifi_ssid);
  strings("wifi_bssid", r.wifi_bssid);
  if (!r.network_type.empty()) {
    Tree list = Tree::array();
    // A code past the four names is written as "other": 1 gives "cellular", 7 gives "other"
    // instead of reading beyond the table.
    for (auto t : r.network_type) list.push_back(t < 4 ? kNetworkTypes[t] : "other");
    o["network_type"] = std::move(list);
  }
  if (r.network_is_expensive) o["network_is_expensive"] = true;
  if (r.network_is_constrained) o["network_is_constrained"] = true;
  if (r.invert) o["invert"] = true;
  return o;
}

}  // namespace

Result<std::vector<Rule>> ParseRules(const Tree& rules, const std::string& path) {
  if (!rules.is_array()) return InvalidAt(path, strfmt::Sprintf("want a list, got %s", tree::KindName(rules)));
  ConditionOptions opt;
  opt.grammar = Grammar::kRuleSet;
  opt.action_key = IsRouteActionKey;
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The index becomes part of the path, so a failure in the third rule under "rules" is reported
    // at "rules[2]".
    OSTREL_TRY_ASSIGN(auto r, DecodeCondition(rules[i], fmt::format("{}[{}]", path, i), opt));
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

Result<RuleSet> ParseSource(const Tree& doc) {
  if (!doc.is_object()) return InvalidAt("", strfmt::Sprintf("rule set: want an object, got %s", tree::KindName(doc)));
  RuleSet set;
  // Only remembered during the loop and parsed after it: keys may come in any order, and a bad
  // version is reported before any bad rule. It points into `doc`, which outlives its use.
  const Tree* rules = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    if (k == "version") {
      const Tree& v = *it;
      // A null version counts as absent, as does 0 below; both end in the "missing" failure after
      // the loop, while 4 or -1 is reported as unknown.
      if (v.is_null()) continue;
      if (!v.is_number_integer()) {
        return InvalidAt("version", strfmt::Sprintf("want an integer, got %s", tree::KindName(v)));
      }
      std::int64_t n = v.get<std::int64_t>();
      if (n == 0) continue;
      if (n < 0 || n > kMaxVersion) return InvalidAt("", strfmt::Sprintf("unknown rule-set version %d", n));
      set.version = static_cast<int>(n);
    } else if (k == "rules") {
      rules = &*it;
    } else {
      return InvalidAt(k, "unknown field");
    }
  }
  if (set.version == 0) return InvalidAt("", "missing rule-set version");
  // An empty list passes; just an absent or null "rules" fails here.
  if (rules == nullptr || rules->is_null()) return InvalidAt("rules", "missing");
  OSTREL_TRY_ASSIGN(auto list, ParseRules(*rules, "rules"));
  set.rules = std::move(list);
  return set;
}

}  // namespace

Result<RuleSet> ParseSourceText(std::string_view json) {
  OSTREL_TRY_ASSIGN(auto doc, tree::ReadJSON(json));
  return ParseSource(doc);
}

Tree ToSource(const RuleSet& set) {
  Tree o = Tree::object();
  // The version is written as it stands, so the caller has to set it: ParseSource refuses a
  // document with version 0.
  o["version"] = set.version;
  Tree list = Tree::array();
  for (const auto& r : set.rules) list.push_back(ToSourceRule(r));
  o["rules"] = std::move(list);
  return o;
}

}  // namespace ostrel::proxycore::ruleset
