// App routes: the app group, its rules and the in-place switch.

#include "internal/daemon/rules/apps.h"

#include <algorithm>
#include <set>

#include "internal/daemon/base/engine.h"
#include "internal/daemon/rules/approute.h"
#include "internal/daemon/rules/order.h"
#include "internal/daemon/rules/rules.h"
#include "internal/daemon/rules/temp.h"
#include "internal/daemon/rules/layers.h"
#include "internal/failure/try.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::rules {

namespace {

// The process part of a connection's process path.
std::string_view ProcessBase(std::string_view process) {
  const std::size_t slash = process.find_last_of("/\\");
  return slash == std::string_view::npos ? process : process.substr(slash + 1);
}

// Compares whole names without regard to case, so "Curl" matches "curl" but not "curl-config". An
// empty list matches nothing.
bool MatchesAny(const std::vector<std::string>& matches, std::string_view value) {
  return std::any_of(matches.begin(), matches.end(),
                     [&](const std::string& m) { return text::EqualFold(m, value); });
}

// An unknown group answers false, just like a known group without the member, so RouteApp treats
// both as a route it cannot select.
bool HasMember(const profile::Resolved& r, std::string_view group, std::string_view member) {
  const profile::ResolvedGroup* g = r.Group(group);
  return g != nullptr && std::find(g->members.begin(), g->members.end(), member) != g->members.end();
}

}  // namespace

profile::Group AppGroupFor(const profile::Profile& p, std::string_view name) {
  profile::Group g;
  g.name = std::string(name);
  g.type = "select";
  g.include_all = true;
  g.proxies = {"DIRECT"};
  // Leaves out the group itself and the other app groups, so that no app group becomes a member of
  // another. `name` has to carry the prefix already, as RouteApp passes it.
  auto skipped = [&](const profile::Group& x) { return x.name == name || x.name.starts_with(kAppGroupPrefix); };
  // The main group always comes right after DIRECT, so the word "proxy"
  // names a member even when an automatic group stands before it.
  std::string main;
  // The order of the profile's groups decides: the first select group that is no app group is the
  // main one. Without such a group `main` stays empty and the automatic groups follow DIRECT
  // directly.
  for (const profile::Group& x : p.groups) {
    if (x.type == "select" && !skipped(x)) {
      main = x.name;
      break;
    }
  }
  if (!main.empty()) g.proxies.push_back(main);
  for (const profile::Group& x : p.groups) {
    // `main` is in the list already, so passing over it here keeps it from being listed twice.
    if (skipped(x) || x.name == main || !AutoGroup(x)) continue;
    g.proxies.push_back(x.name);
  }
  return g;
}

// True when each process name has a PROCESS-NAME rule pointing at `group` and none of their rules
// points elsewhere. RouteApp then knows that switching the group's member moves the whole app.
// With matches {curl, wget} and a rule for curl alone, one name is noted against two wanted, and
// the answer is false.
bool Slice::AppRoutesThrough(const std::vector<std::string>& matches, std::string_view group) {
  std::set<std::string> noted;
  profile::Rule r;
  for (const std::string& line : kernel_.ProfileLocked().rules) {
    if (!profile::ParseRule(line, r) || r.type != "PROCESS-NAME") continue;
    for (const std::string& m : matches) {
      if (!text::EqualFold(m, r.value)) continue;
      if (r.policy != group) return false;
      // Lowercased, so rules for "curl" and "Curl" count as one name in the size comparison below.
      noted.insert(text::Lower(m));
    }
  }
  return noted.size() == matches.size();
}

// Connections whose process is unknown are left open, since they cannot be tied to the app. The
// count goes into the events RouteApp records.
int Slice::CloseAppConnsLocked(const std::vector<std::string>& matches) {
  return CloseConns(*kernel_.Engine(), [&](const core::Connection& c) {
    return !c.process.empty() && MatchesAny(matches, ProcessBase(c.process));
  });
}

// An empty policy stands for following the home page choice. A request with an end time becomes a
// layer; a route whose rules and group already fit is switched in place; the rest rebuilds the
// app's rules and group in a clone and applies that.
api::Result<api::Change> Slice::RouteApp(const api::AppRoute& req) {
  std::string name = req.name;
  std::vector<std::string> matches = req.matches;
  // The apps view is not built yet: an app without matches is the process
  // named like it.
  if (matches.empty() && !name.empty()) matches = {name};
  if (matches.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, "no app given", "pass the app name from `ostrel app list`"));
  }
  const std::string via(text::TrimSpace(req.via));

  // Held until the method returns, because the profile, the selections and the helpers ending in
  // Locked are all used under it.
  auto lock = kernel_.Lock();
  // Edits go to a clone, so an early return leaves the saved profile as it was.
  profile::Profile clone = kernel_.ProfileLocked().Clone();
  if (text::AsciiEqualFold(via, "reject")) {
    return std::unexpected(api::NewError(api::kBadRequest, "an app cannot be blocked here",
                                         "use follow, auto, direct, proxy, a country code or node:<name>"));
  }
  RoutePolicy rp;
  if (!via.empty() && !text::AsciiEqualFold(via, "follow")) {
    OSTREL_TRY_ASSIGN(auto got, PolicyFor(clone, via));
    rp = std::move(got);
  }
  const std::string& policy = rp.policy;
  if (name.empty()) name = matches.front();
  const std::string group = std::string(kAppGroupPrefix) + name;
  Summary sum = policy.empty() ? Sum("app.follow", "%s follows the home page choice", "app", name)
                               : Sum("app.route", "%s goes through %s", "app", name, "via", policy);

  if (!req.for_.empty() || !req.until.empty()) {
    if (policy.empty()) return std::unexpected(TempSubjectErr("following the home page choice"));
    return RouteAppTempLocked(name, matches, rp, clone, sum.NewGroup(rp.added), req);
  }

  // The app group lists every target already: switch its member in place.
  if (!policy.empty() && rp.added.empty() && AppRoutesThrough(matches, group)) {
    auto live = kernel_.Resolve(kernel_.ProfileLocked());
    // If the saved profile does not resolve, or the policy is no member, control falls through to
    // the rebuild.
    if (live && HasMember(*live, group, policy)) {
      api::Change c;
      c.dry_run = req.dry_run;
      c.revision = kernel_.RevisionLocked();
      PutSummary(c, sum);
      auto it = kernel_.StateLocked().selected.find(group);
      // An app group with no recorded selection counts as changed.
      c.changed = it == kernel_.StateLocked().selected.end() || it->second != policy;
      if (req.dry_run) return c;
      if (kernel_.Engine()->Running()) {
        // The engine switches before the state is touched, so a refused selection returns with the
        // recorded choice intact. When the engine is not running, just the recorded choice
        // changes.
        if (auto s = kernel_.Engine()->Select(group, policy); !s) {
          return std::unexpected(api::NewError(api::kInternal, s.error().message));
        }
      }
      kernel_.KeepWantedSelection(group, policy);
      kernel_.StateLocked().selected[group] = policy;
      kernel_.SaveState();
      c.applied = true;
      const int moved = CloseAppConnsLocked(matches);
      kernel_.Record("route", "%s (switched in place, no reload); moved %d of its open connections", sum.text, moved);
      return c;
    }
  }

  // Rebuild: the app's rules and group made afresh.
  std::vector<std::string> rules;
  rules.reserve(clone.rules.size() + matches.size());
  profile::Rule r;
  for (std::string& line : clone.rules) {
    // Drops the app's old PROCESS-NAME rules whatever policy they name. Lines that do not parse
    // are kept as they are.
    if (profile::ParseRule(line, r) && r.type == "PROCESS-NAME" && MatchesAny(matches, r.value)) continue;
    rules.push_back(std::move(line));
  }
  // The old group goes first, so the new one is built from the groups the clone has now, including
  // any that PolicyFor brought. When following the home page choice, nothing is put back.
  std::erase_if(clone.groups, [&](const profile::Group& g) { return g.name == group; });
  if (!policy.empty()) {
    clone.groups.push_back(AppGroupFor(clone, group));
    std::size_t at = 0;
    while (at < rules.size() && IsDeviceLine(rules[at])) ++at;
    std::vector<std::string> add;
    for (const std::string& m : matches) add.push_back(strfmt::Sprintf("%s,%s,%s", "PROCESS-NAME", m, group));
    // The app's rules go in as one block behind the leading device lines: with two device lines
    // and matches {curl, wget} they become rows 2 and 3, so device rules still match first.
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
  }
  clone.rules = std::move(rules);
  sum = sum.NewGroup(rp.added);

  if (!policy.empty()) {
    // A route the app group cannot select would leave the app on DIRECT.
    auto next = kernel_.Resolve(clone);
    // A clone that fails to resolve is not judged here; it goes on to ApplyConfigAnswer.
    if (next && !HasMember(*next, group, policy)) {
      return std::unexpected(
          api::NewError(api::kInvalid, strfmt::Sprintf("%s is no member of the app group %q", policy, group),
                        "choose auto, a country code, direct, proxy or node:<name>"));
    }
  }

  // The earlier selection, for undoing the write below when the change is not applied. No value
  // means there was no entry, and the undo then erases instead of restoring.
  std::optional<std::string> kept;
  const bool remember = !policy.empty() && !req.dry_run;
  if (remember) {
    if (auto it = kernel_.StateLocked().selected.find(group); it != kernel_.StateLocked().selected.end()) kept = it->second;
    kernel_.StateLocked().selected[group] = policy;
  }
  kernel::ChangeAnswer answer = kernel_.ApplyConfigAnswer(std::move(clone), req.dry_run, sum, "");
  if (!answer.change.applied) {
    if (remember) {
      if (kept) {
        kernel_.StateLocked().selected[group] = *kept;
      } else {
        kernel_.StateLocked().selected.erase(group);
      }
    }
    // An error can also arrive with an applied change. That one is returned at the very end, after
    // the state is saved and the connections are closed.
    if (answer.error) return std::unexpected(std::move(*answer.error));
    return std::move(answer.change);
  }
  // The transaction copied the engine's old choice into the selections;
  // the route's own choice wins.
  if (remember) kernel_.StateLocked().selected[group] = policy;
  kernel_.SaveState();
  if (!policy.empty() && answer.change.reloaded) {
    // The change is already applied here, so a refused selection is recorded as an event instead
    // of failing the request.
    if (auto s = kernel_.Engine()->Select(group, policy); !s) {
      kernel_.Record("route", "%s: could not select %s after reload: %v", name, policy, s.error().message);
    }
  }
  // Open connections keep the route they started with, so they are closed here too when the app
  // goes back to following the home page choice.
  const int closed = CloseAppConnsLocked(matches);
  kernel_.Record("route", "%s; closed %d of its open connections so they reconnect", sum.text, closed);
  if (answer.error) return std::unexpected(std::move(*answer.error));
  return std::move(answer.change);
}

// Makes no app group and leaves the saved rules alone: the layer's matches lead to the policy
// itself. `clone` serves just to find the groups PolicyFor added, which the layer must carry along
// because the clone is dropped.
api::Result<api::Change> Slice::RouteAppTempLocked(const std::string& name, const std::vector<std::string>& matches,
                                                     const RoutePolicy& rp, const profile::Profile& clone,
                                                     const Summary& sum, const api::AppRoute& req) {
  Layer layer;
  layer.subject = "app:" + name;
  // No policy is written here; LaidLine adds it at the lay, giving for example
  // "PROCESS-NAME,curl,DIRECT".
  for (const std::string& m : matches) layer.matches.push_back("PROCESS-NAME," + m);
  layer.via = rp.policy;
  layer.groups = NewGroups(kernel_.ProfileLocked(), clone);
  return AddTemp(std::move(layer), api::Temporary{.for_ = req.for_, .until = req.until}, sum, req.dry_run);
}

}  // namespace ostrel::daemon::rules
