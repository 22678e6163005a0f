/*
 * Defines one compile-time Route constant per endpoint, so those who use it cannot disagree on a
 * method or path. The macro takes the method and path once and joins them into the matching
 * pattern; it is undefined at the end, so new entries belong inside this list. The list runs in
 * path order, then by method where a path repeats. Four methods occur, GET, POST, PATCH and PUT,
 * and removals are POSTs to a path ending in "remove". The compiler rejects a repeated constant
 * name but not a repeated method and path pair.
 */
#ifndef OSTREL_INTERNAL_API_ROUTES_H_
#define OSTREL_INTERNAL_API_ROUTES_H_

// Every route of the service, named once: the route table registers them
// by `pattern`, the command line and the API client call them by `method`
// and `path`.

#include <string>
#include <string_view>

namespace ostrel::api {

// The three views must refer to storage that outlives the Route, as the string literals passed
// below do; a Route built from a temporary std::string would dangle.
struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view pattern;  // "GET /v1/status", as the route table names it

  // The request target with `query` ("?brief=true", or empty) after the path.
  std::string Target(std::string_view query = {}) const { return std::string(path).append(query); }
};

}  // namespace ostrel::api

// method and path must be string literals, because the pattern relies on the compiler joining
// adjacent ones: "GET" " " "/v1/app" becomes "GET /v1/app". A constexpr string_view would not
// compile here. inline gives every translation unit the same object, and the leading :: finds
// Route from whatever namespace the macro is used in.
#define OSTREL_API_ROUTE(name, method, path) \
  inline constexpr ::ostrel::api::Route name { method, path, method " " path }

namespace ostrel::api::routes {

// What every route's path starts with.
inline constexpr std::string_view kPrefix = "/v1/";

// /v1/app and /v1/apps are separate families; only one letter keeps kGetApp and kGetApps apart.
OSTREL_API_ROUTE(kGetApp, "GET", "/v1/app");
OSTREL_API_ROUTE(kPostAppShow, "POST", "/v1/app/show");

OSTREL_API_ROUTE(kGetApps, "GET", "/v1/apps");
OSTREL_API_ROUTE(kGetAppsIcon, "GET", "/v1/apps/icon");
OSTREL_API_ROUTE(kPostAppsRoute, "POST", "/v1/apps/route");

OSTREL_API_ROUTE(kPostBackupsRun, "POST", "/v1/backups/run");
// This path appears twice, as does /v1/backups/webdav below. path alone therefore does not
// identify a route; compare the method too, or the pattern, which is "GET /v1/backups/schedule"
// here and "PATCH /v1/backups/schedule" in the next entry.
OSTREL_API_ROUTE(kGetBackupsSchedule, "GET", "/v1/backups/schedule");
OSTREL_API_ROUTE(kPatchBackupsSchedule, "PATCH", "/v1/backups/schedule");
OSTREL_API_ROUTE(kGetBackupsWebdav, "GET", "/v1/backups/webdav");
OSTREL_API_ROUTE(kPatchBackupsWebdav, "PATCH", "/v1/backups/webdav");
OSTREL_API_ROUTE(kGetBackupsWebdavFiles, "GET", "/v1/backups/webdav/files");
OSTREL_API_ROUTE(kPostBackupsWebdavTest, "POST", "/v1/backups/webdav/test");
OSTREL_API_ROUTE(kPostBackupsWebdavUpload, "POST", "/v1/backups/webdav/upload");

OSTREL_API_ROUTE(kPostCheck, "POST", "/v1/check");

OSTREL_API_ROUTE(kGetConnections, "GET", "/v1/connections");
OSTREL_API_ROUTE(kPostConnectionsClose, "POST", "/v1/connections/close");

OSTREL_API_ROUTE(kPostCoreStart, "POST", "/v1/core/start");
OSTREL_API_ROUTE(kPostCoreStop, "POST", "/v1/core/stop");

OSTREL_API_ROUTE(kGetDelays, "GET", "/v1/delays");

OSTREL_API_ROUTE(kGetDevices, "GET", "/v1/devices");
OSTREL_API_ROUTE(kPostDevicesRoute, "POST", "/v1/devices/route");

// The POST to diagnose and the GET of diagnostics are different paths, not two methods of one.
OSTREL_API_ROUTE(kPostDiagnose, "POST", "/v1/diagnose");

OSTREL_API_ROUTE(kGetDiagnostics, "GET", "/v1/diagnostics");
OSTREL_API_ROUTE(kGetDiagnosticsProfile, "GET", "/v1/diagnostics/profile");

OSTREL_API_ROUTE(kPostDnsHostsRemove, "POST", "/v1/dns/hosts/remove");
OSTREL_API_ROUTE(kPostDnsHostsSet, "POST", "/v1/dns/hosts/set");
OSTREL_API_ROUTE(kPostDnsQuery, "POST", "/v1/dns/query");

OSTREL_API_ROUTE(kGetEvents, "GET", "/v1/events");

OSTREL_API_ROUTE(kPostGateway, "POST", "/v1/gateway");

OSTREL_API_ROUTE(kGetGroups, "GET", "/v1/groups");
OSTREL_API_ROUTE(kPostGroupsProbe, "POST", "/v1/groups/probe");
OSTREL_API_ROUTE(kPostGroupsRemove, "POST", "/v1/groups/remove");
OSTREL_API_ROUTE(kPostGroupsSelect, "POST", "/v1/groups/select");
OSTREL_API_ROUTE(kPostGroupsSet, "POST", "/v1/groups/set");

OSTREL_API_ROUTE(kPostHelperInstall, "POST", "/v1/helper/install");

OSTREL_API_ROUTE(kGetLan, "GET", "/v1/lan");

OSTREL_API_ROUTE(kPostLinesFrom, "POST", "/v1/lines/from");

OSTREL_API_ROUTE(kGetListeners, "GET", "/v1/listeners");
OSTREL_API_ROUTE(kPostListenersRemove, "POST", "/v1/listeners/remove");
OSTREL_API_ROUTE(kPostListenersSet, "POST", "/v1/listeners/set");

// kGetLogs.Target("?limit=50") gives "/v1/logs?limit=50". Target appends its argument as it
// stands, adding neither the question mark nor any escaping, so the caller supplies both.
OSTREL_API_ROUTE(kGetLogs, "GET", "/v1/logs");

OSTREL_API_ROUTE(kPostMode, "POST", "/v1/mode");

OSTREL_API_ROUTE(kGetModules, "GET", "/v1/modules");
OSTREL_API_ROUTE(kPostModulesApply, "POST", "/v1/modules/apply");
OSTREL_API_ROUTE(kPostModulesDisable, "POST", "/v1/modules/disable");
OSTREL_API_ROUTE(kPostModulesEnable, "POST", "/v1/modules/enable");
OSTREL_API_ROUTE(kPostModulesPreview, "POST", "/v1/modules/preview");
OSTREL_API_ROUTE(kPostModulesRemove, "POST", "/v1/modules/remove");
OSTREL_API_ROUTE(kPostModulesSet, "POST", "/v1/modules/set");
OSTREL_API_ROUTE(kPostModulesUpdate, "POST", "/v1/modules/update");

// net/audit does not belong to the network family, though the paths start alike; a prefix test on
// "/v1/net" would match both.
OSTREL_API_ROUTE(kGetNetAudit, "GET", "/v1/net/audit");

OSTREL_API_ROUTE(kGetNetwork, "GET", "/v1/network");
OSTREL_API_ROUTE(kPostNetworkPolicies, "POST", "/v1/network/policies");

OSTREL_API_ROUTE(kGetNodes, "GET", "/v1/nodes");
OSTREL_API_ROUTE(kPostNodesExport, "POST", "/v1/nodes/export");
OSTREL_API_ROUTE(kPostNodesImport, "POST", "/v1/nodes/import");
OSTREL_API_ROUTE(kPostNodesNickname, "POST", "/v1/nodes/nickname");
OSTREL_API_ROUTE(kPostNodesRemove, "POST", "/v1/nodes/remove");
OSTREL_API_ROUTE(kGetNodesShare, "GET", "/v1/nodes/share");
OSTREL_API_ROUTE(kPostNodesVia, "POST", "/v1/nodes/via");

OSTREL_API_ROUTE(kGetNotifications, "GET", "/v1/notifications");
OSTREL_API_ROUTE(kPatchNotifications, "PATCH", "/v1/notifications");

OSTREL_API_ROUTE(kGetOverrides, "GET", "/v1/overrides");
OSTREL_API_ROUTE(kPostOverridesEnable, "POST", "/v1/overrides/enable");
// A hyphen in the path turns into a capital in the constant: import-cvr becomes ImportCvr, as
// sub-rules becomes SubRules.
OSTREL_API_ROUTE(kPostOverridesImportCvr, "POST", "/v1/overrides/import-cvr");
OSTREL_API_ROUTE(kPostOverridesMove, "POST", "/v1/overrides/move");
OSTREL_API_ROUTE(kPostOverridesRemove, "POST", "/v1/overrides/remove");
OSTREL_API_ROUTE(kPostOverridesSet, "POST", "/v1/overrides/set");

OSTREL_API_ROUTE(kGetProfile, "GET", "/v1/profile");
OSTREL_API_ROUTE(kPutProfile, "PUT", "/v1/profile");
// Singular backup is the POST and plural backups the GET, so these are two distinct paths, and a
// POST to /v1/profile/backups is not in the table.
OSTREL_API_ROUTE(kPostProfileBackup, "POST", "/v1/profile/backup");
OSTREL_API_ROUTE(kGetProfileBackups, "GET", "/v1/profile/backups");
OSTREL_API_ROUTE(kPostProfileCheck, "POST", "/v1/profile/check");
OSTREL_API_ROUTE(kPostProfileCheckpoint, "POST", "/v1/profile/checkpoint");
OSTREL_API_ROUTE(kGetProfileCompiled, "GET", "/v1/profile/compiled");
OSTREL_API_ROUTE(kGetProfileDetect, "GET", "/v1/profile/detect");
OSTREL_API_ROUTE(kPostProfileImportClash, "POST", "/v1/profile/import-clash");
OSTREL_API_ROUTE(kPostProfileImportSurge, "POST", "/v1/profile/import-surge");
OSTREL_API_ROUTE(kPostProfileMigrate, "POST", "/v1/profile/migrate");
// This path is also the start of restore/preview below, so routes have to be matched on the whole
// path; a bare prefix test would take a preview for a restore.
OSTREL_API_ROUTE(kPostProfileRestore, "POST", "/v1/profile/restore");
OSTREL_API_ROUTE(kPostProfileRestorePreview, "POST", "/v1/profile/restore/preview");

OSTREL_API_ROUTE(kGetRegions, "GET", "/v1/regions");
OSTREL_API_ROUTE(kPostRegionsLocate, "POST", "/v1/regions/locate");

OSTREL_API_ROUTE(kGetRequests, "GET", "/v1/requests");

OSTREL_API_ROUTE(kPostRouteExplain, "POST", "/v1/route/explain");

// The body is a RuleListAdd. The update route of this family answers with a bare JSON array of
// RuleListUpdateResult, not an object.
OSTREL_API_ROUTE(kPostRulelists, "POST", "/v1/rulelists");
OSTREL_API_ROUTE(kPostRulelistsRemove, "POST", "/v1/rulelists/remove");
OSTREL_API_ROUTE(kPostRulelistsUpdate, "POST", "/v1/rulelists/update");

OSTREL_API_ROUTE(kGetRules, "GET", "/v1/rules");
// The bodies of add, check and remove are RuleAdd, RuleCheck and RuleRemove.
OSTREL_API_ROUTE(kPostRulesAdd, "POST", "/v1/rules/add");
OSTREL_API_ROUTE(kPostRulesCheck, "POST", "/v1/rules/check");
OSTREL_API_ROUTE(kPostRulesMove, "POST", "/v1/rules/move");
OSTREL_API_ROUTE(kPostRulesRemove, "POST", "/v1/rules/remove");
OSTREL_API_ROUTE(kGetRulesTypes, "GET", "/v1/rules/types");
OSTREL_API_ROUTE(kPostRulesUpdate, "POST", "/v1/rules/update");

OSTREL_API_ROUTE(kGetRulesets, "GET", "/v1/rulesets");
OSTREL_API_ROUTE(kPostRulesetsUpdate, "POST", "/v1/rulesets/update");

// The only path here with three methods, so the constant chosen decides between GET, PATCH and
// PUT.
OSTREL_API_ROUTE(kGetSettings, "GET", "/v1/settings");
OSTREL_API_ROUTE(kPatchSettings, "PATCH", "/v1/settings");
OSTREL_API_ROUTE(kPutSettings, "PUT", "/v1/settings");

OSTREL_API_ROUTE(kGetSites, "GET", "/v1/sites");
OSTREL_API_ROUTE(kPostSitesRoute, "POST", "/v1/sites/route");

OSTREL_API_ROUTE(kGetSpeed, "GET", "/v1/speed");
OSTREL_API_ROUTE(kPostSpeed, "POST", "/v1/speed");

OSTREL_API_ROUTE(kGetStats, "GET", "/v1/stats");
OSTREL_API_ROUTE(kGetStatsSeries, "GET", "/v1/stats/series");

OSTREL_API_ROUTE(kGetStatus, "GET", "/v1/status");

OSTREL_API_ROUTE(kGetSubRules, "GET", "/v1/sub-rules");
OSTREL_API_ROUTE(kPostSubRulesRemove, "POST", "/v1/sub-rules/remove");
OSTREL_API_ROUTE(kPostSubRulesSet, "POST", "/v1/sub-rules/set");

OSTREL_API_ROUTE(kGetSubscriptions, "GET", "/v1/subscriptions");
OSTREL_API_ROUTE(kPostSubscriptionsAdd, "POST", "/v1/subscriptions/add");
OSTREL_API_ROUTE(kPostSubscriptionsPreview, "POST", "/v1/subscriptions/preview");
OSTREL_API_ROUTE(kPostSubscriptionsRemove, "POST", "/v1/subscriptions/remove");
OSTREL_API_ROUTE(kPostSubscriptionsSet, "POST", "/v1/subscriptions/set");
OSTREL_API_ROUTE(kPostSubscriptionsUpdate, "POST", "/v1/subscriptions/update");

OSTREL_API_ROUTE(kPostSystemProxy, "POST", "/v1/system-proxy");

OSTREL_API_ROUTE(kGetTemporary, "GET", "/v1/temporary");
// extend and remove share one body type, TempChange, but only extend uses its two ends.
OSTREL_API_ROUTE(kPostTemporaryExtend, "POST", "/v1/temporary/extend");
OSTREL_API_ROUTE(kPostTemporaryRemove, "POST", "/v1/temporary/remove");

OSTREL_API_ROUTE(kPostTest, "POST", "/v1/test");

OSTREL_API_ROUTE(kGetTraffic, "GET", "/v1/traffic");

OSTREL_API_ROUTE(kPostTun, "POST", "/v1/tun");

OSTREL_API_ROUTE(kGetUnlock, "GET", "/v1/unlock");
OSTREL_API_ROUTE(kPostUnlockCancel, "POST", "/v1/unlock/cancel");
OSTREL_API_ROUTE(kPostUnlockCheck, "POST", "/v1/unlock/check");
OSTREL_API_ROUTE(kPostUnlockUpdate, "POST", "/v1/unlock/update");

OSTREL_API_ROUTE(kGetUpdate, "GET", "/v1/update");
OSTREL_API_ROUTE(kPostUpdateCancel, "POST", "/v1/update/cancel");
OSTREL_API_ROUTE(kPostUpdateDismiss, "POST", "/v1/update/dismiss");
OSTREL_API_ROUTE(kPostUpdateDownload, "POST", "/v1/update/download");
OSTREL_API_ROUTE(kPostUpdateInstall, "POST", "/v1/update/install");

// login and logout are POSTs; state is the one GET of this family.
OSTREL_API_ROUTE(kPostWebLogin, "POST", "/v1/web/login");
OSTREL_API_ROUTE(kPostWebLogout, "POST", "/v1/web/logout");
OSTREL_API_ROUTE(kGetWebState, "GET", "/v1/web/state");

}  // namespace ostrel::api::routes

#undef OSTREL_API_ROUTE

#endif  // OSTREL_INTERNAL_API_ROUTES_H_
