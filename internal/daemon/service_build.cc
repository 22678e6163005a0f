// The engine configuration build: overlay, layers, resolution, compile and
// the engine's own check, and the rule owners that come out of it.

#include <malloc.h>

#include <filesystem>
#include <future>
#include <set>

#include "internal/daemon/service.h"
#include "internal/failure/try.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon {

namespace fs = std::filesystem;

namespace {

// Groups made by temporary rules start with the stopwatch sign and a space.
constexpr std::string_view kTempGroupPrefix = "\xE2\x8F\xB1 ";


template <class T>
void Free(T& part) {
  T().swap(part);
}

void ReleaseRouting(profile::Profile& p) {
  Free(p.proxies);
  Free(p.groups);
  Free(p.rules);
  Free(p.sub_rules);
  Free(p.rule_sets);
}

// The owner of row `row` of the laid rules: a live layer's line or an
// override's rule; empty for the profile's own.
std::string RowOwner(const LayerView& layers, const rules::OverrideView& ovr, int row) {
  const int first = layers.first;
  const int n = static_cast<int>(layers.owners.size());
  if (n > 0 && row >= first && row < first + n) return layers.owners[static_cast<std::size_t>(row - first)];
  if (n > 0 && row >= first + n) row -= n;
  const auto& origin = ovr.owner.origin;
  if (row >= 0 && static_cast<std::size_t>(row) < origin.size() && origin[static_cast<std::size_t>(row)] < 0) {
    if (auto it = ovr.owner.rules.find(row); it != ovr.owner.rules.end()) return "override:" + it->second;
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> RuleLayers(const std::vector<std::string>& keys, const std::vector<int>& origins,
                                              const std::vector<std::string>& layers,
                                              const std::function<std::string(int)>& row_owner) {
  std::map<std::string, std::string> out;
  if (keys.size() != origins.size()) return out;
  if (!layers.empty() && layers.size() != keys.size()) return out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) continue;
    // One search per key: the place found is the hint of the insert.
    auto at = out.lower_bound(keys[i]);
    if (at != out.end() && at->first == keys[i]) continue;
    if (!layers.empty() && !layers[i].empty()) {
      out.emplace_hint(at, keys[i], layers[i]);
    } else if (origins[i] >= 0) {
      out.emplace_hint(at, keys[i], row_owner ? row_owner(origins[i]) : std::string());
    }
  }
  return out;
}

failure::Result<profile::Resolved> Service::Resolve(const profile::Profile& p) {
  return ResolveWith(p, [this](std::string_view name) -> std::span<const node::Node> { return LoadSub(name).nodes; });
}

namespace {

// A country lookup over a shared snapshot: the cache is not copied for
// every resolve.
profile::CountryOf CountryIn(std::shared_ptr<const CountryMap> countries) {
  return [countries = std::move(countries)](std::string_view name) -> std::string {
    auto it = countries->find(name);
    return it == countries->end() ? std::string() : it->second;
  };
}

}  // namespace

failure::Result<profile::Resolved> Service::ResolveWith(const profile::Profile& p,
                                                       const profile::SubscriptionNodes& nodes) const {
  return profile::ResolveWith(p, nodes, CountryIn(Countries()));
}

failure::Result<profile::Resolved> Service::ResolveGroups(const profile::Profile& p) {
  return profile::ResolveGroupsWith(
      p, [this](std::string_view name) -> std::span<const node::Node> { return LoadSub(name).nodes; },
      CountryIn(Countries()));
}

profile::Profile Service::WithOverlay(const profile::Profile& p, const NetOverlay& ov) {
  if (!ov.mode.empty() && ov.mode != p.mode) {
    profile::Profile copy = p.Clone();
    copy.mode = ov.mode;
    return rules_->WithLayers(copy);
  }
  return rules_->WithLayers(p);
}

// WithLayers lives with the rule layers (rules/layers.cc).

std::string Service::RowOwner(int row) const {
  return daemon::RowOwner(rules_->LayersLocked(), rules_->OverridesLocked(), row);
}

// RuleSetFiles, NoteGeoSets and RuleDataState live with the rule-set folder (rules/rulesets.cc).

void Service::RecordStartNotes(const std::vector<std::string>& notes) {
  for (const auto& n : notes) RecordText("select", n);
}

std::map<std::string, std::string> Service::WantedSelections(const profile::Resolved& r, const NetOverlay& ov,
                                                             std::vector<std::string>* notes) {
  return WantedFrom(r, ov, st_.selected, notes);
}

std::map<std::string, std::string> Service::WantedFrom(const profile::Resolved& r, const NetOverlay& ov,
                                                       std::map<std::string, std::string> remembered,
                                                       std::vector<std::string>* notes) {
  std::map<std::string, std::string> sel = usage_->StartSelections(r, std::move(remembered), notes);
  for (const auto& [group, member] : ov.sel) {
    const profile::ResolvedGroup* g = r.Group(group);
    if (g != nullptr && std::find(g->members.begin(), g->members.end(), member) != g->members.end()) {
      sel[group] = member;
    }
  }
  return sel;
}

api::Result<BuildInput> Service::BuildInputLocked(const profile::Profile& p, const NetOverlay& ov, bool detach) {
  // 1. Overrides.
  if (auto errs = profile::CheckOverrides(p); !errs.empty()) {
    std::vector<std::string> lines;
    for (const auto& e : errs) lines.push_back(e.Text());
    return std::unexpected(api::NewError(api::kInvalid, text::Join(lines, "\n"),
                                         "fix the overrides; `ostrel profile check` shows every problem"));
  }
  // 2. Overlay and layers.
  BuildInput in;
  in.laid = EffectiveProfile(WithOverlay(p, ov));
  // 3. Clashes.
  const rules::OverrideView& ovr = rules_->OverridesLocked();
  if (!ovr.owner.clashes.empty()) {
    std::vector<std::string> lines;
    for (const auto& c : ovr.owner.clashes) lines.push_back(strfmt::Sprintf("override %q: %s", c.override, c.text));
    return std::unexpected(api::NewError(api::kInvalid, text::Join(lines, "\n"),
                                         "rename the group or delete the existing one in the same override"));
  }
  in.ov = ov;
  in.overrides = ovr;
  in.layers = rules_->LayersLocked();
  in.remembered = st_.selected;
  in.remote = WantRemote(in.laid);
  in.log_level = LogLevelLocked();
  in.node_checks = node_checks_;
  if (!detach) {
    in.nodes = [this](std::string_view name) -> std::span<const node::Node> { return LoadSub(name).nodes; };
    return in;
  }
  in.nodes = DetachedNodesLocked({&p, &in.laid});
  return in;
}

profile::SubscriptionNodes Service::DetachedNodesLocked(std::initializer_list<const profile::Profile*> of) {
  auto copies = std::make_shared<std::map<std::string, std::vector<node::Node>, std::less<>>>();
  for (const profile::Profile* p : of) {
    for (const auto& s : p->subscriptions) {
      if (!copies->contains(s.name)) (*copies)[s.name] = LoadSub(s.name).nodes;
    }
  }
  return [copies](std::string_view name) -> std::span<const node::Node> {
    auto it = copies->find(name);
    return it == copies->end() ? std::span<const node::Node>() : std::span<const node::Node>(it->second);
  };
}

api::Result<Built> Service::Build(const profile::Profile& p, const NetOverlay& ov, BuildUse use) {
  OSTREL_TRY_ASSIGN(BuildInput in, BuildInputLocked(p, ov, false));
  return BuildFrom(std::move(in), use);
}

api::Result<Built> Service::BuildFrom(BuildInput in, BuildUse use) {
  profile::Profile& laid = in.laid;
  // 4. Resolve; beside it the local rule sets, which read only `laid` and
  // the rule-set folder.
  auto files = std::async(std::launch::async, [this, &laid] { return rules_->RuleSetFiles(laid); });
  auto resolved = ResolveWith(laid, in.nodes);
  if (!resolved) {
    api::Error e = api::NewError(api::kInvalid, resolved.error().message,
                                 "fix the profile; `ostrel profile check` shows every problem");
    if (profile::IsCycle(resolved.error())) e = Reason(std::move(e), "node.via_cycle");
    return std::unexpected(std::move(e));
  }
  {
    std::vector<profile::OverrideWarning> merged = in.overrides.warnings;
    for (auto& w : resolved->override_warnings) {
      if (std::find(merged.begin(), merged.end(), w) == merged.end()) merged.push_back(std::move(w));
    }
    resolved->override_warnings = std::move(merged);
  }
  // 5. Gateway needs root.
  if (laid.gateway && laid.gateway->enabled && !is_root_()) {
    return std::unexpected(api::NewError(
        api::kUnsupported, "gateway mode needs Linux and root",
        "gateway is for Linux routers (OpenWrt): run `ostrel daemon run` as root there; on a computer use enhanced "
        "mode (tun) instead"));
  }
  // 6. Selections.
  Built out;
  out.want_sel = WantedFrom(*resolved, in.ov, std::move(in.remembered), &out.start_notes);
  // 7. Local rule sets.
  out.files = files.get();
  // The resolution holds its own copy of the routing; only the settings of
  // `laid` are read from here on, and a large profile's nodes, groups and
  // rules would otherwise stay beside the compile and the engine's check.
  ReleaseRouting(laid);
  // 8. Compile.
  const bool remote = in.remote;
  compile::CoreConfigOptions opts;
  opts.platform = platform_.empty() ? "linux" : platform_;
  if (auto [snap, known] = Network(); known) opts.snapshot = std::move(snap);
  opts.selections = out.want_sel;
  opts.cache_file = home_.empty() ? std::string() : (fs::path(home_) / "cache.db").string();
  opts.local_rule_sets = out.files;
  opts.geosite_base = geosite_base_;
  opts.geoip_base = geoip_base_;
  std::error_code ec;
  opts.no_ipv6 = !fs::exists("/proc/net/if_inet6", ec) || ec;
  opts.log_level = in.log_level;
  opts.controller_address = remote ? ctrl_tun_ : ctrl_;
  opts.controller_secret = secret_;
  opts.node_checks = in.node_checks;
  if (remote) {
    bool own_types = false;
    for (const auto& g : resolved->groups) {
      if (g.type == "load-balance" || g.type == "fallback" || g.type == "smart") own_types = true;
    }
    opts.helper_too_old = own_types && HelperState() != "ready";
  }
  auto compiled = compile::CoreConfig(*resolved, std::move(opts));
  if (!compiled) {
    return std::unexpected(api::NewError(api::kInvalid, "compile: " + compiled.error().message));
  }
  // 9. Warnings.
  for (const auto& w : resolved->warnings) compiled->warnings.push_back(w);
  for (const auto& w : resolved->override_warnings) {
    compiled->warnings.push_back(w.node.empty()
                                     ? strfmt::Sprintf("override %q: %s", w.override, w.text)
                                     : strfmt::Sprintf("override %q, node %q: %s", w.override, w.node, w.text));
  }
  if (laid.extra.is_object()) {
    std::set<std::string> keys;
    for (const auto& [k, _] : laid.extra.items()) keys.insert(k);
    for (const auto& k : keys) {
      compiled->warnings.push_back(strfmt::Sprintf(
          "unknown profile key %q: ignored (a typo, or a setting of a newer Ostrel; it is kept when the profile is "
          "saved)",
          k));
    }
  }
  // What the caller does not read goes before the engine's check: for a
  // large profile the resolution is as large as the check's own build.
  // The heap the resolve and the compile's threads freed is then handed
  // back, or the check would grow beside it.
  const bool large = resolved->nodes.size() + resolved->rules.size() >= kLargeBuild;
  if (use != BuildUse::kAll) {
    profile::Resolved kept;
    // A stopped engine's change starts nothing, so nothing reads them.
    if (use == BuildUse::kChange && core_->Running()) kept.groups = std::move(resolved->groups);
    *resolved = std::move(kept);
    if (large) malloc_trim(0);
  }
  // 10. The document's text. Besides a start, only a check that keeps what
  // it built reads it, as the check of a running engine's change does; a
  // stopped engine's change starts nothing.
  auto* rc = dynamic_cast<core::RuleChecker*>(core_.get());
  const bool need_text = use == BuildUse::kAll || (use == BuildUse::kChange && core_->Running());
  if (need_text || rc == nullptr || !rc->ChecksTheTreeAlone()) out.json = tree::WriteJSON(compiled->config, 2);
  // 11. The engine's check.
  std::vector<std::string> keys;
  const char* kCheckHint = "this build may lack a protocol (see build tags) or the config uses an unsupported option";
  if (rc != nullptr) {
    // Only a build for every use shows its document after the check; the
    // others give it to the engine, which keeps parts of it.
    auto checked = use == BuildUse::kAll ? rc->CheckRulesOf(compiled->config, out.json)
                                         : rc->CheckRulesTaking(std::move(compiled->config), out.json);
    if (!checked)
      return std::unexpected(api::NewError(api::kInvalid, checked.error().message, std::string(kCheckHint)));
    keys = std::move(*checked);
  } else if (auto s = core_->Check(out.json); !s) {
    return std::unexpected(api::NewError(api::kInvalid, s.error().message, std::string(kCheckHint)));
  }
  // 12. Rule owners.
  out.rule_owners = RuleLayers(keys, compiled->rule_origin, compiled->rule_layer,
                               [&in](int row) { return daemon::RowOwner(in.layers, in.overrides, row); });
  out.resolved = std::move(*resolved);
  out.result = std::move(*compiled);
  // Read after this only to show the document.
  if (use != BuildUse::kAll) {
    out.result.config = tree::Tree();
    // The check's instance is freed by now; what follows the build (the
    // saved form, the status) would otherwise grow beside its heap.
    if (large) malloc_trim(0);
  }
  return out;
}

void Service::KeepBuiltLocked(Built& b) {
  want_sel_ = b.want_sel;
  compiled_files_ = std::move(b.files);
  built_geo_ = b.result.geo_sets;
  built_pending_ = b.result.pending;
  built_rules_ = std::move(b.rule_owners);
}

void Service::CaptureSelection(const NetOverlay& ov) {
  auto groups = core_->Groups();
  if (!groups) return;
  for (const auto& g : *groups) {
    if (ov.sel.contains(g.name) || g.name.starts_with(kTempGroupPrefix)) continue;
    if (g.type != "select" || g.selected.empty()) continue;
    st_.selected[g.name] = g.selected;
  }
  SaveState();
}

failure::Result<std::vector<core::GroupState>> Service::GroupsFrom(
    bool running, failure::Result<std::vector<core::GroupState>> states) {
  if (!running) {
    OSTREL_TRY_ASSIGN(auto r, ResolveGroups(*prof_));
    states = IdleGroups(std::move(r));
  }
  if (!states) return states;
  // Shown as the profile writes them: the engine runs some types as
  // others, and a group left without members as a select of REJECT.
  for (auto& s : *states) {
    for (const auto& g : prof_->groups) {
      if (g.name == s.name && !g.type.empty()) s.type = g.type;
    }
  }
  return states;
}

std::vector<core::GroupState> Service::IdleGroups(profile::Resolved&& r) {
  // The rest of a large resolution goes before the states are made.
  std::vector<profile::ResolvedGroup> groups = std::move(r.groups);
  r = profile::Resolved{};
  std::vector<core::GroupState> out;
  for (auto& g : groups) {
    core::GroupState s;
    s.name = g.name;
    s.type = g.type;
    s.members = std::move(g.members);
    if (g.type == "load-balance") s.strategy = g.strategy.empty() ? "round-robin" : g.strategy;
    auto it = st_.selected.find(g.name);
    if (it != st_.selected.end() && std::find(s.members.begin(), s.members.end(), it->second) != s.members.end()) {
      s.selected = it->second;
    } else if (!s.members.empty()) {
      s.selected = s.members.front();
    }
    out.push_back(std::move(s));
  }
  return out;
}

failure::Result<std::vector<core::GroupState>> Service::GroupsLocked() {
  const bool running = core_->Running();
  return GroupsFrom(running, running ? core_->Groups() : std::vector<core::GroupState>{});
}

}  // namespace ostrel::daemon
