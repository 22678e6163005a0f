// The update slice's rows of the route table.

#include <utility>

#include "internal/daemon/update/update.h"

namespace ostrel::daemon::update {

// The handlers keep a plain pointer to ops, so ops must outlive the returned table.
std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"GET /v1/update", JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::UpdateInfo> {
                 // Any non-empty value forces a check, so force=0 does so just as force=1 does.
                 return s->UpdateInfo(ctx, !Query(r.query).Get("force").empty());
               })});
  t.push_back({"POST /v1/update/download",
               NoDryRun("POST /v1/update/download",
                        JSONRoute([s](const Request&, const core::Context& ctx) { return s->DownloadUpdate(ctx); }))});
  t.push_back({"POST /v1/update/install",
               JSONRoute([s](const Request&, const core::Context& ctx) { return s->InstallUpdate(ctx); })});
  // The result type is spelled out because CancelUpdateDownload returns a bare UpdateInfo, which
  // is wrapped here.
  t.push_back({"POST /v1/update/cancel",
               JSONRoute([s](const Request&, const core::Context& ctx) -> api::Result<api::UpdateInfo> {
                 return s->CancelUpdateDownload(ctx);
               })});
  // This context is created once, with the table, and serves every dismiss call; it does not
  // follow the request's own lifetime.
  t.push_back({"POST /v1/update/dismiss",
               Body<api::UpdateDismiss>(s, [ctx = core::Context()](Operations& o, const api::UpdateDismiss& d) {
                 return o.DismissUpdate(ctx, d);
               })});
  return t;
}

}  // namespace ostrel::daemon::update
