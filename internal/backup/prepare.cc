// Restore preparation: a decoded document turned into what a restore would
// install. A public document's removed values are taken back from the live
// configuration only from an entry the identity proves to be the same one;
// whatever cannot be taken back is reported, never guessed.

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/backup/backup.h"
#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::backup {
namespace {

using Lookup = std::unordered_map<std::string, Omission>;

// Comparisons and digests here work on the JSON form, so a field counts towards equality only as
// far as it is encoded.
template <class T>
tree::Tree AsTree(const T& v) {
  return tree::Encode(v, tree::Form::kJSON);
}

// Kind and name together identify an omission, as in "node:tokyo" or "override_headers:work /
// patch 0". The strings must be built just as Redact names its rows, or a restore will not find
// them.
std::string Key(std::string_view kind, std::string_view name) { return std::string(kind) + ":" + std::string(name); }

// True when the candidate holds a credential for each required field name. An empty list is
// covered by any candidate.
bool Covers(const node::Node& candidate, const std::vector<std::string>& required) {
  const auto have = candidate.CredentialFields();
  return std::all_of(required.begin(), required.end(),
                     [&](const std::string& f) { return std::find(have.begin(), have.end(), f) != have.end(); });
}

// The live node that may give its secrets: same name, and the same public
// form, so every setting besides the secrets (TLS and its checks, the
// transport, the chain's options) is the one the secrets were given for.
const node::Node* Twin(const std::vector<profile::ProxyEntry>& live, const node::Node& restored) {
  // Both sides pass through PublicNode, so secrets never decide the match, and a restored node
  // that still holds some can find its twin too. The wanted form is built once, and the cheap name
  // test spares encoding the other live nodes.
  const tree::Tree want = AsTree(internal::PublicNode(restored));
  for (const auto& e : live) {
    if (e.node.name == restored.name && AsTree(internal::PublicNode(e.node)) == want) return &e.node;
  }
  return nullptr;
}

// Fills the override secrets of copy from live and removes from lookup each row it uses. A
// document that contradicts its own omission rows ends in a failure, while a secret that live
// cannot supply only adds a line to issues and leaves the value blank.
failure::Status PrepareOverrides(const Document& d, profile::Profile& copy, const profile::Profile& live,
                                 Lookup& lookup, std::vector<std::string>& issues) {
  std::map<std::string, const profile::Override*> by_name;
  for (const auto& o : live.overrides) by_name[o.name] = &o;
  for (auto& o : copy.overrides) {
    if (!o.nodes) continue;
    const profile::Override* twin = by_name.contains(o.name) ? by_name[o.name] : nullptr;
    const profile::OverrideNodes* twin_nodes = twin && twin->nodes ? &*twin->nodes : nullptr;
    for (auto& e : o.nodes->add) {
      auto it = lookup.find(Key("override_node", o.name + " / " + e.node.name));
      if (it == lookup.end()) continue;
      // The row is moved out before the erase, since erasing ends the life of the element that it
      // points to.
      const Omission row = std::move(it->second);
      lookup.erase(it);
      // The node must have no uri, must equal its own public form, meaning it carries no secret,
      // and must hash to the recorded identity. A node edited after export fails the last test.
      if (!e.uri.empty() || AsTree(internal::PublicNode(e.node)) != AsTree(e.node) ||
          internal::Digest(d.salt, AsTree(e.node)) != row.identity) {
        return failure::Fail("invalid public override node or omission metadata");
      }
      const node::Node* match = twin_nodes ? Twin(twin_nodes->add, e.node) : nullptr;
      if (match && Covers(*match, row.required)) {
        internal::NodeSecrets(e.node, *match);
      } else if (!row.required.empty()) {
        issues.push_back("override node: " + o.name + " / " + e.node.name);
      }
    }
    for (std::size_t k = 0; k < o.nodes->patch.size(); ++k) {
      auto& patch = o.nodes->patch[k];
      const std::string where = strfmt::Sprintf("%s / patch %d", o.name, k);
      // Patches have no name and are paired by position. The match expression must be equal as
      // well, so a live patch that was moved or retargeted gives no values.
      const profile::NodePatch* other = twin_nodes && twin_nodes->patch.size() > k &&
                                                twin_nodes->patch[k].match == patch.match
                                            ? &twin_nodes->patch[k]
                                            : nullptr;
      if (auto it = lookup.find(Key("override_headers", where)); it != lookup.end()) {
        const Omission row = std::move(it->second);
        lookup.erase(it);
        auto headers = internal::PatchHeaders(patch);
        if (!headers) return failure::Fail("invalid override header omission metadata");
        // Header names stay in a public document with empty values; a value here means the
        // redaction was not applied.
        for (const auto& [name, value] : *headers) {
          if (!value.empty()) return failure::Fail("public backup contains override header values");
        }
        // The digest was made over the map that PatchHeaders builds, so the live side goes through
        // the same conversion: a live number 5 is compared as "5".
        auto theirs = other ? internal::PatchHeaders(*other) : std::nullopt;
        if (theirs && internal::ValueMatches(d.salt, AsTree(*theirs), row.identity)) {
          auto set = patch.set;
          set["transport.headers"] = AsTree(*theirs);
          patch.set = std::move(set);
        } else {
          issues.push_back("override headers: " + where);
        }
      }
      for (auto& [key, value] : patch.set) {
        // Headers were settled above as one map and have their own row kind.
        if (key == "transport.headers" || !IsPatchSecret(key)) continue;
        auto it = lookup.find(Key("override_field", where + " / " + key));
        if (it == lookup.end()) continue;
        const Omission row = std::move(it->second);
        lookup.erase(it);
        if (!(value.is_string() && value.get<std::string>().empty())) {
          return failure::Fail("public backup contains override header values");
        }
        const tree::Tree* theirs = nullptr;
        if (other) {
          if (auto t = other->set.find(key); t != other->set.end()) theirs = &t->second;
        }
        // The digest covers the value as it stood at export, so a live value changed since then is
        // not taken and the field is reported.
        if (theirs && internal::ValueMatches(d.salt, *theirs, row.identity)) {
          value = *theirs;
        } else {
          issues.push_back("override field: " + where + " / " + key);
        }
      }
    }
  }
  // Rows for existing overrides were erased above. What is left of these three kinds names an
  // override, patch or field that the profile does not have.
  for (const auto& [key, row] : lookup) {
    if (row.kind == "override_node" || row.kind == "override_headers" || row.kind == "override_field") {
      return failure::Fail("override omission without its override");
    }
  }
  return failure::Ok();
}

}  // namespace

namespace internal {

// Checks a module list as a whole and stops at the first fault. Names must be unique, not blank,
// at most 64 bytes and free of line breaks and tabs; uniqueness matters because Prepare looks up
// addresses by name.
failure::Status CheckModules(const std::vector<Module>& modules) {
  if (modules.size() > 100) return failure::Fail(strfmt::Sprintf("a backup may hold at most %d modules", 100));
  std::set<std::string> seen;
  for (const auto& m : modules) {
    // The insert runs last and does two things: it records the name and, by returning false,
    // reveals a duplicate.
    if (text::TrimSpace(m.name).empty() || m.name.size() > 64 || m.name.find_first_of("\r\n\t") != std::string::npos ||
        !seen.insert(m.name).second) {
      return failure::Fail("invalid module name");
    }
    auto name = m.content.find("name");
    if (!m.content.is_object() || name == m.content.end() || !name->is_string() || name->get<std::string>() != m.name) {
      return failure::Fail("module content does not match its name");
    }
    // An empty address is accepted, since public documents have theirs removed.
    if (!m.url.empty()) {
      auto u = netaddr::ParseURLQuiet(m.url);
      if (!u || u->scheme != "https" || u->Hostname().empty()) return failure::Fail("module address is not https");
    }
    // The content is read as the module reader gives it: a list of rule
    // lines (at most 5000), hosts and DNS servers, something usable.
    auto field = [&](const char* k) { return m.content.contains(k) ? m.content[k] : tree::Tree(); };
    const tree::Tree rules = field("rules"), hosts = field("hosts"), dns = field("dns_policy");
    const bool rules_ok = rules.is_null() || (rules.is_array() && rules.size() <= 5000 &&
                                              std::all_of(rules.begin(), rules.end(),
                                                          [](const tree::Tree& r) { return r.is_string(); }));
    // One non-empty section is enough. A module with an empty rules list and one host passes,
    // while one with three empty sections is refused.
    const bool usable = (rules.is_array() && !rules.empty()) || (hosts.is_object() && !hosts.empty()) ||
                        (dns.is_array() && !dns.empty());
    if (!rules_ok || !usable || !(hosts.is_null() || hosts.is_object()) || !(dns.is_null() || dns.is_array())) {
      return failure::Fail("invalid module content");
    }
  }
  return failure::Ok();
}

}  // namespace internal

// Builds the profile and modules to install without changing the live ones. Failures mean that the
// document is malformed; secrets that could not be recovered are listed in the result, so the
// caller still gets a usable outcome.
failure::Result<Prepared> Prepare(const Document& d, const profile::Profile& live,
                                  const std::vector<Module>& live_modules) {
  Prepared out;
  // The trip through JSON gives a separate copy to fill in and rejects a profile that does not
  // parse.
  auto copy = profile::ProfileFromJSON(d.profile.ToJSON());
  if (!copy) return failure::Fail("invalid profile in backup");
  out.profile = std::move(*copy);
  if (d.includes_secrets) {
    if (!d.omitted.empty()) return failure::Fail("full backup cannot contain omissions");
  } else {
    // Live entries are compared in their normalized form. The pointers kept below point into this
    // object, so it has to outlive them.
    OSTREL_TRY_ASSIGN(auto normal, internal::Normalize(live));
    Lookup lookup;
    for (const auto& row : d.omitted) {
      // emplace does not overwrite, so a second row with the same kind and name is noticed here
      // instead of hiding the first.
      if (!lookup.emplace(Key(row.kind, row.name), row).second) return failure::Fail("duplicate omission");
    }
    profile::Profile& p = out.profile;
    for (auto& e : p.proxies) {
      auto it = lookup.find(Key("node", e.node.name));
      // Redact writes a row for each proxy node, even one without credentials, so a missing row is
      // an error and not a sign that nothing was removed. PublicFor also accepts the legacy
      // redaction.
      if (it == lookup.end() || !e.uri.empty() || !internal::PublicFor(d, e.node, it->second)) {
        return failure::Fail("invalid public node or omission metadata");
      }
      const Omission& row = it->second;
      const node::Node* twin = Twin(normal.proxies, e.node);
      if (twin && Covers(*twin, row.required)) {
        internal::NodeSecrets(e.node, *twin);
      } else if (!row.required.empty()) {
        // The node stays in the profile but is marked with the field names it lacks, and its name
        // goes to the caller.
        e.node.missing_credentials = true;
        e.node.missing_fields = row.required;
        out.missing_credentials.push_back(e.node.name);
      }
    }
    // Shared by subscriptions and rule sets. The document's address must be empty and have a row;
    // a live entry supplies its own only if the name and the digest both match. Finding none is
    // not a failure: the address stays empty and an issue such as "subscription: main" is
    // recorded.
    auto take_url = [&](std::string_view kind, const std::string& name, std::string& url, const auto& candidates,
                        std::string_view invalid, std::string_view issue) -> failure::Status {
      auto it = lookup.find(Key(kind, name));
      if (it == lookup.end() || !url.empty()) return failure::Fail(std::string(invalid));
      for (const auto& c : candidates) {
        if (c.name == name && internal::ValueMatches(d.salt, c.url, it->second.identity)) {
          url = c.url;
          return failure::Ok();
        }
      }
      out.issues.push_back(std::string(issue) + name);
      return failure::Ok();
    };
    for (auto& s : p.subscriptions) {
      OSTREL_RETURN_IF_ERROR(take_url("subscription", s.name, s.url, normal.subscriptions,
                                      "invalid public subscription metadata", "subscription: "));
    }
    for (auto& r : p.rule_sets) {
      OSTREL_RETURN_IF_ERROR(
          take_url("rule_set", r.name, r.url, normal.rule_sets, "invalid public rule set metadata", "rule set: "));
    }
    std::map<std::string, const profile::Listener*> listeners;
    for (const auto& l : normal.listeners) listeners.emplace(l.name, &l);
    for (auto& l : p.listeners) {
      for (auto& u : l.users) {
        auto it = lookup.find(Key("listener_user", l.name + " / " + u.username));
        // A user exported without a password gets no row, so there is nothing to recover.
        if (it == lookup.end()) continue;
        if (!u.password.empty()) return failure::Fail("invalid listener omission metadata");
        const profile::Listener* twin = listeners.contains(l.name) ? listeners[l.name] : nullptr;
        bool found = false;
        // Without a live listener the loop runs over an empty list and the user is reported below.
        for (const auto& tu : twin ? twin->users : std::vector<profile::ListenerUser>{}) {
          if (tu.username == u.username && internal::ValueMatches(d.salt, tu.password, it->second.identity)) {
            u.password = tu.password;
            found = true;
            break;
          }
        }
        if (!found) out.issues.push_back("listener user: " + l.name + " / " + u.username);
        lookup.erase(it);
      }
    }
    OSTREL_RETURN_IF_ERROR(PrepareOverrides(d, p, normal, lookup, out.issues));
    // Both maps hold pointers into the profiles, so assigning through fields writes straight into
    // the result.
    auto fields = internal::URLFields(p);
    auto live_fields = internal::URLFields(normal);
    for (const auto& [key, value] : fields) {
      // Redaction clears each setting that has a scheme, so one still present contradicts the
      // document's claim to be public. Values without a scheme are left in place and need no row.
      if (internal::HasScheme(*value)) return failure::Fail("public backup contains an unredacted URL");
    }
    // Erasing returns the next iterator, so the step forward is made by hand in both branches.
    for (auto it = lookup.begin(); it != lookup.end();) {
      if (it->second.kind != "url") {
        ++it;
        continue;
      }
      auto field = fields.find(it->second.name);
      if (field == fields.end() || !field->second->empty()) return failure::Fail("invalid URL omission metadata");
      // DNS servers are named by index, as in "dns.remote.0". If the live list was reordered, the
      // digest no longer fits and the setting is reported rather than filled with another server.
      auto theirs = live_fields.find(it->second.name);
      if (theirs != live_fields.end() && !theirs->second->empty() &&
          internal::ValueMatches(d.salt, *theirs->second, it->second.identity)) {
        *field->second = *theirs->second;
      } else {
        out.issues.push_back("setting: " + it->second.name);
      }
      it = lookup.erase(it);
    }
    // The lookup is unordered, so sorting is what gives the caller the same list on each run.
    std::sort(out.issues.begin(), out.issues.end());
    std::sort(out.missing_credentials.begin(), out.missing_credentials.end());
  }

  if (!d.modules.empty()) {
    // Worked on as a copy because d is const and addresses are filled in below.
    std::vector<Module> modules = d.modules;
    OSTREL_RETURN_IF_ERROR(internal::CheckModules(modules));
    if (!d.includes_secrets) {
      Lookup lookup;
      // Built anew: the earlier table was local to its block and had rows moved out of it.
      for (const auto& row : d.omitted) lookup[Key(row.kind, row.name)] = row;
      std::set<std::string> names;
      for (auto& m : modules) {
        names.insert(m.name);
        if (!m.url.empty()) return failure::Fail("public backup contains a module address");
        auto it = lookup.find(Key("module", m.name));
        // A module exported without an address has no row and is not reported.
        if (it == lookup.end()) continue;
        bool found = false;
        for (const auto& c : live_modules) {
          if (c.name == m.name && !c.url.empty() && internal::ValueMatches(d.salt, c.url, it->second.identity)) {
            m.url = c.url;
            found = true;
            break;
          }
        }
        if (!found) out.modules_no_addr.push_back(m.name);
      }
      // A module row has to name a module of the document, or the metadata is inconsistent.
      for (const auto& row : d.omitted) {
        if (row.kind == "module" && !names.contains(row.name)) return failure::Fail("invalid module omission metadata");
      }
    }
    out.modules = std::move(modules);
  }
  return out;
}

}  // namespace ostrel::backup
