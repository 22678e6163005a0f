// The imports slice's rows of the route table.

#include <utility>

#include "internal/daemon/imports/imports.h"

namespace ostrel::daemon::imports {

std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"POST /v1/profile/import-clash", Body<api::ClashImport>(s, [](Operations& o, const api::ClashImport& q) {
                 return o.ImportClash(q.yaml, q.dry_run, q.override_);
               })});
  t.push_back({"POST /v1/profile/import-surge", Body<api::SurgeImport>(s, [](Operations& o, const api::SurgeImport& q) {
                 return o.ImportSurge(q.conf, q.dry_run, q.override_);
               })});
  return t;
}

}  // namespace ostrel::daemon::imports
