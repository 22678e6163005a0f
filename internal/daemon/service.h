#ifndef OSTREL_INTERNAL_DAEMON_SERVICE_H_
#define OSTREL_INTERNAL_DAEMON_SERVICE_H_

// The one Service per data folder: it owns the profile and its revision,
// state.json, the subscription caches and the engine (in both programs the
// switching engine), and every operation of the API ends in one of its
// methods.
//
// Locks, outermost first: a thread holding one takes only locks below it.
//   settings_'s settings_mu_  one settings edit at a time (settings, DNS
//                    hosts)
//   rules_'s upd_mu_ one rule-set download run at a time, held across the
//                    downloads (so never taken under mu_)
//   imports_'s migration_mu_  the migration previews, held through a
//                    migration's import
//   mu_              the main lock: the profile and its revision, state.json's
//                    record, the subscription caches, the last build and the
//                    running engine's view of it, and the rules slice's
//                    layers, their lays and its view of the running engine
//   net_mu_          the network snapshot
//   nudge_mu_        a phone app's nudge of the network watch
//   settings_'s sp_mu_  the system-proxy reading kept for a moment
//   rules_'s geo_mu_ the geo sets in use and geo.json
//   rules_'s store_mu_  the rule-set folder's data and metadata files
//   state_file_mu_   the write of state.json (the newest snapshot wins)
//   state_queue_mu_  the state writer's queue
//   fallback_mu_     fallback_now_ (neither is used yet)
//   bg_.mu           the background tasks' count
//   status_mu_       the status part last committed under mu_
//   checks_'s mu_    the check list in use and the running check (before its cache's lock)
// update_'s mu_ (the update state) is never held together with mu_ nor over
// a release check or a download.
// The locks after mu_ are leaves: each is held only over its own fields or
// files and never while another service lock is taken. Innermost come the
// stores' own locks (status_share_, checks_'s result cache, usage_'s stores, and the
// slices' stores: records_'s event log, notes, log ring and log state,
// traffic_'s samples, groups_'s latency cache, nodes_'s location cache and
// location addresses), each held only inside one of the store's calls;
// usage_'s sample lock before its store lock, and its speed lock after mu_; the engine is called with any of the above held. The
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
#include <initializer_list>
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
#include "internal/daemon/base/coalesce.h"
#include "internal/daemon/base/download.h"
#include "internal/daemon/groups/groups.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/daemon/nodes/nodes.h"
#include "internal/daemon/imports/imports.h"
#include "internal/daemon/backups/backups.h"
#include "internal/daemon/modules/modules.h"
#include "internal/daemon/records/records.h"
#include "internal/daemon/rules/rules.h"
#include "internal/daemon/api/server_routes.h"
#include "internal/daemon/kernel/stores.h"
#include "internal/daemon/subscriptions/subscriptions.h"
#include "internal/daemon/base/summary.h"
#include "internal/daemon/traffic/traffic.h"
#include "internal/daemon/settings/settings.h"
#include "internal/daemon/update/update.h"
#include "internal/daemon/usage/usage.h"
#include "internal/daemon/network/network.h"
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
// The desktop's proxy setting (the settings slice's).
using settings::SystemProxy;
using settings::OsProxy;
using settings::NoSystemProxy;
using settings::SameProxyServer;
using settings::SysErr;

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

// The store of the WebDAV password and the backup passphrase.
using SecretStore = secretstore::Store;

// How to install the helper by hand.
using HelperSetup = api::HelperSetup;

inline constexpr std::string_view kDefaultTraceURL = "https://ipinfo.io/json";
// The two addresses a location attempt falls back to, in this order.
inline constexpr std::string_view kDefaultGeoIPURL = "https://api.ip.sb/geoip";
inline constexpr std::string_view kDefaultCDNTraceURL = "https://www.cloudflare.com/cdn-cgi/trace";

struct ServiceOptions {
  std::shared_ptr<SecretStore> secrets;
  // Where other clients' configurations are looked for; empty: this
  // user's home folder (migration::System).
  std::shared_ptr<const migration::Detector> migration;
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
  // How long an installed helper may take to answer.
  std::chrono::milliseconds helper_wait = std::chrono::seconds(15);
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
  // The service checks' list address and engine settings.
  checks::SliceOptions checks;
  // How often the background loop looks for rule modules due a check.
  std::chrono::nanoseconds module_every = std::chrono::minutes(10);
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
// Whether a rule of the main list, or a condition inside one, is SUBNET.
bool UsesSubnet(const profile::Profile& p);
// The event text of a change of overlay from `old_ov` to `new_ov`.
std::string DescribeOverlay(const NetOverlay& new_ov, const NetOverlay& old_ov);

using kernel::LayerView;
using kernel::CountryMap;
// What the caller of a build reads of it; what it does not read is freed
// before the engine's check, the largest part of a build.
enum class BuildUse {
  kAll,
  kChange,  // a change applied: the resolved groups and the JSON text when the engine runs
  kDryRun,  // the answer alone; the JSON text stays empty when the engine checks the tree alone
};

// Nodes and rules from which a build hands freed heap back before the
// engine's check and after it, and a change before its status.
inline constexpr std::size_t kLargeBuild = 20000;

// What build answers. The choices, rule-set files and rule owners become
// the service's only when the engine is started with the build.
struct Built {
  profile::Resolved resolved;  // kAll whole, kChange of a running engine its groups, otherwise empty
  compile::Result result;
  std::string json;
  std::vector<std::string> start_notes;  // recorded only when the engine starts with it
  std::map<std::string, std::string> want_sel;         // the choices compiled in
  std::map<std::string, compile::LocalRuleSet> files;  // the local rule sets compiled in
  std::map<std::string, std::string> rule_owners;      // rule key -> its layer or override
};

// What a build reads of the state under mu_, taken under it; the rest of
// the build (resolve, compile, the engine's check) reads only this and what
// is set once or locks itself.
struct BuildInput {
  profile::Profile laid;  // the overlay, the overrides and the live layers laid
  NetOverlay ov;
  std::map<std::string, std::string> remembered;  // state.json's choices
  // A subscription's cached nodes; see BuildInputLocked for how long they stay.
  profile::SubscriptionNodes nodes;
  rules::OverrideView overrides;
  LayerView layers;
  bool remote = false;  // the engine runs in the helper
  std::string log_level;
  std::shared_ptr<compile::NodeChecks> node_checks;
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

struct StatusBase;  // service_status.cc

class Service : public Operations, public kernel::Kernel {
 public:
  // Builds the service from the data folder; starts nothing.
  static failure::Result<std::unique_ptr<Service>> New(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- Engine lifecycle ---
  api::Result<api::Change> Start(bool system_proxy, bool dry_run) override;
  // Enhanced mode: installs the helper first when turning on for real, and
  // goes back to normal mode when the core cannot start in it.
  api::Result<api::Change> SetTUN(const api::TUNRequest& req) override;
  // Installs or updates the helper and waits until it answers; call
  // without mu_.
  api::Result<void> InstallHelper() override;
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
  std::pair<netinfo::Snapshot, bool> Network() override;
  // Reads the network once (the options' reader, else the system's) and
  // records it; a failed read changes nothing.
  void RefreshNetwork(const core::Context& ctx);
  // The network watch until `ctx` ends: the interface key every 5 s with
  // its debounce, woken at once by the kernel's link, address and route
  // notices; on phones a read every minute and on each nudge.
  void WatchNetwork(const core::Context& ctx);
  // A phone app's nudge: the watch reads the network soon. Never blocks.
  void NetworkChanged();
  // The helper's change record summed up in an event; silent when the
  // engine has none to give. Caller holds mu_.
  void RecordNetworkRecovery();
  // The helper's change record through the engine, or nullopt when the
  // engine cannot ask for one.
  std::optional<failure::Result<std::string>> NetworkState();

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
  const LayerView& LayersLocked() const override { return rules_->LayersLocked(); }
  api::Event RecordText(std::string_view kind, std::string text) override;
  // For the nodes slice.
  kernel::ChangeAnswer ApplyOwnMode(profile::Profile p, const Summary& sum) override;
  api::Result<void> SaveProfileUnbuilt(profile::Profile p) override;
  void WantSelection(const std::string& group, const std::string& member) override { want_sel_[group] = member; }
  std::map<std::string, api::NodeDelay> RecentDelays() const override;
  // For the subscriptions slice.
  const HTTPClient& HTTP() const override { return http_; }
  std::map<std::string, std::string>& WantedSelectionsLocked() override { return want_sel_; }

  // --- Change transaction ---
  api::Result<api::Change> ChangeProfileWithBackup(const Summary& sum, bool dry_run,
                                                   const kernel::Edit& edit) override;

  // --- settings: the settings record, DNS hosts, the desktop's choices and the system proxy (the settings slice) ---
  settings::Slice& SettingsSlice() override { return *settings_; }
  // For the settings slice (caller holds mu_).
  std::string LogLevelLocked() const override;  // the saved or overriding level word; reads st_
  void ApplyLogLevelLocked() override;
  failure::Status WriteStateLocked() override;
  // --- end settings ---

  // --- groups: group edits, group states, selection, delay tests and the latency cache (the groups slice) ---
  groups::Slice& GroupsSlice() override { return *groups_; }
  // The slice's latency tests, for the kernel's callers.
  api::Result<api::TestResult> Test(const core::Context& ctx, const api::TestRequest& req) override;
  failure::Result<std::vector<core::GroupState>> GroupsFrom(
      bool running, failure::Result<std::vector<core::GroupState>> states) override;
  std::optional<std::string> OverlaySelectionLocked(std::string_view group) const override;
  std::uint64_t ChooseLocked(const std::string& group, const std::string& member) override;
  void AwaitStateWritten(std::uint64_t seq) override;
  // --- end groups ---

  // --- nodes: node list, lines, mode, nicknames, sharing and export (the nodes slice) ---
  nodes::Slice& NodesSlice() override { return *nodes_; }
  // --- end nodes ---

  // --- regions: node exit locations (in the nodes slice) ---
  std::shared_ptr<const CountryMap> Countries() const override { return nodes_->Countries(); }
  void NoteErrorLocked(std::string message) override {
    last_err_ = std::move(message);
    PublishStatusLocked();
  }
  // --- end regions ---

  // --- backups: recovery points, export, restore, scheduled backups (the backups slice) ---
  backups::Slice& BackupsSlice() override { return *backups_; }
  kernel::RestoreCheck RestoreCheckLocked(const profile::Profile& p, const std::map<std::string, std::string>& selected,
                                          const std::map<std::string, SubCache>& fetched) override;
  kernel::ChangeAnswer ApplyRestoreLocked(profile::Profile p, const std::map<std::string, std::string>& selected,
                                          const std::map<std::string, SubCache>& fetched,
                                          std::vector<std::string>& warnings,
                                          const std::function<void()>& undo) override;
  bool SubscriptionHasNodesLocked(std::string_view name) override;
  failure::Result<SubCache> FetchSubscription(const core::Context& ctx, std::string_view url) override;
  // The store given at construction, else the one chosen on first use.
  secretstore::Store& Secrets() override;
  void RememberSecret(std::string_view value) override;
  // --- end backups ---

  // --- imports: Clash and Surge configurations (the imports slice) ---
  imports::Slice& ImportsSlice() override { return *imports_; }
  // --- end imports ---

  // --- modules: rule modules and overrides (the modules slice) ---
  modules::Slice& ModulesSlice() override { return *modules_; }
  // --- end modules ---
  // --- network: listeners, sub-rule tables and the DNS query (the network slice) ---
  network::Slice& NetworkSlice() override { return *network_; }
  // --- end network ---

  // --- subscriptions: list, add, downloads, updates and edits (the subscriptions slice) ---
  subscriptions::Slice& SubscriptionsSlice() override { return *subscriptions_; }
  // --- end subscriptions ---

  // --- rules: rules, layers, rule sets, sites and app routes (the rules slice) ---
  rules::Slice& RulesSlice() override { return *rules_; }
  checks::Slice& ChecksSlice() override { return *checks_; }
  // --- usage: usage store and reports, speed store and picking (the usage slice) ---
  usage::Slice& UsageSlice() override { return *usage_; }
  // --- update: release checks, the verified download and the install (the update slice) ---
  update::Slice& UpdateSlice() override { return *update_; }
  bool GatewayOn() const override { return gateway_on_.load(); }
  // Fills each connection's rule line, row and layer (the rules slice's explanation).
  void NameConnectionRules(std::vector<core::Connection>& conns) override { rules_->NameConnectionRules(conns); }
  // For the rules slice (caller holds mu_ unless said).
  profile::Profile LaidLocked(const profile::Profile& p) override { return WithOverlay(p); }
  std::string OverlayModeLocked() const override { return net_ov_.mode; }
  const std::vector<node::Node>& SubscriptionNodesLocked(std::string_view name) override { return LoadSub(name).nodes; }
  failure::Result<std::vector<core::GroupState>> GroupStatesLocked() override { return GroupsLocked(); }
  api::Result<std::vector<std::string>> BuildLocked(const profile::Profile& p) override;
  failure::Status ReloadLocked(std::string_view reason) override { return ReloadLocked(reason, true); }
  // The same; `capture` false leaves the live choices unremembered (the
  // caller remembered them already).
  failure::Status ReloadLocked(std::string_view reason, bool capture);
  void WriteStateSoonLocked() override { WriteStateSoon(StateSnapshotLocked()); }
  void KeepWantedSelection(const std::string& group, const std::string& member) override;
  // Takes mu_ only to read the listener.
  failure::Result<std::string> Download(const core::Context& ctx, std::string_view url) override;
  // --- end rules ---

 private:
  friend struct ServicePeer;  // tests
  Service() = default;

  // Construction and state (caller holds mu_ unless said).
  void SaveState() override;
  SubCache& LoadSub(std::string_view name) override;
  failure::Status SaveSub(std::string_view name, SubCache cache) override;
  void DropSubLocked(std::string_view name) override;
  std::filesystem::path SubPath(std::string_view name) const;
  void UpdateSecretsLocked();
  void NoteWriteFailure(std::string_view what, const failure::Status& s);

  // Network watch steps.
  failure::Result<netinfo::Snapshot> ReadNetwork(const core::Context& ctx);
  // Records `snap`; a changed network runs OnNetworkLocked under mu_.
  void SetNetwork(const netinfo::Snapshot& snap);
  // The overlay of the new network: nothing, a live group switch or a
  // reload (SUBNET rules always reload a running engine). Caller holds mu_.
  void OnNetworkLocked(const netinfo::Snapshot& snap);
  // Switches the groups the change of overlay concerns in the running
  // engine and closes what ran through the old member. Caller holds mu_.
  void MoveSelectionsLocked(const NetOverlay& old_ov, const NetOverlay& new_ov);

  // Engine steps (caller holds mu_).
  bool WantRemote(const profile::Profile& p);
  api::Result<void> PickCore(const profile::Profile& p);
  // Starts or reloads the engine with `b`, whose choices and rule data
  // become the service's.
  failure::Status StartCore(Built& b);
  StopOutcome StopCoreLocked();
  void SelectWanted();
  void StopUnlockRun();
  void LocateInBackground();

  // Build (caller holds mu_).
  // The build under the overlay `ov` (the change transaction builds the
  // new profile under the overlay it will have); the others use net_ov_.
  api::Result<Built> Build(const profile::Profile& p, const NetOverlay& ov, BuildUse use);
  api::Result<Built> Build(const profile::Profile& p) { return Build(p, net_ov_, BuildUse::kAll); }
  // Build's first part: the checks of the overrides and of their clashes,
  // the lay and a copy of what the rest reads. Its nodes read the caches in
  // place, or with `detach` copies of those `p` and its lay name, so that
  // BuildFrom can run without mu_.
  api::Result<BuildInput> BuildInputLocked(const profile::Profile& p, const NetOverlay& ov, bool detach);
  // Copies of the cached nodes of the subscriptions the profiles name.
  profile::SubscriptionNodes DetachedNodesLocked(std::initializer_list<const profile::Profile*> of);
  // The rest; needs mu_ only when `in` was not detached. Writes nothing of
  // the service's.
  api::Result<Built> BuildFrom(BuildInput in, BuildUse use);
  // Makes the build's choices, rule-set files, geo and pending sets and
  // rule owners those of the engine about to start with it.
  void KeepBuiltLocked(Built& b);
  failure::Result<profile::Resolved> Resolve(const profile::Profile& p) override;
  // Resolve with the nodes `nodes` gives; no lock of its own.
  failure::Result<profile::Resolved> ResolveWith(const profile::Profile& p,
                                                 const profile::SubscriptionNodes& nodes) const;
  // Resolve for the status and the idle groups: nodes, sources and groups
  // only, which for a large profile is a fraction of the whole.
  failure::Result<profile::Resolved> ResolveGroups(const profile::Profile& p) override;
  profile::Profile EffectiveProfile(profile::Profile p) { return p; }
  profile::Profile WithOverlay(const profile::Profile& p, const NetOverlay& ov);
  profile::Profile WithOverlay(const profile::Profile& p) { return WithOverlay(p, net_ov_); }
  profile::Profile WithLayers(const profile::Profile& p);
  // The owner of laid rule row `row` in the live lay (caller holds mu_).
  std::string RowOwner(int row) const;
  // Remembers the running engine's select choices but those `ov` forces.
  void CaptureSelection(const NetOverlay& ov);
  void CaptureSelection() { CaptureSelection(net_ov_); }
  // The choices a build of `r` starts the engine with: the remembered ones
  // (with speed groups whose line is gone on their best known one), then
  // the overlay's that name a member; `notes` gets the events to record on
  // a real start.
  std::map<std::string, std::string> WantedSelections(const profile::Resolved& r, const NetOverlay& ov,
                                                      std::vector<std::string>* notes = nullptr);
  // The same from `remembered` in place of state.json's; needs no lock.
  std::map<std::string, std::string> WantedFrom(const profile::Resolved& r, const NetOverlay& ov,
                                                std::map<std::string, std::string> remembered,
                                                std::vector<std::string>* notes);
  // Records the "select" events of the selections an engine really started with.
  void RecordStartNotes(const std::vector<std::string>& notes);
  std::map<std::string, compile::LocalRuleSet> RuleSetFiles(const profile::Profile& laid);
  void NoteGeoSets(const std::vector<compile::GeoSet>& sets);
  std::optional<api::RuleDataState> RuleDataState(bool running);
  // The groups of `r` as the status shows them while the engine does not
  // run: the remembered choice, else the first member (caller holds mu_).
  // Takes `r` apart.
  std::vector<core::GroupState> IdleGroups(profile::Resolved&& r);
  api::Result<profile::Profile> ParseWithSecrets(std::string_view yaml);
  api::Status StatusNow();  // one reading of the status; Status shares it
  // The status's part that mu_ guards, taken now and kept as the committed
  // one that readers use while a change holds mu_ (caller holds mu_).
  std::shared_ptr<const StatusBase> PublishStatusLocked();

  // Change transaction (caller holds mu_).
  api::Result<api::Change> ApplyConfig(profile::Profile p, bool dry_run, const Summary& sum,
                                       std::string_view backup_reason) override;
  api::Result<api::Change> ApplyUnbuilt(profile::Profile p, const Summary& sum, const api::Error& build_err);
  api::Result<api::Change> StopUnbuilt(const api::Error& build_err, api::Change change);
  api::Result<backup::Info> SaveBackupLocked(std::string_view reason) override;

  // --- words (private) ---
  friend struct WordsPeer;  // tests
  // --- end words (private) ---

  // --- group states and the state writer (private) ---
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
  std::condition_variable state_written_cv_;  // waits on state_file_mu_ for state_written_
  std::mutex state_queue_mu_;        // taken alone, or after mu_
  std::condition_variable state_queue_cv_;     // waits on state_queue_mu_
  std::optional<StateSnapshot> state_queued_;  // under state_queue_mu_
  bool state_writer_stop_ = false;             // under state_queue_mu_
  std::thread state_writer_;                   // started by the first WriteStateSoon; under state_queue_mu_
  // --- end group states and the state writer (private) ---

  // --- nodes (private) ---
  friend struct NodesPeer;  // tests
  // --- end nodes (private) ---


  // --- rules (private) ---
  friend struct LayersPeer;  // tests
  // Where a build's geo sets are downloaded from.
  std::string geosite_base_;  // set once at construction
  std::string geoip_base_;    // set once at construction
  // A client through the main listener as an HTTP proxy; none while the
  // engine is stopped. Call without mu_.
  std::optional<HTTPClient> ViaOstrel();
  // --- end rules (private) ---

  // --- observe: request history, diagnosis, diagnostics, site checks, apps, switch events ---
 public:
  observe::Slice& ObserveSlice() override { return *observe_; }

 private:
  observe::Peers ObservePeers();
  // --- end observe ---

  // --- fields ---
  std::unique_ptr<records::Records> records_;        // set once at construction; the slice locks itself
  std::unique_ptr<nodes::Slice> nodes_;              // set once at construction; the slice keeps no state yet
  std::unique_ptr<groups::Slice> groups_;            // set once at construction; its latency cache locks itself
  std::unique_ptr<subscriptions::Slice> subscriptions_;  // set once at construction; the cache records stay under mu_
  std::unique_ptr<rules::Slice> rules_;              // set once at construction; its state is under mu_ or its own locks
  std::unique_ptr<imports::Slice> imports_;          // set once at construction; the slice keeps no state
  std::unique_ptr<backups::Slice> backups_;          // set once at construction; the slice locks with mu_
  std::unique_ptr<checks::Slice> checks_;            // set once at construction; its own lock after mu_
  std::unique_ptr<settings::Slice> settings_;        // set once at construction; its own settings_mu_ and sp_mu_
  std::unique_ptr<observe::Slice> observe_;          // set once at construction; the slice locks itself
  std::unique_ptr<update::Slice> update_;            // set once at construction; its own lock, never with mu_
  std::unique_ptr<usage::Slice> usage_;              // set once at construction; its stores lock themselves
  std::unique_ptr<modules::Slice> modules_;          // set once at construction; its state is under mu_
  std::unique_ptr<network::Slice> network_;          // set once at construction; the slice keeps no state
  std::once_flag secrets_once_;                      // chooses secrets_ when none was given
  std::mutex fallback_mu_;                           // guards fallback_now_; neither is used yet
  std::map<std::string, std::string> fallback_now_;  // under fallback_mu_
  // set once at construction
  std::function<failure::Result<tree::Tree>(const core::Context&, const std::vector<std::string>&)> collect_network_;
  std::string home_;                                                   // set once at construction
  std::string app_exe_;                                                // set once at construction
  std::function<failure::Status()> install_helper_;                    // set once at construction
  std::chrono::milliseconds helper_wait_{};                            // set once at construction
  std::function<void(const std::vector<std::string>&)> app_show_;      // under mu_
  HelperSetup helper_setup_;                                           // set once at construction
  std::atomic<bool> gateway_on_{false};                                // atomic; stored under mu_, not read yet
  bool server_ = false;                                                // set once at construction
  std::shared_ptr<core::Core> core_;       // set once at construction; the engine locks itself
  Switcher* switch_ = nullptr;             // the engine's switch capability, or null; set once at construction
  std::shared_ptr<Switcher> switch_hold_;  // set once at construction
  HTTPClient http_;                        // set once at construction
  std::string ctrl_;                       // set once at construction
  std::string secret_;                     // set once at construction
  std::string ctrl_tun_;                   // set once at construction
  bool handing_ = false;                   // under mu_
  std::string self_exe_;                   // set once at construction
  std::mutex net_mu_;                      // after mu_: net_snap_ and net_known_
  netinfo::Snapshot net_snap_;             // under net_mu_
  bool net_known_ = false;                 // under net_mu_
  std::function<failure::Result<netinfo::Snapshot>(const core::Context&)> net_read_;  // set once at construction
  std::string platform_;                                                              // set once at construction
  NetOverlay net_ov_;                                                                 // under mu_
  std::mutex nudge_mu_;              // a leaf: nudged_
  std::condition_variable nudge_cv_;
  bool nudged_ = false;              // under nudge_mu_; a phone app's nudge waits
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
  std::vector<compile::GeoSet> built_geo_;    // under mu_
  std::vector<std::string> built_pending_;    // under mu_
  std::atomic<bool> rule_kick_{false};        // one pending signal for the rule-set loop; atomic
  BackgroundGroup bg_;                        // its own lock bg_.mu, after mu_
  std::unique_ptr<traffic::Meter> traffic_;   // set once at construction; its state locks itself
  // concurrent Status calls share one reading; its own lock, not held while computing
  Coalesced<api::Status> status_share_;
  std::mutex status_mu_;                          // a leaf: status_base_
  std::shared_ptr<const StatusBase> status_base_;  // under status_mu_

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
