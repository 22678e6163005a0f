/*
 * Builds the table that binds a method and path to an operation, and the mux that serves it. The
 * service's own handlers are written here; the other rows come from the slices' Routes functions
 * and from NotBuiltRoutes. A handler takes query flags or a decoded body, calls the operation and
 * returns its result or error. The handlers hold a pointer to the operations, so these must
 * outlive the table and the mux.
 */
#include "internal/daemon/api/server_routes.h"

#include <charconv>
#include <limits>
#include <utility>

#include "internal/failure/try.h"

namespace ostrel::daemon {

namespace {

// The "GET /v1/status" answer with "brief": a copy whose groups carry a
// member count instead of their members and scores.
tree::Tree BriefStatus(api::Status st) {
  // st is this function's own copy, so emptying it leaves the service's groups alone. The count is
  // taken before the clear: members a and b give a member_count of 2.
  for (auto& g : st.groups) {
    g.member_count = static_cast<std::int64_t>(g.members.size());
    g.members.clear();
    g.scores.clear();
  }
  tree::Tree t = tree::Encode(st, tree::Form::kJSON);
  // Sets members to an explicit empty array, whatever the encoder made of the cleared list; a
  // status without a groups array is left as it is.
  if (auto it = t.find("groups"); it != t.end() && it->is_array()) {
    for (auto& g : *it) g["members"] = tree::Tree::array();
  }
  return t;
}

}  // namespace

std::vector<Route> RouteTable(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.reserve(132);
  auto add = [&](std::string pattern, httpserve::Handler h) { t.push_back({std::move(pattern), std::move(h)}); };

  add("GET /v1/status", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<tree::Tree> {
        api::Status st = s->Status();
        if (Query(r.query).Flag("brief")) return BriefStatus(std::move(st));
        return tree::Encode(st, tree::Form::kJSON);
      }));
  add("GET /v1/app", JSONRoute([s](const Request&, const core::Context&) -> api::Result<tree::Tree> {
        tree::Tree out = {{"app", false}, {"restart", false}};
        // The key appears only when the flag is set, so a client has to read its absence as false.
        if (s->ServerFlag()) out["server"] = true;
        return out;
      }));
  add("POST /v1/core/start", Body<api::StartRequest>(s, [](Operations& o, const api::StartRequest& q) {
        return o.Start(q.system_proxy, q.dry_run);
      }));
  add("POST /v1/core/stop", Body<api::StopRequest>(s, [](Operations& o, const api::StopRequest& q) {
        // StopPreview returns a plain Change, wrapped here so that both arms share the Result
        // type.
        return q.dry_run ? api::Result<api::Change>(o.StopPreview()) : o.Stop();
      }));
  add("GET /v1/profile", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::Profile> {
        return s->GetProfile(Query(r.query).Flag("secrets"));
      }));
  add("PUT /v1/profile",
      Body<api::Profile>(s, [](Operations& o, const api::Profile& q) { return o.PutProfile(q); }));
  // Only the yaml text is passed on; a revision or dry_run in the body has no effect.
  add("POST /v1/profile/check",
      Body<api::Profile>(s, [](Operations& o, const api::Profile& q) { return o.CheckProfile(q.yaml); }));
  add("GET /v1/profile/compiled", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<RawJSON> {
        OSTREL_TRY_ASSIGN(auto doc, s->Compiled(Query(r.query).Flag("secrets")));
        return RawJSON{std::move(doc)};
      }));
  add("POST /v1/app/show",
      Body<api::AppShowRequest>(s, [](Operations& o, const api::AppShowRequest& q) -> api::Result<tree::Tree> {
        // A false return means no window was shown, and the caller gets an unsupported error
        // instead of an answer with shown set to false.
        if (!o.ShowApp(q.args)) {
          return std::unexpected(api::NewError(api::kUnsupported, "this Ostrel has no window (the CLI daemon)",
                                               "open the Ostrel app instead"));
        }
        return tree::Tree{{"shown", true}};
      }));
  add("POST /v1/tun", Body<api::TUNRequest>(s, [](Operations& o, const api::TUNRequest& q) { return o.SetTUN(q); }));
  add("POST /v1/helper/install", JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::Status> {
        OSTREL_RETURN_IF_ERROR(s->InstallHelper());
        return s->Status();
      }));
  // The rows not built yet.
  for (auto& row : NotBuiltRoutes()) t.push_back(std::move(row));
  // The slices' rows.
  for (auto& row : records::Routes(ops.RecordsSlice())) t.push_back(std::move(row));
  // The order of these loops is the registration order that the route test pins, so moving a line
  // changes the table.
  for (auto& row : traffic::Routes(ops.TrafficSlice())) t.push_back(std::move(row));
  for (auto& row : nodes::Routes(ops.NodesSlice())) t.push_back(std::move(row));
  for (auto& row : groups::Routes(ops.GroupsSlice())) t.push_back(std::move(row));
  for (auto& row : subscriptions::Routes(ops.SubscriptionsSlice())) t.push_back(std::move(row));
  for (auto& row : rules::Routes(ops.RulesSlice())) t.push_back(std::move(row));
  for (auto& row : imports::Routes(ops.ImportsSlice())) t.push_back(std::move(row));
  for (auto& row : backups::Routes(ops.BackupsSlice())) t.push_back(std::move(row));
  for (auto& row : checks::Routes(ops.ChecksSlice())) t.push_back(std::move(row));
  for (auto& row : settings::Routes(ops.SettingsSlice())) t.push_back(std::move(row));
  for (auto& row : observe::Routes(ops.ObserveSlice())) t.push_back(std::move(row));
  for (auto& row : usage::Routes(ops.UsageSlice())) t.push_back(std::move(row));
  for (auto& row : modules::Routes(ops.ModulesSlice())) t.push_back(std::move(row));
  for (auto& row : network::Routes(ops.NetworkSlice())) t.push_back(std::move(row));
  for (auto& row : update::Routes(ops.UpdateSlice())) t.push_back(std::move(row));
  return t;
}

std::shared_ptr<const Mux> RouteMux(Operations& ops) {
  auto mux = std::make_shared<Mux>();
  for (auto& row : RouteTable(ops)) mux->Handle(row.pattern, std::move(row.handler));
  // The catch-all takes what no row matches, including a known path with the wrong method.
  mux->Handle("/", NoEndpoint);
  return mux;
}

}  // namespace ostrel::daemon
