// The settings slice's rows of the route table.

#include <utility>

#include "internal/daemon/settings/settings.h"

namespace ostrel::daemon::settings {

std::vector<Route> Routes(Operations& ops) {
  // The handlers keep this pointer after Routes returns, so ops must outlive the table.
  Operations* s = &ops;
  std::vector<Route> t;
  auto add = [&](std::string pattern, httpserve::Handler h) { t.push_back({std::move(pattern), std::move(h)}); };
  // Settings() cannot fail, so the lambda's declared return type wraps the plain record in the
  // api::Result the other handlers also answer with.
  add("GET /v1/settings", JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::Settings> {
        return s->Settings();
      }));
  add("PATCH /v1/settings", Body<api::SettingsPatch>(
                                s, [](Operations& o, const api::SettingsPatch& q) { return o.PatchSettings(q); }));
  add("PUT /v1/settings",
      Body<api::Settings>(s, [](Operations& o, const api::Settings& q) { return o.SetSettings(q); }));
  add("POST /v1/dns/hosts/set",
      Body<api::DNSHostSet>(s, [](Operations& o, const api::DNSHostSet& q) { return o.SetDNSHost(q); }));
  add("POST /v1/dns/hosts/remove",
      Body<api::DNSHostRemove>(s, [](Operations& o, const api::DNSHostRemove& q) { return o.RemoveDNSHost(q); }));
  // The request is unpacked here because SetSystemProxy takes two bools; swapping them would still
  // compile and turn a preview into a real change.
  add("POST /v1/system-proxy", Body<api::SystemProxyRequest>(s, [](Operations& o, const api::SystemProxyRequest& q) {
        return o.SetSystemProxy(q.enabled, q.dry_run);
      }));
  return t;
}

}  // namespace ostrel::daemon::settings
