// The records slice's rows of the route table.

#include <utility>

#include "internal/daemon/records/records.h"
#include "internal/failure/try.h"

namespace ostrel::daemon::records {

// The two GET handlers built here capture the pointer `s`, not a copy of the slice, so `ops` must
// outlive the table and whatever copies of its handlers are in use.
std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"GET /v1/events", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::EventList> {
                 api::EventList out;
                 out.events = s->Events(LenientInt(Query(r.query).Get("limit")));
                 return out;
               })});
  t.push_back({"GET /v1/notifications",
               JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::Notifications> {
                 return s->Notifications(LenientInt(Query(r.query).Get("since")));
               })});
  t.push_back({"PATCH /v1/notifications",
               Body<api::NotificationSettings>(
                   s, [](Operations& o, const api::NotificationSettings& q) -> api::Result<api::Notifications> {
                     OSTREL_TRY_ASSIGN(auto set, o.SetNotifications(q.settings, q.dry_run));
                     // `set` is a local and only its member is returned, which the language would
                     // copy without the move. The rest of the SetResult stays behind; the client
                     // gets the answer alone.
                     return std::move(set.answer);
                   })});
  t.push_back({"GET /v1/logs", LogsRoute(ops)});
  return t;
}

}  // namespace ostrel::daemon::records
