// Extra listeners and sub-rule tables: listing, setting and removing them,
// with the references that keep one from being removed.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/daemon/base/masked.h"
#include "internal/daemon/base/summary.h"
#include "internal/daemon/network/network.h"
#include "internal/failure/try.h"
#include "internal/profile/choices.h"
#include "internal/profile/listeners.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::network {

namespace {

// Lists and edits the profile's extra listeners and sub-rule tables. Reads clone the profile under
// the kernel lock and build their answer from the copy once the lock is released. Edits tidy and
// check the request first, then give ChangeProfileWithBackup a function that alters the profile it
// receives or returns an error. Removals look for references inside that function, on the same
// profile they would change, and refuse while one remains, with the references in the error's
// details.
constexpr std::string_view kHidden = "***";

std::vector<std::string> TableNames(const profile::Profile& p) {
  std::vector<std::string> names;
  for (const auto& [name, lines] : p.sub_rules) names.push_back(name);
  return names;  // a std::map: already sorted
}

// Every line of the main rules, then of each table, that `hit` accepts, in
// the texts the refusals list.
template <class Hit>
std::vector<std::string> Refs(const profile::Profile& p, const Hit& hit) {
  // Main rules come first, then the tables in name order. A line that does not parse is passed
  // over, and a line that matches in several places is still listed once.
  std::vector<std::string> out;
  for (const std::string& line : p.rules) {
    auto r = profile::ParseRule(line);
    if (r && hit(*r)) out.push_back("rule " + line);
  }
  for (const auto& [table, lines] : p.sub_rules) {
    for (const std::string& line : lines) {
      auto r = profile::ParseRule(line);
      if (r && hit(*r)) out.push_back("sub-rule table " + table + ": " + line);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> InNameRefs(const profile::Profile& p, std::string_view name) {
  return Refs(p, [&](const profile::Rule& r) {
    // The flag only ever turns on: with a plain assignment, a later part visited by Walk would
    // wipe out an earlier match.
    bool hit = false;
    r.Walk([&](const profile::Rule& c) { hit = hit || (c.type == "IN-NAME" && c.value == name); });
    return hit;
  });
}

std::vector<std::string> SubRuleRefs(const profile::Profile& p, std::string_view name) {
  // Looks at the line's own type and target, so a table is found by the SUB-RULE lines that send
  // traffic to it, in the main rules or in another table.
  return Refs(p, [&](const profile::Rule& r) { return r.type == "SUB-RULE" && r.sub == name; });
}

api::Result<api::ListenerList> Slice::Listeners(bool reveal) {
  profile::Profile p;
  {
    // The lock covers the clone alone; the rest works on a private copy and does not hold up other
    // users of the kernel.
    auto lock = kernel_.Lock();
    p = kernel_.ProfileLocked().Clone();
  }
  api::ListenerList out{.listeners = std::move(p.listeners), .sub_rules = TableNames(p),
                        .warnings = profile::ListenerWarnings(p)};
  if (!reveal) {
    // The mask goes over the copy, so the stored passwords stay as they are.
    for (profile::Listener& l : out.listeners) {
      for (profile::ListenerUser& u : l.users) u.password = std::string(kHidden);
    }
  }
  return out;
}

// Adds a listener or replaces the one of the same name. Checks that need only the request run
// before the transaction, so a bad request fails without touching the profile.
api::Result<api::Change> Slice::SetListener(const api::ListenerSet& req, bool open) {
  profile::Listener l = req.listener;
  // Trimmed before the lookup by name below, so " lan " edits the listener "lan" instead of adding
  // a second one.
  l.name = std::string(text::TrimSpace(l.name));
  l.listen = std::string(text::TrimSpace(l.listen));
  l.type = text::AsciiLower(text::TrimSpace(l.type));
  if (l.type.empty()) l.type = "mixed";
  if (l.name.empty()) return std::unexpected(api::NewError(api::kBadRequest, "a listener needs a name", "pass the listener's name"));
  const auto& types = profile::kListenerTypes;
  // The type is judged only when an address was given; without one, the missing address is the
  // error reported, whatever the type.
  if (!l.listen.empty() && std::find(types.begin(), types.end(), l.type) == types.end()) {
    std::vector<std::string> names(types.begin(), types.end());
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("unknown listener type %q", l.type),
                                         "use " + text::Join(names, ", ")));
  }
  if (l.listen.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("listener %q needs a listen address", l.name),
                                         "pass an address such as 127.0.0.1:7920 (0.0.0.0:7920 opens it to other devices)"));
  }
  // An open proxy port on the LAN lets anyone use this computer's nodes.
  if (l.users.empty() && !open && profile::Open(l)) {
    return std::unexpected(api::NewError(
        api::kBadRequest,
        strfmt::Sprintf("listener %q on %s would let any device on the network use it without a password", l.name, l.listen),
        "add a user with a password or listen on 127.0.0.1; to share it without one, pass --open (\"open\": true)"));
  }
  const Summary sum = Sum("listener.set", "listener %s set on %s", "name", l.name, "listen", l.listen);
  return kernel_.ChangeProfileWithBackup(sum, req.dry_run, [&](profile::Profile& p) -> api::Result<void> {
    std::vector<profile::Listener> incoming{l};
    // Runs before the list changes, since it needs the listeners as stored, the old entry of this
    // name included. An error here ends the edit with the list unaltered.
    OSTREL_RETURN_IF_ERROR(MergeListenerSecrets(incoming, p.listeners));
    auto it = std::find_if(p.listeners.begin(), p.listeners.end(),
                           [&](const profile::Listener& x) { return x.name == l.name; });
    // A known name keeps its place in the list, a new one goes to the end.
    if (it != p.listeners.end()) {
      *it = std::move(incoming.front());
    } else {
      p.listeners.push_back(std::move(incoming.front()));
    }
    return {};
  });
}

api::Result<api::Change> Slice::RemoveListener(const api::ListenerRemove& req) {
  const std::string& name = req.name;
  const Summary sum = Sum("listener.removed", "listener %s removed", "name", name);
  return kernel_.ChangeProfileWithBackup(sum, req.dry_run, [&](profile::Profile& p) -> api::Result<void> {
    auto it = std::find_if(p.listeners.begin(), p.listeners.end(),
                           [&](const profile::Listener& x) { return x.name == name; });
    // An unknown name is reported before references are sought, so a rule naming a listener that
    // does not exist gives "not found", not "still named".
    if (it == p.listeners.end()) {
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no listener %q", name),
                                           "`ostrel listener list` shows listeners"));
    }
    std::vector<std::string> refs = InNameRefs(p, name);
    if (!refs.empty()) {
      api::Error e = api::NewError(api::kInvalid, strfmt::Sprintf("listener %q is still named by %d rule(s)", name, refs.size()),
                                   "change or remove these rules first");
      // Moved only now, because the message above still needed the size of refs.
      e.details = std::move(refs);
      return std::unexpected(std::move(e));
    }
    p.listeners.erase(it);
    return {};
  });
}

// Gives each table with its lines, the listeners that use it and the number of SUB-RULE lines that
// lead to it, the same two kinds of reference that block its removal.
api::Result<std::vector<api::SubRuleTable>> Slice::SubRuleTables() {
  profile::Profile p;
  {
    auto lock = kernel_.Lock();
    p = kernel_.ProfileLocked().Clone();
  }
  std::vector<api::SubRuleTable> out;
  for (const auto& [name, lines] : p.sub_rules) {
    api::SubRuleTable t{.name = name, .rules = lines};
    for (const profile::Listener& l : p.listeners) {
      if (l.rules == name) t.listeners.push_back(l.name);
    }
    t.sub_rules = static_cast<std::int64_t>(SubRuleRefs(p, name).size());
    out.push_back(std::move(t));
  }
  return out;
}

api::Result<api::Change> Slice::SetSubRules(const api::SubRuleSet& req) {
  const std::string name(text::TrimSpace(req.name));
  if (name.empty()) return std::unexpected(api::NewError(api::kBadRequest, "a sub-rule table needs a name", "pass the table's name"));
  std::vector<std::string> lines;
  for (const std::string& line : req.rules) {
    std::string t(text::TrimSpace(line));
    // Blank lines are dropped before the count is taken: " A ", "" and "B" are stored as two rules
    // and the summary says 2.
    if (!t.empty()) lines.push_back(std::move(t));
  }
  const Summary sum = Sum("subrules.set", "sub-rule table %s set (%d rules)", "name", name, "count", lines.size());
  return kernel_.ChangeProfileWithBackup(sum, req.dry_run, [&](profile::Profile& p) -> api::Result<void> {
    // Replaces the whole table, or creates it; lines of an earlier version are not merged in. An
    // empty list leaves a table with no rules, it does not remove the name.
    p.sub_rules[name] = lines;
    return {};
  });
}

api::Result<api::Change> Slice::RemoveSubRules(const api::SubRuleRemove& req) {
  const std::string& name = req.name;
  const Summary sum = Sum("subrules.removed", "sub-rule table %s removed", "name", name);
  return kernel_.ChangeProfileWithBackup(sum, req.dry_run, [&](profile::Profile& p) -> api::Result<void> {
    auto it = p.sub_rules.find(name);
    if (it == p.sub_rules.end()) {
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no sub-rule table %q", name),
                                           "`ostrel subrule list` shows the tables"));
    }
    // Users of the table are gathered in one list, listeners first and then rule lines, so a
    // single refusal shows everything that has to change.
    std::vector<std::string> refs;
    for (const profile::Listener& l : p.listeners) {
      if (l.rules == name) refs.push_back("listener " + l.name);
    }
    for (std::string& r : SubRuleRefs(p, name)) refs.push_back(std::move(r));
    if (!refs.empty()) {
      api::Error e = api::NewError(api::kInvalid,
                                   strfmt::Sprintf("sub-rule table %q is still in use (%d reference(s))", name, refs.size()),
                                   "change or remove these first");
      e.details = std::move(refs);
      return std::unexpected(std::move(e));
    }
    p.sub_rules.erase(it);
    return {};
  });
}

}  // namespace ostrel::daemon::network
