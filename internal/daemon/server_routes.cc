/*
 * Assembles the daemon's HTTP route table and loads it into a Mux. RouteTable pairs "METHOD path"
 * patterns with handlers of three kinds: calls into Operations, placeholders that answer "not
 * available in this build yet", and rows supplied by the slices. RouteMux registers the rows and
 * adds the fallback for everything else. Handlers that call Operations keep a plain pointer to it,
 * so that object has to outlive the table and the mux.
 */
#include "internal/daemon/server_routes.h"

#include <charconv>
#include <limits>
#include <utility>


namespace ostrel::daemon {

namespace {

// What the not-built rows name as missing.
constexpr std::string_view kUpdate = "self-update";
constexpr std::string_view kModules = "rule modules and overrides";
constexpr std::string_view kNetwork = "network, LAN and enhanced mode";
constexpr std::string_view kObserve = "observability and service checks";
constexpr std::string_view kBackup = "backups, sync and migration";

// The "GET /v1/status" answer with "brief": a copy whose groups carry a
// member count instead of their members and scores.
tree::Tree BriefStatus(api::Status st) {
  for (auto& g : st.groups) {
    // Taken before the clear below, which would otherwise leave a count of 0: a group with three
    // members ends up with member_count 3 and an empty list.
    g.member_count = static_cast<std::int64_t>(g.members.size());
    g.members.clear();
    g.scores.clear();
  }
  tree::Tree t = tree::Encode(st, tree::Form::kJSON);
  if (auto it = t.find("groups"); it != t.end() && it->is_array()) {
    // Set after encoding, so each group carries "members" as an empty array however the encoder
    // treats an empty list. The status itself is a copy, so clearing it does not touch the
    // caller's.
    for (auto& g : *it) g["members"] = tree::Tree::array();
  }
  return t;
}

}  // namespace

// This and the next three bodies refuse with an error that names their route. Their rows in
// RouteTable are wired like working ones, so the refusal reaches the client through the handlers'
// ordinary error path.
api::Result<DiagnosticsReport> Operations::Diagnostics() {
  return std::unexpected(NotBuiltError("GET /v1/diagnostics", kObserve));
}
api::Result<std::string> Operations::DiagnosticsZip(const DiagnosticsReport&) {
  // Names the same route as the report, because the ZIP is that route with format=zip and not a
  // row of its own.
  return std::unexpected(NotBuiltError("GET /v1/diagnostics", kObserve));
}
api::Result<tree::Tree> Operations::Profile(const core::Context&, std::int64_t) {
  return std::unexpected(NotBuiltError("GET /v1/diagnostics/profile", kObserve));
}
api::Result<std::string> Operations::AppIcon(std::string_view) {
  return std::unexpected(NotBuiltError("GET /v1/apps/icon", kObserve));
}

// Splits the pattern at its first space: "GET /v1/update" yields the method "GET" and the path
// "/v1/update". A pattern needs that space; without one both parts would be the whole text.
api::Error NotBuiltError(std::string_view pattern, std::string_view capability) {
  const auto space = pattern.find(' ');
  api::Error e = Errorf(api::kUnsupported, "", "%s %s is not available in this build yet",
                        std::string(pattern.substr(0, space)), std::string(pattern.substr(space + 1)));
  e.reason_code = "api.not_built";
  // The message names only the route; the missing capability travels here, next to the fixed
  // reason code, where a client can read it without parsing text.
  e.reason_args = {{"capability", std::string(capability)}, {"route", std::string(pattern)}};
  return e;
}

httpserve::Handler NotBuilt(std::string pattern, std::string capability) {
  // The error is built once, when the row is made, and each request gets the same one. The request
  // is not looked at, so a malformed body draws this answer too.
  return [e = NotBuiltError(pattern, capability)](const Request&, ResponseWriter& w, const core::Context&) {
    WriteError(w, e);
  };
}

std::vector<Route> RouteTable(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  // Only saves reallocations; the table may grow past it.
  t.reserve(132);
  auto add = [&](std::string pattern, httpserve::Handler h) { t.push_back({std::move(pattern), std::move(h)}); };
  auto later = [&](std::string_view capability, std::initializer_list<std::string_view> patterns) {
    // Each row gets its own strings, because the views in the list do not own their text. The
    // pattern is copied twice: once as the key of the row and once for the error.
    for (auto p : patterns) add(std::string(p), NotBuilt(std::string(p), std::string(capability)));
  };
  auto later_no_dry_run = [&](std::string_view capability, std::string_view p) {
    // The same placeholder as in later, wrapped in NoDryRun, which is also given the pattern.
    add(std::string(p), NoDryRun(std::string(p), NotBuilt(std::string(p), std::string(capability))));
  };

  later(kNetwork, {"GET /v1/net/audit"});
  add("GET /v1/status", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<tree::Tree> {
        api::Status st = s->Status();
        if (Query(r.query).Flag("brief")) return BriefStatus(std::move(st));
        return tree::Encode(st, tree::Form::kJSON);
      }));
  add("GET /v1/app", JSONRoute([s](const Request&, const core::Context&) -> api::Result<tree::Tree> {
        tree::Tree out = {{"app", false}, {"restart", false}};
        // Present only when the flag is set; otherwise the key is missing, not false.
        if (s->ServerFlag()) out["server"] = true;
        return out;
      }));
  add("POST /v1/core/start", Body<api::StartRequest>(s, [](Operations& o, const api::StartRequest& q) {
        return o.Start(q.system_proxy, q.dry_run);
      }));
  add("POST /v1/core/stop", Body<api::StopRequest>(s, [](Operations& o, const api::StopRequest& q) {
        // The preview is wrapped in a Result so that both arms of the conditional have the same
        // type. Only the second arm calls Stop().
        return q.dry_run ? api::Result<api::Change>(o.StopPreview()) : o.Stop();
      }));
  add("GET /v1/profile", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::Profile> {
        return s->GetProfile(Query(r.query).Flag("secrets"));
      }));
  later(kBackup, {"GET /v1/profile/detect", "POST /v1/profile/migrate"});
  add("PUT /v1/profile",
      Body<api::Profile>(s, [](Operations& o, const api::Profile& q) { return o.PutProfile(q); }));
  add("POST /v1/profile/check",
      Body<api::Profile>(s, [](Operations& o, const api::Profile& q) { return o.CheckProfile(q.yaml); }));
  add("GET /v1/profile/compiled", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<RawJSON> {
        auto doc = s->Compiled(Query(r.query).Flag("secrets"));
        if (!doc) return std::unexpected(doc.error());
        // The compiled document is handed on as finished JSON text instead of being parsed into a
        // tree first.
        return RawJSON{std::move(*doc)};
      }));
  later(kObserve, {"POST /v1/check"});
  later(kObserve, {"GET /v1/unlock", "POST /v1/unlock/check", "POST /v1/unlock/cancel", "POST /v1/unlock/update",
                   "GET /v1/apps"});
  // One handler with an enable flag serves both toggles once modules exist;
  // until then both answer the envelope of their own pattern.
  later(kModules, {"GET /v1/modules", "POST /v1/modules/preview", "POST /v1/modules/apply",
                   "POST /v1/modules/update", "POST /v1/modules/enable", "POST /v1/modules/disable",
                   "POST /v1/modules/set", "POST /v1/modules/remove"});
  later(kBackup, {"GET /v1/backups/webdav", "PATCH /v1/backups/webdav", "GET /v1/backups/webdav/files",
                  "POST /v1/backups/webdav/test", "POST /v1/backups/webdav/upload"});
  later(kUpdate, {"GET /v1/update"});
  later_no_dry_run(kUpdate, "POST /v1/update/download");
  later(kUpdate, {"POST /v1/update/install"});
  later(kUpdate, {"POST /v1/update/cancel", "POST /v1/update/dismiss"});
  later(kNetwork, {"POST /v1/tun"});
  add("POST /v1/app/show",
      Body<api::AppShowRequest>(s, [](Operations& o, const api::AppShowRequest& q) -> api::Result<tree::Tree> {
        // A false from ShowApp means that there is no window to show, and the client gets
        // "unsupported". The return type is spelled out because the error and the tree could not
        // be deduced as one type.
        if (!o.ShowApp(q.args)) {
          return std::unexpected(Errorf(api::kUnsupported, "open the Ostrel app instead",
                                        "this Ostrel has no window (the CLI daemon)"));
        }
        return tree::Tree{{"shown", true}};
      }));
  later(kNetwork, {"POST /v1/helper/install"});
  later(kObserve, {"GET /v1/speed", "POST /v1/speed", "POST /v1/diagnose"});
  add("GET /v1/apps/icon", AppIconRoute(ops));
  add("GET /v1/diagnostics", DiagnosticsRoute(ops));
  add("GET /v1/diagnostics/profile", ProfileRoute(ops));
  add("GET /v1/settings", JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::Settings> {
        return s->Settings();
      }));
  add("PATCH /v1/settings", Body<api::SettingsPatch>(
                                s, [](Operations& o, const api::SettingsPatch& q) { return o.PatchSettings(q); }));
  add("PUT /v1/settings",
      Body<api::Settings>(s, [](Operations& o, const api::Settings& q) { return o.SetSettings(q); }));
  later(kObserve, {"GET /v1/requests"});
  later(kNetwork, {"GET /v1/devices", "GET /v1/lan", "POST /v1/gateway", "POST /v1/devices/route"});
  later(kObserve, {"GET /v1/stats", "GET /v1/stats/series"});
  later(kNetwork, {"GET /v1/network", "POST /v1/network/policies"});
  later(kNetwork, {"GET /v1/listeners", "POST /v1/listeners/set", "POST /v1/listeners/remove", "GET /v1/sub-rules",
                   "POST /v1/sub-rules/set", "POST /v1/sub-rules/remove"});
  later(kModules, {"GET /v1/overrides", "POST /v1/overrides/set", "POST /v1/overrides/remove",
                   "POST /v1/overrides/enable", "POST /v1/overrides/move", "POST /v1/overrides/import-cvr"});
  add("POST /v1/dns/hosts/set",
      Body<api::DNSHostSet>(s, [](Operations& o, const api::DNSHostSet& q) { return o.SetDNSHost(q); }));
  add("POST /v1/dns/hosts/remove",
      Body<api::DNSHostRemove>(s, [](Operations& o, const api::DNSHostRemove& q) { return o.RemoveDNSHost(q); }));
  later(kNetwork, {"POST /v1/dns/query"});
  add("POST /v1/system-proxy", Body<api::SystemProxyRequest>(s, [](Operations& o, const api::SystemProxyRequest& q) {
        return o.SetSystemProxy(q.enabled, q.dry_run);
      }));
  // The slices' rows.
  for (auto& row : records::Routes(ops.RecordsSlice())) t.push_back(std::move(row));
  // Each slice returns its rows by value, so they can be moved out. Slice rows follow the ones
  // above, and that order counts if a pattern occurs twice: Mux::Handle replaces, so the later row
  // wins.
  for (auto& row : traffic::Routes(ops.TrafficSlice())) t.push_back(std::move(row));
  for (auto& row : nodes::Routes(ops.NodesSlice())) t.push_back(std::move(row));
  for (auto& row : groups::Routes(ops.GroupsSlice())) t.push_back(std::move(row));
  for (auto& row : subscriptions::Routes(ops.SubscriptionsSlice())) t.push_back(std::move(row));
  for (auto& row : rules::Routes(ops.RulesSlice())) t.push_back(std::move(row));
  for (auto& row : imports::Routes(ops.ImportsSlice())) t.push_back(std::move(row));
  for (auto& row : backups::Routes(ops.BackupsSlice())) t.push_back(std::move(row));
  return t;
}

std::shared_ptr<const Mux> RouteMux(Operations& ops) {
  auto mux = std::make_shared<Mux>();
  // The rows are moved out of a temporary table that lives until the loop ends.
  for (auto& row : RouteTable(ops)) mux->Handle(row.pattern, std::move(row.handler));
  // Not an ordinary row: Handle stores "/" as the fallback, which Serve uses when no exact pattern
  // matches. A known path with an unregistered method therefore gets "no endpoint" as well.
  mux->Handle("/", NoEndpoint);
  // Returned as a pointer to const, so callers can serve from it but not add rows.
  return mux;
}

}  // namespace ostrel::daemon
