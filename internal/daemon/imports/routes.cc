// The imports slice's rows of the route table.

#include <utility>

#include "internal/daemon/imports/imports.h"

namespace ostrel::daemon::imports {

// Builds the table that ties four HTTP routes to the operations: detecting configurations,
// migrating one, and importing Clash or Surge text sent in the request. The handlers do no work of
// their own; they pass the request's fields on and return the operation's result.
std::vector<Route> Routes(Operations& ops) {
  // The handlers keep this pointer, so `ops` must outlive the returned table.
  Operations* s = &ops;
  std::vector<Route> t;
  // The finder is asked without the service's lock.
  t.push_back({"GET /v1/profile/detect", JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::ProfileDetection> {
                 return s->DetectProfiles();
               })});
  t.push_back({"POST /v1/profile/migrate", Body<api::ProfileMigration>(s, [](Operations& o, const api::ProfileMigration& q) {
                 return o.MigrateProfile(q);
               })});
  t.push_back({"POST /v1/profile/import-clash", Body<api::ClashImport>(s, [](Operations& o, const api::ClashImport& q) {
                 return o.ImportClash(q.yaml, q.dry_run, q.override_);
               })});
  t.push_back({"POST /v1/profile/import-surge", Body<api::SurgeImport>(s, [](Operations& o, const api::SurgeImport& q) {
                 return o.ImportSurge(q.conf, q.dry_run, q.override_);
               })});
  return t;
}

}  // namespace ostrel::daemon::imports
