// Rule layers: the lay over the profile, the choice of the layers that
// apply, their fallbacks and the layer view the build and the explanation
// read back.

#include "internal/daemon/rules/layers.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "internal/daemon/rules/rules.h"
#include "internal/failure/try.h"
#include "internal/profile/override.h"
#include "internal/profile/rule.h"
#include "internal/route/route.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::rules {

namespace {

// The leading comma belongs to the suffix, so cutting it off leaves a match that can take ",route"
// directly.
constexpr std::string_view kNoResolve = ",no-resolve";

// The profile with the overrides' group and rule parts already applied:
// resolving it must not apply them a second time over the layer lines.
profile::Profile WithoutRouteParts(profile::Profile p) {
  for (auto& o : p.overrides) {
    o.groups.reset();
    o.rules.reset();
  }
  return p;
}

// Whether any choice of the layers lays as cleanly as all of them: no
// layer names a group that only another layer brings, a group or DNS host
// that two layers bring is the same in both, none brings DNS policy or a
// MATCH line, and every line parses. Such layers pass their trials
// whenever the profile alone and all of them together resolve.
bool Independent(const profile::Profile& base, const std::vector<Layer>& layers) {
  // LayOver lets the profile's own groups win, so a layer's group with one of these names has no
  // effect and needs no check.
  std::set<std::string, std::less<>> base_groups;
  for (const auto& g : base.groups) base_groups.insert(g.name);
  std::map<std::string, const profile::Group*, std::less<>> brought;
  std::map<std::string, const profile::HostValue*> hosts;
  for (const Layer& l : layers) {
    if (!l.dns_policy.empty()) return false;
    for (const auto& g : l.groups) {
      if (base_groups.contains(g.name)) continue;
      auto [it, fresh] = brought.emplace(g.name, &g);
      // LayOver keeps the first definition of a name. If two layers bring different ones, leaving
      // out the first layer would change what the second one's rules mean.
      if (!fresh && !(*it->second == g)) return false;
    }
    for (const auto& [host, value] : l.dns_hosts) {
      if (base.dns.hosts.contains(host)) continue;
      auto [it, fresh] = hosts.emplace(host, &value);
      if (!fresh && !(*it->second == value)) return false;
    }
  }
  profile::Rule r;
  // A second pass, because `brought` has to be complete before names are judged: a layer may name
  // a group that a later layer brings.
  for (const Layer& l : layers) {
    std::set<std::string, std::less<>> own;
    for (const auto& g : l.groups) own.insert(g.name);
    // Passes a name that no layer brings or that this layer brings itself. A name nobody knows
    // passes as well; the resolve of all layers together has to catch it.
    auto named = [&](std::string_view name) { return !brought.contains(name) || own.contains(name); };
    if (!named(l.via)) return false;
    for (const auto& g : l.groups) {
      if (!std::ranges::all_of(g.proxies, named)) return false;
    }
    for (const auto& m : l.matches) {
      // Parsed in its laid form, since the match alone has no policy. A MATCH row takes whatever
      // reaches it and would hide the rows of the layers below.
      if (!profile::ParseRule(LaidLine(m, l.via), r) || r.type == "MATCH") return false;
    }
    for (const auto& line : l.lines) {
      if (!profile::ParseRule(line, r) || r.type == "MATCH" || !named(r.policy)) return false;
    }
  }
  return true;
}

// Whether two country snapshots hold the same map.
bool SameCountries(const kernel::Countries& a, const kernel::Countries& b) {
  // The same snapshot is settled by its pointer; otherwise the contents are compared. A null
  // snapshot equals only another null one.
  return a == b || (a && b && *a == *b);
}

}  // namespace

std::string TimerGroup(std::string_view layer_id) { return std::string(kTimerPrefix) + std::string(layer_id); }

// Anything but an array, null included, gives no layers. One entry that fails to decode does not
// cost the others.
std::vector<Layer> DecodeLayers(const tree::Tree& t) {
  std::vector<Layer> out;
  if (!t.is_array()) return out;
  for (const tree::Tree& item : t) {
    if (auto l = tree::Decode<Layer>(item)) out.push_back(std::move(*l));
  }
  return out;
}

tree::Tree EncodeLayers(const std::vector<Layer>& layers) {
  if (layers.empty()) return nullptr;
  tree::Tree arr = tree::Tree::array();
  for (const Layer& l : layers) arr.push_back(tree::Encode(l, tree::Form::kJSON));
  return arr;
}

std::string LaidLine(std::string_view match, std::string_view route) {
  const bool no_resolve = match.ends_with(kNoResolve);
  if (no_resolve) match.remove_suffix(kNoResolve.size());
  std::string line(match);
  line += ',';
  line += route;
  if (no_resolve) line += kNoResolve;
  return line;
}

// Gathers the rows of the layers in one block and inserts it in a single step, so that `owners[i]`
// names the layer of row `at + i`.
Laid LayOver(const profile::Profile& p, const std::vector<Layer>& layers,
             const std::map<std::string, std::string>& fallback) {
  Laid out;
  out.profile = p.Clone();
  profile::Profile& q = out.profile;
  std::set<std::string> names;
  for (const auto& g : q.groups) names.insert(g.name);
  std::vector<std::string> block;
  for (const Layer& l : layers) {
    for (const auto& g : l.groups) {
      // `names` grows as groups are added, so the profile's definition wins over a layer's and an
      // earlier layer's over a later one's.
      if (names.insert(g.name).second) q.groups.push_back(g);
    }
    std::string route = l.via;
    // With a fallback, the matches point at a select group holding the layer's route and the
    // fallback, so the layer can end by switching the member. The complete `lines` keep the policy
    // they name.
    if (auto it = fallback.find(l.id); it != fallback.end() && !it->second.empty()) {
      route = TimerGroup(l.id);
      profile::Group timer;
      timer.name = route;
      timer.type = "select";
      timer.proxies = {l.via, it->second};
      q.groups.push_back(std::move(timer));
    }
    for (const auto& m : l.matches) {
      block.push_back(LaidLine(m, route));
      out.owners.push_back(l.id);
    }
    for (const auto& line : l.lines) {
      block.push_back(line);
      out.owners.push_back(l.id);
    }
    // An existing host stays, whether it came from the profile or from an earlier layer.
    for (const auto& [host, value] : l.dns_hosts) q.dns.hosts.try_emplace(host, value);
    q.dns.policy.insert(q.dns.policy.end(), l.dns_policy.begin(), l.dns_policy.end());
  }
  // With three leading device rules `at` is 3, and a block of two rows takes rows 3 and 4. With no
  // device rule the block starts the list.
  out.at = static_cast<int>(profile::DeviceRun(q.rules));
  q.rules.insert(q.rules.begin() + out.at, block.begin(), block.end());
  return out;
}

std::vector<Layer> Slice::StoredLayers() const { return DecodeLayers(kernel_.StateLocked().layers); }

// Changes the state in memory; writing it out is a separate SaveState.
void Slice::SetStoredLayers(const std::vector<Layer>& layers) { kernel_.StateLocked().layers = EncodeLayers(layers); }

// Gives the live layers newest first. Walking the stored list backwards matters for equal creation
// times: the stable sort then keeps the later stored layer in front.
std::vector<Layer> Slice::LiveLayers() {
  const core::Instant now = kernel_.Now();
  std::vector<Layer> stored = StoredLayers();
  std::vector<Layer> out;
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    if (it->Live(now)) out.push_back(std::move(*it));
  }
  std::stable_sort(out.begin(), out.end(), [](const Layer& a, const Layer& b) { return a.created > b.created; });
  return out;
}

void Slice::LayerInvalid(const failure::Error& e, const Layer& layer) {
  // A layer is laid again at many builds; the set of ids keeps the event from being repeated for
  // each of them.
  if (!layer_skipped_.insert(layer.id).second) return;
  kernel_.Record("rules", "%s %q left out: %s", layer.source == "module" ? "module" : "temporary rule", layer.text,
         text::TrimSpace(e.message));
}

// `without` holds none of the layer's rows, so there is nothing to cut out and the row range is
// empty. A profile that does not resolve gives no fallback.
std::string Slice::FallbackFor(const profile::Profile& without, const Layer& layer) {
  if (layer.hosts.empty()) return {};
  auto resolved = kernel_.Resolve(without);
  if (!resolved) return {};
  return FallbackIn(*resolved, 0, 0, layer);
}

// Finds where the layer's sample hosts would go without it: its rows are taken out of `laid`, each
// host is explained, and the rows are put back. The caller gets `laid` as it was and can go on to
// the next layer with the same row numbers.
std::string Slice::FallbackIn(profile::Resolved& laid, std::size_t first, std::size_t count, const Layer& layer) {
  if (layer.hosts.empty()) return {};
  std::vector<profile::Rule>& rules = laid.rules;
  // Clamped to the rules there are, so the range below stays inside the vector.
  first = std::min(first, rules.size());
  count = std::min(count, rules.size() - first);
  const auto from = rules.begin() + static_cast<std::ptrdiff_t>(first);
  std::vector<profile::Rule> own(std::make_move_iterator(from),
                                 std::make_move_iterator(from + static_cast<std::ptrdiff_t>(count)));
  rules.erase(from, from + static_cast<std::ptrdiff_t>(count));
  // A lambda, so that its early returns still reach the code that puts the rows back.
  const std::string common = [&]() -> std::string {
    std::string common;
    for (const auto& host : layer.hosts) {
      route::Request req;
      req.host = host;
      auto ex = route::Explain(laid, {}, false, std::move(req));
      // One host without a certain policy is enough to give up, and so is one that disagrees with
      // the hosts before it: a timer group has a single fallback for the whole layer.
      if (!ex || !ex->uncertain.empty() || ex->policy.empty()) return {};
      if (!common.empty() && ex->policy != common) return {};
      common = ex->policy;
    }
    // A fallback equal to the layer's own route would make the switch pointless, and a rejecting
    // one gets no timer group either.
    if (common == "REJECT" || common == layer.via) return {};
    return common;
  }();
  // The position is computed anew because the erase above invalidated `from`.
  rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(first), std::make_move_iterator(own.begin()),
               std::make_move_iterator(own.end()));
  return common;
}

bool Slice::SameSubNodes(const profile::Profile& p, const std::map<std::string, std::vector<node::Node>>& known) {
  std::size_t n = 0;
  for (const auto& sub : p.subscriptions) {
    // The same filter as in SubNodes. The two must agree, or the count below would not match the
    // snapshot.
    if (sub.name.empty() || sub.url.empty()) continue;
    auto it = known.find(sub.name);
    if (it == known.end() || it->second != kernel_.SubscriptionNodesLocked(sub.name)) return false;
    ++n;
  }
  // Catches a subscription that the snapshot knows and `p` no longer has.
  return n == known.size();
}

std::map<std::string, std::vector<node::Node>> Slice::SubNodes(const profile::Profile& p) {
  std::map<std::string, std::vector<node::Node>> out;
  for (const auto& sub : p.subscriptions) {
    if (!sub.name.empty() && !sub.url.empty()) out[sub.name] = kernel_.SubscriptionNodesLocked(sub.name);
  }
  return out;
}

// Keeps the last resolved lay and reuses it while the profile, the country map and the
// subscriptions' nodes are equal. The shared pointer stays usable for a caller after the entry is
// replaced.
failure::Result<std::shared_ptr<const profile::Resolved>> Slice::ResolveLay(const profile::Profile& laid) {
  const std::shared_ptr<const kernel::CountryMap> countries = kernel_.Countries();
  if (resolved_lay_ && SameCountries(resolved_lay_->countries, countries) && resolved_lay_->laid == laid &&
      SameSubNodes(laid, resolved_lay_->sub_nodes)) {
    return resolved_lay_->resolved;
  }
  // Emptied before the resolve, which may return early, so a failure leaves no old entry behind.
  resolved_lay_.reset();
  OSTREL_TRY_ASSIGN(auto r, kernel_.Resolve(laid));
  auto shared = std::make_shared<const profile::Resolved>(std::move(r));
  resolved_lay_ = ResolvedLay{.laid = laid, .sub_nodes = SubNodes(laid), .countries = countries, .resolved = shared};
  return shared;
}

failure::Result<std::shared_ptr<const profile::Resolved>> Slice::ResolveSaved() {
  const std::shared_ptr<const kernel::CountryMap> countries = kernel_.Countries();
  // The saved profile is recognised by address and revision instead of by content, so an edit has
  // to move the revision for this entry to be renewed.
  if (resolved_saved_ && resolved_saved_->profile == &kernel_.ProfileLocked() && resolved_saved_->rev == kernel_.RevisionLocked() &&
      SameCountries(resolved_saved_->countries, countries) && SameSubNodes(kernel_.ProfileLocked(), resolved_saved_->sub_nodes)) {
    return resolved_saved_->resolved;
  }
  resolved_saved_.reset();
  OSTREL_TRY_ASSIGN(auto r, kernel_.Resolve(kernel_.ProfileLocked()));
  auto shared = std::make_shared<const profile::Resolved>(std::move(r));
  resolved_saved_ = ResolvedSaved{
      .profile = &kernel_.ProfileLocked(), .rev = kernel_.RevisionLocked(), .sub_nodes = SubNodes(kernel_.ProfileLocked()), .countries = countries, .resolved = shared};
  return shared;
}

// The returned pointer leads into `live_lay_` and holds until a later call resets or replaces that
// entry.
failure::Result<const Slice::LiveLay*> Slice::LiveLayLocked() {
  // A mode set by the overlay goes before the profile's own.
  const std::string& mode = kernel_.OverlayModeLocked().empty() ? kernel_.ProfileLocked().mode : kernel_.OverlayModeLocked();
  const std::shared_ptr<const kernel::CountryMap> countries = kernel_.Countries();
  // Taken before a lay: a layer that ends while it is made then differs
  // from the next call's view, which lays again.
  std::vector<std::string> live;
  const core::Instant now = kernel_.Now();
  for (const Layer& l : StoredLayers()) {
    if (l.Live(now)) live.push_back(l.id);
  }
  if (live_lay_ && live_lay_->profile == &kernel_.ProfileLocked() && live_lay_->rev == kernel_.RevisionLocked() && live_lay_->mode == mode &&
      live_lay_->stored == kernel_.StateLocked().layers && live_lay_->live == live && SameCountries(live_lay_->countries, countries) &&
      SameSubNodes(*live_lay_->laid, live_lay_->sub_nodes)) {
    // Another lay, such as a trial of an edit, may have overwritten these since, so a reused lay
    // puts back the view and the timers that belong to it.
    layers_ = live_lay_->layers;
    ovr_ = live_lay_->ovr;
    ForgetTimers();
    for (const auto& [id, fb] : layers_.fallback) timer_fallback_[id] = fb;
    return &*live_lay_;
  }
  live_lay_.reset();
  auto laid = std::make_shared<const profile::Profile>(kernel_.LaidLocked(kernel_.ProfileLocked()));
  OSTREL_TRY_ASSIGN(auto resolved, ResolveLay(*laid));
  // The stored layers are read after the lay, because a lay can prune ended ones; an earlier copy
  // would differ at the next call and force a new lay.
  LiveLay made{.profile = &kernel_.ProfileLocked(), .rev = kernel_.RevisionLocked(), .mode = mode, .stored = kernel_.StateLocked().layers, .live = std::move(live),
               .countries = countries};
  // Both this and the next line read `*laid`, so they must come before it is moved away.
  made.sub_nodes = SubNodes(*laid);
  made.asn_sets = AsnSetNames(*laid);
  made.laid = std::move(laid);
  made.resolved = std::move(resolved);
  made.layers = layers_;
  made.ovr = ovr_;
  live_lay_ = std::move(made);
  return &*live_lay_;
}

// Applies the overrides' routes, gathers the layers, picks those that resolve, finds their
// fallbacks and lays them. It also leaves `layers_`, `ovr_` and the timers describing this lay,
// which LiveLayLocked then copies.
profile::Profile Slice::WithLayers(const profile::Profile& p) {
  fixed_for_.clear();
  profile::OverrideRoutes routes = profile::WithOverrideRoutes(p);
  ovr_.owner = std::move(routes.owner);
  ovr_.warnings = std::move(routes.warnings);
  profile::Profile base = WithoutRouteParts(std::move(routes.profile));

  // Ended layers go; one past its end but not yet ended is only left out:
  // its end (a live switch or a reload, and the event) belongs to the expiry.
  if (!kernel_.StateLocked().layers.is_null()) {
    DropStaleOnce();
    if (PruneEnded()) kernel_.SaveState();
  }
  // The order is the rank in the rule block: temporary rules, newest first, then modules. Of two
  // rows that match, the earlier one decides.
  std::vector<Layer> candidates = LiveLayers();
  for (Layer& m : ModuleLayers(base)) candidates.push_back(std::move(m));
  if (candidates.empty()) {
    // Cleared, so that no row owner or fallback of an earlier lay is read against this profile.
    layers_ = {};
    ForgetTimers();
    return base;
  }

  // The choice is that of the last lay when nothing it was made from changed.
  const std::shared_ptr<const kernel::CountryMap> countries = kernel_.Countries();
  auto same_subs = [&](const std::map<std::string, std::vector<node::Node>>& known) {
    return SameSubNodes(base, known);
  };
  const bool same = layer_choice_ && layer_choice_->candidates == candidates &&
                    SameCountries(layer_choice_->countries, countries) && layer_choice_->base == base &&
                    same_subs(layer_choice_->sub_nodes);
  std::vector<Layer> kept;
  std::map<std::string, std::string> fallback;
  if (same) {
    kept = layer_choice_->kept;
    fallback = layer_choice_->fallback;
  } else {
    bool chosen = false;
    if (Independent(base, candidates)) {
      // Every trial would pass: one resolve of all of them, whose rules
      // less a layer's rows are those of the lay without it.
      Laid all = LayOver(base, candidates);
      auto full = kernel_.Resolve(all.profile);
      // The base has to resolve by itself too; Independent promises passing trials just on that
      // condition.
      if (full && kernel_.Resolve(base)) {
        chosen = true;
        kept = candidates;
        // Walks the block layer by layer: with `at` 1 and a first layer of two rows, that layer
        // has rows 1 and 2 and the next starts at 3. A layer without a fallback still moves the
        // row on.
        auto row = static_cast<std::size_t>(all.at);
        for (const Layer& l : kept) {
          const std::size_t n = l.matches.size() + l.lines.size();
          if (std::string fb = FallbackIn(*full, row, n, l); !fb.empty()) fallback[l.id] = std::move(fb);
          row += n;
        }
      }
    }
    if (!chosen) {
      for (Layer& c : candidates) {
        // Each layer is tried with those kept before it. One that fails leaves the lay but stays
        // in the state, and is not tried again after later layers join.
        kept.push_back(c);
        Laid trial = LayOver(base, kept);
        if (auto r = kernel_.Resolve(trial.profile); !r) {
          LayerInvalid(r.error(), kept.back());
          kept.pop_back();
        }
      }
      // Runs after the choice is final, because a fallback depends on the layers below as well as
      // on those above.
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].hosts.empty()) continue;
        std::vector<Layer> others;
        for (std::size_t j = 0; j < kept.size(); ++j) {
          if (j != i) others.push_back(kept[j]);
        }
        // Laid without fallbacks, so the other layers' matches show their real routes and not the
        // names of timer groups.
        Laid without = LayOver(base, others);
        if (std::string fb = FallbackFor(without.profile, kept[i]); !fb.empty()) fallback[kept[i].id] = std::move(fb);
      }
    }
    // The base and the choice are copied, as the final lay below still needs them; the candidates
    // are done with and can be moved.
    LayerChoice choice{.base = base, .candidates = std::move(candidates), .countries = countries, .kept = kept,
                       .fallback = fallback};
    choice.sub_nodes = SubNodes(base);
    layer_choice_ = std::move(choice);
  }

  Laid laid = LayOver(base, kept, fallback);
  layers_.first = laid.at;
  layers_.owners = std::move(laid.owners);
  layers_.fallback = std::move(fallback);
  ForgetTimers();
  for (const auto& [id, fb] : layers_.fallback) timer_fallback_[id] = fb;
  return std::move(laid.profile);
}

}  // namespace ostrel::daemon::rules
