// What a restore would change, item by item. Whether an item changed is
// decided on the full values; what is shown comes from the public form of
// both sides, so no difference ever shows a secret.

#include <algorithm>
#include <set>

#include "internal/backup/backup.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::backup {
namespace {

using Section = std::map<std::string, tree::Tree>;
using View = std::map<std::string, Section>;

// Counted in bytes: a text of 2500 is cut to its first 2000 and gets an ellipsis, while one of
// exactly 2000 stays whole.
constexpr std::size_t kShownMax = 2000;
constexpr std::string_view kHidden = "[sensitive fields hidden]";

template <class T>
tree::Tree AsTree(const T& v) {
  return tree::Encode(v, tree::Form::kJSON);
}

// The section is created inside the loop, so an empty list leaves no section in the view. Items
// that share a name fall on one key, and the last of them wins.
template <class T, class F>
void Put(View& view, const std::string& section, const std::vector<T>& items, F name) {
  for (const auto& item : items) view[section][name(item)] = AsTree(item);
}

// Keys a profile by section and then by item name, so that Diff can look up both sides with the
// same pair. Nodes are keyed by `node.name`, which is why p should come from Normalize: there a
// URI entry is replaced by its resolved node.
View Sections(const profile::Profile& p, const Selections& selected) {
  View v;
  Put(v, "nodes", p.proxies, [](const profile::ProxyEntry& e) { return e.node.name; });
  Put(v, "subscriptions", p.subscriptions, [](const auto& s) { return s.name; });
  Put(v, "rule_sets", p.rule_sets, [](const auto& s) { return s.name; });
  Put(v, "groups", p.groups, [](const auto& s) { return s.name; });
  Put(v, "network_policies", p.network_policies, [](const auto& s) { return s.name; });
  for (const auto& [group, member] : selected) v["selected"][group] = member;
  // What has no section of its own becomes one "settings" item per top-level key. The lists are
  // emptied in a copy, and the loop below also skips their keys, so nothing is reported twice.
  // Rules get no section here because Diff compares them through RuleDiff.
  profile::Profile rest = p;
  rest.proxies.clear();
  rest.subscriptions.clear();
  rest.rule_sets.clear();
  rest.groups.clear();
  rest.network_policies.clear();
  rest.rules.clear();
  const tree::Tree json = rest.ToJSON();
  for (auto& [key, value] : json.items()) {
    if (value.is_null() || key == "proxies" || key == "subscriptions" || key == "rule_sets" || key == "groups" ||
        key == "network_policies" || key == "rules") {
      continue;
    }
    v["settings"][key] = value;
  }
  return v;
}

template <class T, class F>
std::vector<std::string> Names(const std::vector<T>& items, F name) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(name(i));
  return out;
}

// A key that is missing or holds a scalar counts as 0. The text tells that a module has an address
// but not which one, so two modules that differ in their address alone get the same summary.
std::string Summary(const Module& m) {
  auto count = [&](const char* key) -> std::size_t {
    auto it = m.content.find(key);
    return it != m.content.end() && (it->is_array() || it->is_object()) ? it->size() : 0;
  };
  std::string s = strfmt::Sprintf("%s, %d rules, %d hosts, %d DNS servers", m.enabled ? "on" : "off", count("rules"),
                                  count("hosts"), count("dns_policy"));
  if (!m.via.empty()) s += ", via " + m.via;
  if (!m.url.empty()) s += ", from an address";
  return s;
}

}  // namespace

namespace internal {

// A null pointer means the item does not exist on that side and gives an empty text. A JSON null
// that does exist is written as "null", so the two stay apart.
std::string Text(const tree::Tree* value) {
  if (!value) return "";
  std::string s = tree::WriteJSON(*value);
  if (s.size() > kShownMax) {
    s.resize(kShownMax);
    s += "…";
  }
  return s;
}

// Compares top-level keys and returns them sorted, without going into nested values. For {a:1,
// b:2} against {a:1, b:3, c:4} the result is b and c. A null side counts as an empty object, so an
// added or removed object lists each of its keys; if either side is a scalar or an array, the list
// is empty.
std::vector<std::string> ChangedFields(const tree::Tree& a, const tree::Tree& b) {
  const tree::Tree empty = tree::Tree::object();
  const tree::Tree& x = a.is_null() ? empty : a;
  const tree::Tree& y = b.is_null() ? empty : b;
  if (!x.is_object() || !y.is_object()) return {};
  std::set<std::string> keys;
  for (auto& [k, v] : x.items()) keys.insert(k);
  for (auto& [k, v] : y.items()) keys.insert(k);
  std::vector<std::string> out;
  for (const auto& k : keys) {
    const tree::Tree* va = x.contains(k) ? &x[k] : nullptr;
    const tree::Tree* vb = y.contains(k) ? &y[k] : nullptr;
    if (!va || !vb || *va != *vb) out.push_back(k);
  }
  return out;
}

}  // namespace internal

namespace {

std::string ListText(const std::vector<std::string>& names) {
  const tree::Tree t = names;
  return internal::Text(&t);
}

}  // namespace

failure::Result<std::vector<Difference>> Diff(const profile::Profile& current, const profile::Profile& target,
                                              const Selections& current_sel, const Selections& target_sel) {
  if (internal::diff_step) internal::diff_step();
  // Both sides go through the same normalization, so a node given as a URI on one side and in
  // resolved form on the other is compared by its content. If either fails, the error is returned
  // and there is no partial list.
  OSTREL_TRY_ASSIGN(auto full_a, internal::Normalize(current));
  OSTREL_TRY_ASSIGN(auto full_b, internal::Normalize(target));
  // The shown views supply the before and after texts; the full views below decide whether there
  // is a difference at all. Mixing them up would either miss a changed secret or print it.
  const View shown_a = Sections(internal::PublicProfile(full_a), current_sel);
  const View shown_b = Sections(internal::PublicProfile(full_b), target_sel);
  const View view_a = Sections(full_a, current_sel);
  const View view_b = Sections(full_b, target_sel);
  std::vector<Difference> out;

  // Reports a move only when both sides hold the same names. [a, b, c] against [c, a, b] gives one
  // "reordered" entry; [a, b] against [b, a, c] gives none, and the new c appears as "added"
  // further down.
  auto order = [&](const std::string& section, std::vector<std::string> a, std::vector<std::string> b) {
    if (a == b) return;
    std::vector<std::string> sa = a, sb = b;
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    if (sa != sb) return;
    out.push_back({.section = section, .kind = "reordered", .name = "Order", .before = ListText(a), .after = ListText(b)});
  };
  auto node_name = [](const profile::ProxyEntry& e) { return e.node.name; };
  auto plain_name = [](const auto& x) { return x.name; };
  order("nodes", Names(full_a.proxies, node_name), Names(full_b.proxies, node_name));
  order("subscriptions", Names(full_a.subscriptions, plain_name), Names(full_b.subscriptions, plain_name));
  order("rule_sets", Names(full_a.rule_sets, plain_name), Names(full_b.rule_sets, plain_name));
  order("groups", Names(full_a.groups, plain_name), Names(full_b.groups, plain_name));
  order("network_policies", Names(full_a.network_policies, plain_name), Names(full_b.network_policies, plain_name));

  std::set<std::string> sections;
  for (const auto& [s, items] : view_a) sections.insert(s);
  for (const auto& [s, items] : view_b) sections.insert(s);
  auto find = [](const View& v, const std::string& s, const std::string& name) -> const tree::Tree* {
    auto sec = v.find(s);
    if (sec == v.end()) return nullptr;
    auto it = sec->second.find(name);
    return it == sec->second.end() ? nullptr : &it->second;
  };
  // The union of both views is walked, so items present on one side are found too. The sets make
  // the output order stable: reorderings first, then sections and names alphabetically, and rules
  // last.
  for (const auto& s : sections) {
    std::set<std::string> names;
    if (auto it = view_a.find(s); it != view_a.end()) {
      for (const auto& [n, v] : it->second) names.insert(n);
    }
    if (auto it = view_b.find(s); it != view_b.end()) {
      for (const auto& [n, v] : it->second) names.insert(n);
    }
    for (const auto& n : names) {
      const tree::Tree* a = find(view_a, s, n);
      const tree::Tree* b = find(view_b, s, n);
      if (a && b && *a == *b) continue;
      Difference d{.section = s, .kind = a && b ? "modified" : b ? "added" : "removed", .name = n};
      d.before = internal::Text(find(shown_a, s, n));
      d.after = internal::Text(find(shown_b, s, n));
      // The full values differ here, so equal texts would look like no change. Both are replaced
      // by the notice, as when a hidden password is all that changed.
      if (d.before == d.after) d.before = d.after = std::string(kHidden);
      // Taken from the full values, so a changed secret is listed by its field name while its
      // value stays out.
      d.fields = internal::ChangedFields(a ? *a : tree::Tree(), b ? *b : tree::Tree());
      out.push_back(std::move(d));
    }
  }
  // A rule has no name to look up, so its line number serves as one. Each change fills one side:
  // the text of a removed rule goes to before, that of an added one to after.
  for (const auto& c : internal::RuleDiff(full_a.rules, full_b.rules)) {
    Difference d{.line = c.line, .section = "rules", .kind = c.added ? "added" : "removed",
                 .name = strfmt::Sprintf("Rule %d", c.line)};
    (c.added ? d.after : d.before) = c.text;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Difference> ModuleDiff(const std::vector<Module>& current, const std::optional<std::vector<Module>>& target) {
  std::vector<Difference> out;
  // A target without a module list yields no differences, whereas a list that is present but empty
  // reports each current module as removed.
  if (!target) return out;
  auto names = [](const std::vector<Module>& ms) {
    std::vector<std::string> v;
    for (const auto& m : ms) v.push_back(m.name);
    return v;
  };
  std::vector<std::string> a = names(current), b = names(*target);
  std::vector<std::string> sa = a, sb = b;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  if (a != b && sa == sb) {
    out.push_back({.section = "modules", .kind = "reordered", .name = "Order", .before = ListText(a), .after = ListText(b)});
  }
  std::set<std::string> all(sa.begin(), sa.end());
  all.insert(sb.begin(), sb.end());
  // With duplicate names the first module stands for them all, unlike in Put, where the last one
  // does.
  auto first = [](const std::vector<Module>& ms, const std::string& n) -> const Module* {
    for (const auto& m : ms) {
      if (m.name == n) return &m;
    }
    return nullptr;
  };
  for (const auto& n : all) {
    const Module* x = first(current, n);
    const Module* y = first(*target, n);
    if (!x) {
      out.push_back({.section = "modules", .kind = "added", .name = n, .after = Summary(*y)});
      continue;
    }
    if (!y) {
      out.push_back({.section = "modules", .kind = "removed", .name = n, .before = Summary(*x)});
      continue;
    }
    // Works on its own copy of the module. The address is taken out because it is compared
    // separately, and a missing "rules" is filled with an empty array so that "no rules" and "an
    // empty list of rules" count as equal.
    auto bare = [](Module m) {
      m.url.clear();
      if (!m.content.contains("rules")) m.content["rules"] = tree::Tree::array();
      return AsTree(m);
    };
    const tree::Tree bx = bare(*x), by = bare(*y);
    if (bx == by && x->url == y->url) continue;
    Difference d{.fields = internal::ChangedFields(bx, by), .section = "modules", .kind = "modified", .name = n,
                 .before = Summary(*x), .after = Summary(*y)};
    // Added by hand since bare cleared the address on both sides, so ChangedFields cannot see it.
    if (x->url != y->url) d.fields.push_back("url");
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace ostrel::backup
