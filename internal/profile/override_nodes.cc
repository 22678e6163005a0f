// The node pass: removals, patches and chains of the active overrides'
// node parts, applied to every node of one resolution.

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

#include "internal/profile/override.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::profile {
namespace {

using strfmt::Sprintf;

// Runs nodes through the remove and patch patterns of one resolution's overrides, reports what
// changed and warns about what did not apply. The NodeOverrides constructor turns each override
// with a node part into a `Part` and gives equal pattern texts one shared slot, so Apply matches a
// node's name up front and then walks the parts in order, reading the result by slot. Apply also
// records matched patterns and reached servers in `State`. Unmatched and HeaderReach read those
// records, so they belong after the last Apply. ApplyField does the writing for both Apply and the
// free function ApplyPatch.
constexpr std::string_view kHeaders = "transport.headers";

// Keeps "does not apply" apart from "already had this value": the first leads to a warning or a
// skipped entry, the second to neither a warning nor a listed change.
enum class FieldResult { kUnsupported, kUnchanged, kChanged };

// Compares before writing, so a patch that repeats the node's value is not reported as a change. T
// is deduced from both arguments, so the field and the converted value must have exactly the same
// type.
template <class T>
FieldResult Assign(T& slot, T value) {
  if (slot == value) return FieldResult::kUnchanged;
  slot = std::move(value);
  return FieldResult::kChanged;
}

std::vector<std::string> Strings(const tree::Tree& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const tree::Tree& e : v) out.push_back(e.get<std::string>());
  return out;
}

std::map<std::string, std::string> StringMap(const tree::Tree& v) {
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = it.value().get<std::string>();
  return out;
}

// Picks the read by how the number is stored. A float is cut toward zero, so 50.0 becomes 50.
std::int64_t Whole(const tree::Tree& v) {
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return v.get<std::int64_t>();
}

// Returns null for a name that is not in the table. ApplyField then skips the protocol test and
// lets its own field names decide.
const PatchableField* FindField(std::string_view name) {
  for (const PatchableField& f : PatchableFields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Sets one field; the node's TLS and transport records are replaced, never
// edited where another holder could see them (values here own theirs).
FieldResult ApplyField(node::Node& n, std::string_view field, const tree::Tree& v) {
  // The protocol test runs before the value is read or the node is touched. An empty first
  // protocol means the field suits every protocol.
  if (const PatchableField* row = FindField(field); row != nullptr && !row->protocols[0].empty()) {
    if (std::find(row->protocols.begin(), row->protocols.end(), n.type) == row->protocols.end()) {
      return FieldResult::kUnsupported;
    }
  }
  if (field.starts_with("tls.")) {
    // No record is created here, so a patch cannot give TLS to a node that has none.
    if (!n.tls) return FieldResult::kUnsupported;
    node::TLS& t = *n.tls;
    if (field == "tls.sni") return Assign(t.sni, v.get<std::string>());
    if (field == "tls.fingerprint") return Assign(t.fingerprint, v.get<std::string>());
    if (field == "tls.insecure") return Assign(t.insecure, v.get<bool>());
    // Lists are compared and replaced whole, order included; nothing is merged with the node's old
    // entries.
    if (field == "tls.alpn") return Assign(t.alpn, Strings(v));
    return FieldResult::kUnsupported;
  }
  if (field.starts_with("transport.")) {
    if (!n.transport) return FieldResult::kUnsupported;
    node::Transport& t = *n.transport;
    if (field == "transport.host") return Assign(t.host, v.get<std::string>());
    if (field == "transport.path") return Assign(t.path, v.get<std::string>());
    // The new map replaces all the node's headers: a header that the patch does not name is gone
    // afterwards.
    if (field == kHeaders) return Assign(t.headers, StringMap(v));
    return FieldResult::kUnsupported;
  }
  if (field == "ports") return Assign(n.ports, Strings(v));
  if (field == "up_mbps") return Assign(n.up_mbps, Whole(v));
  if (field == "down_mbps") return Assign(n.down_mbps, Whole(v));
  if (field == "min_idle_session") return Assign(n.min_idle_session, Whole(v));
  if (field == "zero_rtt") return Assign(n.zero_rtt, v.get<bool>());
  if (field == "heartbeat") return Assign(n.heartbeat, v.get<std::string>());
  if (field == "congestion") return Assign(n.congestion, v.get<std::string>());
  if (field == "hop_interval") return Assign(n.hop_interval, v.get<std::string>());
  if (field == "udp_relay_mode") return Assign(n.udp_relay_mode, v.get<std::string>());
  if (field == "idle_session_timeout") return Assign(n.idle_session_timeout, v.get<std::string>());
  if (field == "idle_session_check_interval") {
    return Assign(n.idle_session_check_interval, v.get<std::string>());
  }
  return FieldResult::kUnsupported;
}

// True when the node has a username or password that its own protocol would send in the clear. An
// "http" node counts when its TLS record is absent or switched off; a "socks" node counts whatever
// its TLS record says.
bool PlaintextCredentials(const node::Node& n) {
  if (n.username.empty() && n.password.empty()) return false;
  if (n.type == "socks") return true;
  return n.type == "http" && (!n.tls || !n.tls->enabled);
}

// The kind, 'r' for remove or 'p' for patch, keeps equal texts apart: pattern "B" in both lists of
// one override gives two keys, so a removal does not mark the patch as matched.
std::string PatternKey(std::string_view name, char kind, std::string_view pattern) {
  std::string k(name);
  k += '\0';
  k += kind;
  k += pattern;
  return k;
}

}  // namespace

// Lives on the heap behind NodeOverrides, so moving the owner leaves references into it, such as
// the one from active(), valid.
struct NodeOverrides::State {
  // One compiled pattern entry: its pattern key and its pattern's slot.
  struct Entry {
    // Index into `matched`. Two patches of one override with the same match text share it.
    std::size_t key = 0;
    // Index into `patterns`, `hit` and `singles`, shared by all overrides that use the same text.
    std::size_t pattern = 0;
  };
  // One override's node part with its per-patch facts worked out in advance. `patches`,
  // `patch_keys`, `sets_headers` and `sets_insecure` run in step with the override's patch list,
  // and Apply uses one index for all of them.
  struct Part {
    std::size_t override_index = 0;
    std::vector<Entry> removes;
    std::vector<Entry> patches;  // the n-th belongs to the n-th patch
    std::vector<std::string> patch_keys;
    std::vector<char> sets_headers;   // the patch sets transport.headers
    std::vector<char> sets_insecure;  // the patch sets tls.insecure to true
    bool all = false;                 // scope "all"
    std::string subscription;         // the scope's subscription otherwise
  };

  std::vector<Override> active;
  WarningSink warn;
  std::vector<Part> parts;  // the overrides with a node part, in order

  // Distinct pattern texts, matched together by `set` (or one by one by
  // `singles` when the set cannot be built or runs out of memory).
  std::vector<std::string> patterns;
  std::unique_ptr<RE2::Set> set;
  std::vector<std::unique_ptr<RE2>> singles;

  // Set by Apply when an entry takes effect on a node, not when its text merely occurs in a name:
  // an entry out of scope, or behind a removal, stays 0.
  std::vector<char> matched;  // per pattern key
  // PatchKey -> server keys. The inner set drops repeats and gives HeaderReach its sorted order.
  std::map<std::string, std::set<std::string>> reach;

  // Scratch space of Apply.
  std::vector<int> hits;
  // One flag per pattern slot, valid until the next Match. Because Apply shares it across calls,
  // two Apply calls on one object must not overlap.
  std::vector<char> hit;

  // Returns the slot of a text, adding it on first sight. Slots count up from 0 in order of
  // arrival, the same numbering that RE2::Set gives when Compile adds the texts in this order.
  std::size_t Pattern(const std::string& text, std::unordered_map<std::string, std::size_t>& ids) {
    auto [it, fresh] = ids.emplace(text, patterns.size());
    if (fresh) patterns.push_back(text);
    return it->second;
  }

  // Leaves `set` null when a pattern is refused or the joint compilation fails; Match then takes
  // the one-by-one route. `hit` is sized here, so no pattern may be added afterwards.
  void Compile() {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto s = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    bool ok = true;
    for (const std::string& p : patterns) {
      if (s->Add(p, nullptr) < 0) {
        ok = false;
        break;
      }
    }
    if (ok && !patterns.empty() && s->Compile()) set = std::move(s);
    hit.assign(patterns.size(), 0);
  }

  // Compiled on first need and kept, since the joint set normally makes these objects unnecessary.
  void Singles() {
    if (!singles.empty() || patterns.empty()) return;
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const std::string& p : patterns) singles.push_back(std::make_unique<RE2>(p, opts));
  }

  // Fills `hit` with the patterns found in `name`; false when none is.
  bool Match(std::string_view name) {
    std::fill(hit.begin(), hit.end(), 0);
    if (patterns.empty()) return false;
    // A false result from RE2::Set has two meanings, no match or a failed search, and `info.kind`
    // tells them apart. A failure must not pass for "no match", or removals would silently let
    // nodes through.
    if (set) {
      RE2::Set::ErrorInfo info{};
      // Most names hit nothing; the test without the list of hits stops at
      // the first one and allocates nothing.
      if (!set->Match(name, nullptr, &info) && info.kind == RE2::Set::kNoError) return false;
      hits.clear();
      if (info.kind == RE2::Set::kNoError && set->Match(name, &hits, &info)) {
        // RE2::Set reports the indexes its Add calls returned, which equal the pattern slots.
        for (int i : hits) hit[static_cast<std::size_t>(i)] = 1;
        return true;
      }
      if (info.kind == RE2::Set::kNoError) return false;
      // The search ran out of resources. The set is dropped for good, so this name and all later
      // ones go through `singles`.
      set.reset();
    }
    Singles();
    bool any = false;
    for (std::size_t i = 0; i < singles.size(); ++i) {
      // Writes every slot and does not stop at the first hit, because Apply reads the flags of all
      // patterns.
      hit[i] = RE2::PartialMatch(name, *singles[i]) ? 1 : 0;
      any = any || hit[i] != 0;
    }
    return any;
  }

  void Warn(const std::string& override_name, std::string_view code, std::string text,
            const std::string& node_name) {
    if (warn) warn(OverrideWarning{override_name, std::string(code), std::move(text), node_name});
  }
};

// Both id maps are needed only while the parts are built; afterwards entries refer to patterns and
// keys by index. Compile has to come last, once every pattern has its slot.
NodeOverrides::NodeOverrides(std::vector<Override> active, WarningSink warn)
    : s_(std::make_unique<State>()) {
  s_->active = std::move(active);
  s_->warn = std::move(warn);
  std::unordered_map<std::string, std::size_t> pattern_ids;
  std::unordered_map<std::string, std::size_t> key_ids;
  // The size is read before the insertion, so new keys get 0, 1, 2 and so on without gaps, and a
  // known key returns its old number. That lets `matched` be a plain vector.
  auto key_id = [&](std::string key) {
    auto [it, fresh] = key_ids.emplace(std::move(key), key_ids.size());
    return it->second;
  };
  for (std::size_t i = 0; i < s_->active.size(); ++i) {
    const Override& o = s_->active[i];
    if (!o.nodes) continue;
    State::Part part;
    part.override_index = i;
    part.all = o.scope == "all";
    // For scope "all" this holds "all" itself, which is why readers test `part.all` first.
    part.subscription = ScopeSubscription(o);
    for (const std::string& r : o.nodes->remove) {
      part.removes.push_back({key_id(PatternKey(o.name, 'r', r)), s_->Pattern(r, pattern_ids)});
    }
    for (const NodePatch& p : o.nodes->patch) {
      part.patches.push_back(
          {key_id(PatternKey(o.name, 'p', p.match)), s_->Pattern(p.match, pattern_ids)});
      part.patch_keys.push_back(PatchKey(o.name, p.match));
      part.sets_headers.push_back(p.set.count(std::string(kHeaders)) != 0 ? 1 : 0);
      // Only a boolean true counts; a patch that sets the field to false gives no certificate
      // warning.
      auto insecure = p.set.find("tls.insecure");
      part.sets_insecure.push_back(insecure != p.set.end() && insecure->second.is_boolean() &&
                                           insecure->second.get<bool>()
                                       ? 1
                                       : 0);
    }
    s_->parts.push_back(std::move(part));
  }
  s_->matched.assign(key_ids.size(), 0);
  s_->Compile();
}

// Defined here because unique_ptr needs the complete `State` to destroy it. A moved-from object
// holds a null pointer and may only be assigned to or destroyed.
NodeOverrides::~NodeOverrides() = default;
NodeOverrides::NodeOverrides(NodeOverrides&&) noexcept = default;
NodeOverrides& NodeOverrides::operator=(NodeOverrides&&) noexcept = default;

const std::vector<Override>& NodeOverrides::active() const { return s_->active; }

// Changes are made directly on `n` while the outcome gathers the chain and the change list.
// Patches do not touch the name, so the flags from the single Match hold for the whole walk.
NodeOverrides::Outcome NodeOverrides::Apply(node::Node& n, std::string_view source) {
  Outcome out;
  State& s = *s_;
  // Every step below needs a pattern found in the name.
  if (s.parts.empty() || !s.Match(n.name)) return out;
  for (const State::Part& part : s.parts) {
    const Override& o = s.active[part.override_index];
    if (!part.all && part.subscription != source) continue;
    for (const State::Entry& e : part.removes) {
      if (s.hit[e.pattern] != 0) {
        s.matched[e.key] = 1;
        // Ends the walk at once: the override's own patches and all later overrides do not see the
        // node. Earlier patches stay written on `n`, but their changes are left out of the
        // outcome.
        return Outcome{false, {}, {}};
      }
    }
    for (std::size_t k = 0; k < part.patches.size(); ++k) {
      const State::Entry& e = part.patches[k];
      if (s.hit[e.pattern] == 0) continue;
      s.matched[e.key] = 1;
      const NodePatch& patch = o.nodes->patch[k];
      bool skip_headers = false;
      if (part.sets_headers[k] != 0) {
        const std::string server = ServerKey(n.server);
        // A missing server list lets the headers go to any server, while an empty one matches none
        // and holds them back everywhere.
        if (patch.servers.keys &&
            std::find(patch.servers.keys->begin(), patch.servers.keys->end(), server) ==
                patch.servers.keys->end()) {
          skip_headers = true;
        }
        // Recorded even when the headers are held back or the node has no transport record: the
        // reach covers what the pattern matched, not what was written.
        s.reach[part.patch_keys[k]].insert(server);
        if (skip_headers) {
          s.Warn(o.name, kOverrideHeaderSkipped,
                 "transport.headers: saved for other servers, so not sent to this node; give the "
                 "values again to include it",
                 n.name);
        }
      }
      std::vector<std::string> changed;
      for (const auto& [field, value] : patch.set) {
        if (skip_headers && field == kHeaders) continue;
        switch (ApplyField(n, field, value)) {
          case FieldResult::kUnsupported:
            s.Warn(o.name, kOverrideFieldUnsupported,
                   Sprintf("%s: not used by %s nodes; skipped", field, n.type), n.name);
            break;
          case FieldResult::kChanged:
            changed.push_back(field);
            break;
          case FieldResult::kUnchanged:
            break;
        }
      }
      // Depends on the patch and the TLS record, not on a change, so a node that was already
      // insecure is warned about too.
      if (part.sets_insecure[k] != 0 && n.tls) {
        s.Warn(o.name, kOverrideInsecure,
               "skips certificate checks: anyone on the path can pose as the server", n.name);
      }
      if (!patch.via.empty()) {
        // The last matching patch wins: R1 from one and R2 from a later one give R2. Both still
        // list "via" as their change.
        out.via = patch.via;
        changed.push_back("via");
        if (PlaintextCredentials(n)) {
          s.Warn(o.name, kOverrideViaPlaintext,
                 Sprintf("its credentials go through %s unencrypted: whoever runs %s can read them",
                         patch.via, patch.via),
                 n.name);
        }
      }
      // Patches of the same override merge into one entry; a patch that changed nothing leaves no
      // entry.
      if (!changed.empty()) AddChange(out.changes, o.name, changed);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> NodeOverrides::HeaderReach() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, servers] : s_->reach) {
    out.emplace(key, std::vector<std::string>(servers.begin(), servers.end()));
  }
  return out;
}

// Walks entries, not keys, so two patches with the same unmatched text give two warnings. Each
// override reports its removes before its patches.
void NodeOverrides::Unmatched() {
  State& s = *s_;
  for (const State::Part& part : s.parts) {
    const Override& o = s.active[part.override_index];
    for (std::size_t j = 0; j < part.removes.size(); ++j) {
      if (s.matched[part.removes[j].key] == 0) {
        s.Warn(o.name, kOverrideNoMatch,
               Sprintf("nodes.remove %q: matches no node", o.nodes->remove[j]), "");
      }
    }
    for (std::size_t k = 0; k < part.patches.size(); ++k) {
      if (s.matched[part.patches[k].key] == 0) {
        s.Warn(o.name, kOverrideNoMatch,
               Sprintf("nodes.patch %q: matches no node", o.nodes->patch[k].match), "");
      }
    }
  }
}

std::vector<AddedNode> NodeOverrides::Adds(std::string_view source) const {
  std::vector<AddedNode> out;
  for (const State::Part& part : s_->parts) {
    const Override& o = s_->active[part.override_index];
    // "all" overrides answer only the empty source; otherwise their nodes would be added again for
    // every subscription. The prefix test is needed because ScopeSubscription returns a scope
    // without the prefix unchanged, and that text could equal a subscription's name.
    const bool take = source.empty() ? part.all : !part.all && part.subscription == source &&
                                                      o.scope.starts_with("subscription:");
    if (!take) continue;
    for (const ProxyEntry& e : o.nodes->add) out.push_back(AddedNode{e, o.name, o.nodes->via});
  }
  return out;
}

std::string PatchKey(std::string_view override_name, std::string_view match) {
  std::string k(override_name);
  k += '\0';
  k += match;
  return k;
}

std::string ServerKey(std::string_view server) {
  // The emptiness test guards back(), which is undefined on an empty view.
  if (!server.empty() && server.back() == '.') server.remove_suffix(1);
  return ostrel::text::AsciiLower(server);
}

// Writes fields only: chains, server lists and warnings are Apply's work. A field that already had
// the value is not reported as skipped.
std::vector<std::string> ApplyPatch(node::Node& n, const std::map<std::string, tree::Tree>& set) {
  std::vector<std::string> skipped;
  for (const auto& [field, value] : set) {
    if (ApplyField(n, field, value) == FieldResult::kUnsupported) skipped.push_back(field);
  }
  return skipped;
}

std::vector<NodeChange>& AddChange(std::vector<NodeChange>& changes, std::string_view name,
                                   const std::vector<std::string>& fields) {
  auto it = std::find_if(changes.begin(), changes.end(),
                         [&](const NodeChange& c) { return c.override == name; });
  if (it == changes.end()) {
    changes.push_back(NodeChange{std::string(name), {}});
    // Taken anew because push_back may reallocate and invalidate iterators.
    it = std::prev(changes.end());
  }
  for (const std::string& f : fields) {
    if (std::find(it->fields.begin(), it->fields.end(), f) == it->fields.end()) {
      it->fields.push_back(f);
    }
  }
  std::sort(it->fields.begin(), it->fields.end());
  return changes;
}

}  // namespace ostrel::profile
