// The traffic slice's rows of the route table.

#include <utility>

#include "internal/daemon/traffic/traffic.h"
#include "internal/failure/try.h"

namespace ostrel::daemon::traffic {

// The handlers keep the pointer `s` to `ops`, so `ops` must outlive the returned rows.
std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"GET /v1/traffic", JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::Traffic> {
                 return s->Traffic();
               })});
  t.push_back({"GET /v1/connections",
               JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::ConnectionList> {
                 // A failed read leaves the handler here with its error, so a stopped engine is
                 // answered as an error and not as an empty list.
                 OSTREL_TRY_ASSIGN(auto list, s->Connections());
                 return api::ConnectionList{.connections = std::move(list)};
               })});
  t.push_back({"POST /v1/connections/close",
               Body<api::CloseRequest>(s, [](Operations& o, const api::CloseRequest& q) { return o.CloseConnections(q); })});
  return t;
}

}  // namespace ostrel::daemon::traffic
