// Subscription edits with preview: which cached nodes an edit keeps and
// renames, which references follow a renamed node, and the edit itself.

#include "internal/daemon/subscriptions/edit.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "internal/daemon/subscriptions/subscriptions.h"
#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/profile/rule.h"
#include "internal/profile/subview.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::subscriptions {

namespace {

// Previews or applies new settings to one subscription. Both slice methods take the kernel lock,
// find the entry by name, build the edited copy with Edited and hand both versions to SubMapping,
// which runs the same cached names through the old and new settings to learn what is renamed or
// lost. The preview then looks those names up in a NodeRefIndex and the remembered selections. The
// set does the same for its warnings, rewrites a clone of the profile with RenameRefs, applies it,
// and moves the remembered selections only after the change was applied.
api::Error NoSubscription(std::string_view name) {
  return api::NewError(api::kNotFound, strfmt::Sprintf("no subscription %q", name),
                       "`ostrel sub list` shows subscriptions");
}

// The policy of a rule line, or null when the line does not parse.
std::optional<std::string> PolicyOf(std::string_view line) {
  auto r = profile::ParseRule(line);
  if (!r) return std::nullopt;
  return std::move(r->policy);
}

// Rewrites the policy of each line that names a renamed node.
void RenameLines(std::vector<std::string>& lines, const std::map<std::string, std::string>& renames) {
  for (std::string& line : lines) {
    auto policy = PolicyOf(line);
    if (!policy) continue;
    // The lookup uses the policy the line had on entry, so a line is renamed at most once: with A
    // -> B and B -> C, a rule on A ends on B, not C.
    if (auto it = renames.find(*policy); it != renames.end()) line = ReplacePolicy(line, *policy, it->second);
  }
}

// One lookup, never followed further, so a swap (A -> B, B -> A) works: A becomes B and stays B. A
// name without an entry is left alone.
void RenameIn(std::string& name, const std::map<std::string, std::string>& renames) {
  if (auto it = renames.find(name); it != renames.end()) name = it->second;
}

// The cached nodes of a subscription under its settings after an edit.
struct NodeMapping {
  std::vector<profile::SubscriptionNode> after;  // the view after, one item per cached node
  std::map<std::string, std::string> renames;    // kept before and after: old name -> new name
  std::vector<std::string> lost;                 // kept before, dropped after; download order
};

// Views the cached nodes under both settings (countries from the location
// cache); a bad expression after the edit is "bad_request". Caller holds the
// lock.
api::Result<NodeMapping> SubMapping(kernel::Kernel& kernel, const Countries& countries,
                                    const profile::Subscription& before, const profile::Subscription& after) {
  // Both views are built from this one list, so index i means the same cached node before and
  // after. The loop below pairs them by index alone.
  std::vector<std::string> raw;
  {
    const SubCache& cache = kernel.LoadSub(before.name);
    raw.reserve(cache.nodes.size());
    for (const auto& n : cache.nodes) raw.push_back(n.name);
  }
  const profile::CountryOf country = [&countries](std::string_view name) -> std::string {
    auto it = countries.find(name);
    // A node the location cache doesn't know gets an empty country instead of an error.
    return it == countries.end() ? std::string() : it->second;
  };
  auto view_before = profile::SubscriptionView(raw, country, before);
  auto view_after = profile::SubscriptionView(raw, country, after);
  // Only a failure of the new settings refuses the edit. If the stored settings fail to evaluate,
  // the comparison is skipped and renames and lost stay empty, so an edit can still replace a bad
  // expression.
  if (!view_after) {
    return std::unexpected(api::NewError(api::kBadRequest, view_after.error().message, "check the regular expression"));
  }
  NodeMapping m;
  if (view_before && view_before->size() == view_after->size()) {
    for (std::size_t i = 0; i < view_before->size(); ++i) {
      const profile::SubscriptionNode& b = (*view_before)[i];
      // A node that was hidden before had no visible name to follow, so it is neither renamed nor
      // lost, even if the edit brings it back.
      if (!b.kept) continue;
      const profile::SubscriptionNode& a = (*view_after)[i];
      if (!a.kept) {
        m.lost.push_back(b.name);
      } else if (a.name != b.name) {
        m.renames.emplace(b.name, a.name);
      }
    }
  }
  // Moved out last, since the loop above still reads the view.
  m.after = std::move(*view_after);
  return m;
}

// The index's references of `name`, then "selected in G" for every
// remembered selection of it. Caller holds the lock.
std::vector<std::string> RefsWithSelection(const State& st, const NodeRefIndex& index, std::string_view name) {
  // A copy, because Of returns a reference into the index and the selections are appended to it.
  std::vector<std::string> out = index.Of(name);
  for (const auto& [group, member] : st.selected) {
    if (member == name) out.push_back("selected in " + group);
  }
  return out;
}

}  // namespace

api::Result<std::string> NormInterval(std::string_view text) {
  const std::string word = text::AsciiLower(text::TrimSpace(text));
  if (word == "0" || word == "off" || word == "manual") return std::string();
  // Parses the text as given, not the trimmed word: " OFF " is accepted above, while " 12h" is
  // refused here.
  auto d = duration::Parse(text);
  // The limit is checked on the exact duration, before the cast below cuts it to whole seconds, so
  // 59s999ms is refused.
  if (!d || *d < std::chrono::minutes(1)) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("interval %q", text),
                                         "e.g. 12h, or 0 to update by hand only"));
  }
  return duration::Format(std::chrono::duration_cast<std::chrono::seconds>(*d));
}

// An absent field keeps the stored value, while a present but empty one overwrites it, which is
// how a filter or the rename list is cleared. Expressions aren't checked here; a bad one shows up
// when SubMapping evaluates the view.
api::Result<profile::Subscription> Edited(const api::SubscriptionSet& req, const profile::Subscription& entry) {
  profile::Subscription out = entry;
  if (req.interval) {
    OSTREL_TRY_ASSIGN(auto interval, NormInterval(*req.interval));
    out.interval = std::move(interval);
  }
  if (req.filter) out.filter = *req.filter;
  if (req.exclude) out.exclude = *req.exclude;
  if (req.flag) out.flag = *req.flag;
  if (req.rename) out.rename = *req.rename;
  return out;
}

NodeRefIndex::NodeRefIndex(const profile::Profile& p) {
  auto add = [this](std::string_view name, std::string ref) {
    // The transparent hash lets this search run on the view; a string key is built only for a name
    // seen for the first time.
    auto it = refs_.find(name);
    if (it == refs_.end()) it = refs_.emplace(std::string(name), std::vector<std::string>{}).first;
    it->second.push_back(std::move(ref));
  };
  // Each kind of place in turn, so that every name's list keeps this order.
  for (const auto& g : p.groups) {
    // A group that lists a node twice is reported once. The set is per group, so another group
    // naming the same node still adds its own entry.
    std::unordered_set<std::string_view> seen;
    for (const auto& m : g.proxies) {
      if (seen.insert(m).second) add(m, "group " + g.name);
    }
  }
  for (const auto& line : p.rules) {
    if (auto policy = PolicyOf(line)) add(*policy, "rule " + line);
  }
  // As ListenerRefs words them: listeners, then sub-rule tables by name.
  for (const auto& l : p.listeners) {
    if (!l.policy.empty()) add(l.policy, "listener " + l.name);
  }
  for (const auto& [table, lines] : p.sub_rules) {
    for (const auto& line : lines) {
      if (auto policy = PolicyOf(line)) add(*policy, "sub-rule table " + table + ": " + line);
    }
  }
  if (!p.global.empty()) add(p.global, "global policy");
  for (const auto& [name, nick] : p.nicknames) add(name, "nickname");
  for (const auto& np : p.network_policies) {
    for (const auto& [group, member] : np.select) add(member, strfmt::Sprintf("network policy %s (%s)", np.name, group));
  }
  // Two passes over the same map, so that a name's "via" entries come before its "via of" entries.
  // An entry with an empty target is left out of both.
  for (const auto& [from, to] : p.via) {
    if (!to.empty()) add(from, "via " + to);
  }
  for (const auto& [from, to] : p.via) {
    if (!to.empty()) add(to, "via of " + from);
  }
}

const std::vector<std::string>& NodeRefIndex::Of(std::string_view name) const {
  // Static, so the reference returned for an unknown name stays valid. For a known name the
  // reference lives only as long as the index.
  static const std::vector<std::string> kNone;
  auto it = refs_.find(name);
  return it == refs_.end() ? kNone : it->second;
}

std::vector<std::string> NodeRefs(const profile::Profile& p, std::string_view name) {
  // The list is copied into the return value before the temporary index is destroyed.
  return NodeRefIndex(p).Of(name);
}

// Each reference is looked up once by its old name, so all renames take effect together and don't
// chain. Subscriptions aren't touched, which lets SetSubscription replace its entry first.
void RenameRefs(profile::Profile& p, const std::map<std::string, std::string>& renames) {
  if (renames.empty()) return;
  for (auto& g : p.groups) {
    for (auto& m : g.proxies) RenameIn(m, renames);
  }
  RenameLines(p.rules, renames);
  for (auto& [table, lines] : p.sub_rules) RenameLines(lines, renames);
  for (auto& l : p.listeners) RenameIn(l.policy, renames);
  RenameIn(p.global, renames);
  // Map keys can't be changed in place, so the map is rebuilt. If two names end on one key, the
  // later one in old-name order replaces the earlier.
  std::map<std::string, std::string> nicknames;
  for (auto& [name, nick] : p.nicknames) {
    auto it = renames.find(name);
    nicknames[it == renames.end() ? name : it->second] = std::move(nick);
  }
  p.nicknames = std::move(nicknames);
  for (auto& np : p.network_policies) {
    for (auto& [group, member] : np.select) RenameIn(member, renames);
  }
  // Rebuilt for the same reason, with both sides renamed: {HK 01: A, A: HK 01} under HK 01 -> HK
  // 02 becomes {HK 02: A, A: HK 02}.
  std::map<std::string, std::string> via;
  for (const auto& [from, to] : p.via) {
    std::string node = from;
    std::string target = to;
    RenameIn(node, renames);
    RenameIn(target, renames);
    via[std::move(node)] = std::move(target);
  }
  p.via = std::move(via);
}

std::string ReplacePolicy(std::string_view line, std::string_view old_policy, std::string_view new_policy) {
  // With an empty policy the tail would be a bare comma and match any line that ends in one.
  if (old_policy.empty()) return std::string(line);
  // The leading comma ties the match to the start of a field, so HK 01 isn't found at the end of
  // "DOMAIN-SUFFIX,hk,XHK 01".
  const std::string tail = "," + std::string(old_policy);
  if (line.ends_with(tail)) {
    // Cuts the name but keeps its comma: "MATCH,HK 01" has 11 characters, the first 6 ("MATCH,")
    // stay and the new name is added.
    return std::string(line.substr(0, line.size() - old_policy.size())) + std::string(new_policy);
  }
  const std::string mid = tail + ",";
  if (auto at = line.rfind(mid); at != std::string_view::npos) {
    return std::string(line.substr(0, at)) + "," + std::string(new_policy) + "," +
           std::string(line.substr(at + mid.size()));
  }
  // Blanks around the fields ("MATCH, HK 01"): the last field that reads
  // the old policy once trimmed, its blanks kept.
  std::size_t end = line.size();
  // Walks the commas from right to left. The check for comma 0 ends the loop, as comma - 1 would
  // wrap round and make rfind search the whole line again. The text before the first comma is
  // never tested.
  for (auto comma = line.rfind(','); comma != std::string_view::npos;
       comma = comma == 0 ? std::string_view::npos : line.rfind(',', comma - 1)) {
    const std::string_view field = line.substr(comma + 1, end - comma - 1);
    const std::string_view trimmed = text::TrimSpace(field);
    if (trimmed == old_policy) {
      // The trimmed view points into the field, so the pointer difference is the number of leading
      // blanks. In "GEOIP, hk , HK 01 , no-resolve" the field starts at 11 with one blank, so the
      // name starts at 12.
      const std::size_t start = comma + 1 + static_cast<std::size_t>(trimmed.data() - field.data());
      return std::string(line.substr(0, start)) + std::string(new_policy) +
             std::string(line.substr(start + trimmed.size()));
    }
    end = comma;
  }
  return std::string(line);
}

api::Result<api::SubscriptionPreview> Slice::PreviewSubscription(const api::SubscriptionSet& req) {
  // The shared pointer keeps this set of countries alive while SubMapping reads it by reference.
  const std::shared_ptr<const Countries> countries = peers_.countries();
  auto lock = kernel_.Lock();
  const profile::Profile& prof = kernel_.ProfileLocked();
  auto entry = std::ranges::find(prof.subscriptions, req.name, &profile::Subscription::name);
  if (entry == prof.subscriptions.end()) return std::unexpected(NoSubscription(req.name));
  OSTREL_TRY_ASSIGN(const profile::Subscription edited, Edited(req, *entry));
  OSTREL_TRY_ASSIGN(NodeMapping m, SubMapping(kernel_, *countries, *entry, edited));

  api::SubscriptionPreview out;
  for (const auto& n : m.after) {
    if (n.kept) ++out.kept;
    // Compares with the downloaded name, not the name before the edit, and counts hidden nodes
    // too. It can therefore be above zero while nothing is left to follow.
    if (n.name != n.original) ++out.renamed;
  }
  // The size must be read before the list is moved out on the next line.
  out.total = static_cast<std::int64_t>(m.after.size());
  out.nodes = std::move(m.after);
  if (m.renames.empty() && m.lost.empty()) return out;

  const NodeRefIndex index(prof);
  const State& st = kernel_.StateLocked();
  for (const auto& [from, to] : m.renames) {  // sorted by name
    auto where = RefsWithSelection(st, index, from);
    if (!where.empty()) out.follow.push_back({.name = from, .new_name = to, .where = std::move(where)});
  }
  for (const auto& name : m.lost) {
    auto where = RefsWithSelection(st, index, name);
    if (!where.empty()) out.lost.push_back({.name = name, .new_name = {}, .where = std::move(where)});
  }
  return out;
}

api::Result<api::Change> Slice::SetSubscription(const api::SubscriptionSet& req) {
  const std::shared_ptr<const Countries> countries = peers_.countries();
  auto lock = kernel_.Lock();
  // All edits go to a clone, so a refusal on the way leaves the current profile as it was.
  profile::Profile clone = kernel_.ProfileLocked().Clone();
  auto entry = std::ranges::find(clone.subscriptions, req.name, &profile::Subscription::name);
  if (entry == clone.subscriptions.end()) return std::unexpected(NoSubscription(req.name));
  OSTREL_TRY_ASSIGN(profile::Subscription edited, Edited(req, *entry));
  // Needs *entry with its old settings, so it must run before the entry is overwritten below.
  OSTREL_TRY_ASSIGN(NodeMapping m, SubMapping(kernel_, *countries, *entry, edited));

  // Warned against the profile and selections as they are now.
  State& st = kernel_.StateLocked();
  std::vector<std::string> warnings;
  if (!m.lost.empty()) {
    const NodeRefIndex index(kernel_.ProfileLocked());
    for (const auto& name : m.lost) {
      auto where = RefsWithSelection(st, index, name);
      if (where.empty()) continue;
      warnings.push_back(
          strfmt::Sprintf("%s is no longer in the subscription but is used by %s", name, text::Join(where, ", ")));
    }
  }

  *entry = std::move(edited);
  RenameRefs(clone, m.renames);
  // The count is the number of old names that change between the two views, not of the references
  // rewritten.
  const Summary sum =
      m.renames.empty()
          ? Sum("sub.changed", "subscription %s changed", "name", req.name)
          : Sum("sub.changed_renamed", "subscription %s changed; %d node(s) renamed", "name", req.name, "count",
                static_cast<std::int64_t>(m.renames.size()));
  kernel::ChangeAnswer answer = kernel_.ApplyConfigAnswer(std::move(clone), req.dry_run, sum, "");

  // Once the profile is saved its nodes carry the new names, so the
  // remembered choices follow, even when the reload after it failed.
  if (answer.change.applied && !m.renames.empty()) {
    const std::shared_ptr<core::Core> engine = kernel_.Engine();
    bool moved = false;
    for (auto& [group, member] : st.selected) {
      auto it = m.renames.find(member);
      if (it == m.renames.end()) continue;
      member = it->second;
      moved = true;
      // The result is dropped on purpose: the profile is already applied, so a choice the engine
      // refuses doesn't fail the edit.
      if (engine->Running()) (void)engine->Select(group, member);
    }
    for (auto& [group, member] : kernel_.WantedSelectionsLocked()) RenameIn(member, m.renames);
    if (moved) kernel_.SaveState();
  }
  // Checked only after the selections have moved, since an answer can carry an error although its
  // change was applied. The warnings go out only with a successful change.
  if (answer.error) return std::unexpected(std::move(*answer.error));
  for (auto& w : warnings) answer.change.warnings.push_back(std::move(w));
  return std::move(answer.change);
}

}  // namespace ostrel::daemon::subscriptions
