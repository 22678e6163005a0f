// The node list, the import of pasted nodes and the removal of the
// profile's own nodes.

#include "internal/daemon/nodes/nodes.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/daemon/nodes/autopick.h"
#include "internal/daemon/nodes/nodefilter.h"
#include "internal/failure/try.h"
#include "internal/node/subscription.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::nodes {
namespace {

constexpr std::string_view kImportHint =
    "pass share links (vless://, vmess://, ss://, trojan://, hy2://, tuic://), base64 of them, or Clash YAML";
constexpr std::string_view kRemoveHint =
    "`ostrel node list` shows names; subscription nodes are removed with their subscription";

// The first own entry restored without credentials that this parsed node
// names and reaches; null when none.
profile::ProxyEntry* MarkedEntry(profile::Profile& p, const node::Node& n) {
  // The returned pointer leads into p.proxies and holds only until that vector grows or shrinks.
  // ImportNodes therefore fills entries during its first loop and appends new ones only after it.
  for (profile::ProxyEntry& e : p.proxies) {
    if (!e.uri.empty() || !e.node.missing_credentials || e.node.name != n.name) continue;
    if (node::SameDestination(e.node, n)) return &e;
  }
  return nullptr;
}

std::vector<std::string> SourcesOf(const profile::Profile& p) {
  std::vector<std::string> out;
  out.reserve(p.subscriptions.size());
  for (const profile::Subscription& s : p.subscriptions) out.push_back("subscription:" + s.name);
  return out;
}

// The list of the resolved nodes that pass `filter` (every node when
// null; "total" and "truncated" are then left unset). Only the answered
// nodes are assembled and redacted; their nodes are moved out of `r`.
api::NodeList ListOf(profile::Resolved& r, const NodeFilter* filter, bool secrets) {
  static constexpr std::string_view kProfile = "profile";
  api::NodeList out;
  if (filter == nullptr) out.nodes.reserve(r.nodes.size());
  for (node::Node& n : r.nodes) {
    auto src = r.sources.find(n.name);
    // A node without an entry in r.sources is one of the profile's own. The view points at the
    // map's string or at the static constant, so it outlives the loop step.
    const std::string_view source = src == r.sources.end() ? kProfile : std::string_view(src->second);
    if (filter != nullptr) {
      if (!filter->Matches(source, n.name)) continue;
      ++out.total;
      // Checked after total is raised, so nodes over the limit are still counted. With limit 2 the
      // third match makes total 3, sets truncated and is never redacted or copied.
      if (filter->limit != 0 && static_cast<std::int64_t>(out.nodes.size()) >= filter->limit) {
        out.truncated = true;
        continue;
      }
    }
    api::NodeInfo& info = out.nodes.emplace_back();
    info.source = std::string(source);
    if (auto via = r.chains.find(n.name); via != r.chains.end()) info.via = via->second;
    if (auto mark = r.node_marks.find(n.name); mark != r.node_marks.end()) {
      info.added_by = mark->second.added;
      info.changed_by = mark->second.changed;
    }
    // Comes last because the lookups above need n.name, which is gone once the node is moved out.
    info.node = secrets ? std::move(n) : n.Redacted();
  }
  return out;
}

}  // namespace

// Clears the name on a copy, so the caller's node keeps its own. ImportNodes compares these keys
// to find a pasted node that the profile already has under another name.
std::string ContentKey(const node::Node& n) {
  node::Node copy = n;
  copy.name.clear();
  return tree::EncodeJSON(copy);
}

api::Result<api::NodeList> Slice::Nodes(bool secrets) {
  auto lock = kernel_.Lock();
  auto r = kernel_.Resolve(kernel_.ProfileLocked());
  if (!r) return std::unexpected(api::NewError(api::kInvalid, r.error().message));
  return ListOf(*r, nullptr, secrets);
}

api::Result<api::NodeList> Slice::QueryNodes(const Query& query, bool secrets) {
  auto lock = kernel_.Lock();
  auto r = kernel_.Resolve(kernel_.ProfileLocked());
  if (!r) return std::unexpected(api::NewError(api::kInvalid, r.error().message));
  // Calls SourcesOf directly because the lock is already held here and SubscriptionSources would
  // take it again. The profile is resolved first, so one that does not resolve is reported ahead
  // of a bad query.
  OSTREL_TRY_ASSIGN(NodeFilter filter, ParseNodeFilter(query, [this] { return SourcesOf(kernel_.ProfileLocked()); }));
  return ListOf(*r, &filter, secrets);
}

std::vector<std::string> Slice::SubscriptionSources() {
  auto lock = kernel_.Lock();
  return SourcesOf(kernel_.ProfileLocked());
}

api::Result<api::NodeList> Slice::FilterNodes(api::NodeList list, const Query& query) {
  // The callback takes the lock by itself, and only when the query names a source other than
  // "profile".
  return FilterNodeList(std::move(list), query, [this] { return SubscriptionSources(); });
}

api::Result<api::ImportResult> Slice::ImportNodes(std::string_view text, bool dry_run) {
  auto lock = kernel_.Lock();
  auto parsed = node::ParseSubscription(text);
  if (!parsed) {
    return std::unexpected(api::NewError(api::kBadRequest, parsed.error().message, std::string(kImportHint)));
  }
  if (parsed->nodes.empty()) {
    return std::unexpected(
        api::NewError(api::kBadRequest, fmt::format("nothing to import ({} skipped)", parsed->skipped.size())));
  }

  profile::Profile p = kernel_.ProfileLocked().Clone();
  // Names a new node must not take: the two built-in policies, the resolved nodes, subscription
  // ones included, and the groups.
  std::unordered_set<std::string> taken{"DIRECT", "REJECT"};
  if (auto r = kernel_.Resolve(p)) {
    for (const node::Node& n : r->nodes) taken.insert(n.name);
  }
  for (const profile::Group& g : p.groups) taken.insert(g.name);
  // Content key -> the name it is in the profile under; the later entry wins.
  std::unordered_map<std::string, std::string> known;
  for (const profile::ProxyEntry& e : p.proxies) {
    // An entry that does not resolve has no content to compare and is left out of the duplicate
    // check.
    if (auto n = e.Resolve()) known[ContentKey(*n)] = n->name;
  }

  api::ImportResult out;
  out.format = parsed->format;
  out.skipped = std::move(parsed->skipped);
  std::vector<node::Node> fresh;
  for (node::Node& n : parsed->nodes) {
    // Looked at before the duplicate check, so a pasted link can restore an entry that lost its
    // credentials instead of being added beside it.
    if (profile::ProxyEntry* marked = MarkedEntry(p, n)) {
      // The entry's own list of missing fields decides what the link must bring; without one, the
      // credential fields of the pasted node are used.
      const std::vector<std::string> want =
          marked->node.missing_fields.empty() ? n.CredentialFields() : marked->node.missing_fields;
      // A link that lacks a wanted field falls through and is handled like any other node, as a
      // duplicate or a new one.
      if (n.Supplies(want)) {
        n.missing_credentials = false;
        n.missing_fields.clear();
        // A second copy of the same link further down is then a duplicate.
        known[ContentKey(n)] = n.name;
        // The name is copied before the move two lines down. The entry keeps its place and its
        // name, so groups and rules that refer to it still hold.
        out.filled.push_back(n.name);
        marked->uri.clear();
        marked->node = std::move(n);
        continue;
      }
    }
    std::string key = ContentKey(n);
    // `known` grows during this loop, so when one paste holds the same new node twice, the first
    // is added and the second is skipped.
    if (auto it = known.find(key); it != known.end()) {
      out.skipped.push_back({.item = n.name, .reason = strfmt::Sprintf("already in the profile as %q", it->second)});
      continue;
    }
    known.emplace(std::move(key), n.name);
    fresh.push_back(std::move(n));
  }

  for (node::Node& n : node::Dedupe(fresh, &taken)) {
    // Taken from Dedupe's result, not from the pasted text, because these are the names the group
    // below has to list.
    out.imported.push_back(n.name);
    p.proxies.push_back(profile::ProxyEntry{.uri = {}, .node = std::move(n)});
  }

  // Filled entries count too: a paste that only restores credentials still has to be applied.
  const std::size_t count = out.imported.size() + out.filled.size();
  const Summary sum = Sum("nodes.imported", "imported %d node(s)", "count", count);
  if (count == 0) {
    // Only duplicates: nothing to apply.
    api::Change& c = out.change;
    c.dry_run = dry_run;
    c.applied = !dry_run;
    c.revision = kernel_.RevisionLocked();
    PutSummary(c, sum);
    return out;
  }

  // Only the first "select" group receives the new names, and filled nodes are not added again.
  // Without such a group the nodes still join the profile.
  for (profile::Group& g : p.groups) {
    if (g.type != "select") continue;
    g.proxies.insert(g.proxies.end(), out.imported.begin(), out.imported.end());
    break;
  }
  // Copied before ApplyConfig, since AutoPick compares against the profile as it was before the
  // import.
  const profile::Profile before = kernel_.ProfileLocked();
  OSTREL_TRY_ASSIGN(api::Change change, kernel_.ApplyConfig(std::move(p), dry_run, sum, ""));
  // AutoPick needs the lock, which is still held here. A dry run must not reach it, because it
  // selects a line in the engine.
  if (change.applied && !dry_run) NotePick(change, AutoPick(before, "lines imported"));
  out.change = std::move(change);
  return out;
}

api::Result<api::Change> Slice::RemoveNodes(const std::vector<std::string>& names, bool dry_run) {
  auto lock = kernel_.Lock();
  profile::Profile p = kernel_.ProfileLocked().Clone();
  // Repeated names collapse here, and the same set then serves the proxies, the groups and the
  // rules.
  const std::set<std::string, std::less<>> drop(names.begin(), names.end());

  std::vector<profile::ProxyEntry> kept;
  kept.reserve(p.proxies.size());
  std::size_t removed = 0;
  for (profile::ProxyEntry& e : p.proxies) {
    // An entry that does not resolve has no name to match, so it is kept.
    auto n = e.Resolve();
    if (n && drop.contains(n->name)) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(e));
  }
  // One match is enough to go on; the refusal comes only when none of the names is an own node.
  // Nothing but the clone has been touched by then.
  if (removed == 0) {
    const std::string joined = text::Join(names, ", ");
    api::Error e = api::NewError(api::kNotFound, "no profile node named " + joined, std::string(kRemoveHint));
    return std::unexpected(Reason(std::move(e), "node.not_found", "name", joined));
  }
  p.proxies = std::move(kept);

  // Group members and rule policies refer to nodes by name, so both are cleared of the dropped
  // names before the profile is applied.
  for (profile::Group& g : p.groups) {
    std::erase_if(g.proxies, [&](const std::string& m) { return drop.contains(m); });
  }
  // Only a rule's own policy counts; a name inside nested conditions stays.
  std::erase_if(p.rules, [&](const std::string& line) {
    // A line that does not parse is kept as it is.
    auto rule = profile::ParseRule(line);
    return rule && drop.contains(rule->policy);
  });

  // The number reported is of removed entries, so a name asked for twice but stored once counts as
  // one.
  return kernel_.ApplyConfig(std::move(p), dry_run, Sum("nodes.removed", "removed %d node(s)", "count", removed), "");
}

}  // namespace ostrel::daemon::nodes
