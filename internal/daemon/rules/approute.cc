/*
 * Turns a route word into a policy name that a rule can use, and a policy back into the word shown
 * for it. PolicyFor tries nodes first and keywords after; for auto or a country it goes through
 * EnsureAutoGroup, which may append a group to the profile it is given. By default node names are
 * looked up in the live profile, while groups are read and added in the given one, so a caller can
 * work on a clone. RouteOf goes the other way and changes nothing.
 */
#include "internal/daemon/rules/approute.h"

#include <memory>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "internal/daemon/rules/rules.h"
#include "internal/daemon/base/startup.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::rules {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool TakenName(const profile::Profile& p, std::string_view name) {
  for (const auto& g : p.groups) {
    if (g.name == name) return true;
  }
  for (const auto& e : p.proxies) {
    if (e.node.name == name) return true;
  }
  return false;
}

// "Auto %s %d" with runs of blanks collapsed (no country: "Auto 2").
std::string NumberedAutoName(std::string_view country, int n) {
  std::string raw = strfmt::Sprintf("Auto %s %d", country, n);
  std::string out;
  for (char c : raw) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

}  // namespace

bool AutoKind(const profile::Group& g) { return g.type == "smart" || g.type == "url-test" || g.pick == "speed"; }

bool AutoGroup(const profile::Group& g) { return AutoKind(g) && (g.include_all || !g.country.empty()); }

RoutePolicy EnsureAutoGroup(profile::Profile& p, std::string_view country) {
  for (const auto& g : p.groups) {
    // The country is compared without regard to case, so a group saved with "us" serves the word
    // "US" and no second group is made.
    if (!AutoGroup(g) || !text::AsciiEqualFold(g.country, country)) continue;
    if (country.empty() && !g.include_all) continue;
    return {g.name, ""};
  }
  std::string name = country.empty() ? std::string("Auto") : "Auto " + std::string(country);
  // Groups and the profile's own proxies both block a name. With a node "Auto" and a group "Auto
  // 2", the loop tries "Auto", "Auto 2" and stops at "Auto 3".
  for (int n = 2; TakenName(p, name); ++n) name = NumberedAutoName(country, n);
  profile::Group g;
  g.name = name;
  g.type = "smart";
  // Exactly one of include_all and country is set, so AutoGroup accepts the new group and the next
  // call for the same country finds it.
  g.include_all = country.empty();
  g.country = std::string(country);
  p.groups.push_back(std::move(g));
  return {name, name};
}

bool MadeByOstrel(const profile::Group& g) {
  if (!((g.type == "url-test" && g.pick.empty()) || (g.type == "select" && g.pick == "speed"))) return false;
  if (!re2::RE2::FullMatch(g.name, AutoGroupPattern())) return false;
  // Rejects a group with both include_all and a country, and one with neither: the two sides are
  // equal in just these cases. What remains has exactly one of them, as EnsureAutoGroup makes it.
  if (g.include_all == !g.country.empty()) return false;
  if (!g.country.empty() && !g.name.starts_with("Auto " + text::AsciiUpper(g.country))) return false;
  // One setting beyond name, kind and scope is enough to leave the group alone, since migration
  // would change how a customised group picks.
  return g.proxies.empty() && g.use.empty() && g.filter.empty() && g.url.empty() && g.interval.empty() &&
         g.tolerance == 0 && g.timeout == 0 && g.strategy.empty();
}

bool MigrateAutoGroups(profile::Profile& p) {
  bool changed = false;
  for (auto& g : p.groups) {
    if (!MadeByOstrel(g)) continue;
    g.type = "smart";
    g.pick.clear();
    changed = true;
  }
  return changed;
}

std::string RouteOf(const profile::Profile& p, std::string_view policy, const NodeTest& is_node) {
  if (policy.empty()) return "follow";
  // Nodes come before the fixed words and groups, as in PolicyFor: a node named "DIRECT" shows as
  // "node:DIRECT". A null test skips this step.
  if (is_node && is_node(policy)) return "node:" + std::string(policy);
  if (policy.starts_with("App: ")) return "custom";
  if (policy == "DIRECT") return "direct";
  const std::string main = p.MainGroup();
  for (const auto& g : p.groups) {
    if (g.name != policy) continue;
    if (AutoGroup(g)) return g.country.empty() ? std::string("auto") : text::AsciiUpper(g.country);
    if (g.type == "select" && g.name == main) return "proxy";
    break;  // the first group of that name decides
  }
  return "custom";
}

std::vector<profile::Group> NewGroups(const profile::Profile& prev, const profile::Profile& next) {
  // The views point into the names held by `prev`, which must stay unchanged while the set is in
  // use; the result holds copies of the groups.
  std::set<std::string_view> old;
  for (const auto& g : prev.groups) old.insert(g.name);
  std::vector<profile::Group> out;
  for (const auto& g : next.groups) {
    if (!old.contains(g.name)) out.push_back(g);
  }
  return out;
}

bool Slice::IsNode(std::string_view name) {
  if (name.empty()) return false;
  auto r = kernel_.Resolve(kernel_.ProfileLocked());
  return r && r->Node(name) != nullptr;
}

api::Result<RoutePolicy> Slice::PolicyFor(profile::Profile& p, std::string_view word) {
  return PolicyFor(p, word, [this](std::string_view name) { return IsNode(name); });
}

api::Result<RoutePolicy> Slice::PolicyFor(profile::Profile& p, std::string_view word, const NodeTest& is_node) {
  const std::string_view w = text::TrimSpace(word);
  std::optional<std::string> node;
  if (w.size() >= 5 && w.starts_with("node:")) {
    node = std::string(w.substr(5));
  } else if (is_node(w)) {
    node = std::string(w);
  }
  if (node) {
    // Only the "node:" form can fail here, as a bare word has just passed the same test. "node:"
    // alone gives an empty name and ends as not found.
    if (!is_node(*node)) {
      return std::unexpected(
          api::NewError(api::kNotFound, strfmt::Sprintf("no node %q", *node), "node names: ostrel node list"));
    }
    if (node->find(',') != std::string::npos) {
      return std::unexpected(api::NewError(
          api::kInvalid, strfmt::Sprintf("node %q has a comma in its name, which a rule cannot name", *node),
          "rename the node, or choose its country"));
    }
    return RoutePolicy{*node, ""};
  }
  const std::string lower = text::AsciiLower(w);
  if (lower == "proxy") {
    std::string main = p.MainGroup();
    if (main.empty()) {
      return std::unexpected(api::NewError(api::kInvalid, "the profile has no main group",
                                           "add a select group, or choose auto or a country"));
    }
    return RoutePolicy{std::move(main), ""};
  }
  if (lower == "direct") return RoutePolicy{"DIRECT", ""};
  if (lower == "reject") return RoutePolicy{"REJECT", ""};
  if (lower == "auto") return EnsureAutoGroup(p, "");
  // The letters are not checked against a list of countries: "xx" is accepted and gives "Auto XX".
  if (w.size() == 2 && IsAsciiLetter(w[0]) && IsAsciiLetter(w[1])) return EnsureAutoGroup(p, text::AsciiUpper(w));
  return std::unexpected(
      api::NewError(api::kBadRequest, strfmt::Sprintf("unknown route %q", w),
                    "use proxy, auto, direct, reject, a country code such as US, or node:<name>"));
}

std::string Slice::RouteWordLocked(std::string_view policy, const NodeTest& is_node) {
  return RouteOf(kernel_.ProfileLocked(), policy, is_node);
}

NodeTest Slice::NodeLookup() {
  // Copies of the returned function share this one set, so the profile is resolved once, at the
  // first non-empty name. Later profile changes are not seen, which is why a test should not be
  // kept beyond one computation.
  auto names = std::make_shared<std::optional<std::set<std::string, std::less<>>>>();
  return [this, names](std::string_view name) {
    if (name.empty()) return false;
    if (!*names) {
      // Filled before resolving, so a failed resolve leaves an empty set that is remembered: every
      // name is then no node, and nothing is retried.
      names->emplace();
      if (auto r = kernel_.Resolve(kernel_.ProfileLocked())) {
        for (const auto& n : r->nodes) (*names)->insert(n.name);
      }
    }
    return (*names)->contains(name);
  };
}

}  // namespace ostrel::daemon::rules
