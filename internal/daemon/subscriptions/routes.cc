// The subscriptions slice's rows of the route table.

#include <utility>

#include "internal/daemon/subscriptions/subscriptions.h"
#include "internal/failure/try.h"

namespace ostrel::daemon::subscriptions {

// Builds the table by binding each method and path to one call on `ops`. The handlers capture a
// plain pointer to it, so `ops` must outlive the returned routes.
std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"GET /v1/subscriptions",
               JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::List<api::SubscriptionInfo>> {
                 // The flag comes from the query string, since this row decodes no body; it
                 // decides whether the addresses are returned unmasked.
                 OSTREL_TRY_ASSIGN(auto subs, s->Subscriptions(Query(r.query).Flag("secrets")));
                 return api::List<api::SubscriptionInfo>(std::move(subs));
               })});
  t.push_back({"POST /v1/subscriptions/add",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::Change> {
                 api::SubscriptionAdd q{};
                 // A body that does not decode returns its error here, before the operation is
                 // called.
                 OSTREL_RETURN_IF_ERROR(Decode(r, q));
                 return s->AddSubscription(ctx, q);
               })});
  // Body serves the operations that need only the decoded request; add and update are written out
  // because they also pass on the context that can end their downloads.
  t.push_back({"POST /v1/subscriptions/set",
               Body<api::SubscriptionSet>(
                   s, [](Operations& o, const api::SubscriptionSet& q) { return o.SetSubscription(q); })});
  t.push_back({"POST /v1/subscriptions/preview",
               Body<api::SubscriptionSet>(
                   s, [](Operations& o, const api::SubscriptionSet& q) { return o.PreviewSubscription(q); })});
  // Just the names are handed on, so a dry_run in the request could not reach UpdateSubscriptions;
  // this is the one row wrapped in NoDryRun.
  t.push_back(
      {"POST /v1/subscriptions/update",
       NoDryRun("POST /v1/subscriptions/update",
                JSONRoute([s](const Request& r,
                              const core::Context& ctx) -> api::Result<std::vector<api::SubscriptionUpdateResult>> {
                  api::NamesRequest q{};
                  OSTREL_RETURN_IF_ERROR(Decode(r, q));
                  return s->UpdateSubscriptions(ctx, q.names);
                }))});
  t.push_back(
      {"POST /v1/subscriptions/remove",
       Body<api::NamesRequest>(s, [](Operations& o, const api::NamesRequest& q) { return o.RemoveSubscription(q); })});
  return t;
}

}  // namespace ostrel::daemon::subscriptions
