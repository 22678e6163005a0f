// Rule list edits, rule types and checks, the route explanation, and the
// rule-order helpers they share with the site, layer and rule-list code.

#include "internal/daemon/rules/order.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/daemon/rules/layers.h"
#include "internal/daemon/rules/rules.h"
#include "internal/daemon/rules/sites.h"
#include "internal/daemon/rules/temp.h"
#include "internal/netaddr/addr.h"
#include "internal/profile/override.h"
#include "internal/route/route.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::rules {

namespace {

// Edits and lists the profile's ordered rules, and works out which rule decides a request or an
// open connection. An edit takes the kernel lock, clones the profile, changes the clone's lines
// and hands it to ApplyConfig with the dry-run flag; new and replacing lines go through
// CheckRuleLocked first, and a rule wanted for a limited time becomes a layer through AddTemp
// instead. Adding and moving keep device rules in a block at the top and a final MATCH at the end.
// Explanations run on the live lay, where layers and override rules sit among the profile's own,
// so PlaceRule turns positions there back into profile indexes.
constexpr std::string_view kNoResolve = ",no-resolve";
// The reserved example domain the hints name.
constexpr std::string_view kExampleSite = "example.com";
// Bounds the wait in Explain, where a caller is held up for as long as the system resolver takes.
constexpr auto kLookupLimit = std::chrono::seconds(3);

// For callers that need a yes or no and have no use for the parse error. On false, `out` should
// not be read.
bool Parses(std::string_view line, profile::Rule& out) { return static_cast<bool>(profile::ParseRule(line, out)); }

// Lets RemoveRule compare lines whatever their spacing: "DOMAIN, a.test, Proxy" and
// "DOMAIN,a.test,Proxy" come out the same. Tabs and other white space stay.
std::string SpaceFree(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

// The host's addresses from the system resolver, waiting at most `limit`
// or until `ctx` ends; none on failure. A lookup still running when the
// wait ends finishes on its own thread and is dropped.
std::vector<std::string> LookupHost(const core::Context& ctx, const std::string& host,
                                    std::chrono::steady_clock::duration limit) {
  // Owned jointly by the waiting caller, the lookup thread and the cancel callback, so that a
  // lookup which outlives the wait still has somewhere valid to write. `mu` guards `done` and
  // `ips`.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> ips;
  };
  auto shared = std::make_shared<Shared>();
  // Captures by value, since the thread is detached and may run on after `host` and this call's
  // frame are gone. getaddrinfo cannot be interrupted, which is why it gets a thread of its own.
  std::thread([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo returns an entry per type for each address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> ips;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
      for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        char buf[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        std::string ip(buf);
        // Keeps the resolver's order while dropping repeats; the lists are short enough for a
        // linear search.
        if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(std::move(ip));
      }
      ::freeaddrinfo(list);
    }
    // The lock is taken after the slow work is done, so the waiter can wake on time-out or cancel
    // while the lookup runs.
    std::lock_guard lock(shared->mu);
    shared->ips = std::move(ips);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  // Taking the mutex before notifying keeps the wake-up from falling between the waiter's check of
  // ctx.Done() and its going to sleep, where it would be lost. `reg` is declared before `lock`, so
  // it is destroyed after the mutex has been released.
  auto reg = ctx.OnCancel([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  // The predicate also covers a lookup that finished, or a context that ended, before the wait
  // began.
  shared->cv.wait_for(lock, limit, [&] { return shared->done || ctx.Done(); });
  // Copied while the lock is still held. A failed lookup sets `done` too, with an empty list, so
  // callers see failure, time-out and cancellation alike.
  return shared->done ? shared->ips : std::vector<std::string>{};
}

// The member each group uses now, as the engine reports it (nothing when
// it cannot say).
template <typename Groups>
std::map<std::string, std::string, std::less<>> ChosenOf(const Groups& groups) {
  // The transparent std::less<> lets SelectedOf search by string_view without building a string.
  std::map<std::string, std::string, std::less<>> chosen;
  if (groups) {
    // emplace keeps the first entry should a group name come twice.
    for (const auto& g : *groups) chosen.emplace(g.name, g.selected);
  }
  return chosen;
}

// The returned function refers to `chosen` and does not copy it, so the map must outlive it; both
// callers keep the map in a local beside it. A group that is not in the map gives an empty string.
route::Selected SelectedOf(const std::map<std::string, std::string, std::less<>>& chosen) {
  return [&chosen](std::string_view group) -> std::string {
    auto it = chosen.find(group);
    return it == chosen.end() ? std::string() : it->second;
  };
}

// Accepts the bracketed form used in URLs: "[::1]" is parsed as "::1".
bool IsIP(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return netaddr::Addr::Parse(host).has_value();
}

}  // namespace

// --- Rule order ---

bool IsDeviceLine(std::string_view line) {
  // A line that does not parse counts as no device line, and so ends the device block for
  // DevicesFirst.
  profile::Rule r;
  return Parses(line, r) && profile::IsDeviceRule(r);
}

// True when no device line follows a line of another kind. Device, site, MATCH passes; device,
// site, device does not. An empty list, or one without device lines, passes.
bool DevicesFirst(const std::vector<std::string>& lines) {
  bool past_block = false;
  for (const auto& line : lines) {
    if (!IsDeviceLine(line)) {
      past_block = true;
    } else if (past_block) {
      return false;
    }
  }
  return true;
}

std::string MatchOf(const profile::Rule& rule) {
  std::string_view line = rule.line;
  const bool no_resolve = line.ends_with(kNoResolve);
  if (no_resolve) line.remove_suffix(kNoResolve.size());
  const std::string tail = "," + rule.policy;
  if (!rule.policy.empty() && line.ends_with(tail)) line.remove_suffix(tail.size());
  std::string out(line);
  if (no_resolve) out += kNoResolve;
  return out;
}

// One spelling for lookups: type "domain" with value "Example.COM" gives "DOMAIN,example.com". The
// keys of the map given to RuleSource have to be made the same way, or its lookup misses.
std::string RuleKey(std::string_view type, std::string_view value) {
  return text::Upper(type) + "," + text::Lower(value);
}

// The index just past the device block and the lines after it whose type is in `types`. With a
// device line, a DOMAIN line and MATCH, and `types` holding DOMAIN, the answer is 2. A line that
// does not parse ends the run.
std::size_t LeadingRun(const std::vector<std::string>& lines, std::span<const std::string_view> types) {
  std::size_t i = profile::DeviceRun(lines);
  for (; i < lines.size(); ++i) {
    profile::Rule r;
    if (!Parses(lines[i], r) || std::find(types.begin(), types.end(), r.type) == types.end()) return i;
  }
  return lines.size();
}

// Where the lines of kZoneTypes that follow the device block end, or the end of the device block
// when there are none.
std::size_t ZoneStart(const std::vector<std::string>& lines) { return LeadingRun(lines, kZoneTypes); }

// False for an empty list and for a last line that does not parse; the emptiness test has to come
// first, as back() on an empty vector is undefined.
bool EndsWithMatch(const std::vector<std::string>& lines) {
  profile::Rule last;
  return !lines.empty() && Parses(lines.back(), last) && last.type == "MATCH";
}

// Turns a wanted place into a valid insertion index that leaves a final MATCH last. For five lines
// ending in MATCH, 9 becomes 4 and 2 stays 2; without the MATCH, 9 becomes 5.
std::size_t BeforeMatch(const std::vector<std::string>& lines, std::size_t at) {
  if (at >= lines.size() && EndsWithMatch(lines)) return lines.size() - 1;
  return std::min(at, lines.size());
}

// The first test that holds wins. Categories come before the rest because their rules have
// ordinary types and would otherwise be labelled by type, for instance as "site".
std::string RuleSource(const std::map<std::string, std::string>& category_keys, const profile::Rule& rule) {
  if (category_keys.contains(RuleKey(rule.type, rule.value))) return "category";
  if (profile::IsDeviceRule(rule)) return "device";
  const std::string& t = rule.type;
  if (t == "MATCH") return "final";
  if (t == "PROCESS-NAME" || t == "PROCESS-PATH") return "app";
  if (t == "IN-USER") return "browser";
  if (t == "DOMAIN" || t == "DOMAIN-SUFFIX") return "site";
  if (t == "RULE-SET") return "list";
  return "manual";
}

// Builds a sample line from the type's table row, from the most specific shape to the least. The
// logical shapes are tested before `example`, since their conditions need nested brackets that
// "TYPE,VALUE" cannot show.
std::string RuleHint(std::string_view type) {
  const auto& table = profile::RuleTypeTable();
  auto it = table.find(type);
  if (it == table.end()) {
    return strfmt::Sprintf("format: TYPE,VALUE,POLICY e.g. DOMAIN-SUFFIX,%s,Proxy (`ostrel rule types` lists types)",
                           kExampleSite);
  }
  // Room for a single condition picks the NOT form; other logical types get a sample with two
  // conditions.
  const profile::RuleTypeInfo& row = it->second;
  if (row.logical && row.max_conditions == 1) return strfmt::Sprintf("format: NOT,((DOMAIN-SUFFIX,%s)),Proxy", kExampleSite);
  if (row.logical) return strfmt::Sprintf("format: %s,((DOMAIN-SUFFIX,%s),(NETWORK,udp)),Proxy", type, kExampleSite);
  if (row.kind == "final") return "format: MATCH,Proxy";
  if (!row.example.empty()) return strfmt::Sprintf("format: %s,%s,Proxy", type, row.example);
  return strfmt::Sprintf("format: %s,VALUE,Proxy", type);
}

// --- Rule types and the rule check ---

std::pair<std::vector<std::string>, std::vector<std::string>> Slice::PolicyNames(const profile::Profile& p) {
  // Names come from the resolved profile. When resolving fails, those written in the profile
  // itself are used, so that rules can still be checked and listed. Called with the kernel lock
  // held by RuleTypes and by the users of CheckRuleLocked.
  std::vector<std::string> groups;
  std::vector<std::string> nodes;
  if (auto r = kernel_.Resolve(p)) {
    for (const auto& g : r->groups) groups.push_back(g.name);
    for (const auto& n : r->nodes) nodes.push_back(n.name);
  } else {
    for (const auto& g : p.groups) groups.push_back(g.name);
    for (const auto& e : p.proxies) nodes.push_back(e.node.name);
  }
  return {std::move(groups), std::move(nodes)};
}

api::Result<api::RuleTypes> Slice::RuleTypes() {
  auto lock = kernel_.Lock();
  auto [groups, nodes] = PolicyNames(kernel_.ProfileLocked());
  api::RuleTypes out;
  const auto& table = profile::RuleTypeTable();
  // kRuleTypeOrder sets the order shown, and the table supplies the details. A type without a
  // table row is still listed, with its name alone.
  for (std::string_view type : profile::kRuleTypeOrder) {
    profile::RuleTypeInfo row;
    if (auto it = table.find(type); it != table.end()) row = it->second;
    row.type = std::string(type);
    out.types.push_back(std::move(row));
  }
  out.policies = {"DIRECT", "REJECT"};
  out.policies.insert(out.policies.end(), groups.begin(), groups.end());
  out.policies.insert(out.policies.end(), nodes.begin(), nodes.end());
  // Moved from here, so this has to follow the insert into `policies` above, which copies the same
  // names.
  out.groups = std::move(groups);
  for (const auto& rs : kernel_.ProfileLocked().rule_sets) out.rule_sets.push_back(rs.name);
  return out;
}

// Checks one line against profile `p`. Without `index` the line is to be added; with it, the line
// is to replace the rule at that index. The first problem ends the check and is returned in
// `error`; when that is empty, `rule` holds the parsed line. The caller holds the kernel lock.
Slice::CheckedRule Slice::CheckRuleLocked(const profile::Profile& p, std::string_view line,
                                              std::optional<std::int64_t> index) {
  CheckedRule out;
  if (auto s = profile::ParseRule(line, out.rule); !s) {
    // The hint is chosen by whatever type the failed parse left in the rule.
    out.error = api::NewError(api::kBadRequest, s.error().message, std::string(RuleHint(out.rule.type)));
    return out;
  }
  const profile::Rule& rule = out.rule;
  const bool is_match = rule.type == "MATCH";
  constexpr std::string_view kEditFinal = "edit the final rule to change where everything else goes";
  if (index) {
    // Compared as signed numbers before the cast below, so that a negative index cannot turn into
    // a huge one.
    if (*index < 0 || *index >= static_cast<std::int64_t>(p.rules.size())) {
      out.error = api::NewError(api::kNotFound, fmt::format("no rule at index {}", *index),
                                "`ostrel rule list` shows rules and indexes");
      return out;
    }
    profile::Rule old;
    // The old and new line must both be MATCH or both be something else. MATCH,Proxy may become
    // MATCH,DIRECT, but not DOMAIN,a.test,DIRECT, and a site rule may not become MATCH. An old
    // line that no longer parses counts as not MATCH, so it can be replaced by a valid rule.
    const bool old_match = Parses(p.rules[static_cast<std::size_t>(*index)], old) && old.type == "MATCH";
    if (old_match && !is_match) {
      out.error =
          api::NewError(api::kBadRequest, "the final rule must stay MATCH", "change only its policy, e.g. MATCH,Proxy");
      return out;
    }
    if (!old_match && is_match) {
      out.error = api::NewError(api::kBadRequest, "MATCH can only be the final rule", std::string(kEditFinal));
      return out;
    }
  } else if (is_match) {
    out.error = api::NewError(api::kBadRequest, "MATCH cannot be added; the profile already ends with one",
                              std::string(kEditFinal));
    return out;
  }
  bool known = rule.policy == "DIRECT" || rule.policy == "REJECT";
  // DIRECT and REJECT are built in, so the work of collecting group and node names is skipped for
  // them.
  if (!known) {
    auto [groups, nodes] = PolicyNames(p);
    known = std::ranges::find(groups, rule.policy) != groups.end() ||
            std::ranges::find(nodes, rule.policy) != nodes.end();
  }
  // A SUB-RULE line hands the request to a table of rules instead of a policy, so what has to
  // exist is the table, and the policy test is passed over.
  if (rule.type == "SUB-RULE") {
    if (!p.sub_rules.contains(rule.sub)) {
      out.error = api::NewError(api::kInvalid, fmt::format("unknown sub-rule table {}", strfmt::Quote(rule.sub)),
                                "`ostrel subrule list` shows the tables; `ostrel subrule set` adds one");
      return out;
    }
    known = true;
  }
  if (!known) {
    out.error = api::NewError(api::kInvalid, fmt::format("unknown policy {}", strfmt::Quote(rule.policy)),
                              "use DIRECT, REJECT, a group or a node (`ostrel rule types` lists them)");
    return out;
  }
  // Rule sets may be named inside a logical rule's conditions as well, hence the walk. The
  // callback cannot stop it, so once a name is missing the later ones are ignored and the first is
  // reported.
  std::string missing;
  rule.Walk([&](const profile::Rule& r) {
    if (!missing.empty() || r.type != "RULE-SET") return;
    if (std::ranges::find(p.rule_sets, r.value, &profile::RuleSet::name) == p.rule_sets.end()) missing = r.value;
  });
  if (!missing.empty()) {
    out.error = api::NewError(api::kInvalid, fmt::format("unknown rule set {}", strfmt::Quote(missing)),
                              "add the rule list on the Sites page or with `ostrel rulelist add` first");
  }
  return out;
}

api::Result<api::RuleCheckResult> Slice::CheckRule(const api::RuleCheck& req) {
  auto lock = kernel_.Lock();
  CheckedRule checked = CheckRuleLocked(kernel_.ProfileLocked(), req.rule, req.index);
  api::RuleCheckResult out;
  // A rule that fails the check is an answer here, not a failed call: the message and suggestion
  // travel in the result, whereas AddRule and UpdateRule return the same error as their own.
  if (checked.error) {
    out.error = checked.error->message;
    out.suggestion = checked.error->suggestion;
    return out;
  }
  out.ok = true;
  out.rule = std::move(checked.rule);
  return out;
}

// --- The listing ---

api::Result<api::RuleList> Slice::Rules() {
  const std::map<std::string, std::string> categories = CategoryOf();
  auto lock = kernel_.Lock();
  const profile::Profile& p = kernel_.ProfileLocked();
  api::RuleList out;
  // Shared by the profile's rules and those added by overrides. A line that does not parse is
  // shown as written with its error and no further fields, so a broken rule stays visible and
  // keeps its index.
  auto entry = [](const std::string& line, const profile::Rule& r, const failure::Status& s) {
    api::RuleInfo info;
    info.type = r.type;
    info.line = s ? r.line : line;
    if (!s) {
      info.error = s.error().message;
      return info;
    }
    info.value = r.value;
    info.policy = r.policy;
    info.no_resolve = r.no_resolve;
    info.conditions = r.conditions;
    info.sub = r.sub;
    return info;
  };
  for (const auto& line : p.rules) {
    profile::Rule r;
    const failure::Status s = profile::ParseRule(line, r);
    api::RuleInfo info = entry(line, r, s);
    // A broken line gets no source, as its type and value cannot be relied on.
    if (s) info.source = RuleSource(categories, r);
    out.rules.push_back(std::move(info));
  }
  // In the order they are laid, where they are laid.
  const auto laid_at = static_cast<std::int64_t>(profile::DeviceRun(p.rules));
  for (const Layer& l : LiveLayers()) {
    if (l.source != "temp") continue;
    for (std::string& line : TempRuleOf(l).rules) {
      // `before` is the profile index the temporary rule stands in front of. With two device rules
      // it is 2, just below their block.
      out.temporary.push_back({.line = std::move(line), .id = l.id, .expires = l.expires, .before = laid_at});
    }
  }
  // When the overrides have problems, the listing ends here with the profile's own and temporary
  // rules.
  if (!profile::CheckOverrides(p).empty()) return out;
  const profile::OverrideRoutes routes = profile::WithOverrideRoutes(p);
  const auto& owner = routes.owner;
  // A rule that an override takes out stays in the listing, marked with the override's name, so
  // that the indexes shown remain those that the edit calls accept.
  for (const auto& [index, name] : owner.removed) {
    if (index >= 0 && static_cast<std::size_t>(index) < out.rules.size()) {
      out.rules[static_cast<std::size_t>(index)].removed_by = name;
    }
  }
  const auto& laid = routes.profile.rules;
  // `origin` runs parallel to the laid rules and holds each one's profile index, or a negative
  // number for a rule an override added. Rules with an index were listed above.
  for (std::size_t i = 0; i < owner.origin.size() && i < laid.size(); ++i) {
    if (owner.origin[i] >= 0) continue;
    // Finds the next profile rule after the added one. With origin {-1, 0, -1, -1, 1}, laid rule 0
    // goes before 0, and laid rules 2 and 3 both go before 1. With no profile rule after it, the
    // value is the rule count, meaning the end.
    std::int64_t before = static_cast<std::int64_t>(p.rules.size());
    for (std::size_t j = i + 1; j < owner.origin.size(); ++j) {
      if (owner.origin[j] >= 0) {
        before = owner.origin[j];
        break;
      }
    }
    profile::Rule r;
    const failure::Status s = profile::ParseRule(laid[i], r);
    api::RuleInfo info = entry(laid[i], r, s);
    api::OverrideRule added;
    added.type = info.type;
    added.value = info.value;
    added.policy = info.policy;
    added.no_resolve = info.no_resolve;
    added.line = info.line;
    added.conditions = info.conditions;
    added.sub = info.sub;
    added.error = info.error;
    // `owner.rules` is keyed by position in the laid list, not by profile index.
    if (auto it = owner.rules.find(static_cast<std::int64_t>(i)); it != owner.rules.end()) added.override_ = it->second;
    added.before = before;
    out.overrides.push_back(std::move(added));
  }
  return out;
}

// --- Edits ---

api::Result<api::Change> Slice::AddRule(const api::RuleAdd& req) {
  // Held until the call returns, so the profile that was checked is the one that is changed. The
  // other edits do the same.
  auto lock = kernel_.Lock();
  CheckedRule checked = CheckRuleLocked(kernel_.ProfileLocked(), req.rule, std::nullopt);
  if (checked.error) return std::unexpected(std::move(*checked.error));
  const profile::Rule& rule = checked.rule;
  const bool device = profile::IsDeviceRule(rule);
  const api::Temporary temp{.for_ = req.for_, .until = req.until};
  if (temp.Wanted()) {
    // Temporary rules are laid below the device block, so a device rule cannot be one.
    if (device) return std::unexpected(TempSubjectErr("a device rule"));
    Layer layer;
    const std::string match = MatchOf(rule);
    // The subject leaves out the policy, so the same match sent to another policy has the same
    // subject.
    layer.subject = "rule:" + match;
    layer.matches = {match};
    layer.via = rule.policy;
    if (rule.type == "DOMAIN" || rule.type == "DOMAIN-SUFFIX") layer.hosts = {rule.value};
    const Summary sum = Sum("rule.added_temp", "rule %q added before your rules", "rule", rule.line);
    return AddTemp(std::move(layer), temp, sum, req.dry_run);
  }
  profile::Profile p = kernel_.ProfileLocked().Clone();
  // A rule of the same type and value, whatever its case, gives way to the new one: adding
  // DOMAIN,a.test,DIRECT drops DOMAIN,A.test,Proxy. The lines are moved out of p.rules, which is
  // refilled from `kept` below.
  std::vector<std::string> kept;
  std::vector<std::string> replaced;
  for (auto& line : p.rules) {
    profile::Rule r;
    if (Parses(line, r) && r.type == rule.type && text::EqualFold(r.value, rule.value)) {
      replaced.push_back(std::move(line));
    } else {
      kept.push_back(std::move(line));
    }
  }
  // Places are counted in `kept`, after replaced lines are gone. The default is just before the
  // final MATCH; a negative position or one beyond that leaves it so.
  std::size_t place = BeforeMatch(kept, kept.size());
  if (req.position >= 0 && static_cast<std::size_t>(req.position) <= place) place = static_cast<std::size_t>(req.position);
  const std::size_t block = profile::DeviceRun(kept);
  // A device rule may go no lower than the end of its block, and any other rule no higher. With
  // one device rule, a site rule asked for at 0 lands at 1, and a device rule without a position
  // also lands at 1.
  place = device ? std::min(place, block) : std::max(place, block);
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(place), rule.line);
  p.rules = std::move(kept);
  const auto pos = static_cast<std::int64_t>(place);
  const Summary sum = replaced.empty()
                          ? Sum("rule.added", "rule %q added at %d", "rule", rule.line, "pos", pos)
                          : Sum("rule.added_replacing", "rule %q added at %d, replacing %s", "rule", rule.line, "pos",
                                pos, "replaced", text::Join(replaced, "; "));
  return kernel_.ApplyConfig(std::move(p), req.dry_run, sum, "");
}

api::Result<api::Change> Slice::MoveRule(const api::RuleMove& req) {
  auto lock = kernel_.Lock();
  profile::Profile p = kernel_.ProfileLocked().Clone();
  // The number of rules that may move, which leaves out a final MATCH both as the rule moved and
  // as the target.
  const auto movable = static_cast<std::int64_t>(BeforeMatch(p.rules, p.rules.size()));
  if (req.from < 0 || req.from >= movable || req.to < 0 || req.to >= movable) {
    return std::unexpected(
        api::NewError(api::kBadRequest, fmt::format("cannot move rule {} to {}", req.from, req.to),
                      fmt::format("indexes run 0-{}; the final MATCH rule stays last", movable - 1)));
  }
  std::string line = std::move(p.rules[static_cast<std::size_t>(req.from)]);
  p.rules.erase(p.rules.begin() + req.from);
  // `to` is the index the rule has afterwards, since the line was erased first. Moving 1 to 3 in
  // a, b, c, d gives a, c, d, b. The line is copied in because the summary still needs it.
  p.rules.insert(p.rules.begin() + req.to, line);
  // Refused when this move is what breaks the order. A profile whose device rules are already
  // scattered can still be edited, or it could not be put right step by step. ProfileLocked()
  // still gives the old order, as `p` is a clone.
  if (DevicesFirst(kernel_.ProfileLocked().rules) && !DevicesFirst(p.rules)) {
    const auto block = static_cast<std::int64_t>(profile::DeviceRun(kernel_.ProfileLocked().rules));
    return std::unexpected(api::NewError(
        api::kBadRequest, fmt::format("cannot move rule {} to {}: device rules come first", req.from, req.to),
        fmt::format("device rules stay at 0-{}; move other rules to {} or below", block - 1, block)));
  }
  const Summary sum = Sum("rule.moved", "rule %q moved to %d", "rule", line, "to", req.to);
  return kernel_.ApplyConfig(std::move(p), req.dry_run, sum, "");
}

api::Result<api::Change> Slice::RemoveRule(const api::RuleRemove& req) {
  auto lock = kernel_.Lock();
  profile::Profile p = kernel_.ProfileLocked().Clone();
  std::optional<std::int64_t> index = req.index;
  // Without an index, the first line with the same text is taken, ignoring case and spaces. An
  // index, when given, wins over the text.
  if (!index) {
    const std::string want = SpaceFree(req.rule);
    for (std::size_t i = 0; i < p.rules.size(); ++i) {
      if (text::EqualFold(SpaceFree(p.rules[i]), want)) {
        index = static_cast<std::int64_t>(i);
        break;
      }
    }
  }
  if (!index || *index < 0 || *index >= static_cast<std::int64_t>(p.rules.size())) {
    return std::unexpected(
        api::NewError(api::kNotFound, "rule not found", "`ostrel rule list` shows rules and indexes"));
  }
  std::string line = std::move(p.rules[static_cast<std::size_t>(*index)]);
  p.rules.erase(p.rules.begin() + *index);
  const Summary sum = Sum("rule.removed", "rule %q removed", "rule", line);
  return kernel_.ApplyConfig(std::move(p), req.dry_run, sum, "");
}

api::Result<api::Change> Slice::UpdateRule(const api::RuleUpdate& req) {
  auto lock = kernel_.Lock();
  CheckedRule checked = CheckRuleLocked(kernel_.ProfileLocked(), req.rule, req.index);
  if (checked.error) return std::unexpected(std::move(*checked.error));
  profile::Profile p = kernel_.ProfileLocked().Clone();
  // The check above has already refused an index out of range, so the cast and the access hold.
  const auto at = static_cast<std::size_t>(req.index);
  const std::string old = p.rules[at];
  p.rules[at] = checked.rule.line;
  // The new line may be of another kind than the old. With two device rules at the top, turning
  // the first into a site rule would leave the second below it.
  if (DevicesFirst(kernel_.ProfileLocked().rules) && !DevicesFirst(p.rules)) {
    return std::unexpected(api::NewError(
        api::kBadRequest, fmt::format("rule {} would break the device rules' place at the top", req.index),
        "device rules come first; remove this rule and add the new one instead"));
  }
  // Nothing would change, so ApplyConfig is not called and a change holding just the summary is
  // returned.
  if (text::TrimSpace(old) == checked.rule.line) {
    const Summary sum = Sum("rule.unchanged", "rule %d unchanged", "index", req.index);
    api::Change c;
    PutSummary(c, sum);
    return c;
  }
  const Summary sum =
      Sum("rule.replaced", "rule %d %q replaced by %q", "index", req.index, "old", old, "rule", checked.rule.line);
  return kernel_.ApplyConfig(std::move(p), req.dry_run, sum, "");
}

// --- Explanation ---

api::Result<route::Explanation> Slice::Explain(const core::Context& ctx, const api::ExplainRequest& req) {
  route::Request r = req;
  // Skipped when the request brings its own addresses or the host is one already. This runs before
  // the lock is taken, since a lookup may last seconds and would hold up everything else that
  // needs the kernel.
  if (req.resolve && r.ips.empty() && !r.host.empty() && !IsIP(r.host)) {
    r.ips = LookupHost(ctx, r.host, kLookupLimit);
    // Set even when the lookup found nothing, which tells that case apart from one where no lookup
    // was made.
    r.looked_up = true;
  }
  auto lock = kernel_.Lock();
  auto lay = LiveLayLocked();
  if (!lay) return std::unexpected(api::NewError(api::kInvalid, lay.error().message));
  const LiveLay& live = **lay;
  const std::map<std::string, std::string, std::less<>> chosen = ChosenOf(kernel_.GroupStatesLocked());
  const route::Selected selected = SelectedOf(chosen);
  r.asn_prefixes = AsnPrefixesOf(live.asn_sets);
  if (auto [snap, known] = kernel_.Network(); known) r.network_snapshot = std::move(snap);
  auto ex = route::Explain(*live.resolved, selected, req.verbose, std::move(r));
  if (!ex) return std::unexpected(api::NewError(api::kBadRequest, ex.error().message));
  PlaceRule(live, *ex);
  return std::move(*ex);
}

// Turns `rule_index` from a position in the live lay into the profile's own index, or into a layer
// name with no index when the profile does not hold the rule. Layers were inserted last, so they
// are undone first, then the overrides.
void Slice::PlaceRule(const LiveLay& live, route::Explanation& ex) {
  if (!ex.rule_index) return;
  std::int64_t b = *ex.rule_index;
  const std::int64_t at = live.layers.first;
  const auto n = static_cast<std::int64_t>(live.layers.owners.size());
  // The layers' rules fill n places from `first`. With first 2 and n 3, position 3 belongs to
  // owners[1], position 1 is unaffected, and position 6 becomes 3 below.
  if (n > 0 && b >= at && b < at + n) {
    ex.layer = live.layers.owners[static_cast<std::size_t>(b - at)];
    ex.rule_index.reset();
    return;
  }
  if (b >= at + n) b -= n;
  const auto& origin = live.ovr.owner.origin;
  // With no origin table the position is taken as the profile's index as it stands.
  if (origin.empty() || b < 0 || b >= static_cast<std::int64_t>(origin.size())) {
    ex.rule_index = b;
    return;
  }
  const std::int64_t own = origin[static_cast<std::size_t>(b)];
  if (own >= 0) {
    ex.rule_index = own;
    return;
  }
  auto it = live.ovr.owner.rules.find(b);
  ex.layer = "override:" + (it == live.ovr.owner.rules.end() ? std::string() : it->second);
  ex.rule_index.reset();
}

// Fills in the rule line, row and layer of each connection it can explain. The engine has already
// chosen, so the walk is repeated here and kept where it agrees with that choice; other
// connections are left as they came. The lay, group choices and network state are read once and
// serve the whole batch.
void Slice::NameConnectionRules(std::vector<core::Connection>& conns) {
  if (conns.empty()) return;
  auto lock = kernel_.Lock();
  auto lay = LiveLayLocked();
  if (!lay) return;
  const LiveLay& live = **lay;
  const std::map<std::string, std::string, std::less<>> chosen = ChosenOf(kernel_.GroupStatesLocked());
  const route::Selected selected = SelectedOf(chosen);
  auto asn = AsnPrefixesOf(live.asn_sets);
  std::optional<netinfo::Snapshot> net;
  if (auto [snap, known] = kernel_.Network(); known) net = std::move(snap);
  for (core::Connection& c : conns) {
    route::Request r;
    r.host = c.host.empty() ? c.dest_ip : c.host;
    if (r.host.empty()) continue;
    // When the host is a name, the address the connection really went to lets address rules be
    // judged without a lookup.
    if (!c.dest_ip.empty() && c.dest_ip != r.host) r.ips = {c.dest_ip};
    // atoll gives 0 for an empty or non-numeric port.
    r.port = std::atoll(c.dest_port.c_str());
    r.network = c.network == "udp" ? "udp" : "tcp";
    r.process = c.process;
    r.src_ip = c.source_ip;
    r.src_port = std::atoll(c.source_port.c_str());
    // Copied for each connection, because the request is moved into Explain and the next one needs
    // them again.
    r.asn_prefixes = asn;
    r.network_snapshot = net;
    auto ex = route::Explain(*live.resolved, selected, false, std::move(r));
    if (!ex) continue;
    // A rule the walk cannot judge (a rule set's contents) is the one
    // that decided when the engine's rule names its value and the engine
    // took its policy; one the engine's rule does not name did not decide.
    const std::string_view policy = c.chain.empty() ? std::string_view(ex->policy) : c.chain.front();
    // For example, the step RULE-SET,ads,REJECT is taken when the policy is REJECT and the
    // engine's rule text contains "ads". Steps with fewer than three fields have no policy to
    // compare.
    const auto taken = std::ranges::find_if(ex->uncertain, [&](const route::Step& st) {
      const std::vector<std::string> fields = text::SplitList(st.rule);
      return fields.size() > 2 && std::ranges::find(fields, policy) != fields.end() &&
             c.rule.find(fields[1]) != std::string::npos;
    });
    if (taken != ex->uncertain.end()) {
      ex->rule = taken->rule;
      // A step inside a sub-rule table has an index within that table, which means nothing in the
      // main list, so the row is left empty and PlaceRule returns at once.
      ex->rule_index = taken->table.empty() ? std::optional<std::int64_t>(taken->index) : std::nullopt;
      // Any layer set so far belonged to the walk's own answer; PlaceRule sets it again if the
      // step taken lies in one.
      ex->layer.clear();
    } else if (ex->rule.empty() || ex->policy != policy) {
      continue;
    }
    PlaceRule(live, *ex);
    c.rule_line = ex->rule;
    c.rule_row = ex->rule_index;
    c.rule_layer = ex->layer;
  }
}

}  // namespace ostrel::daemon::rules
