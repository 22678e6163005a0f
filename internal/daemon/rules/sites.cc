// Site categories, typed domains, the Sites view and site routes.

#include "internal/daemon/rules/sites.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "internal/daemon/rules/order.h"
#include "internal/daemon/rules/rulesets.h"
#include "internal/daemon/base/scrub.h"
#include "internal/daemon/rules/rules.h"
#include "internal/daemon/rules/temp.h"
#include "internal/daemon/rules/layers.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::rules {

namespace {

// Edits the profile's rule lines so that a site category, a typed domain, a rule list or
// everything else gets its route, and reads the same lines back for the Sites view. The Set
// functions are pure: they drop a subject's old lines, remember where the first one stood, and put
// the new lines there or at a computed position. RouteSite takes the kernel lock, applies one such
// edit to a clone of the profile and hands it to ApplyConfig, or passes a timed request on to
// become a temporary layer. Sites walks the saved rules once under the same lock, then fills in
// categories and lists from what it collected.
constexpr std::string_view kSiteExample = "type a site such as wikipedia.org";

// The rank a category's lines keep among the others.
int RankOf(std::string_view id) {
  // An id outside the table ranks 0, which sorts it no later than a category of rank 0 or more.
  const route::SiteCategory* c = FindSiteCategory(id);
  return c ? c->rank : 0;
}

// The lines without those `drop` accepts, and where the first dropped one
// stood in the result.
struct Kept {
  std::vector<std::string> lines;
  // An index into `lines`, not into the input: from {a, X, b, X} with X dropped, `lines` is {a, b}
  // and `first` is 1, so an insert at 1 lands where the first X stood. It stays empty when nothing
  // was dropped.
  std::optional<std::size_t> first;
};

template <class Drop>
Kept Without(const std::vector<std::string>& lines, Drop drop) {
  Kept out;
  // Room for a few lines beyond the input, since callers usually insert new ones into this same
  // vector.
  out.lines.reserve(lines.size() + 8);
  profile::Rule r;
  for (const std::string& line : lines) {
    // A line that does not parse is never offered to `drop`; it is kept as it is, so an edit does
    // not lose text it cannot read.
    if (profile::ParseRule(line, r) && drop(r)) {
      if (!out.first) out.first = out.lines.size();
      continue;
    }
    out.lines.push_back(line);
  }
  return out;
}

std::vector<std::string> InsertAt(std::vector<std::string> lines, std::size_t at, std::vector<std::string> add) {
  // Callers do not check their position against the MATCH line themselves; BeforeMatch gets to
  // adjust it here, ahead of the insert. A rule below the deciding MATCH would never be reached.
  at = BeforeMatch(lines, at);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(add.begin()),
               std::make_move_iterator(add.end()));
  return lines;
}

}  // namespace

// --- the category table ---

std::span<const route::SiteCategory> SiteCategoryTable() { return route::kSiteCategories; }

const route::SiteCategory* FindSiteCategory(std::string_view id) {
  for (const route::SiteCategory& c : SiteCategoryTable()) {
    // The pointer refers to the static table, so it stays valid after the call and callers may
    // hold it.
    if (c.id == id) return &c;
  }
  return nullptr;
}

CatEntryParts CatEntry(std::string_view entry) {
  CatEntryParts out;
  std::vector<std::string_view> fields;
  // The loop pushes a field before it tests for the end, so even an empty entry yields one field
  // and fields[0] below exists. "DOMAIN-SUFFIX,a.example" gives two fields and leaves no_resolve
  // false.
  for (std::size_t start = 0;;) {
    const std::size_t comma = entry.find(',', start);
    fields.push_back(entry.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out.type = std::string(fields[0]);
  if (fields.size() > 1) out.value = std::string(fields[1]);
  // Only the third field counts, and it must match exactly; further fields are ignored.
  out.no_resolve = fields.size() > 2 && fields[2] == "no-resolve";
  return out;
}

std::string CatLine(std::string_view entry, std::string_view policy) {
  const CatEntryParts p = CatEntry(entry);
  // The policy has to be the third field, so the flag is split off first and put back behind it.
  // An entry without a value still gets its empty middle field.
  std::string line = p.type + "," + p.value + "," + std::string(policy);
  if (p.no_resolve) line += ",no-resolve";
  return line;
}

std::map<std::string, std::string> CategoryOf() {
  std::map<std::string, std::string> out;
  for (const route::SiteCategory& c : SiteCategoryTable()) {
    for (std::string_view entry : c.rules) {
      const CatEntryParts p = CatEntry(entry);
      // emplace keeps the first owner, so an entry listed under two categories belongs to the one
      // that comes first in the table. The map is built anew on each call; callers take it once
      // before looping over rules.
      out.emplace(RuleKey(p.type, p.value), std::string(c.id));
    }
  }
  return out;
}

// --- typed domains and route words ---

api::Result<std::string> NormalizeDomain(std::string_view typed) {
  std::string t(text::TrimSpace(typed));
  if (t.find("://") != std::string::npos) {
    auto u = netaddr::ParseURLQuiet(t);
    if (!u || u->Hostname().empty()) {
      return std::unexpected(
          api::NewError(api::kBadRequest, strfmt::Sprintf("cannot read %q", typed), std::string(kSiteExample)));
    }
    t = u->Hostname();
  } else if (const std::size_t cut = t.find_first_of("/?#"); cut != std::string::npos) {
    t.resize(cut);
  }
  // Runs after the path is cut, so that the root dot of "example.org./a" is at the end and can be
  // seen.
  if (!t.empty() && t.back() == '.') t.pop_back();
  t = text::Lower(t);
  for (std::string_view prefix : {"*.", "+.", ".", "www."}) {
    if (t.starts_with(prefix)) t.erase(0, prefix.size());
  }
  // When the text does not split into host and port, it stays unchanged.
  if (auto hp = netaddr::SplitHostPort(t)) t = hp->host;
  // The result is pasted into a comma-separated rule line, so a comma or blank would change that
  // line's fields. The address test is needed as well, because an IPv4 address passes the test for
  // a dot.
  if (t.empty() || t.find('.') == std::string::npos || t.find_first_of(" ,*\t") != std::string::npos ||
      netaddr::Addr::Parse(t)) {
    return std::unexpected(
        api::NewError(api::kBadRequest, strfmt::Sprintf("%q is not a site name", typed), std::string(kSiteExample)));
  }
  return t;
}

std::string RouteName(const profile::Profile& p, std::string_view policy, const NodeTest& is_node) {
  if (policy.empty()) return "off";
  // Answered before RouteOf is asked. A policy that RouteOf calls "follow" reads "off" just like a
  // missing one, so a caller that must tell them apart needs the policy too.
  if (policy == "REJECT") return "reject";
  std::string word = RouteOf(p, policy, is_node);
  return word == "follow" ? std::string("off") : word;
}

// --- the line edits ---

std::vector<std::string> SetCategory(const std::vector<std::string>& lines, std::string_view id,
                                     std::span<const std::string_view> entries, std::string_view policy) {
  const auto cats = CategoryOf();
  // Looks a rule up by type and value alone, whatever its policy, so lines of a category that were
  // edited by hand still count as its own. The pointer leads into `cats` and lives as long as that
  // map.
  auto category = [&](const profile::Rule& r) -> const std::string* {
    auto it = cats.find(RuleKey(r.type, r.value));
    return it == cats.end() ? nullptr : &it->second;
  };
  Kept kept = Without(lines, [&](const profile::Rule& r) {
    const std::string* c = category(r);
    return c != nullptr && *c == id;
  });
  // Clearing stops here, before any position is worked out. The explicit move is needed because a
  // member of a local is not moved on return by itself.
  if (policy.empty()) return std::move(kept.lines);
  std::size_t pos = 0;
  if (kept.first) {
    pos = *kept.first;
  } else {
    // No line of this category was there, so its place comes from its neighbours. With the zone
    // starting at 1, a rank 10 line at index 2 and a rank 30 line at index 4, a category of rank
    // 20 gets max(1, 3) = 3, then min(3, 4) = 3, and goes right behind the rank 10 line.
    const int rank = RankOf(id);
    pos = ZoneStart(kept.lines);
    profile::Rule r;
    for (std::size_t i = 0; i < kept.lines.size(); ++i) {
      if (!profile::ParseRule(kept.lines[i], r)) continue;
      const std::string* c = category(r);
      if (c == nullptr) continue;
      // The first line of a higher rank ends the search, and min moves the position up if that
      // line stands even before the zone start. Equal ranks do not stop it, so the new lines
      // follow those of the same rank.
      if (RankOf(*c) > rank) {
        pos = std::min(pos, i);
        break;
      }
      pos = std::max(pos, i + 1);
    }
  }
  std::vector<std::string> add;
  // Entries are added in the order given, as one block, even if the old lines were scattered.
  for (std::string_view entry : entries) add.push_back(CatLine(entry, policy));
  return InsertAt(std::move(kept.lines), pos, std::move(add));
}

std::vector<std::string> SetSite(const std::vector<std::string>& lines, std::string_view type,
                                 std::string_view site, std::string_view policy) {
  // Both types are dropped whichever is being set, so switching between exact and suffix leaves
  // one rule. With "DOMAIN,a.example,Proxy" and "DOMAIN-SUFFIX,A.example,DIRECT" present, setting
  // the suffix form to REJECT leaves the single line "DOMAIN-SUFFIX,a.example,REJECT" in the place
  // of the first.
  Kept kept = Without(lines, [&](const profile::Rule& r) {
    return (r.type == "DOMAIN" || r.type == "DOMAIN-SUFFIX") && text::EqualFold(r.value, site);
  });
  if (policy.empty()) return std::move(kept.lines);
  const std::size_t pos = kept.first ? *kept.first : LeadingRun(kept.lines, kLeadingTypes);
  std::string line = std::string(type) + "," + std::string(site) + "," + std::string(policy);
  return InsertAt(std::move(kept.lines), pos, {std::move(line)});
}

std::vector<std::string> SetList(const std::vector<std::string>& lines, std::string_view name,
                                 std::string_view policy) {
  // List names are compared exactly, unlike domains; RouteSite looks the list up the same way.
  Kept kept = Without(lines, [&](const profile::Rule& r) { return r.type == "RULE-SET" && r.value == name; });
  if (policy.empty()) return std::move(kept.lines);
  const std::size_t pos = kept.first ? *kept.first : ZoneStart(kept.lines);
  std::string line = "RULE-SET," + std::string(name) + "," + std::string(policy);
  return InsertAt(std::move(kept.lines), pos, {std::move(line)});
}

std::vector<std::string> SetFinal(const std::vector<std::string>& lines, std::string_view policy) {
  std::vector<std::string> out = lines;
  // The policy is not checked here, so the caller must pass a real one; RouteSite refuses "off"
  // for the final route before it gets this far.
  const std::string line = "MATCH," + std::string(policy);
  profile::Rule r;
  for (std::string& l : out) {
    if (profile::ParseRule(l, r) && r.type == "MATCH") {
      l = line;
      return out;
    }
  }
  out.push_back(line);
  return out;
}

// --- the Sites view ---

api::Result<api::Sites> Slice::Sites() {
  // Held until the return, because `p` refers to the kernel's profile and is not a copy.
  auto lock = kernel_.Lock();
  const profile::Profile& p = kernel_.ProfileLocked();
  // The node names of the resolved profile, resolved once the first name
  // is asked about and reused while the profile and its inputs stay.
  std::optional<std::shared_ptr<const profile::Resolved>> resolved;
  const NodeTest is_node = [this, &resolved](std::string_view name) {
    if (name.empty()) return false;
    if (!resolved) {
      auto r = ResolveSaved();
      // A failed resolve is stored as a null pointer in a filled optional, so it is not tried
      // again for each name; every name then counts as no node.
      resolved = r ? std::move(*r) : nullptr;
    }
    return *resolved != nullptr && (*resolved)->Node(name) != nullptr;
  };
  // The module that decides an entry before the user's own rule, if any.
  std::function<std::string(std::string_view, std::string_view)> cover =
      module_hooks_.decider ? module_hooks_.decider() : [](std::string_view, std::string_view) { return std::string(); };
  // Every site line names one of a few policies: each is named once.
  std::map<std::string, std::string, std::less<>> names;
  // The returned reference stays good while more names are added, since map entries do not move.
  // std::less<> lets a string_view be looked up without building a string.
  auto route_name = [&](std::string_view policy) -> const std::string& {
    auto it = names.find(policy);
    if (it == names.end()) it = names.emplace(std::string(policy), RouteName(p, policy, is_node)).first;
    return it->second;
  };
  auto route_of = [&](std::string_view policy) {
    return api::SiteRoute{.route = route_name(policy), .policy = std::string(policy)};
  };

  const auto cats = CategoryOf();
  std::map<std::string, std::vector<std::string>> found;  // category id -> policies in line order
  std::map<std::string, std::string> list_policy;
  api::Sites out;
  bool have_final = false;
  profile::Rule r;
  for (const std::string& line : p.rules) {
    if (!profile::ParseRule(line, r)) continue;
    // Tested before the domain types, so a domain line that equals a table entry is shown under
    // its category and not as a site of its own.
    if (auto it = cats.find(RuleKey(r.type, r.value)); it != cats.end()) {
      found[it->second].push_back(r.policy);
    } else if (r.type == "MATCH") {
      // The first MATCH line decides; later ones are never reached.
      if (!have_final) out.final = route_of(r.policy);
      have_final = true;
    } else if (r.type == "DOMAIN" || r.type == "DOMAIN-SUFFIX") {
      api::SiteRule s;
      s.domain = r.value;
      s.exact = r.type == "DOMAIN";
      api::SiteRoute sr = route_of(r.policy);
      s.route = std::move(sr.route);
      s.policy = std::move(sr.policy);
      s.overridden_by = cover(r.type, r.value);
      out.sites.push_back(std::move(s));
    } else if (r.type == "RULE-SET") {
      // As with MATCH, the first line of a list wins; emplace ignores a later one.
      list_policy.emplace(r.value, r.policy);
    }
  }

  for (const route::SiteCategory& c : SiteCategoryTable()) {
    api::SiteCategory e;
    e.id = std::string(c.id);
    for (std::string_view entry : c.rules) e.rules.emplace_back(entry);
    e.route = "off";
    if (auto it = found.find(e.id); it != found.end() && !it->second.empty()) {
      const std::vector<std::string>& pols = it->second;
      e.policy = pols.front();
      e.route = route_name(e.policy);
      const bool mixed = std::any_of(pols.begin(), pols.end(), [&](const std::string& x) { return x != e.policy; });
      // A category shows a plain route only if it has as many lines as entries and they share one
      // policy. With 5 entries, 4 lines to Proxy give "custom", and so do 4 to Proxy and 1 to
      // DIRECT; `policy` still names the first line's.
      if (pols.size() != c.rules.size() || mixed) e.route = "custom";
      // The first entry stands in for the whole category here. front() has something to return,
      // because `found` gets a category only through one of its entries.
      const CatEntryParts first = CatEntry(c.rules.front());
      e.overridden_by = cover(first.type, first.value);
    }
    out.categories.push_back(std::move(e));
  }

  const std::filesystem::path folder = std::filesystem::path(kernel_.Home()) / "rulesets";
  for (const profile::RuleSet& set : p.rule_sets) {
    api::RuleListInfo l;
    l.name = set.name;
    l.url = MaskURL(set.url);
    l.format = set.format;
    l.interval = set.interval;
    if (!kernel_.Home().empty()) {
      std::ifstream in(folder / (RuleSetStem(set.name) + ".meta.json"), std::ios::binary);
      // A list whose details are absent or do not decode is still shown, with those fields left at
      // their defaults.
      if (in) {
        std::ostringstream body;
        body << in.rdbuf();
        if (auto meta = DecodeRuleListMeta(body.str())) {
          l.kind = meta->kind;
          l.rules = meta->rules;
          l.skipped = meta->skipped;
          l.updated_at = meta->updated_at;
          l.error = meta->error;
        }
      }
    }
    l.route = "off";
    if (auto it = list_policy.find(set.name); it != list_policy.end()) {
      l.route = route_name(it->second);
      l.policy = it->second;
      l.overridden_by = cover("RULE-SET", set.name);
    }
    out.lists.push_back(std::move(l));
  }
  return out;
}

// --- site routes ---

api::Result<api::Change> Slice::RouteSite(const api::SiteRouteRequest& req) {
  // Each flag adds 0 or 1, so both an empty request and one naming two targets are refused, and
  // the branches below can rely on exactly one being set.
  const int targets = !req.category.empty() + !req.domain.empty() + !req.list.empty() + req.final;
  if (targets != 1) {
    return std::unexpected(
        api::NewError(api::kBadRequest, "say what to route", "pass one of category, domain, list or final"));
  }
  const std::string via(text::TrimSpace(req.via));
  const bool off = via.empty() || text::AsciiEqualFold(via, "off");
  if (off && req.final) {
    return std::unexpected(api::NewError(api::kBadRequest, "everything else has to go somewhere",
                                         "choose proxy, auto, a country, direct or reject"));
  }
  std::string site;
  if (!req.domain.empty()) {
    // Done before the lock is taken, as it needs nothing from the kernel.
    OSTREL_TRY_ASSIGN(auto d, NormalizeDomain(req.domain));
    site = std::move(d);
  }

  auto lock = kernel_.Lock();
  // All edits go to this copy, so an error return further down leaves the saved profile as it was.
  profile::Profile clone = kernel_.ProfileLocked().Clone();
  RoutePolicy rp;
  // For "off" `rp` keeps its defaults, and its empty policy is what tells the Set functions to
  // remove lines only.
  if (!off) {
    OSTREL_TRY_ASSIGN(auto got, PolicyFor(clone, via));
    rp = std::move(got);
  }
  // Has to come before the edits: a temporary route is laid over the rules and must not change the
  // permanent ones.
  if (!req.for_.empty() || !req.until.empty()) return RouteSiteTempLocked(site, rp, clone, off, req);

  Summary sum;
  if (!req.category.empty()) {
    const route::SiteCategory* c = FindSiteCategory(req.category);
    if (c == nullptr) {
      std::vector<std::string> ids;
      for (const route::SiteCategory& row : SiteCategoryTable()) ids.emplace_back(row.id);
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no category %q", req.category),
                                           "categories: " + text::Join(ids, ", ")));
    }
    clone.rules = SetCategory(clone.rules, c->id, c->rules, rp.policy);
    sum = off ? Sum("site.category_clear", "category %s has no rule of its own now", "category", req.category)
              : Sum("site.category", "category %s goes through %s", "category", req.category, "via", rp.policy);
  } else if (!site.empty()) {
    clone.rules = SetSite(clone.rules, req.exact ? "DOMAIN" : "DOMAIN-SUFFIX", site, rp.policy);
    sum = off ? Sum("site.domain_clear", "%s has no rule of its own now", "domain", site)
              : Sum("site.domain", "%s goes through %s", "domain", site, "via", rp.policy);
  } else if (!req.list.empty()) {
    const bool known = std::any_of(clone.rule_sets.begin(), clone.rule_sets.end(),
                                   [&](const profile::RuleSet& s) { return s.name == req.list; });
    if (!known) {
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no rule list %q", req.list),
                                           "`ostrel site list` shows rule lists"));
    }
    clone.rules = SetList(clone.rules, req.list, rp.policy);
    sum = off ? Sum("site.list_off", "rule list %s is off", "list", req.list)
              : Sum("site.list", "rule list %s goes through %s", "list", req.list, "via", rp.policy);
  } else {
    clone.rules = SetFinal(clone.rules, rp.policy);
    sum = Sum("site.final", "everything else goes through %s", "via", rp.policy);
  }
  sum = sum.NewGroup(rp.added);

  auto change = kernel_.ApplyConfig(std::move(clone), req.dry_run, sum, "");
  // A dry run or a change that was not applied leaves no event behind.
  if (change && change->applied) kernel_.Record("route", "%s", sum.text);
  return change;
}

api::Result<api::Change> Slice::RouteSiteTempLocked(const std::string& site, const RoutePolicy& rp,
                                                      const profile::Profile& clone, bool off,
                                                      const api::SiteRouteRequest& req) {
  // The caller holds the kernel lock and has already checked for a single target. A layer needs a
  // policy to send its matches to, so clearing a rule is refused.
  if (off) return std::unexpected(TempSubjectErr("turning a site's own rule off"));
  if (req.final) return std::unexpected(TempSubjectErr("everything else"));
  Layer layer;
  layer.via = rp.policy;
  // The clone itself is not applied on this path, so groups it has beyond the saved profile must
  // travel with the layer; otherwise `via` could name a group that does not exist.
  layer.groups = NewGroups(kernel_.ProfileLocked(), clone);
  Summary sum;
  if (!req.category.empty()) {
    const route::SiteCategory* c = FindSiteCategory(req.category);
    if (c == nullptr) {
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no category %q", req.category),
                                           "`ostrel site list` shows categories"));
    }
    layer.subject = "category:" + std::string(c->id);
    // Matches carry no policy, unlike rule lines: the entry goes in as the table has it, and `via`
    // holds the target for all of them.
    for (std::string_view entry : c->rules) layer.matches.emplace_back(entry);
    sum = Sum("site.category", "category %s goes through %s", "category", req.category, "via", rp.policy);
  } else if (!site.empty()) {
    layer.subject = "site:" + site;
    layer.matches = {(req.exact ? "DOMAIN," : "DOMAIN-SUFFIX,") + site};
    layer.hosts = {site};
    sum = Sum("site.domain", "%s goes through %s", "domain", site, "via", rp.policy);
  } else {
    const bool known = std::any_of(clone.rule_sets.begin(), clone.rule_sets.end(),
                                   [&](const profile::RuleSet& s) { return s.name == req.list; });
    if (!known) {
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no rule list %q", req.list),
                                           "`ostrel site list` shows rule lists"));
    }
    layer.subject = "list:" + req.list;
    layer.matches = {"RULE-SET," + req.list};
    sum = Sum("site.list", "rule list %s goes through %s", "list", req.list, "via", rp.policy);
  }
  return AddTemp(std::move(layer), api::Temporary{.for_ = req.for_, .until = req.until}, sum.NewGroup(rp.added),
                 req.dry_run);
}

}  // namespace ostrel::daemon::rules
