#ifndef OSTREL_INTERNAL_DAEMON_SERVICE_H_
#define OSTREL_INTERNAL_DAEMON_SERVICE_H_

// The one Service per data folder: it owns the profile and its revision,
// state.json, the subscription caches and the engine (in both programs the
// switching engine), and every operation of the API ends in one of its
// methods.
//
// Lock order: settings_mu_ -> mu_ -> leaf locks (sp_mu_, net_mu_ and the
// stores' own). Methods whose name ends in "Locked", and the private steps
// documented "caller holds mu_", expect mu_ held.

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
#include <vector>

#include "internal/api/api.h"
#include "internal/backup/backup.h"
#include "internal/compile/compile.h"
#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/core/records.h"
#include "internal/daemon/alerts.h"
#include "internal/daemon/coalesce.h"
#include "internal/daemon/events.h"
#include "internal/daemon/logring.h"
#include "internal/daemon/server_routes.h"
#include "internal/daemon/service_stores.h"
#include "internal/daemon/summary.h"
#include "internal/failure/error.h"
#include "internal/netinfo/netinfo.h"
#include "internal/profile/override.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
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

// The encrypted secret store; passed through only.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
};

// The download client: GET of one address.
using HTTPGet = std::function<failure::Result<std::string>(const core::Context&, std::string_view url)>;

// How to install the helper by hand.
using HelperSetup = api::HelperSetup;

inline constexpr std::string_view kDefaultUpdateAPI = "https://api.github.com/repos/ostrel/ostrel/releases/latest";
inline constexpr std::string_view kDefaultTraceURL = "https://ipinfo.io/json";

struct ServiceOptions {
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<MigrationDetector> migration;
  std::function<failure::Result<tree::Tree>(const core::Context&, const std::vector<std::string>&)> collect_network;
  std::string home;
  std::shared_ptr<core::Core> core;  // required
  std::shared_ptr<SystemProxy> sys;  // empty: OsProxy()
  HTTPGet http;
  std::string app_exe;
  std::string trace_url;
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
};

// The data folder: $OSTREL_HOME, else the configuration folder + "ostrel".
failure::Result<std::string> DefaultHome();

// The profile's revision: 12 hex digits of the SHA-256 of its YAML form.
std::string Revision(const profile::Profile& p);

// A loopback address with a port the system picked. Fails after 20 refused
// attempts: "daemon: cannot listen on 127.0.0.1: %v (is the loopback
// interface up?)".
failure::Result<std::string> PrivateAddr();
// The first port of first..last that can be listened on, as "127.0.0.1:P";
// the first port when none can.
std::string FreeListen(int first, int last);

// Groups the program made itself in an older form (url-test, or select
// picking by speed, named Auto[ CC][ N]).
bool MadeByOstrel(const profile::Group& g);
// Turns those groups into smart groups; whether any changed.
bool MigrateAutoGroups(profile::Profile& p);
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

// Rule rows the live layers added.
struct LayerView {
  int first = 0;
  std::vector<std::string> owners;  // one per laid row
};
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
  core::Context ctx;
  std::mutex mu;
  std::condition_variable done;
  std::int64_t running = 0;
};
using Task = std::function<void(const core::Context&)>;

class Service : public Operations {
 public:
  // Builds the service from the data folder; starts nothing.
  static failure::Result<std::unique_ptr<Service>> New(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- Engine lifecycle ---
  api::Result<api::Change> Start(bool system_proxy, bool dry_run);
  api::Result<api::Change> Stop();
  api::Change StopPreview();
  void Shutdown();
  failure::Status Resume();
  void HandOffToHelper();
  // "", "missing", "outdated" or "ready". Takes no lock.
  std::string HelperState();
  bool HelperRunning();
  std::string HelperVersion();

  // --- Status and the profile as a whole ---
  api::Status Status();
  api::Profile GetProfile(bool reveal);
  api::Result<api::Change> PutProfile(const api::Profile& req);
  api::Result<api::Change> CheckProfile(std::string_view yaml);
  // The compiled configuration; without `reveal` every known secret is "***".
  api::Result<std::string> Compiled(bool reveal);
  void SetAppShow(std::function<void(const std::vector<std::string>&)> show);
  bool ShowApp(const std::vector<std::string>& args);

  // --- Records ---
  LogQueryResult Logs(std::int64_t since, std::string_view level, std::string_view source, std::string_view q,
                      std::size_t limit);
  std::vector<api::Event> Events(std::int64_t n);
  api::Notifications Notifications(std::int64_t since);
  api::Result<NoteStore::SetResult> SetNotifications(const std::map<std::string, bool>& settings, bool dry_run);
  // Records an event with a stable code (and considers it for a notification).
  api::Event EventCode(std::string_view kind, std::string_view code, const api::Args& args, std::string_view text);
  // Runs the alert watcher until the context ends.
  void WatchAlerts(const core::Context& ctx);
  LogRing& LogRingRef() { return *logs_; }
  const LogState& LogStateRef() const { return log_state_; }
  // Registers a secret to redact from the logs (the API token, passwords).
  void AddLogSecret(std::string secret);

  // --- Network ---
  std::pair<netinfo::Snapshot, bool> Network();
  // Reads the network once through the options' reader.
  void RefreshNetwork(const core::Context& ctx);

  // --- Background group (defined with the API server) ---
  // Runs the task on a thread of its own with a child of `ctx` that also
  // ends when the group stops.
  void GoBackground(const core::Context& ctx, Task task);
  // Ends every task's context and waits for them, at most 15 s.
  void StopBackground();

  // --- Read-only views for tests and the API ---
  std::string Home() const { return home_; }
  std::string CurrentRevision();
  profile::Profile CurrentProfile();
  State StateCopy();
  std::map<std::string, Region> Regions() const { return regions_.Get(); }
  core::Instant Now() const;
  std::shared_ptr<core::Core> Engine() const { return core_; }

  // --- Change transaction ---
  api::Result<api::Change> ChangeProfileWithBackup(const Summary& sum, bool dry_run,
                                                   const std::function<api::Result<void>(profile::Profile&)>& edit);

  // --- Settings ---
  api::Settings Settings();
  api::Result<api::Change> SetSettings(const api::Settings& s);
  api::Result<api::Change> PatchSettings(const api::SettingsPatch& patch);
  bool LaunchSilently();
  bool LightweightWindow();
  bool MenuBarSpeed();
  failure::Status RefreshLoginItem();
  std::optional<std::map<std::string, std::string>> GlobalHotkeys();
  failure::Status SaveGlobalHotkeys(const std::map<std::string, std::string>& keys);
  api::Result<api::Change> SetDNSHost(const api::DNSHostSet& req);
  api::Result<api::Change> RemoveDNSHost(const api::DNSHostRemove& req);
  bool QuickLinkTrusted(std::string_view kind);
  void TrustQuickLink(std::string_view kind);

  // --- System proxy ---
  api::Result<api::Change> SetSystemProxy(bool enabled, bool dry_run);

 private:
  friend struct ServicePeer;  // tests
  Service() = default;

  // Construction and state (caller holds mu_ unless said).
  void SaveState();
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
  api::Result<Built> Build(const profile::Profile& p);
  failure::Result<profile::Resolved> Resolve(const profile::Profile& p);
  profile::Profile EffectiveProfile(profile::Profile p) { return p; }
  profile::Profile WithOverlay(const profile::Profile& p);
  profile::Profile WithLayers(const profile::Profile& p);
  std::string RowOwner(int row) const;
  void CaptureSelection();
  std::map<std::string, std::string> StartSelections(const profile::Resolved& r);
  std::map<std::string, compile::LocalRuleSet> RuleSetFiles(const profile::Profile& laid);
  void NoteGeoSets(const std::vector<compile::GeoSet>& sets);
  std::optional<api::RuleDataState> RuleDataState(bool running);
  failure::Result<std::vector<core::GroupState>> GroupsFrom(bool running,
                                                           failure::Result<std::vector<core::GroupState>> states);
  std::string LogLevel() const;  // the effective level word
  void ApplyLogLevelLocked();
  api::Result<profile::Profile> ParseWithSecrets(std::string_view yaml);
  api::Status StatusNow();  // one reading of the status; Status shares it

  // Change transaction (caller holds mu_).
  api::Result<api::Change> ApplyConfig(profile::Profile p, bool dry_run, const Summary& sum,
                                       std::string_view backup_reason);
  api::Result<api::Change> ApplyUnbuilt(profile::Profile p, const Summary& sum, const api::Error& build_err);
  api::Result<api::Change> StopUnbuilt(const api::Error& build_err, api::Change change);
  api::Result<backup::Info> SaveBackupLocked(std::string_view reason);

  // System proxy.
  failure::Status EnableSystemProxy();                  // caller holds mu_
  std::optional<sysproxy::Status> SystemProxyStatus();  // takes only sp_mu_
  void ForgetSystemProxy();                             // takes only sp_mu_
  void RepairDeadProxyLocked();
  failure::Result<std::pair<std::string, int>> ListenHostPort();  // caller holds mu_

  // Settings: the common step; the caller holds settings_mu_, not mu_.
  api::Result<api::Change> SetSettingsInner(const api::Settings& s);

  // Records.
  template <class... A>
  void Record(std::string_view kind, std::string_view format, const A&... values) {
    RecordEvent(*events_, kind, format, values...);
  }

  // --- fields ---
  std::unique_ptr<LogRing> logs_;
  LogState log_state_;
  std::mutex fallback_mu_;
  std::map<std::string, std::string> fallback_now_;
  std::shared_ptr<MigrationDetector> migration_;
  std::function<failure::Result<tree::Tree>(const core::Context&, const std::vector<std::string>&)> collect_network_;
  std::string home_;
  std::string app_exe_;
  std::function<failure::Status()> install_helper_;
  std::function<void(const std::vector<std::string>&)> app_show_;
  HelperSetup helper_setup_;
  std::function<failure::Status(const std::string&)> install_update_;
  std::atomic<bool> gateway_on_{false};
  std::string no_updates_;
  bool server_ = false;
  std::string update_api_;
  std::shared_ptr<core::Core> core_;
  Switcher* switch_ = nullptr;  // the engine's switch capability, or null
  std::shared_ptr<Switcher> switch_hold_;
  std::shared_ptr<SystemProxy> sys_;
  HTTPGet http_;
  std::string ctrl_;
  std::string secret_;
  std::string ctrl_tun_;
  bool handing_ = false;
  std::string self_exe_;
  JSONStore delays_;
  std::mutex settings_mu_;
  JSONStore usage_;
  std::mutex net_mu_;
  netinfo::Snapshot net_snap_;
  bool net_known_ = false;
  std::function<failure::Result<netinfo::Snapshot>(const core::Context&)> net_read_;
  std::string platform_;
  NetOverlay net_ov_;
  RegionCache regions_;
  JSONStore unlock_;
  JSONStore speed_;
  std::unique_ptr<EventLog> events_;
  NoteStore notes_;
  LayerView layers_;
  OverrideView ovr_;
  std::map<std::string, std::string> built_rules_;
  std::atomic<std::shared_ptr<const std::map<std::string, std::string>>> run_rules_;
  std::function<core::Instant()> clock_;
  std::function<bool()> is_root_;
  std::shared_ptr<SecretStore> secrets_;
  std::vector<std::string> extra_secrets_;
  AlertWatch alerts_;
  std::map<std::string, std::string> want_sel_;
  std::map<std::string, compile::LocalRuleSet> compiled_files_;
  std::mutex geo_mu_;
  std::vector<compile::GeoSet> geo_used_;
  std::vector<compile::GeoSet> built_geo_;
  std::vector<std::string> built_pending_;
  std::vector<std::string> run_pending_;
  std::atomic<bool> rule_kick_{false};  // one pending signal for the rule-set loop
  std::atomic<bool> rule_busy_{false};
  std::mutex trace_mu_;
  std::string trace_url_;
  std::mutex sp_mu_;
  std::optional<sysproxy::Status> sp_cache_;
  BackgroundGroup bg_;
  Coalesced<api::Status> status_share_;  // concurrent Status calls share one reading

  std::mutex mu_;
  std::unique_ptr<profile::Profile> prof_;
  std::string rev_;
  State st_;
  std::map<std::string, std::unique_ptr<SubCache>, std::less<>> subs_;
  std::string last_err_;
  std::optional<api::StartIssue> start_issue_;
  std::vector<std::string> warnings_;
  std::string state_warning_;  // set while state.json or a cache cannot be written

  // Change transaction.
 public:
  // A change answer with the error that came with it: a reload that fails
  // after the profile was saved answers both ("applied" true and the error).
  struct ChangeAnswer {
    api::Change change;
    std::optional<api::Error> error;
  };
  // ChangeProfileWithBackup keeping the change beside an error.
  ChangeAnswer ChangeProfile(const Summary& sum, bool dry_run,
                             const std::function<api::Result<void>(profile::Profile&)>& edit);

 private:
  // ApplyConfig keeping the change beside an error (caller holds mu_).
  ChangeAnswer ApplyConfigAnswer(profile::Profile p, bool dry_run, const Summary& sum,
                                 std::string_view backup_reason);
  // The selections a recovery point keeps: the remembered select choices,
  // overruled by the running engine's (caller holds mu_).
  std::map<std::string, std::string> PersonalSelectionsLocked();
  bool restoring_ = false;  // a restore is being applied: no recovery point, no capture

  // Settings.
  // When sp_cache_ was read, by Now(), so that tests can move the clock.
  core::Instant sp_read_at_;

  // API server.
 public:
  // StopBackground with its own wait limit. Once a wait has given up,
  // later stops return at once: the tasks left are not waited for twice.
  void StopBackgroundWithin(std::chrono::milliseconds limit);
  // Starts the standing tasks with the service's context; returns at once.
  void Background(const core::Context& ctx);
  bool ServerFlag() const { return server_; }

 private:
  bool bg_given_up_ = false;  // guarded by bg_.mu
};

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_SERVICE_H_
