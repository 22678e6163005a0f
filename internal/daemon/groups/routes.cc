// The groups slice's rows of the route table.

#include <utility>

#include "internal/daemon/groups/groups.h"
#include "internal/failure/try.h"

namespace ostrel::daemon::groups {

// Builds the route table rows that tie each HTTP method and path to a group operation. Rows whose
// operation needs just the decoded body go through Body; those that take a context, the query
// string or nothing are spelled out with JSONRoute. Every handler keeps a plain pointer to ops, so
// ops must outlive the returned rows.
std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"GET /v1/groups",
               JSONRoute([s](const Request&, const core::Context&) -> api::Result<std::vector<core::GroupState>> {
                 return s->Groups();
               })});
  t.push_back({"POST /v1/groups/set",
               Body<api::GroupSet>(s, [](Operations& o, const api::GroupSet& q) { return o.SetGroup(q); })});
  t.push_back({"POST /v1/groups/probe",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<core::GroupProbe> {
                 api::GroupProbeRequest q{};
                 // A body that fails to decode returns here, so ProbeGroup never sees a
                 // half-filled request.
                 OSTREL_RETURN_IF_ERROR(Decode(r, q));
                 return s->ProbeGroup(ctx, q);
               })});
  t.push_back({"POST /v1/groups/remove",
               Body<api::GroupRemove>(s, [](Operations& o, const api::GroupRemove& q) { return o.RemoveGroup(q); })});
  t.push_back({"POST /v1/groups/select",
               Body<api::SelectRequest>(s, [](Operations& o, const api::SelectRequest& q) { return o.Select(q); })});
  // Input comes from the query string, as in /v1/delays?max_age=60, not from a body.
  t.push_back({"GET /v1/delays", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::Delays> {
                 return s->DelaysQuery(Query(r.query));
               })});
  t.push_back({"POST /v1/test",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::TestResult> {
                 api::TestRequest q{};
                 OSTREL_RETURN_IF_ERROR(Decode(r, q));
                 return s->Test(ctx, q);
               })});
  return t;
}

}  // namespace ostrel::daemon::groups
