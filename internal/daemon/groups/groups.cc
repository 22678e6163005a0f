// Group edits: the request checks of a group set and the places of a
// profile that still name a group.

#include "internal/daemon/groups/groups.h"

#include <algorithm>

#include "internal/daemon/base/summary.h"
#include "internal/failure/try.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::groups {

namespace {

// Compares the parsed policy, not the raw text, so a name that appears only in a rule's match part
// does not count. A line that does not parse refers to nothing.
bool RulePolicyIs(std::string_view line, std::string_view name) {
  auto r = profile::ParseRule(line);
  return r && r->policy == name;
}

// Built from the table that CheckGroupSet searches, so the hint in the error cannot drift from the
// types accepted.
std::string KnownTypes() {
  std::string out;
  for (std::string_view t : kGroupTypes) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

}  // namespace

// Works on its own copy and answers it trimmed, so callers must go on with the result and not with
// the group they passed. The first failing check decides the error.
api::Result<profile::Group> CheckGroupSet(profile::Group g) {
  g.name = std::string(text::TrimSpace(g.name));
  if (g.name.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, "a group needs a name", "pass the group's name"));
  }
  // Tested after the trim, so leading blanks cannot hide the prefix.
  if (g.name.starts_with("App: ")) {
    return std::unexpected(api::NewError(api::kInvalid, "group names starting with \"App: \" are Ostrel's",
                                         "per-app groups are made by `ostrel app route`"));
  }
  // The match is exact, so "Select" is refused.
  if (std::ranges::find(kGroupTypes, g.type) == kGroupTypes.end()) {
    return std::unexpected(
        api::NewError(api::kBadRequest, strfmt::Sprintf("unknown group type %q", g.type), "use " + KnownTypes()));
  }
  // One source of members is enough. A filter alone is not a source, so a group with nothing else
  // is refused.
  if (g.proxies.empty() && g.use.empty() && !g.include_all && g.country.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("group %q has no members", g.name),
                                         "give proxies, use (subscriptions), include_all or country"));
  }
  // Catches only a group that lists itself; a loop through a second group cannot be seen without
  // the profile.
  if (std::ranges::find(g.proxies, g.name) != g.proxies.end()) {
    return std::unexpected(api::NewError(api::kInvalid, strfmt::Sprintf("group %q cannot contain itself", g.name)));
  }
  if (!g.strategy.empty() && g.type != "load-balance") {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("group %q is %s", g.name, g.type),
                                         "strategy is for load-balance groups"));
  }
  return g;
}

std::vector<std::string> ListenerRefs(const profile::Profile& p, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& l : p.listeners) {
    if (l.policy == name) out.push_back("listener " + l.name);
  }
  for (const auto& [table, lines] : p.sub_rules) {  // std::map: sorted by table name
    for (const auto& line : lines) {
      if (RulePolicyIs(line, name)) out.push_back("sub-rule table " + table + ": " + line);
    }
  }
  return out;
}

// A group that lists the name gives one text however often it does so, while each matching rule
// line gives its own.
std::vector<std::string> GroupRefs(const profile::Profile& p, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& g : p.groups) {
    // A group's mention of itself goes away with it, so it must not block its removal.
    if (g.name == name) continue;
    if (std::ranges::find(g.proxies, name) != g.proxies.end()) out.push_back("group " + g.name);
  }
  for (const auto& [node, policy] : p.via) {  // std::map: sorted by node name
    if (policy == name) out.push_back(strfmt::Sprintf("via: %s goes via it", node));
  }
  for (const auto& line : p.rules) {
    if (RulePolicyIs(line, name)) out.push_back("rule " + line);
  }
  // The loop keeps the returned vector alive, so its texts can be moved out.
  for (auto& ref : ListenerRefs(p, name)) out.push_back(std::move(ref));
  if (p.global == name) out.push_back("global policy");
  for (const auto& np : p.network_policies) {
    // Looks at the keys, the groups whose member is switched. A policy with {Main: G} refers to
    // Main here, not to G.
    if (np.select.contains(std::string(name))) out.push_back("network policy " + np.name);
  }
  return out;
}

api::Result<api::Change> Slice::SetGroup(const api::GroupSet& req) {
  OSTREL_TRY_ASSIGN(profile::Group group, CheckGroupSet(req.group));
  const Summary sum = Sum("group.set", "group %s set", "name", group.name);
  // The edit borrows `group`, a local of this call, so it must not be kept after the call returns.
  return kernel_.ChangeProfileWithBackup(sum, req.dry_run, [&group](profile::Profile& p) -> api::Result<void> {
    // Groups and nodes are both named as policies and members, so one name for both would be
    // ambiguous. This needs the profile, which CheckGroupSet does not have.
    for (const auto& e : p.proxies) {
      if (e.node.name == group.name) {
        return std::unexpected(
            api::NewError(api::kInvalid, strfmt::Sprintf("%q is a node", group.name), "pick another name"));
      }
    }
    // Replacing in place keeps the group's position in the list; only a new name goes to the end.
    auto it = std::ranges::find(p.groups, group.name, &profile::Group::name);
    if (it != p.groups.end()) {
      *it = group;
    } else {
      p.groups.push_back(group);
    }
    return {};
  });
}

api::Result<api::Change> Slice::RemoveGroup(const api::GroupRemove& req) {
  const std::string& name = req.name;
  const Summary sum = Sum("group.removed", "group %s removed", "name", name);
  return kernel_.ChangeProfileWithBackup(sum, req.dry_run, [&name](profile::Profile& p) -> api::Result<void> {
    auto it = std::ranges::find(p.groups, name, &profile::Group::name);
    // Comes before the reference search, so an unknown name answers "not found" even if some rule
    // still mentions it.
    if (it == p.groups.end()) {
      return std::unexpected(Reason(api::NewError(api::kNotFound, strfmt::Sprintf("no group %q", name),
                                                  "`ostrel group list` shows groups"),
                                    "group.not_found", "name", name));
    }
    std::vector<std::string> refs = GroupRefs(p, name);
    if (!refs.empty()) {
      // Counted before the list is moved into the error's details, since `refs` can no longer be
      // relied on after that.
      const auto count = static_cast<std::int64_t>(refs.size());
      api::Error e = api::NewError(api::kInvalid,
                                   strfmt::Sprintf("group %q is still in use (%d reference(s))", name, count),
                                   "change or remove these first");
      e.details = std::move(refs);
      return std::unexpected(Reason(std::move(e), "group.in_use", "name", name, "count", count));
    }
    // `it` is still valid, because GroupRefs only reads the profile.
    p.groups.erase(it);
    return {};
  });
}

}  // namespace ostrel::daemon::groups
