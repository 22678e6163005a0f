#ifndef OSTREL_INTERNAL_DAEMON_SERVER_ROUTES_H_
#define OSTREL_INTERNAL_DAEMON_SERVER_ROUTES_H_

// The API's route table: every "METHOD /path" the service answers, in the
// order they are registered, bound to the service's operations.
//
//   auto mux = RouteMux(svc);   // svc: any Operations (the Service)
//   mux->Serve(request, writer, ctx);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/records/records.h"
#include "internal/daemon/traffic/traffic.h"
#include "internal/daemon/nodes/nodes.h"
#include "internal/daemon/backups/backups.h"
#include "internal/export/export.h"

namespace ostrel::daemon {

// The diagnostics report as the routes hand it on: the report's JSON object
// and the time it was made.
struct DiagnosticsReport {
  tree::Tree report;
  std::chrono::system_clock::time_point generated_at;
};

// The answer of a row whose subsystem this build lacks: 501 "unsupported"
// "%s %s is not available in this build yet", reason "api.not_built" with
// "capability" and "route". The body is not read.
httpserve::Handler NotBuilt(std::string pattern, std::string capability);
// The error that answer carries.
api::Error NotBuiltError(std::string_view pattern, std::string_view capability);

// The operations the routes call. `Service` implements it; tests hand in a
// recorder.
class Operations {
 public:
  virtual ~Operations() = default;

  // Whether the service was built with the server flag.
  virtual bool ServerFlag() const = 0;

  virtual api::Status Status() = 0;
  virtual api::Result<api::Change> Start(bool system_proxy, bool dry_run) = 0;
  virtual api::Result<api::Change> Stop() = 0;
  virtual api::Change StopPreview() = 0;

  virtual api::Profile GetProfile(bool reveal) = 0;
  virtual api::Result<api::Change> PutProfile(const api::Profile& req) = 0;
  virtual api::Result<api::Change> CheckProfile(std::string_view yaml) = 0;
  virtual api::Result<std::string> Compiled(bool reveal) = 0;
  virtual bool ShowApp(const std::vector<std::string>& args) = 0;

  // The slices' operations.
  virtual records::Operations& RecordsSlice() = 0;
  virtual traffic::Operations& TrafficSlice() = 0;

  virtual api::Settings Settings() = 0;
  virtual api::Result<api::Change> SetSettings(const api::Settings& s) = 0;
  virtual api::Result<api::Change> PatchSettings(const api::SettingsPatch& patch) = 0;
  virtual api::Result<api::Change> SetDNSHost(const api::DNSHostSet& req) = 0;
  virtual api::Result<api::Change> RemoveDNSHost(const api::DNSHostRemove& req) = 0;
  virtual api::Result<api::Change> SetSystemProxy(bool enabled, bool dry_run) = 0;

  // --- words: route words and group edits ---
  virtual api::Result<api::Change> SetGroup(const api::GroupSet&) {
    return std::unexpected(NotBuiltError("POST /v1/groups/set", "nodes, groups and subscriptions"));
  }
  virtual api::Result<api::Change> RemoveGroup(const api::GroupRemove&) {
    return std::unexpected(NotBuiltError("POST /v1/groups/remove", "nodes, groups and subscriptions"));
  }
  // --- end words ---

  // --- select: group states, selection, delay tests and the latency cache ---
  virtual api::Result<std::vector<core::GroupState>> Groups() {
    return std::unexpected(NotBuiltError("GET /v1/groups", "nodes, groups and subscriptions"));
  }
  virtual api::Result<api::Change> Select(const api::SelectRequest&) {
    return std::unexpected(NotBuiltError("POST /v1/groups/select", "nodes, groups and subscriptions"));
  }
  virtual api::Result<api::TestResult> Test(const core::Context&, const api::TestRequest&) {
    return std::unexpected(NotBuiltError("POST /v1/test", "nodes, groups and subscriptions"));
  }
  virtual api::Result<core::GroupProbe> ProbeGroup(const core::Context&, const api::GroupProbeRequest&) {
    return std::unexpected(NotBuiltError("POST /v1/groups/probe", "nodes, groups and subscriptions"));
  }
  virtual api::Result<api::Delays> DelaysQuery(const Query&) {
    return std::unexpected(NotBuiltError("GET /v1/delays", "observability and service checks"));
  }
  // --- end select ---

  // --- nodes: node list, lines, mode, nicknames, sharing and export ---
  virtual nodes::Operations& NodesSlice() = 0;
  // --- end nodes ---

  // --- backups: recovery points, export, restore, scheduled backups ---
  virtual backups::Operations& BackupsSlice() = 0;
  // --- end backups ---

  // --- regions: node exit locations ---
  // The node-location cache: "GET /v1/regions".
  virtual api::Result<api::RegionMap> Regions() {
    return std::unexpected(NotBuiltError("GET /v1/regions", "nodes, groups and subscriptions"));
  }
  // "POST /v1/regions/locate".
  virtual api::Result<api::RegionMap> LocateNodes(const core::Context&, const std::vector<std::string>&, bool) {
    return std::unexpected(NotBuiltError("POST /v1/regions/locate", "nodes, groups and subscriptions"));
  }
  // --- end regions ---

  // --- subadd: subscription list, add, install and remove ---
  // "GET /v1/subscriptions": URLs in the clear only with `secrets`.
  virtual api::Result<std::vector<api::SubscriptionInfo>> Subscriptions(bool secrets) {
    (void)secrets;
    return std::unexpected(NotBuiltError("GET /v1/subscriptions", "nodes, groups and subscriptions"));
  }
  // "POST /v1/subscriptions/add"; `ctx` ends the download.
  virtual api::Result<api::Change> AddSubscription(const core::Context& ctx, const api::SubscriptionAdd& req) {
    (void)ctx;
    (void)req;
    return std::unexpected(NotBuiltError("POST /v1/subscriptions/add", "nodes, groups and subscriptions"));
  }
  // "POST /v1/subscriptions/remove".
  virtual api::Result<api::Change> RemoveSubscription(const api::NamesRequest& req) {
    (void)req;
    return std::unexpected(NotBuiltError("POST /v1/subscriptions/remove", "nodes, groups and subscriptions"));
  }
  // --- end subadd ---

  // --- subupdate: subscription updates and the automatic update ---
  // "POST /v1/subscriptions/update"; `ctx` ends the downloads.
  virtual api::Result<std::vector<api::SubscriptionUpdateResult>> UpdateSubscriptions(
      const core::Context& ctx, const std::vector<std::string>& names) {
    (void)ctx;
    (void)names;
    return std::unexpected(NotBuiltError("POST /v1/subscriptions/update", "nodes, groups and subscriptions"));
  }
  // --- end subupdate ---

  // --- subedit: subscription edits with preview ---
  // What an edit of a subscription's settings would do; saves nothing.
  virtual api::Result<api::SubscriptionPreview> PreviewSubscription(const api::SubscriptionSet&) {
    return std::unexpected(NotBuiltError("POST /v1/subscriptions/preview", "nodes, groups and subscriptions"));
  }
  virtual api::Result<api::Change> SetSubscription(const api::SubscriptionSet&) {
    return std::unexpected(NotBuiltError("POST /v1/subscriptions/set", "nodes, groups and subscriptions"));
  }
  // --- end subedit ---

  // --- rules: rule list edits, checks, explanation and the rule order ---
  virtual api::Result<api::RuleList> Rules() {
    return std::unexpected(NotBuiltError("GET /v1/rules", "rules, sites and rule sets"));
  }
  virtual api::Result<api::RuleTypes> RuleTypes() {
    return std::unexpected(NotBuiltError("GET /v1/rules/types", "rules, sites and rule sets"));
  }
  // Always an answer: a refused line is "ok" false with the reason.
  virtual api::Result<api::RuleCheckResult> CheckRule(const api::RuleCheck&) {
    return std::unexpected(NotBuiltError("POST /v1/rules/check", "rules, sites and rule sets"));
  }
  virtual api::Result<api::Change> UpdateRule(const api::RuleUpdate&) {
    return std::unexpected(NotBuiltError("POST /v1/rules/update", "rules, sites and rule sets"));
  }
  virtual api::Result<api::Change> AddRule(const api::RuleAdd&) {
    return std::unexpected(NotBuiltError("POST /v1/rules/add", "rules, sites and rule sets"));
  }
  virtual api::Result<api::Change> MoveRule(const api::RuleMove&) {
    return std::unexpected(NotBuiltError("POST /v1/rules/move", "rules, sites and rule sets"));
  }
  virtual api::Result<api::Change> RemoveRule(const api::RuleRemove&) {
    return std::unexpected(NotBuiltError("POST /v1/rules/remove", "rules, sites and rule sets"));
  }
  // `ctx` ends the host lookup that "resolve" asks for.
  virtual api::Result<route::Explanation> Explain(const core::Context&, const api::ExplainRequest&) {
    return std::unexpected(NotBuiltError("POST /v1/route/explain", "rules, sites and rule sets"));
  }
  // --- end rules ---

  // --- layers: rule layers and temporary rules ---
  // "GET /v1/temporary".
  virtual api::Result<api::TempRules> TempRules() {
    return std::unexpected(NotBuiltError("GET /v1/temporary", "rules, sites and rule sets"));
  }
  // "POST /v1/temporary/extend".
  virtual api::Result<api::Change> ExtendTemp(const api::TempChange& req) {
    (void)req;
    return std::unexpected(NotBuiltError("POST /v1/temporary/extend", "rules, sites and rule sets"));
  }
  // "POST /v1/temporary/remove".
  virtual api::Result<api::Change> RemoveTemp(const api::TempChange& req) {
    (void)req;
    return std::unexpected(NotBuiltError("POST /v1/temporary/remove", "rules, sites and rule sets"));
  }
  // --- end layers ---

  // --- rulesets: rule-set downloads, the rule-set folder and rule lists ---
  virtual api::Result<api::RuleSetList> RuleSets() {
    return std::unexpected(NotBuiltError("GET /v1/rulesets", "rules, sites and rule sets"));
  }
  virtual api::Result<api::RuleSetUpdateResult> UpdateRuleSets(const core::Context& /*ctx*/,
                                                               const api::RuleSetUpdate& /*req*/) {
    return std::unexpected(NotBuiltError("POST /v1/rulesets/update", "rules, sites and rule sets"));
  }
  virtual api::Result<api::Change> AddRuleList(const core::Context& /*ctx*/, const api::RuleListAdd& /*req*/) {
    return std::unexpected(NotBuiltError("POST /v1/rulelists", "rules, sites and rule sets"));
  }
  virtual api::Result<std::vector<api::RuleListUpdateResult>> UpdateRuleLists(
      const core::Context& /*ctx*/, const std::vector<std::string>& /*names*/) {
    return std::unexpected(NotBuiltError("POST /v1/rulelists/update", "rules, sites and rule sets"));
  }
  virtual api::Result<api::Change> RemoveRuleLists(const api::NamesRequest& /*req*/) {
    return std::unexpected(NotBuiltError("POST /v1/rulelists/remove", "rules, sites and rule sets"));
  }
  // --- end rulesets ---

  // --- sites: sites view, site routing and app routes ---
  virtual api::Result<api::Sites> Sites() {
    return std::unexpected(NotBuiltError("GET /v1/sites", "rules, sites and rule sets"));
  }
  virtual api::Result<api::Change> RouteSite(const api::SiteRouteRequest&) {
    return std::unexpected(NotBuiltError("POST /v1/sites/route", "rules, sites and rule sets"));
  }
  virtual api::Result<api::Change> RouteApp(const api::AppRoute&) {
    return std::unexpected(NotBuiltError("POST /v1/apps/route", "nodes, groups and subscriptions"));
  }
  // --- end sites ---

  // Diagnostics downloads. Until the service builds them, each answers the
  // not-built error of its route.
  // The redacted report.
  virtual api::Result<DiagnosticsReport> Diagnostics();
  // The report packed as a ZIP; fails only when packing fails.
  virtual api::Result<std::string> DiagnosticsZip(const DiagnosticsReport& report);
  // A CPU profile of `seconds` (0: 10) with the stack dump, as the JSON
  // record; ends early, failing, when `ctx` ends.
  virtual api::Result<tree::Tree> Profile(const core::Context& ctx, std::int64_t seconds);
  // The PNG icon of the recently seen app at `path`.
  virtual api::Result<std::string> AppIcon(std::string_view path);
};

// The table rows in registration order (without the catch-all "/").
std::vector<Route> RouteTable(Operations& ops);

// The table registered in order, then "/" answering NoEndpoint.
std::shared_ptr<const Mux> RouteMux(Operations& ops);


// "ostrel-diagnostics-" and the time in UTC as YYYYMMDD-HHMMSS.
std::string DiagnosticsFilename(std::chrono::system_clock::time_point t);

// The download rows: "GET /v1/diagnostics" (JSON, or a ZIP with
// "format=zip"), "GET /v1/diagnostics/profile" ("seconds") and
// "GET /v1/apps/icon" ("path").
httpserve::Handler DiagnosticsRoute(Operations& ops);
httpserve::Handler ProfileRoute(Operations& ops);
httpserve::Handler AppIconRoute(Operations& ops);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_SERVER_ROUTES_H_
