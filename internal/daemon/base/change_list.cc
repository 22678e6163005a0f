/*
 * Compares two profiles and appends one item per difference to a single output list. The helpers
 * only append, so the order of the calls in ProfileChanges is the order of the answer. Elements of
 * named lists and maps are matched by key, so reordering them reports nothing; rules are matched
 * as whole lines, and settings are compared one by one through a table. SetChanges then cuts the
 * finished list to its limit.
 */
#include "internal/daemon/base/change_list.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/node/share.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {
namespace {

using Items = std::vector<api::ChangeItem>;

// Equal JSON encodings. Equal values always encode alike, so the cheap
// comparison goes first; unequal values can still encode alike (fields a
// share-link entry does not write).
template <class T>
bool SameJSON(const T& a, const T& b) {
  if (a == b) return true;
  return tree::WriteJSON(tree::Encode(a, tree::Form::kJSON)) == tree::WriteJSON(tree::Encode(b, tree::Form::kJSON));
}

void Push(Items& out, std::string_view action, std::string_view kind, std::string name) {
  out.push_back(api::ChangeItem{std::string(action), std::string(kind), std::move(name)});
}

template <class T, class Key>
void DiffNamed(std::string_view kind, const std::vector<T>& old_list, const std::vector<T>& new_list, Key key,
               Items& out) {
  if (old_list == new_list) return;
  std::unordered_map<std::string, const T*> index;
  // The pointers lead into old_list, which does not change during the call. When a key occurs
  // twice in the old list, the later element replaces the earlier one and is the one compared.
  for (const T& e : old_list) index.insert_or_assign(key(e), &e);
  std::unordered_set<std::string> seen;
  for (const T& e : new_list) {
    std::string k = key(e);
    seen.insert(k);
    const auto it = index.find(k);
    if (it == index.end()) {
      Push(out, "add", kind, std::move(k));
    } else if (!SameJSON(*it->second, e)) {
      Push(out, "update", kind, std::move(k));
    }
  }
  for (const T& e : old_list) {
    std::string k = key(e);
    // The insert succeeds only for a key that is neither in the new list nor already reported, so
    // a key held twice in the old list gives one remove. It copies k before the move.
    if (seen.insert(k).second) Push(out, "remove", kind, std::move(k));
  }
}

// std::map keeps its keys in byte order already.
template <class V>
void DiffMap(std::string_view kind, const std::map<std::string, V>& old_map, const std::map<std::string, V>& new_map,
             Items& out) {
  if (old_map == new_map) return;
  for (const auto& [k, v] : new_map) {
    const auto it = old_map.find(k);
    if (it == old_map.end()) {
      Push(out, "add", kind, k);
    } else if (!SameJSON(it->second, v)) {
      Push(out, "update", kind, k);
    }
  }
  for (const auto& [k, v] : old_map) {
    if (!new_map.contains(k)) Push(out, "remove", kind, k);
  }
}

// The rule lines as multisets of exact lines; only a pure reordering is a
// "move".
void DiffRules(const std::vector<std::string>& old_rules, const std::vector<std::string>& new_rules, Items& out) {
  if (old_rules == new_rules) return;
  // The keys are views into the lines of both vectors, which outlive these maps.
  std::unordered_map<std::string_view, std::size_t> have, want;
  for (const auto& line : old_rules) ++have[line];
  for (const auto& line : new_rules) ++want[line];
  const std::size_t before = out.size();
  for (const auto& line : new_rules) {
    // A line unknown to the old rules starts at 0. Raising h with each add stops at the wanted
    // count: from A,B to B,A,A, the first A finds 1 of 2 and is added, the second finds 2 and is
    // not.
    std::size_t& h = have[line];
    if (h < want[line]) {
      Push(out, "add", "rule", line);
      ++h;
    }
  }
  // Counted afresh because the loop above has raised the numbers in have. From A,A,B to B, want
  // for A is 0 against 2, so A is removed twice.
  std::unordered_map<std::string_view, std::size_t> old_count;
  for (const auto& line : old_rules) ++old_count[line];
  for (const auto& line : old_rules) {
    std::size_t& w = want[line];
    if (w < old_count[line]) {
      Push(out, "remove", "rule", line);
      ++w;
    }
  }
  // The lists differ, yet no line was added or removed, so only the order can have changed. The
  // size is compared with before because out already holds items of other kinds.
  if (out.size() == before) Push(out, "move", "rule", "order");
}

// The resolved node's name without resolving: an entry's own name wins
// (also when its link does not parse), else the name its link carries.
std::string NodeKey(const profile::ProxyEntry& e) {
  if (e.uri.empty() || !e.node.name.empty()) return e.node.name;
  if (auto n = node::ParseURI(e.uri)) return n->name;
  // All unnamed entries whose links do not parse share this empty key.
  return {};
}

template <class T>
std::string NameOf(const T& e) {
  return e.name;
}

// A plain function pointer, so SameField instances and lambdas without captures fit in one table;
// the lambdas reach the fields nested under dns.
struct Setting {
  std::string_view key;
  bool (*same)(const profile::Profile&, const profile::Profile&);
};

// Taking the member pointer as a template argument gives each field a function of its own with the
// signature Setting needs.
template <auto M>
bool SameField(const profile::Profile& a, const profile::Profile& b) {
  return SameJSON(a.*M, b.*M);
}

using P = profile::Profile;

// Compared and reported in this order.
constexpr Setting kSettings[] = {
    {"mode", SameField<&P::mode>},
    {"global", SameField<&P::global>},
    {"lines_from", SameField<&P::lines_from>},
    {"listen", SameField<&P::listen>},
    {"allow_lan", SameField<&P::allow_lan>},
    {"tun", SameField<&P::tun>},
    {"tun_preserve_tailscale", SameField<&P::tun_preserve_tailscale>},
    {"fake_ip", SameField<&P::fake_ip>},
    {"test_url", SameField<&P::test_url>},
    {"browser_listen", SameField<&P::browser_listen>},
    {"socks_listen", SameField<&P::socks_listen>},
    {"http_listen", SameField<&P::http_listen>},
    {"ipv6", SameField<&P::ipv6>},
    {"tun_stack", SameField<&P::tun_stack>},
    {"tun_mtu", SameField<&P::tun_mtu>},
    {"tun_strict_route", SameField<&P::tun_strict_route>},
    {"fake_ip_filter", SameField<&P::fake_ip_filter>},
    {"dns.remote", [](const P& a, const P& b) { return SameJSON(a.dns.remote, b.dns.remote); }},
    {"dns.direct", [](const P& a, const P& b) { return SameJSON(a.dns.direct, b.dns.direct); }},
    {"android", SameField<&P::android>},
    {"gateway", SameField<&P::gateway>},
};

}  // namespace

std::vector<api::ChangeItem> ProfileChanges(const profile::Profile& old_profile,
                                            const profile::Profile& new_profile) {
  const P& a = old_profile;
  const P& b = new_profile;
  Items out;
  DiffNamed("node", a.proxies, b.proxies, NodeKey, out);
  DiffNamed("subscription", a.subscriptions, b.subscriptions, NameOf<profile::Subscription>, out);
  DiffNamed("group", a.groups, b.groups, NameOf<profile::Group>, out);
  DiffNamed("rule_list", a.rule_sets, b.rule_sets, NameOf<profile::RuleSet>, out);
  DiffRules(a.rules, b.rules, out);
  DiffNamed("override", a.overrides, b.overrides, NameOf<profile::Override>, out);
  DiffNamed("network_policy", a.network_policies, b.network_policies, NameOf<profile::NetworkPolicy>, out);
  DiffMap("nickname", a.nicknames, b.nicknames, out);
  DiffMap("via", a.via, b.via, out);
  DiffMap("dns_host", a.dns.hosts, b.dns.hosts, out);
  // A DNS policy has no name to go by, so what it matches is its key; a changed server is then an
  // update.
  DiffNamed("dns_policy", a.dns.policy, b.dns.policy, [](const profile::DNSPolicy& p) { return p.match; }, out);
  for (const Setting& s : kSettings) {
    if (!s.same(a, b)) Push(out, "update", "setting", std::string(s.key));
  }
  return out;
}

void SetChanges(api::Change& change, std::vector<api::ChangeItem> items) {
  // Reset first, so that a Change used before does not keep an old count.
  change.changes_more = 0;
  if (items.size() > kChangeListLimit) {
    // Taken before the resize, which drops the rest: 250 items give 150 here and leave 100.
    change.changes_more = static_cast<std::int64_t>(items.size() - kChangeListLimit);
    items.resize(kChangeListLimit);
  }
  change.changes = std::move(items);
}

}  // namespace ostrel::daemon
