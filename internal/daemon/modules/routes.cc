// The modules slice's rows of the route table.

#include <utility>

#include "internal/daemon/modules/modules.h"

namespace ostrel::daemon::modules {

// Builds the table that ties each method and path of the modules and overrides API to one call on
// Operations. Handlers made with Body get a decoded request and need nothing more; those made with
// JSONRoute read the query or the context themselves. The handlers hold a plain pointer to ops, so
// ops has to outlive the returned table.
std::vector<Route> Routes(Operations& ops) {
  // The lambdas copy this pointer. Capturing the local by reference would leave them dangling once
  // the function returns.
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"GET /v1/modules", JSONRoute([s](const Request& r, const core::Context&) {
                 return s->Modules(Query(r.query).Flag("secrets"));
               })});
  t.push_back({"POST /v1/modules/preview", JSONRoute([s](const Request& r, const core::Context& ctx) {
                 api::ModuleSource req;
                 // The result type is spelled out because both returns of the lambda must deduce
                 // the same type. A body that fails to decode never reaches the operation.
                 if (auto d = Decode(r, req); !d) return api::Result<api::ModulePreview>(std::unexpected(d.error()));
                 return s->PreviewModule(ctx, req);
               })});
  t.push_back({"POST /v1/modules/apply", Body<api::ModuleApply>(s, [](Operations& o, const api::ModuleApply& q) {
                 return o.ApplyModule(q);
               })});
  // Decodes by hand, as preview does, because CheckModule also takes the request's context, which
  // Body does not pass on.
  t.push_back({"POST /v1/modules/update", JSONRoute([s](const Request& r, const core::Context& ctx) {
                 api::ModuleRef req;
                 if (auto d = Decode(r, req); !d) return api::Result<api::ModulePreview>(std::unexpected(d.error()));
                 return s->CheckModule(ctx, req);
               })});
  // Enable and disable share one operation and one request type; the path alone decides the flag.
  t.push_back({"POST /v1/modules/enable", Body<api::ModuleRef>(s, [](Operations& o, const api::ModuleRef& q) {
                 return o.SetModuleEnabled(q, true);
               })});
  t.push_back({"POST /v1/modules/disable", Body<api::ModuleRef>(s, [](Operations& o, const api::ModuleRef& q) {
                 return o.SetModuleEnabled(q, false);
               })});
  t.push_back({"POST /v1/modules/set",
               Body<api::ModuleSet>(s, [](Operations& o, const api::ModuleSet& q) { return o.SetModule(q); })});
  t.push_back({"POST /v1/modules/remove",
               Body<api::ModuleRef>(s, [](Operations& o, const api::ModuleRef& q) { return o.RemoveModule(q); })});
  t.push_back({"GET /v1/overrides", JSONRoute([s](const Request& r, const core::Context&) {
                 // Secrets are masked in the listing unless the query sets this flag.
                 return s->Overrides(Query(r.query).Flag("secrets"));
               })});
  t.push_back({"POST /v1/overrides/set",
               Body<api::OverrideSet>(s, [](Operations& o, const api::OverrideSet& q) { return o.SetOverride(q); })});
  t.push_back({"POST /v1/overrides/remove", Body<api::OverrideName>(s, [](Operations& o, const api::OverrideName& q) {
                 return o.RemoveOverride(q);
               })});
  // Unlike modules, overrides have a single route for both directions, and the request's enabled
  // field chooses.
  t.push_back({"POST /v1/overrides/enable",
               Body<api::OverrideEnable>(s, [](Operations& o, const api::OverrideEnable& q) {
                 return o.EnableOverride(q);
               })});
  t.push_back({"POST /v1/overrides/move", Body<api::OverrideMove>(s, [](Operations& o, const api::OverrideMove& q) {
                 return o.MoveOverride(q);
               })});
  t.push_back({"POST /v1/overrides/import-cvr",
               Body<api::OverrideImportCVR>(s, [](Operations& o, const api::OverrideImportCVR& q) {
                 return o.ImportCVR(q);
               })});
  return t;
}

}  // namespace ostrel::daemon::modules
