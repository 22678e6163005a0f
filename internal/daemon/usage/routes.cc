// The usage slice's rows of the route table.

#include <utility>

#include "internal/daemon/usage/usage.h"
#include "internal/failure/try.h"

namespace ostrel::daemon::usage {

// Ties the usage and speed requests to `ops` and returns them as table rows, with JSONRoute
// wrapping each handler. The handlers keep a copy of the pointer, so they stay usable after this
// function returns, but `ops` has to live as long as the table does.
std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"GET /v1/stats", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::Usage> {
                 return s->Usage(Query(r.query));
               })});
  t.push_back({"GET /v1/stats/series",
               JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::UsageSeries> {
                 return s->UsageSeries(Query(r.query));
               })});
  t.push_back({"GET /v1/speed", JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::SpeedPick> {
                 return s->Speeds();
               })});
  t.push_back({"POST /v1/speed", JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::SpeedPick> {
                 api::SpeedRequest body;
                 // A body that cannot be decoded returns its error here, before PickBySpeed can
                 // act on a half-filled request.
                 OSTREL_RETURN_IF_ERROR(Decode(r, body));
                 return s->PickBySpeed(ctx, body.dry_run);
               })});
  return t;
}

}  // namespace ostrel::daemon::usage
