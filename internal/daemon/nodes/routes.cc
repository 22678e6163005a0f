// The nodes slice's rows of the route table.

#include <utility>

#include "internal/daemon/nodes/nodes.h"
#include "internal/failure/try.h"

namespace ostrel::daemon::nodes {

// Builds the table that ties each method and path to a call on Operations. Rows made with Body
// receive a decoded request struct and pass its fields on, dry_run among them. Rows made with
// JSONRoute receive the raw request and context, and read the query or decode the body themselves.
// The handlers run later, long after the table is built, so nothing here calls into Operations
// yet.
std::vector<Route> Routes(Operations& ops) {
  // The handlers hold this pointer by value, so the Operations object must outlive the returned
  // table.
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"POST /v1/mode", Body<api::ModeRequest>(s, [](Operations& o, const api::ModeRequest& q) {
                 return o.SetMode(q.mode, q.dry_run);
               })});
  t.push_back({"GET /v1/nodes", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::NodeList> {
                 const Query q(r.query);
                 // The whole query goes along for filtering, while "secrets" is read here and
                 // passed as its own argument.
                 return s->QueryNodes(q, q.Flag("secrets"));
               })});
  t.push_back({"GET /v1/nodes/share",
               JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::NodeShare> {
                 const Query q(r.query);
                 return s->NodeShare(q.Get("name"), q.Flag("secrets"));
               })});
  // The one POST row that reads the query too: "secrets" comes from it.
  t.push_back({"POST /v1/nodes/export",
               JSONRoute([s](const Request& r, const core::Context&) -> api::Result<export_::Result> {
                 api::NodesExport body;
                 // A body that fails to decode returns its error here, so NodesExport never sees a
                 // half-filled request.
                 OSTREL_RETURN_IF_ERROR(Decode(r, body));
                 return s->NodesExport(body.format, body.names, Query(r.query).Flag("secrets"));
               })});
  t.push_back({"POST /v1/nodes/import", Body<api::ImportRequest>(s, [](Operations& o, const api::ImportRequest& q) {
                 return o.ImportNodes(q.text, q.dry_run);
               })});
  t.push_back({"POST /v1/nodes/remove", Body<api::NamesRequest>(s, [](Operations& o, const api::NamesRequest& q) {
                 return o.RemoveNodes(q.names, q.dry_run);
               })});
  t.push_back({"POST /v1/lines/from",
               Body<api::LinesFromRequest>(
                   s, [](Operations& o, const api::LinesFromRequest& q) { return o.SetLinesFrom(q.source, q.dry_run); })});
  t.push_back({"POST /v1/nodes/nickname", Body<api::Nickname>(s, [](Operations& o, const api::Nickname& q) {
                 return o.SetNickname(q.name, q.nickname, q.dry_run);
               })});
  t.push_back({"POST /v1/nodes/via", Body<api::Via>(s, [](Operations& o, const api::Via& q) {
                 return o.SetVia(q.name, q.via, q.dry_run);
               })});
  // No return type is spelled out because the single return fixes it. The handlers using
  // OSTREL_RETURN_IF_ERROR name theirs, since they have more than one return.
  t.push_back({"GET /v1/regions", JSONRoute([s](const Request&, const core::Context&) { return s->Regions(); })});
  t.push_back({"POST /v1/regions/locate",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::RegionMap> {
                 api::LocateRequest req;
                 OSTREL_RETURN_IF_ERROR(Decode(r, req));
                 // This is the one row that hands the request's context on, so the call can notice
                 // when the caller gives up.
                 return s->LocateNodes(ctx, req.names, req.force);
               })});
  return t;
}

}  // namespace ostrel::daemon::nodes
