// The network slice's rows of the route table.

#include <utility>

#include "internal/daemon/network/network.h"
#include "internal/failure/try.h"

namespace ostrel::daemon::network {

// The rows capture the address of ops, not a copy, so ops must outlive the returned vector and
// whatever table it is merged into. Operations whose handler needs nothing but one decoded request
// go through Body; the others use JSONRoute and pick out the query, the context or a second decode
// by hand.
std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  // Only "secrets=true" exactly reveals the passwords.
  t.push_back({"GET /v1/listeners",
               JSONRoute([s](const Request& r, const core::Context&) { return s->Listeners(Query(r.query).Flag("secrets")); })});
  t.push_back({"POST /v1/listeners/set",
               JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::Change> {
                 // The same request is decoded twice, into two types: the listener's settings and
                 // the separate open value, which SetListener takes as its own argument. If either
                 // decode fails, its error is returned and SetListener is not reached.
                 api::ListenerSet req;
                 api::ListenerOpen open;
                 OSTREL_RETURN_IF_ERROR(Decode(r, req));
                 OSTREL_RETURN_IF_ERROR(Decode(r, open));
                 return s->SetListener(req, open.open);
               })});
  t.push_back({"POST /v1/listeners/remove", Body<api::ListenerRemove>(s, [](Operations& o, const api::ListenerRemove& q) {
                 return o.RemoveListener(q);
               })});
  t.push_back({"GET /v1/sub-rules", JSONRoute([s](const Request&, const core::Context&) { return s->SubRuleTables(); })});
  t.push_back({"POST /v1/sub-rules/set", Body<api::SubRuleSet>(s, [](Operations& o, const api::SubRuleSet& q) {
                 return o.SetSubRules(q);
               })});
  t.push_back({"POST /v1/sub-rules/remove", Body<api::SubRuleRemove>(s, [](Operations& o, const api::SubRuleRemove& q) {
                 return o.RemoveSubRules(q);
               })});
  // Written out instead of using Body, because the query needs the request's context and the
  // lambdas given to Body receive just the operations and the decoded request.
  t.push_back({"POST /v1/dns/query", JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::DNSQueryResult> {
                 api::DNSQuery req;
                 OSTREL_RETURN_IF_ERROR(Decode(r, req));
                 return s->DNSQuery(ctx, req);
               })});
  t.push_back({"GET /v1/network", JSONRoute([s](const Request&, const core::Context&) { return s->NetworkInfo(); })});
  t.push_back({"POST /v1/network/policies",
               Body<api::NetworkPolicyRequest>(s, [](Operations& o, const api::NetworkPolicyRequest& q) {
                 return o.SetNetworkPolicy(q);
               })});
  t.push_back({"GET /v1/net/audit", JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<netaudit::Report> {
                 const Query q(r.query);
                 // A missing parameter means redaction stays on; the caller has to write
                 // "redact=false" to turn it off.
                 const std::string redact = q.Has("redact") ? q.Get("redact") : "true";
                 // Other spellings, such as "redact=0" or "redact=TRUE", are refused instead of
                 // being taken for one of the two, so a typo cannot quietly decide whether the
                 // report is redacted.
                 if (redact != "true" && redact != "false") {
                   return std::unexpected(api::NewError(api::kBadRequest, "redact must be boolean", "use true or false"));
                 }
                 return s->NetworkAudit(ctx, q.All("target"), redact == "true");
               })});
  t.push_back({"POST /v1/gateway", Body<api::GatewaySet>(s, [](Operations& o, const api::GatewaySet& q) {
                 return o.SetGateway(q);
               })});
  t.push_back({"GET /v1/lan", JSONRoute([s](const Request&, const core::Context&) { return s->LAN(); })});
  t.push_back({"GET /v1/devices", JSONRoute([s](const Request&, const core::Context&) { return s->Devices(); })});
  t.push_back({"POST /v1/devices/route", Body<api::DeviceRoute>(s, [](Operations& o, const api::DeviceRoute& q) {
                 return o.RouteDevice(q);
               })});
  return t;
}

}  // namespace ostrel::daemon::network
