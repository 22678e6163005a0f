// The rules slice's rows of the route table.

#include <utility>

#include "internal/daemon/rules/rules.h"
#include "internal/failure/try.h"

namespace ostrel::daemon::rules {

std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"GET /v1/temporary", JSONRoute([s](const Request&, const core::Context&) { return s->TempRules(); })});
  t.push_back({"POST /v1/temporary/extend",
               Body<api::TempChange>(s, [](Operations& o, const api::TempChange& q) { return o.ExtendTemp(q); })});
  t.push_back({"POST /v1/temporary/remove",
               Body<api::TempChange>(s, [](Operations& o, const api::TempChange& q) { return o.RemoveTemp(q); })});
  t.push_back({"GET /v1/sites", JSONRoute([s](const Request&, const core::Context&) { return s->Sites(); })});
  t.push_back(
      {"POST /v1/sites/route",
       Body<api::SiteRouteRequest>(s, [](Operations& o, const api::SiteRouteRequest& q) { return o.RouteSite(q); })});
  t.push_back({"POST /v1/rulelists", JSONRoute([s](const Request& r, const core::Context& ctx) {
                 api::RuleListAdd req;
                 if (auto d = Decode(r, req); !d) return api::Result<api::Change>(std::unexpected(d.error()));
                 return s->AddRuleList(ctx, req);
               })});
  t.push_back({"POST /v1/rulelists/remove", Body<api::NamesRequest>(s, [](Operations& o, const api::NamesRequest& q) {
                 return o.RemoveRuleLists(q);
               })});
  t.push_back({"POST /v1/rulelists/update",
               NoDryRun("POST /v1/rulelists/update", JSONRoute([s](const Request& r, const core::Context& ctx) {
                          api::NamesRequest req;
                          using R = api::Result<std::vector<api::RuleListUpdateResult>>;
                          if (auto d = Decode(r, req); !d) return R(std::unexpected(d.error()));
                          return s->UpdateRuleLists(ctx, req.names);
                        }))});
  t.push_back({"GET /v1/rulesets", JSONRoute([s](const Request&, const core::Context&) { return s->RuleSets(); })});
  t.push_back({"POST /v1/rulesets/update", JSONRoute([s](const Request& r, const core::Context& ctx) {
                 api::RuleSetUpdate req;
                 if (auto d = Decode(r, req); !d)
                   return api::Result<api::RuleSetUpdateResult>(std::unexpected(d.error()));
                 return s->UpdateRuleSets(ctx, req);
               })});
  t.push_back({"POST /v1/apps/route",
               Body<api::AppRoute>(s, [](Operations& o, const api::AppRoute& q) { return o.RouteApp(q); })});
  t.push_back({"GET /v1/rules", JSONRoute([s](const Request&, const core::Context&) { return s->Rules(); })});
  t.push_back({"GET /v1/rules/types", JSONRoute([s](const Request&, const core::Context&) { return s->RuleTypes(); })});
  t.push_back({"POST /v1/rules/check",
               Body<api::RuleCheck>(s, [](Operations& o, const api::RuleCheck& q) { return o.CheckRule(q); })});
  t.push_back({"POST /v1/rules/update",
               Body<api::RuleUpdate>(s, [](Operations& o, const api::RuleUpdate& q) { return o.UpdateRule(q); })});
  t.push_back(
      {"POST /v1/rules/add", Body<api::RuleAdd>(s, [](Operations& o, const api::RuleAdd& q) { return o.AddRule(q); })});
  t.push_back({"POST /v1/rules/move",
               Body<api::RuleMove>(s, [](Operations& o, const api::RuleMove& q) { return o.MoveRule(q); })});
  t.push_back({"POST /v1/rules/remove",
               Body<api::RuleRemove>(s, [](Operations& o, const api::RuleRemove& q) { return o.RemoveRule(q); })});
  t.push_back({"POST /v1/route/explain",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<route::Explanation> {
                 api::ExplainRequest q{};
                 OSTREL_RETURN_IF_ERROR(Decode(r, q));
                 return s->Explain(ctx, q);
               })});
  return t;
}

}  // namespace ostrel::daemon::rules
