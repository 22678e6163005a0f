#ifndef OSTREL_INTERNAL_DAEMON_SERVICE_H_
#define OSTREL_INTERNAL_DAEMON_SERVICE_H_

// The one Service per data folder: it owns the profile and its revision,
// state.json, the subscription caches and the engine (in both programs the
// switching engine), and every operation of the API ends in one of its
// methods.
//
// Locks, outermost first: a thread holding one takes only locks below it.
//   settings_mu_     one settings edit at a time (settings, DNS hosts)
//   upd_mu_          one rule-set download run at a time, held across the
//                    downloads (so never taken under mu_)
//   mu_              the main lock: the profile and its revision, state.json's
//                    record, the subscription caches, the last build and the
//                    running engine's view of it, the layers and their lays
//   net_mu_          the network snapshot
//   sp_mu_           the system-proxy reading kept for a moment
//   geo_mu_          the geo sets in use and geo.json
//   store_mu_        the rule-set folder's data and metadata files
//   trace_mu_        the trace address
//   state_file_mu_   the write of state.json (the newest snapshot wins)
//   state_queue_mu_  the state writer's queue
//   fallback_mu_     fallback_now_ (neither is used yet)
//   bg_.mu           the background tasks' count
// The locks after mu_ are leaves: each is held only over its own fields or
// files and never while another service lock is taken. Innermost come the
// stores' own locks (delays_, regions_, usage_, unlock_, speed_,
// status_share_, and the slices' stores: records_'s event log, notes, log
// ring and log state, traffic_'s samples), each held only inside one of the
// store's calls; the engine is called with any of the above held. The
// records slice's alert watch is under mu_.
// Every field says which lock guards it, or that it is set once at
// construction (before any other thread sees the service) or atomic.
// Methods whose name ends in "Locked", and the private steps documented
// "caller holds mu_", expect mu_ held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/api.h"
#include "internal/backup/backup.h"
#include "internal/compile/compile.h"
#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/core/records.h"
#include "internal/daemon/approute.h"
#include "internal/daemon/base/coalesce.h"
#include "internal/daemon/delays.h"
#include "internal/daemon/download.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/daemon/layers.h"
#include "internal/daemon/nodes/nodes.h"
#include "internal/daemon/backups/backups.h"
#include "internal/daemon/records/records.h"
#include "internal/daemon/regions.h"
#include "internal/daemon/rulesets.h"
#include "internal/daemon/server_routes.h"
#include "internal/daemon/kernel/stores.h"
#include "internal/daemon/subedit.h"
#include "internal/daemon/base/summary.h"
#include "internal/daemon/traffic/traffic.h"
#include "internal/failure/error.h"
#include "internal/netinfo/netinfo.h"
#include "internal/profile/override.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/ruleset/ruleset.h"
#include "internal/sysproxy/sysproxy.h"

namespace ostrel::daemon {

// --- Collaborators ---

// Whether an edit only turns off TUN, IPv6 or LAN access.
bool SafeOff(const profile::Profile& current, const profile::Profile& next);
// Whether "host:port" names the same proxy as host and port.
bool SameProxyServer(std::string_view server, std::string_view host, int port);
// The API error of a system-proxy failure.
api::Error SysErr(const failure::Error& e);

// The desktop's proxy setting as the service drives it.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual failure::Status Enable(std::string_view host, int port) = 0;
  virtual failure::Status Disable() = 0;
  virtual failure::Result<sysproxy::Status> Get() = 0;
};

// The real desktop setting (package sysproxy).
std::shared_ptr<SystemProxy> OsProxy();
// A setter that refuses everything as unsupported.
std::shared_ptr<SystemProxy> NoSystemProxy();

// Moves the engine between this process and the root helper. The switching
// engine offers it; tests may hand in an engine implementing it.
class Switcher {
 public:
  virtual ~Switcher() = default;
  virtual bool HelperReady(const core::Context& ctx) = 0;
  virtual bool Remoted() = 0;
  virtual failure::Status UseRemote(bool want) = 0;
};
class HelperRunningReporter {
 public:
  virtual ~HelperRunningReporter() = default;
  virtual bool HelperRunning() = 0;
};
class HelperVersionReporter {
 public:
  virtual ~HelperVersionReporter() = default;
  virtual std::string HelperVersion() = 0;
};

// Other proxy clients' configurations found on this computer.
class MigrationDetector {
 public:
  virtual ~MigrationDetector() = default;
  virtual std::vector<std::string> Detect() = 0;
};
// The detector of this system; it finds nothing yet.
std::shared_ptr<MigrationDetector> SystemMigration();

// The store of the WebDAV password and the backup passphrase.
using SecretStore = secretstore::Store;

// How to install the helper by hand.
using HelperSetup = api::HelperSetup;

inline constexpr std::string_view kDefaultUpdateAPI = "https://api.github.com/repos/ostrel/ostrel/releases/latest";
inline constexpr std::string_view kDefaultTraceURL = "https://ipinfo.io/json";
// The two addresses a location attempt falls back to, in this order.
inline constexpr std::string_view kDefaultGeoIPURL = "https://api.ip.sb/geoip";
inline constexpr std::string_view kDefaultCDNTraceURL = "https://www.cloudflare.com/cdn-cgi/trace";

struct ServiceOptions {
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<MigrationDetector> migration;
  std::function<failure::Result<tree::Tree>(const core::Context&, const std::vector<std::string>&)> collect_network;
  std::string home;
  std::shared_ptr<core::Core> core;  // required
  std::shared_ptr<SystemProxy> sys;  // empty: OsProxy()
  // The service's HTTP client; its defaults are the real one (direct, the
  // system's CAs, 30 s in all, 20 s to the answer header, 15 s for TLS).
  HTTPClient http;
  std::string app_exe;
  // Where a location attempt asks, then its two fallbacks; empty: the
  // defaults above (or $OSTREL_TRACE_URL, $OSTREL_GEOIP_URL and
  // $OSTREL_CDN_TRACE_URL when set).
  std::string trace_url;
  std::string geoip_url;
  std::string cdn_trace_url;
  // Where the geo sets ("<base>geosite-<name>.srs", "<base>geoip-<name>.srs")
  // and the per-AS lists ("<base>AS<number>.json") are downloaded from;
  // empty: $OSTREL_GEOSITE_BASE_URL, $OSTREL_GEOIP_BASE_URL and
  // $OSTREL_ASN_BASE_URL when set, else the public defaults.
  std::string geosite_base_url;
  std::string geoip_base_url;
  std::string asn_base_url;
  std::function<failure::Status()> install_helper;
  HelperSetup helper_setup;
  std::function<failure::Status(const std::string&)> install_update;
  std::string no_updates;
  bool server = false;
  std::string update_api;
  std::string platform;
  std::function<failure::Result<netinfo::Snapshot>(const core::Context&)> net_read;
  // Injected time; empty: the wall clock.
  std::function<core::Instant()> clock;
  // Whether the process runs as root; empty: geteuid() == 0.
  std::function<bool()> is_root;
  // How often the background loop runs the automatic subscription update.
  std::chrono::nanoseconds sub_update_every = std::chrono::seconds(60);
  // How often the background loop ends the temporary rules that are due.
  std::chrono::nanoseconds temp_every = std::chrono::seconds(5);
  // How long a connection may go on, after a reload, on the core that took it.
  std::chrono::nanoseconds drain_time = std::chrono::minutes(10);
};

// The data folder: $OSTREL_HOME, else the configuration folder + "ostrel".
failure::Result<std::string> DefaultHome();

// The profile's revision: 12 hex digits of the SHA-256 of its YAML form.
std::string Revision(const profile::Profile& p);
// The same of the profile's YAML text.
std::string RevisionOf(std::string_view yaml);

// A loopback address with a port the system picked. Fails after 20 refused
// attempts: "daemon: cannot listen on 127.0.0.1: %v (is the loopback
// interface up?)".
failure::Result<std::string> PrivateAddr();
// The first port of first..last that can be listened on, as "127.0.0.1:P";
// the first port when none can.
std::string FreeListen(int first, int last);

// Lifts the restored mark of entries whose node supplies its missing fields.
void ClearRestoredMarks(profile::Profile& p);
// Keeps the selections whose group is not a profile group or is a select group.
std::map<std::string, std::string> SelectOnly(const profile::Profile& p,
                                              const std::map<std::string, std::string>& selected);
// Owner of each rule key: see the rule-owner mapping in service_build.cc.
std::map<std::string, std::string> RuleLayers(const std::vector<std::string>& keys, const std::vector<int>& origins,
                                              const std::vector<std::string>& layers,
                                              const std::function<std::string(int)>& row_owner);

// The active per-network policy.
struct NetOverlay {
  std::string policy;
  std::string def;  // the policy as JSON
  std::string mode;
  std::map<std::string, std::string> sel;
  friend bool operator==(const NetOverlay&, const NetOverlay&) = default;
};
NetOverlay OverlayFor(const profile::Profile& p, bool known, const NetOverlay& current,
                      const netinfo::Snapshot& snap);

using kernel::LayerView;
// Override ownership and warnings of the last laid profile.
struct OverrideView {
  profile::OverrideOwner owner;
  std::vector<profile::OverrideWarning> warnings;
};

// What build answers.
struct Built {
  profile::Resolved resolved;
  compile::Result result;
  std::string json;
};

// Where stopCoreLocked got.
struct StopOutcome {
  bool proxy_off = false;
  std::optional<failure::Error> proxy_error;
  std::optional<failure::Error> stop_error;
};

// The background task group (defined with the API server).
struct BackgroundGroup {
  std::once_flag once;
  core::Context ctx;             // set once, under `once`; it locks itself
  std::mutex mu;                 // after the service's mu_
  std::condition_variable done;  // waits on mu
  std::int64_t running = 0;      // under mu
};
using kernel::Task;

class Service : public Operations, public kernel::Kernel {
 public:
  // Builds the service from the data folder; starts nothing.
  static failure::Result<std::unique_ptr<Service>> New(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- Engine lifecycle ---
  api::Result<api::Change> Start(bool system_proxy, bool dry_run) override;
  api::Result<api::Change> Stop() override;
  api::Change StopPreview() override;
  void Shutdown();
  failure::Status Resume();
  void HandOffToHelper();
  // "", "missing", "outdated" or "ready". Takes no lock.
  std::string HelperState() override;
  bool HelperRunning();
  std::string HelperVersion();

  // --- Status and the profile as a whole ---
  api::Status Status() override;
  api::Profile GetProfile(bool reveal) override;
  api::Result<api::Change> PutProfile(const api::Profile& req) override;
  api::Result<api::Change> CheckProfile(std::string_view yaml) override;
  // The compiled configuration; without `reveal` every known secret is "***".
  api::Result<std::string> Compiled(bool reveal) override;
  void SetAppShow(std::function<void(const std::vector<std::string>&)> show);
  bool ShowApp(const std::vector<std::string>& args) override;

  // --- Records (the records slice) ---
  records::Records& RecordsSlice() override { return *records_; }
  // Records an event with a stable code (and considers it for a notification).
  api::Event EventCode(std::string_view kind, std::string_view code, const api::Args& args,
                       std::string_view text) override;
  // Runs the alert watcher with the latency cache until the context ends.
  void WatchAlerts(const core::Context& ctx);
  // The log ring and its level and secrets, for the command line's capture.
  records::LogRing& LogRingRef() { return records_->LogRingRef(); }
  const records::LogState& LogStateRef() const { return records_->LogStateRef(); }
  // Registers a secret to redact from the logs (the API token, passwords).
  void AddLogSecret(std::string secret);

  // --- traffic: live rates and connections (the traffic slice) ---
  traffic::Meter& TrafficSlice() override { return *traffic_; }

  // --- Network ---
  std::pair<netinfo::Snapshot, bool> Network();
  // Reads the network once through the options' reader.
  void RefreshNetwork(const core::Context& ctx);

  // --- Background group (defined with the API server) ---
  // Runs the task on a thread of its own with a child of `ctx` that also
  // ends when the group stops.
  void GoBackground(const core::Context& ctx, Task task) override;
  // Ends every task's context and waits for them, at most 15 s.
  void StopBackground();

  // --- Read-only views for tests and the API ---
  std::string Home() const override { return home_; }
  std::string CurrentRevision() override;
  profile::Profile CurrentProfile() override;
  State StateCopy();
  core::Instant Now() const override;
  std::shared_ptr<core::Core> Engine() const override { return core_; }

  // --- Kernel: the main lock and what it guards ---
  std::unique_lock<std::mutex> Lock() override { return std::unique_lock(mu_); }
  const profile::Profile& ProfileLocked() const override { return *prof_; }
  const std::string& RevisionLocked() const override { return rev_; }
  State& StateLocked() override { return st_; }
  const LayerView& LayersLocked() const override { return layers_; }
  api::Event RecordText(std::string_view kind, std::string text) override;
  // For the nodes slice.
  kernel::ChangeAnswer ApplyOwnMode(profile::Profile p, const Summary& sum) override;
  api::Result<void> SaveProfileUnbuilt(profile::Profile p) override;
  void WantSelection(const std::string& group, const std::string& member) override { want_sel_[group] = member; }
  std::map<std::string, api::NodeDelay> RecentDelays() const override;

  // --- Change transaction ---
  api::Result<api::Change> ChangeProfileWithBackup(const Summary& sum, bool dry_run,
                                                   const kernel::Edit& edit) override;

  // --- Settings ---
  api::Settings Settings() override;
  api::Result<api::Change> SetSettings(const api::Settings& s) override;
  api::Result<api::Change> PatchSettings(const api::SettingsPatch& patch) override;
  bool LaunchSilently();
  bool LightweightWindow();
  bool MenuBarSpeed();
  failure::Status RefreshLoginItem();
  std::optional<std::map<std::string, std::string>> GlobalHotkeys();
  failure::Status SaveGlobalHotkeys(const std::map<std::string, std::string>& keys);
  api::Result<api::Change> SetDNSHost(const api::DNSHostSet& req) override;
  api::Result<api::Change> RemoveDNSHost(const api::DNSHostRemove& req) override;
  bool QuickLinkTrusted(std::string_view kind);
  void TrustQuickLink(std::string_view kind);

  // --- words: route words and group edits ---
  // Adds the group, or replaces the one of that name in its place.
  api::Result<api::Change> SetGroup(const api::GroupSet& req) override;
  // Removes a group nothing refers to any more.
  api::Result<api::Change> RemoveGroup(const api::GroupRemove& req) override;
  // Whether the resolved live profile has a node of exactly that name; no
  // name is a node while it does not resolve. Caller holds mu_.
  bool IsNode(std::string_view name);
  // The policy a route word names in `p`, the profile being edited (it may
  // get one automatic group appended). Caller holds mu_.
  api::Result<RoutePolicy> PolicyFor(profile::Profile& p, std::string_view word);
  // A node test that resolves the live profile once, on first need, for one
  // view's computation. Use it under mu_ and drop it with the view.
  NodeTest NodeLookup();
  // --- end words ---

  // --- select: group states, selection, delay tests and the latency cache ---
  // Every group's state; asks the engine before taking mu_.
  api::Result<std::vector<core::GroupState>> Groups() override;
  // Switches a select group's member by hand (engine, state.json, event).
  api::Result<api::Change> Select(const api::SelectRequest& req) override;
  // Latency tests through the running engine; fills the latency cache.
  api::Result<api::TestResult> Test(const core::Context& ctx, const api::TestRequest& req) override;
  // A smart group's view of one destination.
  api::Result<core::GroupProbe> ProbeGroup(const core::Context& ctx, const api::GroupProbeRequest& req) override;
  // The latency cache's entries of the last ten minutes. Takes no lock but
  // the cache's own, so it may be called with mu_ held.
  api::Delays Delays();
  // "GET /v1/delays": "max_age" seconds (absent or empty: 600, 0: all).
  api::Result<api::Delays> DelaysQuery(const Query& query) override;
  // The latency cache itself (its own lock is innermost).
  DelayCache& DelayCacheRef() { return delays_; }
  // --- end select ---

  // --- nodes: node list, lines, mode, nicknames, sharing and export (the nodes slice) ---
  nodes::Slice& NodesSlice() override { return *nodes_; }
  // --- end nodes ---

  // --- backups: recovery points, export, restore, scheduled backups (the backups slice) ---
  backups::Slice& BackupsSlice() override { return *backups_; }
  api::Result<void> CheckRestoreLocked(const profile::Profile& p, const std::map<std::string, std::string>& selected,
                                       const std::map<std::string, SubCache>& fetched) override;
  kernel::ChangeAnswer ApplyRestoreLocked(profile::Profile p, const std::map<std::string, std::string>& selected,
                                          const std::map<std::string, SubCache>& fetched,
                                          std::vector<std::string>& warnings) override;
  bool SubscriptionHasNodesLocked(std::string_view name) override;
  failure::Result<SubCache> FetchSubscription(const core::Context& ctx, std::string_view url) override;
  // The store given at construction, else the one chosen on first use.
  secretstore::Store& Secrets() override;
  void RememberSecret(std::string_view value) override;
  // --- end backups ---

  // --- regions: node exit locations ---
  // Replaces the trace address for the attempts that start afterwards.
  void SetTraceURL(std::string url);
  // The location cache's copy; takes no service lock and never fails.
  api::Result<api::RegionMap> Regions() override;
  // Locates the named nodes (none: every node of the live profile) through
  // each node, at most 6 at a time, 10 s per node; entries located within
  // 24 hours are skipped unless forced. Answers the whole cache.
  api::Result<api::RegionMap> LocateNodes(const core::Context& ctx, const std::vector<std::string>& names,
                                          bool force) override;
  // --- end regions ---

  // --- subs: subscription downloads ---
  // The service's HTTP client (set once at construction).
  const HTTPClient& HTTP() const { return http_; }
  // Downloads the subscription at `url` into a fresh cache record: nodes
  // (names made unique), format, skipped entries, times, the suggested
  // interval and the plan usage. When the direct try fails and the engine
  // runs, tries once more through the main listener as an HTTP proxy. The
  // failure's text is scrubbed of the address's secrets; a body over 32 MiB
  // is "sub.format". Takes mu_ only to
  // read the listener; stores nothing.
  std::expected<SubCache, FetchError> Fetch(const core::Context& ctx, std::string_view url);
  // --- end subs ---

  // --- subadd: subscription list, add, install and remove ---
  // The subscriptions in profile order with their download state and plan;
  // each URL masked unless `secrets`. Takes mu_.
  api::Result<std::vector<api::SubscriptionInfo>> Subscriptions(bool secrets) override;
  // Adds a subscription, downloading it first when asked (without mu_), and
  // points the request's group at it. Takes mu_ around the download.
  api::Result<api::Change> AddSubscription(const core::Context& ctx, const api::SubscriptionAdd& req) override;
  // Drops the named subscriptions from the profile and their groups; their
  // cache files go after a real run. Takes mu_.
  api::Result<api::Change> RemoveSubscription(const api::NamesRequest& req) override;
  // A subscription link: updates the subscription of exactly that URL, else
  // adds it under a free name (12h, the main group), downloading it first.
  // Its own 90 s limit. Takes mu_ only for short steps.
  api::Result<api::Change> InstallSubscription(const api::SubscriptionInstall& req);
  // The first subscription of exactly this URL; empty when none. Takes mu_.
  std::string SubscriptionWithURL(std::string_view url);
  // --- end subadd ---

  // --- subupdate: subscription updates and the automatic update ---
  // Downloads the named subscriptions (none: all of them), one after another
  // without mu_, records each outcome in its cache record (a failure keeps
  // the old nodes and counts one more failure; a new plan alert notifies
  // once) and applies the new node lists with one change transaction. When
  // that transaction fails, the records it was to bring in are put back.
  // "not_found" when no name matches. Takes mu_ itself.
  api::Result<std::vector<api::SubscriptionUpdateResult>> UpdateSubscriptions(
      const core::Context& ctx, const std::vector<std::string>& names) override;
  // The background run: updates the subscriptions whose interval (shortened
  // after failures: 5 min doubling per failure) has passed by Now(), then
  // the rule sets that are due. Takes mu_ only to decide.
  void AutoUpdate(const core::Context& ctx);
  // The names AutoUpdate would update at `now`, in profile order. Caller holds mu_.
  std::vector<std::string> DueSubscriptionsLocked(core::Instant now);
  // --- end subupdate ---

  // --- subedit: subscription edits with preview ---
  // What an edit of the subscription's settings would do to its cached
  // nodes: their names, which stay, and which references follow a renamed
  // node or lose a dropped one. Saves nothing. Takes mu_.
  api::Result<api::SubscriptionPreview> PreviewSubscription(const api::SubscriptionSet& req) override;
  // Applies the edit through the change transaction: references to renamed
  // nodes are rewritten, remembered selections move to the new names (also
  // in the running engine), dropped nodes still in use give warnings.
  // Takes mu_.
  api::Result<api::Change> SetSubscription(const api::SubscriptionSet& req) override;
  // --- end subedit ---

  // --- rules: rule list edits, checks, explanation and the rule order ---
  // The rule order helpers (IsDeviceLine, MatchOf, LeadingRun, ...) are in
  // rules.h.
  // The live rule lines with their source marks, and the lines the
  // overrides add or delete. Takes mu_.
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
  // most 3 s) runs before mu_ is taken.
  api::Result<route::Explanation> Explain(const core::Context& ctx, const api::ExplainRequest& req) override;
  // Fills each connection's rule_line, rule_row and rule_layer from its
  // explanation, where that agrees with the policy the engine took.
  void NameConnectionRules(std::vector<core::Connection>& conns) override;
  // The group and node names of `p` as resolved (its own when it does not
  // resolve). Caller holds mu_.
  std::pair<std::vector<std::string>, std::vector<std::string>> PolicyNames(const profile::Profile& p);
  // The one rule check of adding (no index) and replacing (the rule at
  // `index`). The parsed rule comes back in every case, with the refusal
  // when there is one. Caller holds mu_.
  struct CheckedRule {
    profile::Rule rule;
    std::optional<api::Error> error;
  };
  CheckedRule CheckRuleLocked(const profile::Profile& p, std::string_view line, std::optional<std::int64_t> index);
  // --- end rules ---

  // --- layers: rule layers and temporary rules ---
  // The live temporary rules, earliest end first. Takes mu_.
  api::Result<api::TempRules> TempRules() override;
  // Moves a live temporary rule's end (counted from now); nothing is
  // rebuilt. Takes mu_.
  api::Result<api::Change> ExtendTemp(const api::TempChange& req) override;
  // Ends a live temporary rule now: its timer group switched back live, else
  // a reload. Takes mu_.
  api::Result<api::Change> RemoveTemp(const api::TempChange& req) override;
  // Ends the temporary rules that are due (one reload for those that need
  // one). Takes mu_.
  void ExpireTemp();
  // ExpireTemp every `temp_every` until the context ends.
  void TempLoop(const core::Context& ctx);
  // --- end layers ---

  // --- rulesets: rule-set downloads, the rule-set folder and rule lists ---
  // The downloadable rule sets with their stored copies. Takes mu_ briefly.
  api::Result<api::RuleSetList> RuleSets() override;
  // Downloads the named sets (none: all) as a user's request; a dry run
  // only says whether a reload would follow. Holds upd_mu_; takes mu_ only
  // to read the targets and to reload.
  api::Result<api::RuleSetUpdateResult> UpdateRuleSets(const core::Context& ctx,
                                                       const api::RuleSetUpdate& req) override;
  // The automatic update's rule-set step: the due sets, downloaded, with a
  // reload when a first copy arrived.
  void FetchDueRuleSets(const core::Context& ctx);
  // Keys of the sets due now, by the service clock. Takes mu_ briefly.
  std::vector<std::string> DueRuleSets();
  // The targets of `p` laid with the live layers, then the geo sets.
  // Caller holds mu_.
  std::vector<RuleSetTarget> RuleSetTargets(const profile::Profile& p);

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
  // A download directly, then once through the main listener while the
  // engine runs; never from https to another scheme, at most 9 redirects.
  // Call without mu_.
  failure::Result<std::string> DownloadAny(const core::Context& ctx, std::string_view url);
  // A client through the main listener as an HTTP proxy; none while the
  // engine is stopped. Call without mu_.
  std::optional<HTTPClient> ViaOstrel();
  // AS number -> prefixes of the stored per-AS sets of `p`.
  std::map<std::string, std::vector<netaddr::Prefix>> AsnPrefixes(const profile::Profile& p);
  // The same in two steps: the per-AS set names `p` downloads, then the
  // stored prefixes of those names.
  std::vector<std::string> AsnSetNames(const profile::Profile& p);
  std::map<std::string, std::vector<netaddr::Prefix>> AsnPrefixesOf(const std::vector<std::string>& names);
  // geo.json: tag -> URL.
  std::map<std::string, std::string> GeoIndex();
  // --- end rulesets ---

  // --- sites: sites view, site routing and app routes ---
  // The saved profile's rules as categories, single sites, rule lists and
  // the final route, each with its route word. Takes mu_.
  api::Result<api::Sites> Sites() override;
  // Gives a category, a site, a rule list or everything else one rule of
  // its own through a route word (or none with "off"); with "for"/"until"
  // as a temporary rule layer. Takes mu_.
  api::Result<api::Change> RouteSite(const api::SiteRouteRequest& req) override;
  // Routes an app's processes through its app group; a later word only
  // switches the group's member when it can. Takes mu_.
  api::Result<api::Change> RouteApp(const api::AppRoute& req) override;
  // Whether every process name has a PROCESS-NAME rule of the live profile
  // pointing at `group`, and none points elsewhere. Caller holds mu_.
  bool AppRoutesThrough(const std::vector<std::string>& matches, std::string_view group);
  // --- end sites ---

  // --- System proxy ---
  api::Result<api::Change> SetSystemProxy(bool enabled, bool dry_run) override;

 private:
  friend struct ServicePeer;  // tests
  Service() = default;

  // Construction and state (caller holds mu_ unless said).
  void SaveState() override;
  failure::Status WriteStateLocked();
  SubCache& LoadSub(std::string_view name);
  failure::Status SaveSub(std::string_view name, SubCache cache);
  std::filesystem::path SubPath(std::string_view name) const;
  void UpdateSecretsLocked();
  void NoteWriteFailure(std::string_view what, const failure::Status& s);

  // Engine steps (caller holds mu_).
  bool WantRemote(const profile::Profile& p);
  api::Result<void> PickCore(const profile::Profile& p);
  failure::Status StartCore(std::string_view config);
  StopOutcome StopCoreLocked();
  void SelectWanted();
  void RecordNetworkRecovery();
  void StopUnlockRun();
  void LocateInBackground();

  // Build (caller holds mu_).
  // `need_document` false (a dry run): the JSON text is left empty when the
  // engine checks the tree alone.
  // The build under the overlay `ov` (the change transaction builds the
  // new profile under the overlay it will have); the others use net_ov_.
  api::Result<Built> Build(const profile::Profile& p, const NetOverlay& ov, bool need_document);
  api::Result<Built> Build(const profile::Profile& p, bool need_document = true) {
    return Build(p, net_ov_, need_document);
  }
  failure::Result<profile::Resolved> Resolve(const profile::Profile& p) override;
  profile::Profile EffectiveProfile(profile::Profile p) { return p; }
  profile::Profile WithOverlay(const profile::Profile& p, const NetOverlay& ov);
  profile::Profile WithOverlay(const profile::Profile& p) { return WithOverlay(p, net_ov_); }
  profile::Profile WithLayers(const profile::Profile& p);
  std::string RowOwner(int row) const;
  // Remembers the running engine's select choices but those `ov` forces.
  void CaptureSelection(const NetOverlay& ov);
  void CaptureSelection() { CaptureSelection(net_ov_); }
  std::map<std::string, std::string> StartSelections(const profile::Resolved& r);
  // The choices a build of `r` starts the engine with: the remembered ones,
  // then the overlay's that name a member.
  std::map<std::string, std::string> WantedSelections(const profile::Resolved& r, const NetOverlay& ov);
  std::map<std::string, compile::LocalRuleSet> RuleSetFiles(const profile::Profile& laid);
  void NoteGeoSets(const std::vector<compile::GeoSet>& sets);
  std::optional<api::RuleDataState> RuleDataState(bool running);
  failure::Result<std::vector<core::GroupState>> GroupsFrom(bool running,
                                                           failure::Result<std::vector<core::GroupState>> states);
  std::string LogLevelLocked() const;  // the saved or overriding level word; reads st_
  void ApplyLogLevelLocked();
  api::Result<profile::Profile> ParseWithSecrets(std::string_view yaml);
  api::Status StatusNow();  // one reading of the status; Status shares it

  // Change transaction (caller holds mu_).
  api::Result<api::Change> ApplyConfig(profile::Profile p, bool dry_run, const Summary& sum,
                                       std::string_view backup_reason) override;
  api::Result<api::Change> ApplyUnbuilt(profile::Profile p, const Summary& sum, const api::Error& build_err);
  api::Result<api::Change> StopUnbuilt(const api::Error& build_err, api::Change change);
  api::Result<backup::Info> SaveBackupLocked(std::string_view reason) override;

  // System proxy.
  failure::Status EnableSystemProxy();                  // caller holds mu_
  std::optional<sysproxy::Status> SystemProxyStatus();  // takes only sp_mu_
  void ForgetSystemProxy();                             // takes only sp_mu_
  void RepairDeadProxyLocked();
  failure::Result<std::pair<std::string, int>> ListenHostPort();  // caller holds mu_

  // Settings: the common step; the caller holds settings_mu_, not mu_.
  api::Result<api::Change> SetSettingsInner(const api::Settings& s);

  // --- words (private) ---
  friend struct WordsPeer;  // tests
  // --- end words (private) ---

  // --- select (private) ---
  // Groups while mu_ is held (the engine is asked under the caller's lock).
  failure::Result<std::vector<core::GroupState>> GroupsLocked();
  // state.json as encoded under mu_, numbered in the order taken; empty
  // without a data folder.
  struct StateSnapshot {
    std::uint64_t seq = 0;
    std::string text;
  };
  StateSnapshot StateSnapshotLocked();
  // Writes a snapshot unless a later one was written already, so a write
  // made after mu_ was released never puts an older state back. Needs no
  // lock; takes state_file_mu_ (after mu_).
  failure::Status WriteStateSnapshot(const StateSnapshot& snap);
  // Hands a snapshot to the state writer, a thread of its own that writes
  // the newest one handed and notes its outcome, so the caller does not
  // wait for the synced write. Takes only state_queue_mu_; mu_ may be held.
  void WriteStateSoon(StateSnapshot snap);
  // Writes what is still queued and ends the writer (the destructor).
  void StopStateWriter();
  void StateWriterLoop();
  std::mutex state_file_mu_;         // after mu_: state_written_ and the write of state.json
  std::uint64_t state_seq_ = 0;      // the last snapshot taken; under mu_
  std::uint64_t state_written_ = 0;  // the last snapshot written; under state_file_mu_
  std::mutex state_queue_mu_;        // taken alone, or after mu_
  std::condition_variable state_queue_cv_;     // waits on state_queue_mu_
  std::optional<StateSnapshot> state_queued_;  // under state_queue_mu_
  bool state_writer_stop_ = false;             // under state_queue_mu_
  std::thread state_writer_;                   // started by the first WriteStateSoon; under state_queue_mu_
  // --- end select (private) ---

  // --- nodes (private) ---
  friend struct NodesPeer;  // tests
  // --- end nodes (private) ---

  // --- regions (private) ---
  std::string TraceURL();
  // One node's attempts and its stored entry.
  void LocateOne(const core::Context& ctx, core::Fetcher& fetcher, const std::string& name);
  // Applies the live profile again when a pass moved a node's country and a
  // group takes nodes by country. Takes mu_.
  void ReloadIfCountriesMoved(const api::RegionMap& before, const api::RegionMap& after);
  std::string geoip_url_;      // set once at construction
  std::string cdn_trace_url_;  // set once at construction
  // --- end regions (private) ---

  // --- subs (private) ---
  // --- end subs (private) ---

  // --- subadd (private) ---
  // The add after its download: stores the record, edits and applies.
  api::Result<api::Change> AddSubscriptionLocked(const api::SubscriptionAdd& req, std::string interval,
                                                 std::optional<SubCache> fetched);
  // Forgets a subscription's cache record, in memory and its file; a file
  // that cannot be deleted is left.
  void DropSubLocked(std::string_view name);
  // --- end subadd (private) ---

  // --- subupdate (private) ---
  friend struct SubUpdatePeer;  // tests
  std::chrono::nanoseconds sub_update_every_ = std::chrono::seconds(60);  // set once at construction
  // --- end subupdate (private) ---

  // --- subedit (private) ---
  friend struct SubeditPeer;  // tests
  // The cached nodes of a subscription under its settings after an edit.
  struct NodeMapping {
    std::vector<profile::SubscriptionNode> after;   // the view after, one item per cached node
    std::map<std::string, std::string> renames;     // kept before and after: old name -> new name
    std::vector<std::string> lost;                  // kept before, dropped after; download order
  };
  // Views the cached nodes under both settings (countries from the location
  // cache); a bad expression after the edit is "bad_request". Caller holds mu_.
  api::Result<NodeMapping> SubMapping(const profile::Subscription& before, const profile::Subscription& after);
  // The index's references of `name`, then "selected in G" for every
  // remembered selection of it. Caller holds mu_.
  std::vector<std::string> RefsWithSelection(const NodeRefIndex& index, std::string_view name);
  // --- end subedit (private) ---

  // --- rules (private) ---
  // --- end rules (private) ---

  // --- layers (private) ---
  friend struct LayersPeer;  // tests
  // The one way to make a temporary change (caller holds mu_, has checked
  // that the subject may be temporary and calls it only when `t.Wanted()`):
  // `layer` carries subject, matches, via, groups and hosts (lines and DNS
  // entries if wanted); id, source, times and the summary are filled here.
  // The layer alone must resolve over the live profile ("invalid" else).
  // A stored layer of the same subject is replaced. The answer's
  // "temporary" is the new rule. A failed reload keeps the layer (memory
  // and state.json) and answers "unavailable".
  api::Result<api::Change> AddTemp(Layer layer, const api::Temporary& t, const Summary& sum, bool dry_run);
  // Rebuilds the live profile with the stored layers, saves state.json and
  // reloads a running engine (caller holds mu_).
  // `saved` (when given) tells whether state.json was written.
  api::Result<api::Change> ApplyLayers(const Summary& sum, bool dry_run, bool* saved = nullptr);
  // Refreshes the layer view for the live profile under the effective mode
  // (caller holds mu_).
  void LayerFixup();
  // LayerFixup unless the view is already that of the current state.
  void LayerFixupIfStale();
  std::string LayerKey();
  // The stored layers of state.json (caller holds mu_).
  std::vector<Layer> StoredLayers() const;
  void SetStoredLayers(const std::vector<Layer>& layers);
  // The stored layers live now, newest first (caller holds mu_).
  std::vector<Layer> LiveLayers();
  // One layer per enabled rule module; modules are not built yet.
  std::vector<Layer> ModuleLayers(const profile::Profile&) { return {}; }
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
  // Ends the stored layers with these ids: timer groups switched to their
  // fallback when the engine runs, else a reload is needed (and then every
  // layer that is not live is pruned). Answers whether a reload is needed.
  bool EndLayers(const std::vector<std::string>& ids, bool notify);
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
  // Captures the live choices, rebuilds the live profile and restarts the
  // engine with them (caller holds mu_).
  failure::Status ReloadLocked(std::string_view reason);
  std::set<std::string> layer_skipped_;  // ids already reported as left out; under mu_
  // The last lay's choice of layers and fallbacks with what it was made
  // from: the same inputs lay again without trial resolves.
  struct LayerChoice {
    profile::Profile base;
    std::vector<Layer> candidates;
    std::map<std::string, std::vector<node::Node>> sub_nodes;
    std::shared_ptr<const CountryMap> countries;
    std::vector<Layer> kept;
    std::map<std::string, std::string> fallback;
  };
  std::optional<LayerChoice> layer_choice_;  // under mu_
  // The lay last resolved for the explanation, with what that resolve
  // read: a lay made again of the same inputs resolves no second time.
  struct ResolvedLay {
    profile::Profile laid;
    std::map<std::string, std::vector<node::Node>> sub_nodes;
    std::shared_ptr<const CountryMap> countries;
    std::shared_ptr<const profile::Resolved> resolved;
  };
  std::optional<ResolvedLay> resolved_lay_;  // under mu_
  // Resolve(laid), or the last answer when nothing it reads changed.
  failure::Result<std::shared_ptr<const profile::Resolved>> ResolveLay(const profile::Profile& laid);
  // The saved profile resolved (the Sites page's node names), kept while
  // the profile (object and revision), the country map and the
  // subscriptions' nodes stay. Caller holds mu_.
  struct ResolvedSaved {
    const profile::Profile* profile = nullptr;
    std::string rev;
    std::map<std::string, std::vector<node::Node>> sub_nodes;
    std::shared_ptr<const CountryMap> countries;
    std::shared_ptr<const profile::Resolved> resolved;
  };
  std::optional<ResolvedSaved> resolved_saved_;  // under mu_
  failure::Result<std::shared_ptr<const profile::Resolved>> ResolveSaved();
  // The node lists of the profile's subscriptions, as resolution reads them.
  bool SameSubNodes(const profile::Profile& p, const std::map<std::string, std::vector<node::Node>>& known);
  std::map<std::string, std::vector<node::Node>> SubNodes(const profile::Profile& p);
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
    std::shared_ptr<const CountryMap> countries;
    std::map<std::string, std::vector<node::Node>> sub_nodes;
    std::shared_ptr<const profile::Profile> laid;
    std::shared_ptr<const profile::Resolved> resolved;
    std::vector<std::string> asn_sets;  // the per-AS sets the lay downloads
    LayerView layers;
    OverrideView ovr;
  };
  std::optional<LiveLay> live_lay_;  // under mu_
  // Moves an explanation's rule index from the live lay's list to where
  // the rule lives: the profile's row, a layer, or an override.
  static void PlaceRule(const LiveLay& live, route::Explanation& ex);
  // The live lay, from live_lay_ when it is still that of the current
  // state (the views are then put back as that lay left them), else laid,
  // resolved and kept. Caller holds mu_.
  failure::Result<const LiveLay*> LiveLayLocked();
  std::string fixed_for_;                                          // the LayerKey the view was refreshed for; under mu_
  std::chrono::nanoseconds temp_every_ = std::chrono::seconds(5);  // set once at construction
  std::map<std::string, std::string> timer_fallback_;              // under mu_
  bool stale_dropped_ = false;                                     // under mu_
  // --- end layers (private) ---

  // --- rulesets (private) ---
  friend struct RuleSetsPeer;  // tests
  // The update with the asked flag (a user's request) and a dry run.
  api::Result<api::RuleSetUpdateResult> UpdateRuleSetsAs(const core::Context& ctx,
                                                         const std::vector<std::string>& names, bool dry_run,
                                                         bool asked);
  // One target's download, checked and converted.
  failure::Result<ruleset::List> FetchRuleSet(const core::Context& ctx, const RuleSetTarget& t);
  // The geo targets, by tag.
  std::vector<RuleSetTarget> GeoTargets();
  // "local" or "waiting". Caller holds mu_.
  std::string Loaded(const RuleSetTarget& t);
  // The set's stored data file when its metadata names one that exists.
  std::optional<compile::LocalRuleSet> LocalFile(std::string_view name) const;
  // Notes a failed download in the set's metadata.
  void NoteRuleSetFailure(std::string_view key, const std::string& message);
  std::string RulesetsDir() const;
  std::string geosite_base_;  // set once at construction
  std::string geoip_base_;    // set once at construction
  std::string asn_base_;      // set once at construction
  std::mutex upd_mu_;    // one download run at a time; before mu_
  std::mutex store_mu_;  // data and metadata writes; after mu_
  bool files_known_ = false;                                // compiled_files_ holds a build's map; under mu_
  std::map<std::string, compile::LocalRuleSet> run_files_;  // the running engine's files; under mu_
  // --- end rulesets (private) ---

  // --- sites (private) ---
  friend struct SitesPeer;  // tests
  // The temporary forms of RouteSite and RouteApp: a layer for AddTemp;
  // `clone` is the live profile with the group the route word added.
  api::Result<api::Change> RouteSiteTempLocked(const std::string& site, const RoutePolicy& rp,
                                               const profile::Profile& clone, bool off,
                                               const api::SiteRouteRequest& req);
  api::Result<api::Change> RouteAppTempLocked(const std::string& name, const std::vector<std::string>& matches,
                                              const RoutePolicy& rp, const profile::Profile& clone,
                                              const Summary& sum, const api::AppRoute& req);
  // Closes the open connections of these process names; how many.
  int CloseAppConnsLocked(const std::vector<std::string>& matches);
  // --- end sites (private) ---

  // --- fields ---
  std::unique_ptr<records::Records> records_;        // set once at construction; the slice locks itself
  std::unique_ptr<nodes::Slice> nodes_;              // set once at construction; the slice keeps no state yet
  std::unique_ptr<backups::Slice> backups_;          // set once at construction; the slice locks with mu_
  std::once_flag secrets_once_;                      // chooses secrets_ when none was given
  std::mutex fallback_mu_;                           // guards fallback_now_; neither is used yet
  std::map<std::string, std::string> fallback_now_;  // under fallback_mu_
  std::shared_ptr<MigrationDetector> migration_;     // set once at construction
  // set once at construction
  std::function<failure::Result<tree::Tree>(const core::Context&, const std::vector<std::string>&)> collect_network_;
  std::string home_;                                                   // set once at construction
  std::string app_exe_;                                                // set once at construction
  std::function<failure::Status()> install_helper_;                    // set once at construction
  std::function<void(const std::vector<std::string>&)> app_show_;      // under mu_
  HelperSetup helper_setup_;                                           // set once at construction
  std::function<failure::Status(const std::string&)> install_update_;  // set once at construction
  std::atomic<bool> gateway_on_{false};                                // atomic; stored under mu_, not read yet
  std::string no_updates_;                                             // set once at construction
  bool server_ = false;                                                // set once at construction
  std::string update_api_;                                             // set once at construction
  std::shared_ptr<core::Core> core_;       // set once at construction; the engine locks itself
  Switcher* switch_ = nullptr;             // the engine's switch capability, or null; set once at construction
  std::shared_ptr<Switcher> switch_hold_;  // set once at construction
  std::shared_ptr<SystemProxy> sys_;       // set once at construction
  HTTPClient http_;                        // set once at construction
  std::string ctrl_;                       // set once at construction
  std::string secret_;                     // set once at construction
  std::string ctrl_tun_;                   // set once at construction
  bool handing_ = false;                   // under mu_
  std::string self_exe_;                   // set once at construction
  DelayCache delays_;                      // its own lock, innermost
  std::mutex settings_mu_;                 // before mu_: one settings edit at a time
  JSONStore usage_;                        // its own lock, innermost
  std::mutex net_mu_;                      // after mu_: net_snap_ and net_known_
  netinfo::Snapshot net_snap_;             // under net_mu_
  bool net_known_ = false;                 // under net_mu_
  std::function<failure::Result<netinfo::Snapshot>(const core::Context&)> net_read_;  // set once at construction
  std::string platform_;                                                              // set once at construction
  NetOverlay net_ov_;                                                                 // under mu_
  RegionCache regions_;                                                               // its own lock, innermost
  JSONStore unlock_;                                                                  // its own lock, innermost
  JSONStore speed_;                                                                   // its own lock, innermost
  LayerView layers_;                                // under mu_
  OverrideView ovr_;                                // under mu_
  std::map<std::string, std::string> built_rules_;  // under mu_
  std::atomic<std::shared_ptr<const std::map<std::string, std::string>>> run_rules_;  // atomic; not read yet
  std::function<core::Instant()> clock_;                                              // set once at construction
  std::function<bool()> is_root_;                                                     // set once at construction
  std::shared_ptr<SecretStore> secrets_;  // set at construction or once under secrets_once_
  std::vector<std::string> extra_secrets_;                                            // under mu_
  std::map<std::string, std::string> want_sel_;                                       // under mu_
  std::map<std::string, compile::LocalRuleSet> compiled_files_;                       // under mu_
  // The nodes the engine's per-node check passed in the last compile.
  std::shared_ptr<compile::NodeChecks> node_checks_ = std::make_shared<compile::NodeChecks>();  // under mu_
  std::mutex geo_mu_;                         // after mu_: geo_used_ and geo.json
  std::vector<compile::GeoSet> geo_used_;     // under geo_mu_
  std::vector<compile::GeoSet> built_geo_;    // under mu_
  std::vector<std::string> built_pending_;    // under mu_
  std::vector<std::string> run_pending_;      // under mu_
  std::atomic<bool> rule_kick_{false};        // one pending signal for the rule-set loop; atomic
  std::atomic<bool> rule_busy_{false};        // atomic: a download run is on
  std::mutex trace_mu_;                       // trace_url_; a leaf
  std::string trace_url_;                     // under trace_mu_
  std::mutex sp_mu_;                          // after mu_: sp_cache_ and sp_read_at_
  std::optional<sysproxy::Status> sp_cache_;  // under sp_mu_
  BackgroundGroup bg_;                        // its own lock bg_.mu, after mu_
  std::unique_ptr<traffic::Meter> traffic_;   // set once at construction; its state locks itself
  // concurrent Status calls share one reading; its own lock, not held while computing
  Coalesced<api::Status> status_share_;

  std::mutex mu_;                                                       // the main lock; see the lock order at the top
  std::unique_ptr<profile::Profile> prof_;                              // under mu_
  std::string rev_;                                                     // under mu_
  State st_;                                                            // under mu_
  std::map<std::string, std::unique_ptr<SubCache>, std::less<>> subs_;  // under mu_
  std::string last_err_;                                                // under mu_
  std::optional<api::StartIssue> start_issue_;                          // under mu_
  std::vector<std::string> warnings_;                                   // under mu_
  std::string state_warning_;  // set while state.json or a cache cannot be written; under mu_

  // Change transaction.
 public:
  using ChangeAnswer = kernel::ChangeAnswer;
  // ChangeProfileWithBackup keeping the change beside an error.
  ChangeAnswer ChangeProfile(const Summary& sum, bool dry_run, const kernel::Edit& edit) override;

  // ApplyConfig keeping the change beside an error (caller holds mu_).
  ChangeAnswer ApplyConfigAnswer(profile::Profile p, bool dry_run, const Summary& sum,
                                 std::string_view backup_reason) override;

 private:
  // The selections a recovery point keeps: the remembered select choices,
  // overruled by the running engine's (caller holds mu_).
  std::map<std::string, std::string> PersonalSelectionsLocked() override;
  bool restoring_ = false;  // a restore is being applied: no recovery point, no capture; under mu_

  // Settings.
  // When sp_cache_ was read, by Now(), so that tests can move the clock.
  core::Instant sp_read_at_;  // under sp_mu_

  // API server.
 public:
  // StopBackground with its own wait limit. Once a wait has given up,
  // later stops return at once: the tasks left are not waited for twice.
  void StopBackgroundWithin(std::chrono::milliseconds limit);
  // Starts the standing tasks with the service's context; returns at once.
  void Background(const core::Context& ctx);
  bool ServerFlag() const override { return server_; }

 private:
  bool bg_given_up_ = false;  // guarded by bg_.mu
};

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_SERVICE_H_
