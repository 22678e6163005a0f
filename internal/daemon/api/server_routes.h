#ifndef OSTREL_INTERNAL_DAEMON_API_SERVER_ROUTES_H_
#define OSTREL_INTERNAL_DAEMON_API_SERVER_ROUTES_H_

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
#include "internal/daemon/update/update.h"
#include "internal/daemon/usage/usage.h"
#include "internal/daemon/nodes/nodes.h"
#include "internal/daemon/groups/groups.h"
#include "internal/daemon/subscriptions/subscriptions.h"
#include "internal/daemon/rules/rules.h"
#include "internal/daemon/imports/imports.h"
#include "internal/daemon/backups/backups.h"
#include "internal/daemon/checks/checks.h"
#include "internal/daemon/settings/settings.h"
#include "internal/daemon/observe/observe.h"
#include "internal/daemon/modules/modules.h"
#include "internal/daemon/network/network.h"
#include "internal/export/export.h"

namespace ostrel::daemon {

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
  virtual api::Result<api::Change> SetTUN(const api::TUNRequest& req) = 0;
  virtual api::Result<void> InstallHelper() = 0;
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

  // --- groups: group edits, group states, selection, delay tests and the latency cache ---
  virtual groups::Operations& GroupsSlice() = 0;
  // --- end groups ---

  // --- nodes: node list, lines, mode, nicknames, sharing and export ---
  virtual nodes::Operations& NodesSlice() = 0;
  // --- end nodes ---

  // --- imports: Clash and Surge configurations in place of the routing ---
  virtual imports::Operations& ImportsSlice() = 0;
  // --- end imports ---

  // --- backups: recovery points, export, restore, scheduled backups ---
  virtual backups::Operations& BackupsSlice() = 0;
  // --- end backups ---

  // --- modules: rule modules and overrides ---
  virtual modules::Operations& ModulesSlice() = 0;
  // --- end modules ---

  // --- subscriptions: list, add, downloads, updates and edits ---
  virtual subscriptions::Operations& SubscriptionsSlice() = 0;
  // --- end subscriptions ---

  // --- rules: rules, layers, rule sets, sites and app routes ---
  virtual rules::Operations& RulesSlice() = 0;
  // --- end rules ---

  // --- checks: service checks, their results and the check list ---
  virtual checks::Operations& ChecksSlice() = 0;
  // --- end checks ---
  // --- settings: the settings record, DNS hosts and the system proxy ---
  virtual settings::Operations& SettingsSlice() = 0;
  // --- end settings ---
  // --- usage: usage store and reports, speed store and speed picking ---
  virtual usage::Operations& UsageSlice() = 0;
  // --- end usage ---
  // --- update: release checks, the verified download and the install ---
  virtual update::Operations& UpdateSlice() = 0;
  // --- end update ---
  // --- network: listeners, sub-rule tables and the DNS query ---
  virtual network::Operations& NetworkSlice() = 0;
  // --- end network ---




  // --- observe: request history, diagnosis, diagnostics, site checks, apps ---
  virtual observe::Operations& ObserveSlice() = 0;
  // --- end observe ---
};

// The rows of the subsystems this build lacks, each answering NotBuilt
// (notbuilt.cc, beside the default bodies of the operations above).
std::vector<Route> NotBuiltRoutes();

// The table rows in registration order (without the catch-all "/").
std::vector<Route> RouteTable(Operations& ops);

// The table registered in order, then "/" answering NoEndpoint.
std::shared_ptr<const Mux> RouteMux(Operations& ops);


}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_API_SERVER_ROUTES_H_
