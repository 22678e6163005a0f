// The service-checks slice's rows of the route table.

#include <utility>

#include "internal/daemon/checks/checks.h"
#include "internal/failure/try.h"

namespace ostrel::daemon::checks {

std::vector<Route> Routes(Operations& ops) {
  // The handlers copy this pointer and use it after Routes has returned, so `ops` must outlive the
  // table.
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"GET /v1/unlock", JSONRoute([s](const Request&, const core::Context&) { return s->Unlock(); })});
  t.push_back({"POST /v1/unlock/check",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::UnlockCheck> {
                 api::UnlockCheckRequest req;
                 // A body that does not decode ends the request here with the error, before the
                 // operation is called. The lambda spells out its return type so that this error
                 // and the operation's result both convert to it.
                 OSTREL_RETURN_IF_ERROR(Decode(r, req));
                 return s->CheckUnlock(ctx, req);
               })});
  // Takes no input: the handler ignores the request and its context.
  t.push_back({"POST /v1/unlock/cancel",
               JSONRoute([s](const Request&, const core::Context&) { return s->CancelUnlock(); })});
  t.push_back({"POST /v1/unlock/update",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::UnlockUpdate> {
                 api::UnlockUpdateRequest req;
                 OSTREL_RETURN_IF_ERROR(Decode(r, req));
                 return s->UpdateUnlockList(ctx, req);
               })});
  return t;
}

}  // namespace ostrel::daemon::checks
