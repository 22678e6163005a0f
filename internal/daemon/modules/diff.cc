// The override state and the diff of two of them.

#include "internal/daemon/modules/diff.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/profile/override.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::modules {

namespace {

// Compares two resolved override states and lists the differences in nodes, chains, groups and
// rule lines. OverrideState builds one side from a profile, and OverrideDiff takes two such
// results with their rule lines. Nodes are matched by name and compared as flat path-to-text maps
// from FlatNode, which relies on Flatten. Group members and rules go through MatchLists, whose
// pairs Moved then reads to find what changed its relative order. The functions share no state and
// work on their arguments alone.
void Flatten(const tree::Tree& t, const std::string& path, std::map<std::string, std::string>& out) {
  for (const auto& [k, v] : t.items()) {
    const std::string p = path.empty() ? std::string(k) : path + "." + std::string(k);
    // Only objects are descended into. An array is written as one JSON text under its own path, so
    // a change to one element shows the whole list before and after.
    if (v.is_object()) {
      Flatten(v, p, out);
      continue;
    }
    std::string text = tree::WriteJSON(v);
    // Strips the quotes JSON puts around a string, so "tcp" is shown as tcp; numbers, booleans and
    // arrays carry no outer quotes and pass unchanged.
    std::size_t a = 0;
    std::size_t b = text.size();
    while (a < b && text[a] == '"') ++a;
    while (b > a && text[b - 1] == '"') --b;
    out[p] = text.substr(a, b - a);
  }
}

bool Insecure(const node::Node& n) { return n.tls && n.tls->insecure; }

}  // namespace

// Warnings are collected before the resolver's result is looked at, so a failed resolve still
// returns those of the routes and the owner clashes. Rules and the resolved profile are filled on
// success only.
State OverrideState(const profile::Profile& p, const Resolver& resolve) {
  State st;
  profile::OverrideRoutes routes = profile::WithOverrideRoutes(p);
  st.warnings = std::move(routes.warnings);
  for (const auto& c : routes.owner.clashes) st.warnings.push_back(c);
  auto r = resolve(p);
  if (!r) {
    st.error = r.error().message;
    return st;
  }
  for (const auto& w : r->override_warnings) st.warnings.push_back(w);
  st.rules = std::move(routes.profile.rules);
  st.resolved = std::move(*r);
  return st;
}

// Equal keys pair up first come, first served, so duplicates are counted. Old [A, B, A] against
// new [A, A, C] gives pairs (0,0) and (2,1), removed 1 and added 2.
Matched MatchLists(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list,
                   const std::function<std::string(const std::string&)>& key) {
  Matched m;
  // Per key the new indices in order and how many of them are paired.
  struct Queue {
    std::vector<std::size_t> at;
    std::size_t next = 0;
  };
  std::unordered_map<std::string, Queue> queues;
  queues.reserve(new_list.size());
  for (std::size_t j = 0; j < new_list.size(); ++j) queues[key(new_list[j])].at.push_back(j);
  std::vector<bool> paired(new_list.size(), false);
  for (std::size_t i = 0; i < old_list.size(); ++i) {
    auto it = queues.find(key(old_list[i]));
    // Either the key is not in the new list, or the old list holds more copies of it than the new
    // one and each new copy is already taken.
    if (it == queues.end() || it->second.next == it->second.at.size()) {
      m.removed.push_back(i);
      continue;
    }
    const std::size_t j = it->second.at[it->second.next++];
    paired[j] = true;
    m.pairs.emplace_back(i, j);
  }
  for (std::size_t j = 0; j < new_list.size(); ++j) {
    if (!paired[j]) m.added.push_back(j);
  }
  return m;
}

// Expects pairs in ascending old order with distinct new indices, as MatchLists returns them. For
// new indices 1, 2, 0 the longest rising run is 1, 2, so only the third pair is reported as moved.
std::vector<std::pair<std::size_t, std::size_t>> Moved(const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  // A single pair cannot be out of order, and tops.back() below needs at least one pair.
  if (pairs.size() < 2) return {};
  // tops[i] is the pair with the smallest new index seen so far that ends a rising run of i + 1
  // pairs, which keeps the new indices ascending for the binary search.
  std::vector<std::size_t> tops;  // positions in `pairs`
  std::vector<std::ptrdiff_t> pred(pairs.size(), -1);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const std::size_t v = pairs[k].second;
    const auto at = std::lower_bound(tops.begin(), tops.end(), v,
                                     [&](std::size_t top, std::size_t val) { return pairs[top].second < val; });
    const auto place = static_cast<std::size_t>(at - tops.begin());
    // The predecessor is noted now because later pairs may overwrite that slot in tops.
    if (place > 0) pred[k] = static_cast<std::ptrdiff_t>(tops[place - 1]);
    if (place == tops.size()) {
      tops.push_back(k);
    } else {
      tops[place] = k;
    }
  }
  std::vector<bool> stays(pairs.size(), false);
  // Walks back from the end of the longest run; -1 marks its first pair and ends the loop.
  for (auto k = static_cast<std::ptrdiff_t>(tops.back()); k >= 0; k = pred[static_cast<std::size_t>(k)]) {
    stays[static_cast<std::size_t>(k)] = true;
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (!stays[k]) out.push_back(pairs[k]);
  }
  return out;
}

// Masks before flattening, so the map never holds a raw header value. Header names stay readable
// as part of the paths.
std::map<std::string, std::string> FlatNode(const node::Node& n) {
  node::Node r = n.Redacted();
  if (r.transport) {
    for (auto& [name, value] : r.transport->headers) value = std::string(kPlaceholder);
  }
  std::map<std::string, std::string> out;
  Flatten(tree::Encode(r, tree::Form::kJSON), "", out);
  return out;
}

api::OverrideDiff OverrideDiff(const profile::Resolved& saved, const profile::Resolved& edited,
                               const std::vector<std::string>& saved_rules,
                               const std::vector<std::string>& edited_rules) {
  api::OverrideDiff d;
  // The maps and sets of names hold views and pointers into saved and edited, which must stay
  // unchanged until the diff is built.
  std::map<std::string_view, const node::Node*> old_nodes;
  for (const auto& n : saved.nodes) old_nodes.emplace(n.name, &n);
  std::set<std::string_view> new_names;
  for (const auto& n : edited.nodes) {
    new_names.insert(n.name);
    auto it = old_nodes.find(n.name);
    if (it == old_nodes.end()) {
      d.nodes.added.push_back(n.name);
      if (Insecure(n)) d.insecure.push_back(n.name);
      continue;
    }
    // Most nodes come through an edit untouched; only changed ones are
    // flattened.
    if (*it->second == n) continue;
    const auto a = FlatNode(*it->second);
    const auto b = FlatNode(n);
    // The union of both path sets, so a field present on only one side is compared too.
    std::set<std::string> paths;
    for (const auto& [k, v] : a) paths.insert(k);
    for (const auto& [k, v] : b) paths.insert(k);
    for (const auto& path : paths) {
      auto ia = a.find(path);
      auto ib = b.find(path);
      const std::string from = ia == a.end() ? "" : ia->second;
      const std::string to = ib == b.end() ? "" : ib->second;
      if (from != to) d.nodes.changed.push_back({.name = n.name, .field = path, .from = from, .to = to});
    }
    // Reported only when the edit itself turned the flag on; a node that was insecure before is
    // not listed again.
    if (Insecure(n) && !Insecure(*it->second)) d.insecure.push_back(n.name);
  }
  for (const auto& n : saved.nodes) {
    if (!new_names.contains(n.name)) d.nodes.removed.push_back(n.name);
  }
  // Chains sit beside the nodes in the resolved profile, so they are compared separately and
  // reported as a changed "via" field.
  std::set<std::string> chained;
  for (const auto& [k, v] : saved.chains) chained.insert(k);
  for (const auto& [k, v] : edited.chains) chained.insert(k);
  for (const auto& name : chained) {
    auto ia = saved.chains.find(name);
    auto ib = edited.chains.find(name);
    const std::string from = ia == saved.chains.end() ? "" : ia->second;
    const std::string to = ib == edited.chains.end() ? "" : ib->second;
    if (from != to) d.nodes.changed.push_back({.name = name, .field = "via", .from = from, .to = to});
  }

  std::map<std::string_view, const profile::ResolvedGroup*> old_groups;
  for (const auto& g : saved.groups) old_groups.emplace(g.name, &g);
  std::set<std::string_view> new_groups;
  const auto same = [](const std::string& s) { return s; };
  for (const auto& g : edited.groups) {
    new_groups.insert(g.name);
    auto it = old_groups.find(g.name);
    if (it == old_groups.end()) {
      d.groups.added.push_back(g.name);
      if (!g.members.empty()) d.groups.members.push_back({.group = g.name, .added = g.members});
      continue;
    }
    const auto& before = it->second->members;
    const Matched m = MatchLists(before, g.members, same);
    api::GroupMembers gm{.group = g.name};
    for (auto j : m.added) gm.added.push_back(g.members[j]);
    for (auto i : m.removed) gm.removed.push_back(before[i]);
    // Removing or adding members does not count as reordering: [A, B, C] to [A, C] pairs (0,0) and
    // (2,1), which still rises. Both full orders are given only when shared members swapped
    // places.
    if (!Moved(m.pairs).empty()) {
      gm.order_from = before;
      gm.order_to = g.members;
    }
    if (!gm.added.empty() || !gm.removed.empty() || !gm.order_to.empty()) d.groups.members.push_back(std::move(gm));
  }
  for (const auto& g : saved.groups) {
    if (!new_groups.contains(g.name)) d.groups.removed.push_back(g.name);
  }

  // RuleKey decides which lines count as the same rule, not the raw text. Positions in the result
  // are zero-based: a move's from indexes the saved list, its to the edited one.
  const Matched r = MatchLists(saved_rules, edited_rules, [](const std::string& l) { return profile::RuleKey(l); });
  for (auto j : r.added) d.rules.added.push_back({.line = edited_rules[j], .at = static_cast<std::int64_t>(j)});
  for (auto i : r.removed) d.rules.removed.push_back(saved_rules[i]);
  for (const auto& [i, j] : Moved(r.pairs)) {
    d.rules.moved.push_back(
        {.line = edited_rules[j], .from = static_cast<std::int64_t>(i), .to = static_cast<std::int64_t>(j)});
  }
  return d;
}

}  // namespace ostrel::daemon::modules
