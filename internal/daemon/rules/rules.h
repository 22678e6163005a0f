#ifndef OSTREL_INTERNAL_DAEMON_RULES_RULES_H_
#define OSTREL_INTERNAL_DAEMON_RULES_RULES_H_

// The rules slice: rule list edits, checks and the route explanation, rule
// layers and temporary rules, rule-set downloads and the rule-set folder,
// rule lists, the Sites view with site routes, app routes and route words.
// The routes call it through `Operations`; it reaches the profile through
// the kernel. The service calls the rest of `Slice` to lay the layers in a
// build, to find the stored rule-set files and to run the standing work.
//
// Locks: the slice's state is guarded by the kernel's main lock (Lock(),
// mu_ in the daemon's order) unless a field says otherwise; its own locks
// are upd_mu_ (before the main lock, held across a download run) and
// store_mu_ and geo_mu_ (leaves after it).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/compile/compile.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/daemon/rules/approute.h"
#include "internal/daemon/rules/layers.h"
#include "internal/daemon/rules/rulesets.h"
#include "internal/netaddr/addr.h"
#include "internal/profile/override.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/route/route.h"
#include "internal/ruleset/ruleset.h"

namespace ostrel::daemon::rules {

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;

  // --- rules: rule list edits, checks, explanation ---
  virtual api::Result<api::RuleList> Rules() = 0;
  virtual api::Result<api::RuleTypes> RuleTypes() = 0;
  // Always an answer: a refused line is "ok" false with the reason.
  virtual api::Result<api::RuleCheckResult> CheckRule(const api::RuleCheck& req) = 0;
  virtual api::Result<api::Change> UpdateRule(const api::RuleUpdate& req) = 0;
  virtual api::Result<api::Change> AddRule(const api::RuleAdd& req) = 0;
  virtual api::Result<api::Change> MoveRule(const api::RuleMove& req) = 0;
  virtual api::Result<api::Change> RemoveRule(const api::RuleRemove& req) = 0;
  // `ctx` ends the host lookup that "resolve" asks for.
  virtual api::Result<route::Explanation> Explain(const core::Context& ctx, const api::ExplainRequest& req) = 0;

  // --- layers: temporary rules ---
  virtual api::Result<api::TempRules> TempRules() = 0;
  virtual api::Result<api::Change> ExtendTemp(const api::TempChange& req) = 0;
  virtual api::Result<api::Change> RemoveTemp(const api::TempChange& req) = 0;

  // --- rulesets: rule-set downloads and rule lists ---
  virtual api::Result<api::RuleSetList> RuleSets() = 0;
  virtual api::Result<api::RuleSetUpdateResult> UpdateRuleSets(const core::Context& ctx,
                                                               const api::RuleSetUpdate& req) = 0;
  virtual api::Result<api::Change> AddRuleList(const core::Context& ctx, const api::RuleListAdd& req) = 0;
  virtual api::Result<std::vector<api::RuleListUpdateResult>> UpdateRuleLists(
      const core::Context& ctx, const std::vector<std::string>& names) = 0;
  virtual api::Result<api::Change> RemoveRuleLists(const api::NamesRequest& req) = 0;

  // --- sites: the Sites view, site routes and app routes ---
  virtual api::Result<api::Sites> Sites() = 0;
  virtual api::Result<api::Change> RouteSite(const api::SiteRouteRequest& req) = 0;
  virtual api::Result<api::Change> RouteApp(const api::AppRoute& req) = 0;
};

// Override ownership and warnings of the last laid profile.
struct OverrideView {
  profile::OverrideOwner owner;
  std::vector<profile::OverrideWarning> warnings;
};

// Where the slice's downloads and rule sets come from; set once.
struct SliceOptions {
  std::string asn_base;  // the per-AS lists' base address
  // How often TempLoop ends the temporary rules that are due.
  std::chrono::nanoseconds temp_every = std::chrono::seconds(5);
};

class Slice final : public Operations {
 public:
  Slice(kernel::Kernel& kernel, SliceOptions opts) : kernel_(kernel), opts_(std::move(opts)) {}
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // --- rules: rule list edits, checks, explanation and the rule order ---
  // The rule order helpers (IsDeviceLine, MatchOf, LeadingRun, ...) are in
  // order.h.
  // The live rule lines with their source marks, and the lines the
  // overrides add or delete. Takes the lock.
  api::Result<api::RuleList> Rules() override;
  // The rule types with the policies, groups and rule sets a rule may name.
  api::Result<api::RuleTypes> RuleTypes() override;
  // The add check (or, with an index, the replace check) on the live
  // profile; never an error.
  api::Result<api::RuleCheckResult> CheckRule(const api::RuleCheck& req) override;
  // Adds a line at a position (device rules stay first, MATCH last; a line
  // of the same type and value is replaced), or with "for"/"until" as a
  // temporary rule.
  api::Result<api::Change> AddRule(const api::RuleAdd& req) override;
  api::Result<api::Change> MoveRule(const api::RuleMove& req) override;
  api::Result<api::Change> RemoveRule(const api::RuleRemove& req) override;
  api::Result<api::Change> UpdateRule(const api::RuleUpdate& req) override;
  // Which listener, rule and node a request takes in the profile the
  // engine runs (layers and overrides laid), the rule index mapped back to
  // the profile's own list, a layer or an override. The host lookup (at
  // most 3 s) runs before the lock is taken.
  api::Result<route::Explanation> Explain(const core::Context& ctx, const api::ExplainRequest& req) override;
  // Fills each connection's rule_line, rule_row and rule_layer from its
  // explanation, where that agrees with the policy the engine took. Takes
  // the lock.
  void NameConnectionRules(std::vector<core::Connection>& conns);
  // The group and node names of `p` as resolved (its own when it does not
  // resolve). Caller holds the lock.
  std::pair<std::vector<std::string>, std::vector<std::string>> PolicyNames(const profile::Profile& p);
  // The one rule check of adding (no index) and replacing (the rule at
  // `index`). The parsed rule comes back in every case, with the refusal
  // when there is one. Caller holds the lock.
  struct CheckedRule {
    profile::Rule rule;
    std::optional<api::Error> error;
  };
  CheckedRule CheckRuleLocked(const profile::Profile& p, std::string_view line, std::optional<std::int64_t> index);

  // --- words: route words ---
  // Whether the resolved live profile has a node of exactly that name; no
  // name is a node while it does not resolve. Caller holds the lock.
  bool IsNode(std::string_view name);
  // The policy a route word names in `p`, the profile being edited (it may
  // get one automatic group appended). Caller holds the lock.
  api::Result<RoutePolicy> PolicyFor(profile::Profile& p, std::string_view word);
  // The same with `is_node` in place of IsNode, so that one node test
  // serves many route words.
  api::Result<RoutePolicy> PolicyFor(profile::Profile& p, std::string_view word, const NodeTest& is_node);
  // A node test that resolves the live profile once, on first need, for one
  // view's computation. Use it under the lock and drop it with the view.
  NodeTest NodeLookup();
  // The route word of a policy of the live profile ("follow" for none).
  // Caller holds the lock.
  std::string RouteWordLocked(std::string_view policy, const NodeTest& is_node);

  // --- layers: rule layers and temporary rules ---
  // The live temporary rules, earliest end first. Takes the lock.
  api::Result<api::TempRules> TempRules() override;
  // Moves a live temporary rule's end (counted from now); nothing is
  // rebuilt. Takes the lock.
  api::Result<api::Change> ExtendTemp(const api::TempChange& req) override;
  // Ends a live temporary rule now: its timer group switched back live, else
  // a reload. Takes the lock.
  api::Result<api::Change> RemoveTemp(const api::TempChange& req) override;
  // Ends the temporary rules that are due (one reload for those that need
  // one). Takes the lock.
  void ExpireTemp();
  // ExpireTemp every `temp_every` until the context ends.
  void TempLoop(const core::Context& ctx);
  // The one way to make a temporary change (caller holds the lock, has
  // checked that the subject may be temporary and calls it only when
  // `t.Wanted()`): `layer` carries subject, matches, via, groups and hosts
  // (lines and DNS entries if wanted); id, source, times and the summary are
  // filled here. The layer alone must resolve over the live profile
  // ("invalid" else). A stored layer of the same subject is replaced. The
  // answer's "temporary" is the new rule. A failed reload keeps the layer
  // (memory and state.json) and answers "unavailable".
  api::Result<api::Change> AddTemp(Layer layer, const api::Temporary& t, const Summary& sum, bool dry_run);
  // The profile of a build with the stored live layers (and module layers)
  // laid over it, the overrides applied and their route parts taken out;
  // sets the layer and override views. Caller holds the lock.
  profile::Profile WithLayers(const profile::Profile& p);
  // The views the last lay left; caller holds the lock.
  const kernel::LayerView& LayersLocked() const { return layers_; }
  const OverrideView& OverridesLocked() const { return ovr_; }
  // The stored layers of state.json (caller holds the lock).
  std::vector<Layer> StoredLayers() const;
  void SetStoredLayers(const std::vector<Layer>& layers);
  // Ends the stored layers with these ids: timer groups switched to their
  // fallback when the engine runs, else a reload is needed (and then every
  // layer that is not live is pruned). Answers whether a reload is needed.
  bool EndLayers(const std::vector<std::string>& ids, bool notify);
  // The saved profile resolved (the Sites page's node names), kept while
  // the profile (object and revision), the country map and the
  // subscriptions' nodes stay. Caller holds the lock.
  failure::Result<std::shared_ptr<const profile::Resolved>> ResolveSaved();

  // --- rulesets: rule-set downloads, the rule-set folder and rule lists ---
  // The downloadable rule sets with their stored copies. Takes the lock briefly.
  api::Result<api::RuleSetList> RuleSets() override;
  // Downloads the named sets (none: all) as a user's request; a dry run
  // only says whether a reload would follow. Holds upd_mu_; takes the lock
  // only to read the targets and to reload.
  api::Result<api::RuleSetUpdateResult> UpdateRuleSets(const core::Context& ctx,
                                                       const api::RuleSetUpdate& req) override;
  // The automatic update's rule-set step: the due sets, downloaded, with a
  // reload when a first copy arrived.
  void FetchDueRuleSets(const core::Context& ctx);
  // Keys of the sets due now, by the service clock. Takes the lock briefly.
  std::vector<std::string> DueRuleSets();
  // The targets of `p` laid with the live layers, then the geo sets.
  // Caller holds the lock.
  std::vector<RuleSetTarget> RuleSetTargets(const profile::Profile& p);
  // The stored files of the rule sets a build of `laid` names; takes no lock
  // but the slice's leaves.
  std::map<std::string, compile::LocalRuleSet> RuleSetFiles(const profile::Profile& laid);
  // Remembers the geo sets a started configuration used (geo.json too).
  void NoteGeoSets(const std::vector<compile::GeoSet>& sets);
  // After the engine started a build: its geo sets, the rule sets it still
  // waits for and the files it loaded. Caller holds the lock.
  void EngineStartedLocked(const std::vector<compile::GeoSet>& geo, std::vector<std::string> pending,
                           std::map<std::string, compile::LocalRuleSet> files);
  // The rule sets a running engine still waits for; none when it does not
  // run or waits for none. Caller holds the lock.
  std::optional<api::RuleDataState> RuleDataState(bool running);
  // Refreshes the layer view for the live profile under the effective mode
  // (caller holds the lock).
  void LayerFixup();
  // Rebuilds the live profile with the stored layers, saves state.json and
  // reloads a running engine (caller holds the lock).
  // `saved` (when given) tells whether state.json was written.
  api::Result<api::Change> ApplyLayers(const Summary& sum, bool dry_run, bool* saved = nullptr);
  // What the rule modules give the lay: one layer per enabled module (in
  // module order), and for the Sites view the name of the module that
  // decides a site (type, value) before the user's own rule, or "". Set
  // once by the service; unset, there are no module layers.
  struct ModuleHooks {
    std::function<std::vector<Layer>(const profile::Profile&)> layers;
    std::function<std::function<std::string(std::string_view, std::string_view)>()> decider;
  };
  void SetModuleHooks(ModuleHooks hooks) { module_hooks_ = std::move(hooks); }
  // Whether a rule-set or rule-list download run is on; takes no lock.
  bool Downloading() const { return rule_busy_.load(); }

  // Rule lists: add (download, convert, store, RULE-SET line after the
  // leading zone), update (per list results) and remove (with the files).
  api::Result<api::Change> AddRuleList(const core::Context& ctx, const api::RuleListAdd& req) override;
  api::Result<std::vector<api::RuleListUpdateResult>> UpdateRuleLists(const core::Context& ctx,
                                                                      const std::vector<std::string>& names) override;
  api::Result<api::Change> RemoveRuleLists(const api::NamesRequest& req) override;

  // The rule-set folder. Base path of a set's files (no extension).
  std::filesystem::path RuleListBase(std::string_view name) const;
  // The set's metadata; the empty record when missing or unreadable.
  RuleListMeta RuleListMetaOf(std::string_view name) const;
  // Writes the set's metadata; failures are ignored.
  void SaveRuleListMeta(std::string_view name, const RuleListMeta& meta);
  // Stores a converted list under the set name (data only when its bytes
  // differ, then fresh metadata); answers whether the data changed.
  failure::Result<bool> StoreRuleList(std::string_view name, const ruleset::List& list);
  // AS number -> prefixes of the stored per-AS sets of `p`.
  std::map<std::string, std::vector<netaddr::Prefix>> AsnPrefixes(const profile::Profile& p);
  // The same in two steps: the per-AS set names `p` downloads, then the
  // stored prefixes of those names.
  std::vector<std::string> AsnSetNames(const profile::Profile& p);
  std::map<std::string, std::vector<netaddr::Prefix>> AsnPrefixesOf(const std::vector<std::string>& names);
  // geo.json: tag -> URL.
  std::map<std::string, std::string> GeoIndex();

  // --- sites: sites view, site routing and app routes ---
  // The saved profile's rules as categories, single sites, rule lists and
  // the final route, each with its route word. Takes the lock.
  api::Result<api::Sites> Sites() override;
  // Gives a category, a site, a rule list or everything else one rule of
  // its own through a route word (or none with "off"); with "for"/"until"
  // as a temporary rule layer. Takes the lock.
  api::Result<api::Change> RouteSite(const api::SiteRouteRequest& req) override;
  // Routes an app's processes through its app group; a later word only
  // switches the group's member when it can. Takes the lock.
  api::Result<api::Change> RouteApp(const api::AppRoute& req) override;
  // Whether every process name has a PROCESS-NAME rule of the live profile
  // pointing at `group`, and none points elsewhere. Caller holds the lock.
  bool AppRoutesThrough(const std::vector<std::string>& matches, std::string_view group);
  // The node lists of the profile's subscriptions, as resolution reads them;
  // what is laid over a profile is kept while they stay the same.
  bool SameSubNodes(const profile::Profile& p, const std::map<std::string, std::vector<node::Node>>& known);
  std::map<std::string, std::vector<node::Node>> SubNodes(const profile::Profile& p);

 private:
  // --- rules (private) ---
  // --- layers (private) ---
  // LayerFixup unless the view is already that of the current state.
  void LayerFixupIfStale();
  std::string LayerKey();
  // The stored layers live now, newest first (caller holds the lock).
  std::vector<Layer> LiveLayers();
  // One layer per enabled rule module, through the module hooks.
  std::vector<Layer> ModuleLayers(const profile::Profile& p) {
    return module_hooks_.layers ? module_hooks_.layers(p) : std::vector<Layer>{};
  }
  // The policy every sample host of `layer` takes in `without` (the profile
  // without the layer); empty when they differ, are uncertain, take REJECT
  // or the layer's own route.
  std::string FallbackFor(const profile::Profile& without, const Layer& layer);
  // The same over `laid`, the resolved lay of every kept layer, with the
  // layer's `count` rows from `first` taken out while it looks.
  std::string FallbackIn(profile::Resolved& laid, std::size_t first, std::size_t count, const Layer& layer);
  // Records once per layer id that the layer was left out of the lay.
  void LayerInvalid(const failure::Error& e, const Layer& layer);
  api::TempRule TempRuleOf(const Layer& layer) const;
  // The index of the live temporary layer `id` among the stored ones.
  api::Result<std::size_t> FindTemp(std::string_view id);
  // Drops every stored layer that is not live; whether any was dropped.
  bool PruneLayers();
  // Drops the layers marked ended; whether any was dropped.
  bool PruneEnded();
  // Once per service: drops silently the layers that ended while it was down.
  void DropStaleOnce();
  // The second member of the layer's timer group as last laid: the layer
  // view's, else that of an earlier lay (the running engine may have it).
  std::string FallbackOf(const std::string& id) const;
  // Forgets the timer fallbacks of layers no longer stored.
  void ForgetTimers();
  // The last lay's choice of layers and fallbacks with what it was made
  // from: the same inputs lay again without trial resolves.
  struct LayerChoice {
    profile::Profile base;
    std::vector<Layer> candidates;
    std::map<std::string, std::vector<node::Node>> sub_nodes;
    kernel::Countries countries;
    std::vector<Layer> kept;
    std::map<std::string, std::string> fallback;
  };
  // The lay last resolved for the explanation, with what that resolve
  // read: a lay made again of the same inputs resolves no second time.
  struct ResolvedLay {
    profile::Profile laid;
    std::map<std::string, std::vector<node::Node>> sub_nodes;
    kernel::Countries countries;
    std::shared_ptr<const profile::Resolved> resolved;
  };
  // Resolve(laid), or the last answer when nothing it reads changed.
  failure::Result<std::shared_ptr<const profile::Resolved>> ResolveLay(const profile::Profile& laid);
  // The saved profile resolved, with what it was made from.
  struct ResolvedSaved {
    const profile::Profile* profile = nullptr;
    std::string rev;
    std::map<std::string, std::vector<node::Node>> sub_nodes;
    kernel::Countries countries;
    std::shared_ptr<const profile::Resolved> resolved;
  };
  // The live profile laid and resolved for the explanation, with the layer
  // and override views of that lay and what it was made from: the saved
  // profile (object and revision), the effective mode, the stored layers
  // and those live at the time, the country map and the subscriptions'
  // nodes. A lay is made again as soon as one of them differs.
  struct LiveLay {
    const profile::Profile* profile = nullptr;
    std::string rev;
    std::string mode;
    tree::Tree stored;
    std::vector<std::string> live;
    kernel::Countries countries;
    std::map<std::string, std::vector<node::Node>> sub_nodes;
    std::shared_ptr<const profile::Profile> laid;
    std::shared_ptr<const profile::Resolved> resolved;
    std::vector<std::string> asn_sets;  // the per-AS sets the lay downloads
    kernel::LayerView layers;
    OverrideView ovr;
  };
  // Moves an explanation's rule index from the live lay's list to where
  // the rule lives: the profile's row, a layer, or an override.
  static void PlaceRule(const LiveLay& live, route::Explanation& ex);
  // The live lay, from live_lay_ when it is still that of the current
  // state (the views are then put back as that lay left them), else laid,
  // resolved and kept. Caller holds the lock.
  failure::Result<const LiveLay*> LiveLayLocked();

  // --- rulesets (private) ---
  // The update with the asked flag (a user's request) and a dry run.
  api::Result<api::RuleSetUpdateResult> UpdateRuleSetsAs(const core::Context& ctx,
                                                         const std::vector<std::string>& names, bool dry_run,
                                                         bool asked);
  // One target's download, checked and converted.
  failure::Result<ruleset::List> FetchRuleSet(const core::Context& ctx, const RuleSetTarget& t);
  // The geo targets, by tag.
  std::vector<RuleSetTarget> GeoTargets();
  // "local" or "waiting". Caller holds the lock.
  std::string Loaded(const RuleSetTarget& t);
  // The set's stored data file when its metadata names one that exists.
  std::optional<compile::LocalRuleSet> LocalFile(std::string_view name) const;
  // Notes a failed download in the set's metadata.
  void NoteRuleSetFailure(std::string_view key, const std::string& message);
  std::string RulesetsDir() const;

  // --- sites (private) ---
  // The temporary forms of RouteSite and RouteApp: a layer for AddTemp;
  // `clone` is the live profile with the group the route word added.
  api::Result<api::Change> RouteSiteTempLocked(const std::string& site, const RoutePolicy& rp,
                                               const profile::Profile& clone, bool off,
                                               const api::SiteRouteRequest& req);
  api::Result<api::Change> RouteAppTempLocked(const std::string& name, const std::vector<std::string>& matches,
                                              const RoutePolicy& rp, const profile::Profile& clone, const Summary& sum,
                                              const api::AppRoute& req);
  // Closes the open connections of these process names; how many.
  int CloseAppConnsLocked(const std::vector<std::string>& matches);

  // --- fields ---
  kernel::Kernel& kernel_;   // set once at construction
  const SliceOptions opts_;  // set once at construction
  ModuleHooks module_hooks_;  // set once before the service runs
  // The lay's views and caches; all under the main lock.
  kernel::LayerView layers_;
  OverrideView ovr_;
  std::set<std::string> layer_skipped_;  // ids already reported as left out
  std::optional<LayerChoice> layer_choice_;
  std::optional<ResolvedLay> resolved_lay_;
  std::optional<ResolvedSaved> resolved_saved_;
  std::optional<LiveLay> live_lay_;
  std::string fixed_for_;                              // the LayerKey the view was refreshed for
  std::map<std::string, std::string> timer_fallback_;  // layer id -> its timer group's second member
  bool stale_dropped_ = false;
  // The rule-set folder and downloads.
  std::mutex upd_mu_;                      // one download run at a time; before the main lock
  std::mutex store_mu_;                    // data and metadata writes; a leaf after the main lock
  std::mutex geo_mu_;                      // geo_used_ and geo.json; a leaf after the main lock
  std::vector<compile::GeoSet> geo_used_;  // under geo_mu_
  std::atomic<bool> rule_busy_{false};     // atomic: a download run is on
  bool files_known_ = false;               // run_files_ holds a started build's map; under the main lock
  std::map<std::string, compile::LocalRuleSet> run_files_;  // the running engine's files; under the main lock
  std::vector<std::string> run_pending_;                    // the sets it waits for; under the main lock
};

// The rows of the route table this slice answers: "GET /v1/rules",
// "GET /v1/rules/types", "POST /v1/rules/check", "POST /v1/rules/update",
// "POST /v1/rules/add", "POST /v1/rules/move", "POST /v1/rules/remove",
// "POST /v1/route/explain", "GET /v1/temporary", "POST /v1/temporary/extend",
// "POST /v1/temporary/remove", "GET /v1/sites", "POST /v1/sites/route",
// "POST /v1/rulelists", "POST /v1/rulelists/remove",
// "POST /v1/rulelists/update", "GET /v1/rulesets", "POST /v1/rulesets/update"
// and "POST /v1/apps/route".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_RULES_H_
