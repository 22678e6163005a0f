// A rule module as a rule layer, the cover index and the user's routes a
// module would decide.

#include "internal/daemon/rules/modlayer.h"

#include <optional>
#include <set>
#include <utility>

#include "internal/daemon/rules/order.h"
#include "internal/daemon/rules/rules.h"
#include "internal/daemon/rules/sites.h"
#include "internal/text/text.h"

namespace ostrel::daemon::rules {

ModuleLaid ModuleLayer(Slice& slice, const profile::Profile& p, const profile::Module& m, std::string_view name,
                       std::string_view via, NodeTest is_node) {
  ModuleLaid out;
  profile::Profile copy = p.Clone();
  std::set<std::string, std::less<>> groups;
  for (const auto& g : p.groups) groups.insert(g.name);
  std::set<std::string, std::less<>> lists;
  for (const auto& rs : p.rule_sets) lists.insert(rs.name);

  if (!is_node) is_node = slice.NodeLookup();  // resolves on first need
  std::optional<api::Result<RoutePolicy>> route;
  profile::Rule r;
  for (const std::string& line : m.rules) {
    if (!profile::ParseRule(line, r)) {
      out.left_out.push_back(line);
      continue;
    }
    bool unknown_list = false;
    r.Walk([&](const profile::Rule& c) {
      if (c.type == "RULE-SET" && !lists.contains(c.value)) unknown_list = true;
    });
    if (unknown_list) {
      out.left_out.push_back(line);
      continue;
    }
    std::string policy = r.policy;
    const bool known = policy == "DIRECT" || policy == "REJECT" || groups.contains(policy) || is_node(policy);
    if (!known) {
      if (!route) route = slice.PolicyFor(copy, via.empty() ? std::string_view("proxy") : via, is_node);
      if (!*route) {
        out.left_out.push_back(line);
        continue;
      }
      policy = (*route)->policy;
    }
    out.layer.lines.push_back(policy == r.policy ? r.line : LaidLine(MatchOf(r), policy));
  }
  for (const auto& g : copy.groups) {
    if (!groups.contains(g.name)) out.layer.groups.push_back(g);
  }
  const std::string id = "module:" + std::string(name);
  out.layer.id = id;
  out.layer.source = "module";
  out.layer.subject = id;
  out.layer.dns_hosts = m.hosts;
  out.layer.dns_policy = m.dns_policy;
  out.layer.code = "module.enabled";
  out.layer.args = {{"name", std::string(name)}};
  out.layer.text = "module " + std::string(name);
  return out;
}

void CoverIndex::Add(int position, const profile::Rule& r) {
  exact_.try_emplace(text::AsciiLower(r.type) + "," + text::AsciiLower(r.value), position);
  const std::string v = text::AsciiLower(r.value);
  if (r.type == "DOMAIN") {
    domain_.try_emplace(v, position);
  } else if (r.type == "DOMAIN-SUFFIX") {
    suffix_.try_emplace(v, position);
  } else if (r.type == "DOMAIN-KEYWORD") {
    keywords_.push_back({v, position});
  }
}

int CoverIndex::Find(std::string_view type, std::string_view value) const {
  std::string t(type);
  for (char& c : t) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const std::string v = text::AsciiLower(value);
  int best = -1;
  auto take = [&best](int i) {
    if (best < 0 || i < best) best = i;
  };
  if (auto it = exact_.find(text::AsciiLower(type) + "," + v); it != exact_.end()) best = it->second;
  if (t != "DOMAIN" && t != "DOMAIN-SUFFIX") return best;
  if (auto it = domain_.find(v); it != domain_.end()) take(it->second);
  for (std::string_view s = v;;) {
    if (auto it = suffix_.find(s); it != suffix_.end()) take(it->second);
    const auto dot = s.find('.');
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (const auto& k : keywords_) {
    if (v.find(k.kw) != std::string::npos) take(k.i);
  }
  return best;
}

std::vector<std::string> ModuleOverrides(const profile::Profile& own, const std::vector<std::string>& lines) {
  CoverIndex idx;
  profile::Rule r;
  for (const auto& line : lines) {
    if (profile::ParseRule(line, r)) idx.Add(0, r);
  }
  const auto cats = CategoryOf();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& line : own.rules) {
    if (!profile::ParseRule(line, r)) continue;
    std::string label;
    if (auto it = cats.find(RuleKey(r.type, r.value)); it != cats.end()) {
      label = "category:" + it->second;
    } else if (r.type == "DOMAIN" || r.type == "DOMAIN-SUFFIX") {
      label = r.value;
    } else if (r.type == "RULE-SET") {
      label = "list:" + r.value;
    } else {
      continue;
    }
    if (seen.contains(label)) continue;
    if (idx.Find(r.type, r.value) < 0) continue;
    seen.insert(label);
    out.push_back(std::move(label));
  }
  return out;
}

}  // namespace ostrel::daemon::rules
