/*
 * Stands in for the daemon's whole operation set, so a route test can check which operation a
 * request reached and with which decoded arguments, without a real service behind it. A test sets
 * the public answer fields, sends requests at the routes and then compares the strings from
 * Calls(). The slice accessors hand back the same object, so calls made through different slices
 * land in one list, in the order they came. Changed and Unanswered carry the bulk of the
 * operations: the first answers success or the error set in fail, the second notes the call and
 * refuses it.
 */
#ifndef OSTREL_INTERNAL_DAEMON_API_SERVER_ROUTES_TEST_H_
#define OSTREL_INTERNAL_DAEMON_API_SERVER_ROUTES_TEST_H_

// A recorder behind Operations for the route tests: every call is noted as
// one line of text with its arguments, and answers are canned.

#include <mutex>
#include <string>
#include <vector>

#include "internal/daemon/api/server_routes.h"

namespace ostrel::daemon {

// One object derives from the main interface and from the slice interfaces, which is why a slice
// accessor can simply return *this. An operation added to one of these interfaces as a pure
// virtual needs an override here too, or the recorder can no longer be instantiated.
class RecordingOps : public Operations, public records::Operations, public traffic::Operations,
                     public nodes::Operations, public groups::Operations,
                     public subscriptions::Operations, public rules::Operations,
                     public imports::Operations, public backups::Operations, public checks::Operations,
                     public settings::Operations, public observe::Operations, public usage::Operations,
                     public modules::Operations, public network::Operations, public update::Operations {
 public:
  // The answer fields are read without mu_, which guards only the call list. Set them before
  // requests start if those run on another thread.
  bool server = false;
  bool shown = false;
  api::Status status;
  // Returned as it stands by Compiled, whatever its reveal argument is, so a test can compare the
  // response body with this text.
  std::string compiled = R"({ "log": {"level": "info"} })";
  // An empty code means success. The value is not reset after use, so it fails each later change
  // that goes through Changed, and SetNotifications as well, until the test clears it.
  api::Error fail;  // returned by the change operations when its code is set

  // Hands out a copy, so the caller can go through it while further calls are being noted. Reading
  // does not empty the list: a test that sends two requests sees the lines of both.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    // The returned copy is built before the lock guard is destroyed, so it is made entirely under
    // the lock.
    return calls_;
  }

  // Leaves no line in the list, so a test of exact call lists need not allow for it.
  bool ServerFlag() const override { return server; }
  // The comma operator notes the call first and then yields the status field as the answer. The
  // same form is used further down where an answer fits on one line.
  api::Status Status() override { return Note("Status"), status; }
  // Flags puts the booleans side by side in argument order, so Start(true, false) is noted as
  // "Start(10)". The dry-run flag shows only in that text; the answer from Changed is the same
  // either way.
  api::Result<api::Change> Start(bool system_proxy, bool dry_run) override {
    return Changed(Flags("Start", {system_proxy, dry_run}));
  }
  api::Result<api::Change> Stop() override { return Changed("Stop"); }
  // The enabled switch comes first and dry_run second: turning TUN on as a dry run reads
  // "SetTUN(11)", turning it off for real "SetTUN(00)".
  api::Result<api::Change> SetTUN(const api::TUNRequest& q) override {
    return Changed(Flags("SetTUN", {q.enabled, q.dry_run}));
  }
  api::Result<void> InstallHelper() override { return Unanswered("InstallHelper"); }
  // The return type has no room for an error, so fail plays no part. The answer is built here and
  // not by Changed, which would mark it as applied.
  api::Change StopPreview() override {
    Note("StopPreview");
    api::Change c;
    c.dry_run = true;
    return c;
  }
  // The profile is the same whether or not reveal is set; a test sees the flag only in the noted
  // text, "GetProfile(1)" or "GetProfile(0)".
  api::Profile GetProfile(bool reveal) override {
    Note(Flags("GetProfile", {reveal}));
    api::Profile p;
    p.yaml = "mode: rule\n";
    p.revision = "abc";
    return p;
  }
  // The YAML goes in unescaped, line breaks included. A body of "mode: rule", revision "abc",
  // dry_run true and secrets_hidden false gives "PutProfile(mode: rule,abc,1,0)".
  api::Result<api::Change> PutProfile(const api::Profile& req) override {
    return Changed("PutProfile(" + req.yaml + "," + req.revision + "," + B(req.dry_run) + "," +
                   B(req.secrets_hidden) + ")");
  }
  api::Result<api::Change> CheckProfile(std::string_view yaml) override {
    return Changed("CheckProfile(" + std::string(yaml) + ")");
  }
  // Succeeds even when fail is set, because only Changed and SetNotifications look at that field.
  api::Result<std::string> Compiled(bool reveal) override {
    Note(Flags("Compiled", {reveal}));
    return compiled;
  }
  bool ShowApp(const std::vector<std::string>& args) override {
    std::string s = "ShowApp(";
    // A semicolon follows each argument, which keeps an empty list, "ShowApp()", apart from a
    // single empty argument, "ShowApp(;)".
    for (const auto& a : args) s += a + ";";
    Note(s + ")");
    return shown;
  }
  // The count is noted as a signed decimal, so a default or a limit applied by the route before
  // the call is visible. The list that comes back is empty.
  std::vector<api::Event> Events(std::int64_t n) override {
    Note("Events(" + std::to_string(n) + ")");
    return {};
  }
  api::Notifications Notifications(std::int64_t since) override {
    Note("Notifications(" + std::to_string(since) + ")");
    return {};
  }
  // Has its own copy of the fail check because the answer is not a Change and so cannot come from
  // Changed.
  api::Result<records::NoteStore::SetResult> SetNotifications(const std::map<std::string, bool>& settings,
                                                     bool dry_run) override {
    std::string s = "SetNotifications(";
    // A std::map is walked in key order, so the text does not depend on the order in the request.
    // With b=false, a=true and dry_run true it reads "SetNotifications(a=1;b=0;,1)".
    for (const auto& [k, v] : settings) s += k + "=" + B(v) + ";";
    Note(s + "," + B(dry_run) + ")");
    if (!fail.code.empty()) return std::unexpected(fail);
    records::NoteStore::SetResult r;
    // The settings passed in are echoed back, so a test can follow them from the request through
    // to the response.
    r.answer.settings = settings;
    return r;
  }
  // The slice accessors are not noted; only the operation called on the returned reference can
  // leave a line.
  records::Operations& RecordsSlice() override { return *this; }
  traffic::Operations& TrafficSlice() override { return *this; }
  // Answers a default value and leaves no line in the list.
  api::Traffic Traffic() override { return {}; }
  // Answers with an error that names the route itself and skips Note, so a test has to look at the
  // response, not at Calls(). CloseConnections does the same.
  api::Result<std::vector<core::Connection>> Connections() override {
    return std::unexpected(NotBuiltError("GET /v1/connections", "observability and service checks"));
  }
  api::Result<api::Change> CloseConnections(const api::CloseRequest&) override {
    return std::unexpected(NotBuiltError("POST /v1/connections/close", "observability and service checks"));
  }
  // A reference to the public ring member, so the recorder must outlive whatever holds on to it.
  records::LogRing& LogRingRef() override { return ring; }
  std::string LogLevel() const override { return "info"; }
  // The nodes slice's rows are driven by their own tests on the real
  // service; here they only note the call.
  nodes::Operations& NodesSlice() override { return *this; }
  api::Result<api::NodeList> Nodes(bool secrets) override { return Unanswered(Flags("Nodes", {secrets})); }
  // Only the name is noted; neither the list nor the query reaches the text.
  api::Result<api::NodeList> FilterNodes(api::NodeList, const Query&) override { return Unanswered("FilterNodes"); }
  api::Result<api::NodeList> QueryNodes(const Query&, bool secrets) override {
    return Unanswered(Flags("QueryNodes", {secrets}));
  }
  // The text to import is left out of the note, so a test can check the dry-run flag here but not
  // the body.
  api::Result<api::ImportResult> ImportNodes(std::string_view, bool dry_run) override {
    return Unanswered(Flags("ImportNodes", {dry_run}));
  }
  // The names are dropped from the note: removing two nodes for real and removing five both read
  // "RemoveNodes(0)".
  api::Result<api::Change> RemoveNodes(const std::vector<std::string>&, bool dry_run) override {
    return Changed(Flags("RemoveNodes", {dry_run}));
  }
  // The string_view is turned into a std::string first so that + can join it to the rest of the
  // text.
  api::Result<api::Change> SetLinesFrom(std::string_view source, bool dry_run) override {
    return Changed("SetLinesFrom(" + std::string(source) + "," + B(dry_run) + ")");
  }
  api::Result<api::Change> SetVia(std::string_view name, std::string_view via, bool dry_run) override {
    return Changed("SetVia(" + std::string(name) + "," + std::string(via) + "," + B(dry_run) + ")");
  }
  api::Result<api::Change> SetMode(std::string_view mode, bool dry_run) override {
    return Changed("SetMode(" + std::string(mode) + "," + B(dry_run) + ")");
  }
  api::Result<api::Change> SetNickname(std::string_view name, std::string_view nickname, bool dry_run) override {
    return Changed("SetNickname(" + std::string(name) + "," + std::string(nickname) + "," + B(dry_run) + ")");
  }
  // The network slice, the same way.
  network::Operations& NetworkSlice() override { return *this; }
  api::Result<api::ListenerList> Listeners(bool reveal) override { return Unanswered(Flags("Listeners", {reveal})); }
  // The open flag is a separate argument, not a field of the request, so the note shows what the
  // route itself passed for it.
  api::Result<api::Change> SetListener(const api::ListenerSet& q, bool open) override {
    return Changed("SetListener(" + q.listener.name + "," + B(open) + ")");
  }
  api::Result<api::Change> RemoveListener(const api::ListenerRemove& q) override { return Changed("RemoveListener(" + q.name + ")"); }
  api::Result<std::vector<api::SubRuleTable>> SubRuleTables() override { return Unanswered("SubRuleTables"); }
  api::Result<api::Change> SetSubRules(const api::SubRuleSet& q) override { return Changed("SetSubRules(" + q.name + ")"); }
  api::Result<api::Change> RemoveSubRules(const api::SubRuleRemove& q) override { return Changed("RemoveSubRules(" + q.name + ")"); }
  api::Result<api::Change> SetGateway(const api::GatewaySet& q) override {
    // The std::string around the choice is needed: without it both sides of the first + would be
    // plain character pointers, which cannot be added. The state is written as a word, so enabling
    // reads "SetGateway(on)".
    return Changed("SetGateway(" + std::string(q.enabled ? "on" : "off") + ")");
  }
  api::Result<api::LAN> LAN() override { return Unanswered("LAN"); }
  api::Result<api::DeviceList> Devices() override { return Unanswered("Devices"); }
  api::Result<api::Change> RouteDevice(const api::DeviceRoute& q) override { return Changed("RouteDevice(" + q.ip + ")"); }
  api::Result<api::DNSQueryResult> DNSQuery(const core::Context&, const api::DNSQuery& q) override {
    return Unanswered("DNSQuery(" + q.name + ")");
  }
  api::Result<api::Network> NetworkInfo() override { return Unanswered("NetworkInfo"); }
  api::Result<api::Change> SetNetworkPolicy(const api::NetworkPolicyRequest& q) override {
    // The remove field is joined as text, unlike here and dry_run, which become 1 or 0. With an
    // empty remove the two commas around it stand next to each other.
    return Changed("SetNetworkPolicy(" + q.policy.name + "," + q.remove + "," + B(q.here) + "," + B(q.dry_run) + ")");
  }
  api::Result<netaudit::Report> NetworkAudit(const core::Context&, const std::vector<std::string>& targets,
                                             bool redact) override {
    // The redact flag comes first and each target follows with its own comma: targets a and b with
    // redact on give "NetworkAudit(1,a,b)", no targets "NetworkAudit(1)".
    std::string call = "NetworkAudit(" + B(redact);
    for (const std::string& t : targets) call += "," + t;
    return Unanswered(call + ")");
  }
  // The imports slice, the same way.
  imports::Operations& ImportsSlice() override { return *this; }
  api::Result<api::ClashImportResult> ImportClash(std::string_view, bool dry_run,
                                                  const std::vector<std::string>& take) override {
    // The number of items in take follows the closing bracket: a dry run with two items is noted
    // as "ImportClash(1):2". Which items they were does not show.
    return Unanswered(Flags("ImportClash", {dry_run}) + ":" + std::to_string(take.size()));
  }
  api::Result<api::ClashImportResult> ImportSurge(std::string_view, bool dry_run,
                                                  const std::vector<std::string>& take) override {
    return Unanswered(Flags("ImportSurge", {dry_run}) + ":" + std::to_string(take.size()));
  }
  api::ProfileDetection DetectProfiles() override {
    Note("DetectProfiles");
    return {};
  }
  api::Result<api::ProfileMigrationResult> MigrateProfile(const api::ProfileMigration& q) override {
    // Only the number of overrides is noted, as the last argument, after the preview id.
    return Unanswered("MigrateProfile(" + q.id + "," + B(q.dry_run) + "," + q.preview_id + "," +
                      std::to_string(q.override_.size()) + ")");
  }
  api::Result<api::NodeShare> NodeShare(std::string_view name, bool secrets) override {
    return Unanswered("NodeShare(" + std::string(name) + "," + B(secrets) + ")");
  }
  // The list of names is ignored, so the note covers the format and the secrets flag alone.
  api::Result<export_::Result> NodesExport(std::string_view format, const std::vector<std::string>&,
                                           bool secrets) override {
    return Unanswered("NodesExport(" + std::string(format) + "," + B(secrets) + ")");
  }
  api::Result<api::RegionMap> Regions() override { return Unanswered("Regions"); }
  api::Result<api::RegionMap> LocateNodes(const core::Context&, const std::vector<std::string>&,
                                          bool force) override {
    return Unanswered(Flags("LocateNodes", {force}));
  }
  // The groups slice's rows too.
  groups::Operations& GroupsSlice() override { return *this; }
  api::Result<api::Change> SetGroup(const api::GroupSet& req) override {
    return Changed("SetGroup(" + req.group.name + "," + B(req.dry_run) + ")");
  }
  api::Result<api::Change> RemoveGroup(const api::GroupRemove& req) override {
    return Changed("RemoveGroup(" + req.name + "," + B(req.dry_run) + ")");
  }
  api::Result<std::vector<core::GroupState>> Groups() override { return Unanswered("Groups"); }
  api::Result<api::Change> Select(const api::SelectRequest& req) override {
    // Group comes before member, so choosing b in group a for real reads "Select(a,b,0)".
    return Changed("Select(" + req.group + "," + req.member + "," + B(req.dry_run) + ")");
  }
  api::Result<api::TestResult> Test(const core::Context&, const api::TestRequest& req) override {
    return Unanswered("Test(" + req.group + ")");
  }
  api::Result<core::GroupProbe> ProbeGroup(const core::Context&, const api::GroupProbeRequest& req) override {
    return Unanswered("ProbeGroup(" + req.group + "," + B(req.dry_run) + ")");
  }
  api::Result<api::Delays> DelaysQuery(const Query& query) override {
    // Only max_age is taken from the query; other parameters leave no trace in the note.
    return Unanswered("DelaysQuery(" + query.Get("max_age") + ")");
  }
  // The subscriptions slice's rows, likewise.
  subscriptions::Operations& SubscriptionsSlice() override { return *this; }
  api::Result<std::vector<api::SubscriptionInfo>> Subscriptions(bool secrets) override {
    return Unanswered(Flags("Subscriptions", {secrets}));
  }
  api::Result<api::Change> AddSubscription(const core::Context&, const api::SubscriptionAdd& req) override {
    return Changed("AddSubscription(" + req.name + "," + B(req.dry_run) + ")");
  }
  // Only the dry-run flag is noted; the names in the request are not.
  api::Result<api::Change> RemoveSubscription(const api::NamesRequest& req) override {
    return Changed(Flags("RemoveSubscription", {req.dry_run}));
  }
  api::Result<std::vector<api::SubscriptionUpdateResult>> UpdateSubscriptions(
      const core::Context&, const std::vector<std::string>&) override {
    return Unanswered("UpdateSubscriptions");
  }
  api::Result<api::SubscriptionPreview> PreviewSubscription(const api::SubscriptionSet& req) override {
    return Unanswered("PreviewSubscription(" + req.name + ")");
  }
  api::Result<api::Change> SetSubscription(const api::SubscriptionSet& req) override {
    return Changed("SetSubscription(" + req.name + "," + B(req.dry_run) + ")");
  }
  // The rules slice's rows, the same: driven by the slice's own tests.
  rules::Operations& RulesSlice() override { return *this; }
  api::Result<api::RuleList> Rules() override { return Unanswered("Rules"); }
  api::Result<api::RuleTypes> RuleTypes() override { return Unanswered("RuleTypes"); }
  api::Result<api::RuleCheckResult> CheckRule(const api::RuleCheck& req) override {
    return Unanswered("CheckRule(" + req.rule + ")");
  }
  api::Result<api::Change> UpdateRule(const api::RuleUpdate& req) override {
    return Changed(Flags("UpdateRule", {req.dry_run}));
  }
  api::Result<api::Change> AddRule(const api::RuleAdd& req) override { return Changed(Flags("AddRule", {req.dry_run})); }
  api::Result<api::Change> MoveRule(const api::RuleMove& req) override {
    return Changed(Flags("MoveRule", {req.dry_run}));
  }
  api::Result<api::Change> RemoveRule(const api::RuleRemove& req) override {
    return Changed(Flags("RemoveRule", {req.dry_run}));
  }
  api::Result<route::Explanation> Explain(const core::Context&, const api::ExplainRequest&) override {
    return Unanswered("Explain");
  }
  api::Result<api::TempRules> TempRules() override { return Unanswered("TempRules"); }
  api::Result<api::Change> ExtendTemp(const api::TempChange& req) override {
    return Changed(Flags("ExtendTemp", {req.dry_run}));
  }
  api::Result<api::Change> RemoveTemp(const api::TempChange& req) override {
    return Changed(Flags("RemoveTemp", {req.dry_run}));
  }
  api::Result<api::RuleSetList> RuleSets() override { return Unanswered("RuleSets"); }
  api::Result<api::RuleSetUpdateResult> UpdateRuleSets(const core::Context&, const api::RuleSetUpdate& req) override {
    return Unanswered(Flags("UpdateRuleSets", {req.dry_run}));
  }
  api::Result<api::Change> AddRuleList(const core::Context&, const api::RuleListAdd& req) override {
    // Goes through Unanswered although the result is a Change, so the call is refused whatever
    // fail holds.
    return Unanswered(Flags("AddRuleList", {req.dry_run}));
  }
  api::Result<std::vector<api::RuleListUpdateResult>> UpdateRuleLists(const core::Context&,
                                                                      const std::vector<std::string>&) override {
    return Unanswered("UpdateRuleLists");
  }
  api::Result<api::Change> RemoveRuleLists(const api::NamesRequest& req) override {
    return Changed(Flags("RemoveRuleLists", {req.dry_run}));
  }
  api::Result<api::Sites> Sites() override { return Unanswered("Sites"); }
  api::Result<api::Change> RouteSite(const api::SiteRouteRequest& req) override {
    return Changed(Flags("RouteSite", {req.dry_run}));
  }
  api::Result<api::Change> RouteApp(const api::AppRoute& req) override {
    return Changed(Flags("RouteApp", {req.dry_run}));
  }
  // The checks slice's rows are driven by their own tests.
  checks::Operations& ChecksSlice() override { return *this; }
  api::Result<api::UnlockState> Unlock() override { return Unanswered("Unlock"); }
  api::Result<api::UnlockCheck> CheckUnlock(const core::Context&, const api::UnlockCheckRequest& q) override {
    return Unanswered(Flags("CheckUnlock", {q.dry_run}));
  }
  api::Result<api::UnlockCancel> CancelUnlock() override { return Unanswered("CancelUnlock"); }
  api::Result<api::UnlockUpdate> UpdateUnlockList(const core::Context&, const api::UnlockUpdateRequest& q) override {
    return Unanswered(Flags("UpdateUnlockList", {q.dry_run}));
  }
  // The update slice's rows, noted by name and their switch.
  update::Operations& UpdateSlice() override { return *this; }
  // Cannot report an error, so it notes the force flag and gives a fixed current version, with the
  // remaining fields at their defaults.
  api::UpdateInfo UpdateInfo(const core::Context&, bool force) override {
    Note(Flags("UpdateInfo", {force}));
    return {.current = "v0.3.29"};
  }
  api::Result<api::UpdateInfo> DismissUpdate(const core::Context&, const api::UpdateDismiss& d) override {
    return Unanswered("DismissUpdate(" + d.version + "," + B(d.dry_run) + ")");
  }
  api::Result<api::UpdateInfo> DownloadUpdate(const core::Context&) override { return Unanswered("DownloadUpdate"); }
  api::UpdateInfo CancelUpdateDownload(const core::Context&) override {
    Note("CancelUpdateDownload");
    return {.current = "v0.3.29"};
  }
  api::Result<api::UpdateInfo> InstallUpdate(const core::Context&) override { return Unanswered("InstallUpdate"); }
  // The usage slice's rows are driven by their own tests.
  usage::Operations& UsageSlice() override { return *this; }
  api::Result<api::Usage> Usage(const Query&) override { return Unanswered("Usage"); }
  api::Result<api::UsageSeries> UsageSeries(const Query&) override { return Unanswered("UsageSeries"); }
  api::SpeedPick Speeds() override {
    Note("Speeds");
    return {};
  }
  api::Result<api::SpeedPick> PickBySpeed(const core::Context&, bool dry_run) override {
    return Unanswered(Flags("PickBySpeed", {dry_run}));
  }
  // The modules slice's rows, noted by name and dry-run flag.
  modules::Operations& ModulesSlice() override { return *this; }
  api::Result<api::ModuleList> Modules(bool secrets) override { return Unanswered(Flags("Modules", {secrets})); }
  api::Result<api::ModulePreview> PreviewModule(const core::Context&, const api::ModuleSource&) override {
    return Unanswered("PreviewModule");
  }
  api::Result<api::Change> ApplyModule(const api::ModuleApply& q) override {
    return Changed(Flags("ApplyModule", {q.dry_run}));
  }
  api::Result<api::ModulePreview> CheckModule(const core::Context&, const api::ModuleRef& q) override {
    return Unanswered(Flags("CheckModule", {q.dry_run}));
  }
  api::Result<api::Change> SetModuleEnabled(const api::ModuleRef& q, bool on) override {
    // Here dry_run comes first and the switch second, the reverse of SetTUN and SetSystemProxy.
    // "SetModuleEnabled(10)" is thus a dry run of switching off.
    return Changed(Flags("SetModuleEnabled", {q.dry_run, on}));
  }
  api::Result<api::Change> SetModule(const api::ModuleSet& q) override { return Changed(Flags("SetModule", {q.dry_run})); }
  api::Result<api::Change> RemoveModule(const api::ModuleRef& q) override {
    return Changed(Flags("RemoveModule", {q.dry_run}));
  }
  api::Result<api::OverrideList> Overrides(bool secrets) override { return Unanswered(Flags("Overrides", {secrets})); }
  api::Result<api::OverrideChange> SetOverride(const api::OverrideSet& q) override {
    return Unanswered(Flags("SetOverride", {q.dry_run}));
  }
  api::Result<api::OverrideChange> RemoveOverride(const api::OverrideName& q) override {
    return Unanswered(Flags("RemoveOverride", {q.dry_run}));
  }
  api::Result<api::OverrideChange> EnableOverride(const api::OverrideEnable& q) override {
    // Same order as SetModuleEnabled: "EnableOverride(01)" is a real change that switches the
    // override on.
    return Unanswered(Flags("EnableOverride", {q.dry_run, q.enabled}));
  }
  api::Result<api::OverrideChange> MoveOverride(const api::OverrideMove& q) override {
    return Unanswered(Flags("MoveOverride", {q.dry_run}));
  }
  api::Result<api::OverrideChange> ImportCVR(const api::OverrideImportCVR& q) override {
    return Unanswered(Flags("ImportCVR", {q.dry_run}));
  }
  // The backups slice's rows too are driven by their own tests.
  backups::Operations& BackupsSlice() override { return *this; }
  api::Result<backup::Info> Checkpoint(std::string_view reason) override {
    return Unanswered("Checkpoint(" + std::string(reason) + ")");
  }
  api::Result<api::BackupList> ListBackups() override { return Unanswered("ListBackups"); }
  api::Result<api::BackupExport> ExportBackup(const api::BackupExportRequest& q) override {
    // The digit stands for include_secrets, not for a dry run.
    return Unanswered(Flags("ExportBackup", {q.include_secrets}));
  }
  api::Result<api::RestorePreview> PreviewRestore(const core::Context&, const api::RestorePreviewRequest& q) override {
    return Unanswered("PreviewRestore(" + q.backup_id + ")");
  }
  api::Result<api::RestoreResult> RestoreBackup(std::string_view id, bool dry_run) override {
    return Unanswered("RestoreBackup(" + std::string(id) + "," + B(dry_run) + ")");
  }
  api::AutoBackup AutoBackup() override { return Note("AutoBackup"), api::AutoBackup{}; }
  api::Result<api::AutoBackup> SetAutoBackup(const api::AutoBackupPatch& q) override {
    return Unanswered(Flags("SetAutoBackup", {q.dry_run}));
  }
  api::Result<api::AutoBackupResult> RunAutoBackup(bool dry_run) override {
    return Unanswered(Flags("RunAutoBackup", {dry_run}));
  }
  settings::Operations& SettingsSlice() override { return *this; }
  // The observe slice's rows.
  observe::Operations& ObserveSlice() override { return *this; }
  // Always answers the verdict "ok", so a test can recognise this value in the response.
  api::Diagnosis Diagnose(const core::Context&) override { return Note("Diagnose"), api::Diagnosis{.verdict = "ok"}; }
  api::Result<observe::DiagnosticsReport> Diagnostics() override { return Unanswered("Diagnostics"); }
  api::Result<std::string> Bundle(const observe::DiagnosticsReport&) override { return Unanswered("Bundle"); }
  api::Result<api::CPUReport> Profile(const core::Context&, std::int64_t seconds) override {
    return Unanswered("Profile(" + std::to_string(seconds) + ")");
  }
  api::Result<api::RequestList> Requests(const Query&) override { return Unanswered("Requests"); }
  api::AppList Apps() override { return Note("Apps"), api::AppList{}; }
  api::Result<std::string> AppIcon(std::string_view path) override {
    return Unanswered("AppIcon(" + std::string(path) + ")");
  }
  api::Result<std::vector<api::SiteResult>> CheckSites(const core::Context&, std::vector<api::Site> sites) override {
    // Sites are noted by number only: a list of three gives "CheckSites(3)", an empty one
    // "CheckSites(0)".
    return Unanswered("CheckSites(" + std::to_string(sites.size()) + ")");
  }
  api::WebDAV WebDAV() override { return Note("WebDAV"), api::WebDAV{}; }
  api::Result<api::WebDAV> SetWebDAV(const api::WebDAVPatch& q) override {
    return Unanswered(Flags("SetWebDAV", {q.dry_run}));
  }
  api::Result<api::WebDAVTest> TestWebDAV(const core::Context&, const api::WebDAVTestRequest& q) override {
    return Unanswered(Flags("TestWebDAV", {q.dry_run}));
  }
  api::Result<api::WebDAVUpload> UploadWebDAV(const core::Context&, const api::WebDAVUploadRequest& q) override {
    // Unlike its two neighbours above, this one succeeds. It echoes dry_run, so the flag can be
    // checked in the response as well as in the note.
    return Note(Flags("UploadWebDAV", {q.dry_run})), api::WebDAVUpload{.dry_run = q.dry_run, .file = "f"};
  }
  api::Result<api::WebDAVFiles> WebDAVFiles(const core::Context&) override {
    return Note("WebDAVFiles"), api::WebDAVFiles{};
  }
  api::Settings Settings() override { return Note("Settings"), api::Settings{}; }
  api::Result<api::Change> SetSettings(const api::Settings& s) override {
    // Of all the settings only the listen value is noted; a change to another field does not alter
    // the text.
    return Changed("SetSettings(" + s.listen + ")");
  }
  api::Result<api::Change> PatchSettings(const api::SettingsPatch& patch) override {
    // A dash stands for a patch that leaves allow_lan out, which keeps it apart from an explicit
    // false: "PatchSettings(-)" against "PatchSettings(0)".
    return Changed("PatchSettings(" + (patch.allow_lan ? B(*patch.allow_lan) : std::string("-")) + ")");
  }
  api::Result<api::Change> SetDNSHost(const api::DNSHostSet& req) override {
    return Changed("SetDNSHost(" + req.name + "," + B(req.dry_run) + ")");
  }
  api::Result<api::Change> RemoveDNSHost(const api::DNSHostRemove& req) override {
    return Changed("RemoveDNSHost(" + req.name + "," + B(req.dry_run) + ")");
  }
  api::Result<api::Change> SetSystemProxy(bool enabled, bool dry_run) override {
    // The enabled switch comes first, so "SetSystemProxy(10)" is a real change that turns the
    // proxy on.
    return Changed(Flags("SetSystemProxy", {enabled, dry_run}));
  }

  // Public so that a test can reach the same ring the routes get from LogRingRef.
  records::LogRing ring;

 protected:
  // Writes booleans as one digit, the form the expected strings in tests have to match.
  static std::string B(bool b) { return b ? "1" : "0"; }
  // Takes the name by value and builds the text in it: "Start" with true and false grows to
  // "Start(", "Start(1", "Start(10" and then "Start(10)". No separators are added, so the order of
  // the flags is the only clue to their meaning, and changing it breaks the expected strings.
  static std::string Flags(std::string name, std::initializer_list<bool> flags) {
    name += "(";
    for (bool f : flags) name += B(f);
    return name + ")";
  }
  // The one place that appends to the list. The mutex is not recursive, so this must not be called
  // by code that already holds mu_.
  void Note(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  // A call whose answer these tests never read: noted, then refused.
  std::unexpected<api::Error> Unanswered(std::string call) {
    Note(std::move(call));
    // A std::unexpected converts to a result of whatever answer type, so one helper serves
    // operations with different returns. The fail field is not consulted: the refusal is the same
    // with or without it.
    return std::unexpected(api::NewError(api::kUnsupported, "not recorded"));
  }
  api::Result<api::Change> Changed(std::string call) {
    // Noted before fail is checked, so a change that is made to fail still appears in Calls().
    Note(std::move(call));
    if (!fail.code.empty()) return std::unexpected(fail);
    api::Change c;
    // Set even for a dry run, because this helper sees only the finished text and not the flags in
    // it.
    c.applied = true;
    c.summary = "done";
    return c;
  }

  // Guards calls_ and nothing else. Being a mutex, it also makes the recorder impossible to copy,
  // so pass it by reference.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_API_SERVER_ROUTES_TEST_H_
