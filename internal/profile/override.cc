/*
 * Validates the overrides of a profile, which patch subscription nodes, groups and rules, and
 * selects those that apply. CheckOverrides runs a Checker over every override, switched on or not,
 * and returns the problems in order. Field names are judged by two tables, one of fields a patch
 * may set and one of fields it must not touch, and CheckPatchValue then judges the type of the
 * value. ActiveOverrides is separate: it does not validate, but drops overrides that are off or
 * whose subscription is absent.
 */
#include "internal/profile/override.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "internal/profile/text.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::profile {
namespace {

using strfmt::Sprintf;

// The subscription name follows directly, so "subscription:Home" means the subscription Home.
constexpr std::string_view kSubscriptionScope = "subscription:";

// Each entry pairs a field with a list of protocol names, which is empty for the tls and transport
// fields. A field added here also needs a branch in CheckPatchValue unless its value is a string,
// and the array size is repeated in PatchableFields.
const std::array<PatchableField, 18> kPatchable = {{
    {"tls.sni", {}},
    {"tls.insecure", {}},
    {"tls.alpn", {}},
    {"tls.fingerprint", {}},
    {"transport.host", {}},
    {"transport.path", {}},
    {"transport.headers", {}},
    {"up_mbps", {"hysteria2", "hysteria"}},
    {"down_mbps", {"hysteria2", "hysteria"}},
    {"ports", {"hysteria2", "hysteria"}},
    {"hop_interval", {"hysteria2", "hysteria"}},
    {"congestion", {"tuic"}},
    {"udp_relay_mode", {"tuic"}},
    {"zero_rtt", {"tuic"}},
    {"heartbeat", {"tuic"}},
    {"idle_session_check_interval", {"anytls"}},
    {"idle_session_timeout", {"anytls"}},
    {"min_idle_session", {"anytls"}},
}};

// Entries must be lower-case, because IsLocked lowers the name it looks up before comparing.
const std::array<std::string_view, 12> kLocked = {
    "password", "uuid",     "private_key", "private_key_passphrase", "obfs_password", "pre_shared_key",
    "server",   "port",     "username",    "method",                 "type",          "name"};

// Exact case, unlike IsLocked: "TLS.SNI" is reported as an unknown field.
bool IsPatchable(std::string_view field) {
  return std::any_of(kPatchable.begin(), kPatchable.end(),
                     [&](const PatchableField& f) { return f.name == field; });
}

// Ignoring case gives "Password" the message about locked fields instead of the one about unknown
// fields.
bool IsLocked(std::string_view field) {
  const std::string lower = text::Lower(field);
  return std::find(kLocked.begin(), kLocked.end(), lower) != kLocked.end();
}

std::string FingerprintList() {
  std::string out;
  for (std::string_view f : node::Fingerprints()) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
}

// The compiler's reason for a pattern that does not compile, or empty.
std::string PatternProblem(const std::string& pattern) {
  RE2::Options opts;
  // RE2 logs bad patterns by default; here the reason goes back to the caller instead.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  return re.ok() ? std::string() : re.error();
}

// Accepts whole numbers from 0 to below 2^63, however the tree stores them: 3 and 3.0 pass, while
// -1 and 2.5 do not.
bool WholeNumber(const tree::Tree& v) {
  // Tested before the signed case, so that a value above the signed range is refused by size and
  // not converted to int64 first.
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() < (std::uint64_t{1} << 63);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound is 2^63, which a double holds exactly. The largest int64 would round up to it, so
    // the comparison has to be strict.
    return std::isfinite(d) && d >= 0 && d < 9223372036854775808.0 && std::trunc(d) == d;
  }
  return false;
}

// An empty list or object passes.
bool AllStrings(const tree::Tree& v) {
  return std::all_of(v.begin(), v.end(), [](const tree::Tree& e) { return e.is_string(); });
}

// Collects problems in out_ while walking one profile. The profile is held by reference and must
// outlive the checker.
class Checker {
 public:
  explicit Checker(const Profile& p) : p_(p) {}

  // Moves the collected problems out, so a Checker is good for one run. Most problems do not stop
  // the walk; too many overrides end it, and a missing name or too many operations end the checks
  // on that override.
  std::vector<OverrideError> Run() {
    if (p_.overrides.size() > kMaxOverrides) {
      Add("", kOverrideTooLarge,
          Sprintf("%d overrides, at most %d", p_.overrides.size(), kMaxOverrides));
      return std::move(out_);
    }
    std::set<std::string, std::less<>> seen;
    for (const Override& o : p_.overrides) {
      if (o.name.empty()) {
        Add("", kOverrideInvalid, "an override needs a name");
        continue;
      }
      if (o.name.size() > kMaxOverrideName) {
        Add(o.name, kOverrideInvalid, "name longer than 64 bytes");
      } else if (seen.count(o.name) != 0) {
        Add(o.name, kOverrideInvalid, "name used twice");
      }
      // Recorded even when the name was too long or a duplicate, so a third use is reported too.
      seen.insert(o.name);
      // The size test refuses a bare "subscription:" that names no subscription.
      if (!(o.scope == "all" ||
            (o.scope.starts_with(kSubscriptionScope) && o.scope.size() > kSubscriptionScope.size()))) {
        Add(o.name, kOverrideInvalid,
            Sprintf("scope %q: want all or subscription:<name>", o.scope));
      }
      // Comes before the content checks, so the patterns and rules of an oversized override are
      // never compiled or parsed.
      if (const std::int64_t ops = Operations(o); ops > kMaxOverrideOperations) {
        Add(o.name, kOverrideTooLarge,
            Sprintf("%d operations, at most %d", ops, kMaxOverrideOperations));
        continue;
      }
      if (o.nodes) CheckNodes(o.name, *o.nodes);
      if (o.groups) CheckGroups(o.name, *o.groups);
      if (o.rules) CheckRules(o.name, *o.rules);
    }
    return std::move(out_);
  }

 private:
  void Add(std::string name, std::string_view code, std::string msg) {
    out_.push_back(OverrideError{std::move(name), std::string(code), std::move(msg)});
  }

  // Length is tested first and ends the check, so an overlong pattern never reaches RE2.
  void CheckPattern(const std::string& name, std::string_view label, const std::string& pattern) {
    if (pattern.size() > kMaxOverridePattern) {
      Add(name, kOverrideTooLarge,
          Sprintf("%s: pattern of %d bytes, at most %d", label, pattern.size(), kMaxOverridePattern));
      return;
    }
    if (std::string why = PatternProblem(pattern); !why.empty()) {
      Add(name, kOverrideInvalid, Sprintf("%s %q: %v", label, pattern, why));
    }
  }

  void CheckNodes(const std::string& name, const OverrideNodes& n) {
    for (const std::string& pattern : n.remove) CheckPattern(name, "nodes.remove", pattern);
    for (std::size_t k = 0; k < n.patch.size(); ++k) {
      const NodePatch& patch = n.patch[k];
      CheckPattern(name, Sprintf("nodes.patch[%d].match", k), patch.match);
      // Either part is enough: a patch may only set via, or only set fields.
      if (patch.set.empty() && patch.via.empty()) {
        Add(name, kOverrideInvalid, Sprintf("nodes.patch[%d]: nothing to set", k));
      }
      for (const auto& [key, value] : patch.set) {
        // The order of the branches matters for the message: value errors for patchable fields,
        // then locked fields, then unknown ones with the list of valid names.
        if (IsPatchable(key)) {
          if (auto s = CheckPatchValue(key, value); !s) {
            Add(name, kOverrideInvalid, Sprintf("nodes.patch[%d]: %v", k, s.error().message));
          }
        } else if (IsLocked(key)) {
          Add(name, kOverrideInvalid,
              Sprintf("nodes.patch[%d]: %s cannot be changed by an override (secrets, the server "
                      "and the protocol come from the subscription)",
                      k, key));
        } else {
          Add(name, kOverrideInvalid,
              Sprintf("nodes.patch[%d]: unknown field %q (fields: %s)", k, key,
                      ostrel::text::Join(PatchFields(), ", ")));
        }
      }
      // An empty via passes here, since it means that the patch does not set one.
      if (patch.via == "DIRECT" || patch.via == "REJECT") {
        Add(name, kOverrideInvalid, Sprintf("nodes.patch[%d].via: %s is not a proxy", k, patch.via));
      }
    }
    // Holds the resolved names of the added nodes, because the keys of nodes.via may name only
    // these. An entry that does not resolve contributes no name, so a via for it is reported as
    // not added.
    std::set<std::string, std::less<>> added;
    for (const ProxyEntry& e : n.add) {
      if (auto node = e.Resolve()) added.insert(node->name);
    }
    for (const auto& [key, value] : n.via) {
      if (added.count(key) == 0) {
        Add(name, kOverrideInvalid, Sprintf("nodes.via %q: not a node this override adds", key));
      } else if (value.empty() || value == "DIRECT" || value == "REJECT") {
        Add(name, kOverrideInvalid, Sprintf("nodes.via %q: %q is not a proxy", key, value));
      }
    }
  }

  // Protects the profile's main group in two ways: it cannot be deleted, and no select group may
  // be put in front to take its place. Prepending a group of another type, such as url-test, is
  // allowed.
  void CheckGroups(const std::string& name, const OverrideGroups& g) {
    const std::string main = p_.MainGroup();
    // An empty name means there is no main group to protect.
    if (!main.empty() && std::find(g.delete_.begin(), g.delete_.end(), main) != g.delete_.end()) {
      Add(name, kOverrideMainGroup,
          Sprintf("groups.delete %q: the main group cannot be deleted or replaced by an override; "
                  "change its members instead",
                  main));
    }
    for (const Group& added : g.prepend) {
      if (added.type == "select") {
        Add(name, kOverrideMainGroup,
            Sprintf("groups.prepend %q: a select group put first would become the main group; "
                    "append it instead",
                    added.name));
      }
    }
  }

  // Lines to delete are parsed like lines to add, so a malformed one is reported and not just left
  // without a match. MATCH is refused in all three lists.
  void CheckLines(const std::string& name, std::string_view label,
                  const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      auto r = ParseRule(line);
      if (!r) {
        Add(name, kOverrideInvalid, Sprintf("%s %q: %v", label, line, r.error().message));
      } else if (r->type == "MATCH") {
        Add(name, kOverrideInvalid,
            Sprintf("%s %q: the final MATCH rule cannot be changed by an override", label, line));
      }
    }
  }

  void CheckRules(const std::string& name, const OverrideRules& r) {
    CheckLines(name, "rules.prepend", r.prepend);
    CheckLines(name, "rules.append", r.append);
    CheckLines(name, "rules.delete", r.delete_);
  }

  const Profile& p_;
  std::vector<OverrideError> out_;
};

}  // namespace

// Problems without a name, such as too many overrides, show as override "".
std::string OverrideError::Text() const { return Sprintf("override %q: %s", override, msg); }

failure::Error OverrideError::ToError() const { return failure::Error{code, Text(), {}}; }

const std::array<PatchableField, 18>& PatchableFields() { return kPatchable; }

// Built on first use as a sorted copy, while the table keeps its own grouping. The vector is never
// freed, so the reference stays valid until the program ends, even during static destruction.
const std::vector<std::string>& PatchFields() {
  static const auto* const kNames = [] {
    auto* names = new std::vector<std::string>;
    for (const PatchableField& f : kPatchable) names->emplace_back(f.name);
    std::sort(names->begin(), names->end());
    return names;
  }();
  return *kNames;
}

const std::array<std::string_view, 12>& LockedFields() { return kLocked; }

// An override that does not say is on.
bool On(const Override& o) { return o.enabled.value_or(true); }

// Text without the prefix comes back unchanged, "all" included, so callers have to handle "all"
// first.
std::string ScopeSubscription(const Override& o) {
  if (o.scope.starts_with(kSubscriptionScope)) return o.scope.substr(kSubscriptionScope.size());
  return o.scope;
}

// Measures the size of an override for the limit in Checker::Run. One removed pattern and one
// patch that sets two fields make 1 + 1 + 2 = 4; parts that are absent add nothing.
std::int64_t Operations(const Override& o) {
  std::int64_t n = 0;
  if (o.nodes) {
    n += static_cast<std::int64_t>(o.nodes->remove.size() + o.nodes->patch.size() +
                                   o.nodes->add.size() + o.nodes->via.size());
    for (const NodePatch& p : o.nodes->patch) n += static_cast<std::int64_t>(p.set.size());
  }
  if (o.groups) {
    n += static_cast<std::int64_t>(o.groups->prepend.size() + o.groups->append.size() +
                                   o.groups->delete_.size());
    for (const auto& [_, ops] : o.groups->members) {
      // The entry itself counts as one, so a group with two prepended members adds 3 and one with
      // no changes still adds 1.
      n += 1 + static_cast<std::int64_t>(ops.prepend.size() + ops.append.size() + ops.delete_.size());
    }
  }
  if (o.rules) {
    n += static_cast<std::int64_t>(o.rules->prepend.size() + o.rules->append.size() +
                                   o.rules->delete_.size());
  }
  return n;
}

// Expects a patchable field: an unknown name would fall into the last branch and be judged as a
// string. CheckNodes therefore asks IsPatchable first.
failure::Status CheckPatchValue(std::string_view field, const tree::Tree& value) {
  bool ok = false;
  if (field == "tls.insecure" || field == "zero_rtt") {
    ok = value.is_boolean();
  } else if (field == "tls.alpn" || field == "ports") {
    ok = value.is_array() && AllStrings(value);
  } else if (field == "up_mbps" || field == "down_mbps" || field == "min_idle_session") {
    ok = WholeNumber(value);
  } else if (field == "transport.headers") {
    ok = value.is_object() && AllStrings(value);
  } else {
    ok = value.is_string();
  }
  if (!ok) {
    return failure::Fail(Sprintf("%s: wrong type of value (%s)", field, tree::KindName(value)));
  }
  if (field == "tls.fingerprint") {
    // The value is known to be a string here, since this field went through the last branch above
    // and passed.
    const std::string& fp = value.get_ref<const std::string&>();
    // An empty fingerprint is accepted without a look at the list.
    if (!fp.empty()) {
      const auto names = node::Fingerprints();
      if (std::find(names.begin(), names.end(), fp) == names.end()) {
        return failure::Fail(Sprintf("tls.fingerprint %q: want one of %s", fp, FingerprintList()));
      }
    }
  }
  return failure::Ok();
}

std::vector<OverrideError> CheckOverrides(const Profile& p) { return Checker(p).Run(); }

// Returns copies in profile order, so later changes to the profile do not reach them. An override
// that is off is dropped silently, while one whose subscription is absent is dropped with a
// warning.
std::vector<Override> ActiveOverrides(const Profile& p, const WarningSink& warn) {
  // The views point into p.subscriptions and are used only within this call.
  std::set<std::string_view> subs;
  for (const Subscription& s : p.subscriptions) subs.insert(s.name);
  std::vector<Override> out;
  for (const Override& o : p.overrides) {
    if (!On(o)) continue;
    if (o.scope == "all") {
      out.push_back(o);
      continue;
    }
    const std::string sub = ScopeSubscription(o);
    if (subs.count(sub) != 0) {
      out.push_back(o);
      continue;
    }
    // The sink may be empty, in which case the override is left out without notice.
    if (warn) {
      warn(OverrideWarning{o.name, std::string(kOverrideScopeMissing),
                           Sprintf("no subscription %q: the override waits until there is one", sub),
                           ""});
    }
  }
  return out;
}

}  // namespace ostrel::profile
