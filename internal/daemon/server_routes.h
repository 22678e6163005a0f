#ifndef OSTREL_INTERNAL_DAEMON_SERVER_ROUTES_H_
#define OSTREL_INTERNAL_DAEMON_SERVER_ROUTES_H_

// The API's route table: every "METHOD /path" the service answers, in the
// order they are registered, bound to the service's operations.
//
//   auto mux = RouteMux(svc);   // svc: any Operations (the Service)
//   mux->Serve(request, writer, ctx);

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/daemon/events.h"
#include "internal/daemon/logring.h"
#include "internal/daemon/server_http.h"

namespace ostrel::daemon {

// The operations the routes call. `Service` implements it; tests hand in a
// recorder.
class Operations {
 public:
  virtual ~Operations() = default;

  // Whether the service was built with the server flag.
  virtual bool ServerFlag() const = 0;

  virtual api::Status Status() = 0;
  virtual api::Result<api::Change> Start(bool system_proxy, bool dry_run) = 0;
  virtual api::Result<api::Change> Stop() = 0;
  virtual api::Change StopPreview() = 0;

  virtual api::Profile GetProfile(bool reveal) = 0;
  virtual api::Result<api::Change> PutProfile(const api::Profile& req) = 0;
  virtual api::Result<api::Change> CheckProfile(std::string_view yaml) = 0;
  virtual api::Result<std::string> Compiled(bool reveal) = 0;
  virtual bool ShowApp(const std::vector<std::string>& args) = 0;

  virtual std::vector<api::Event> Events(std::int64_t n) = 0;
  virtual api::Notifications Notifications(std::int64_t since) = 0;
  virtual api::Result<NoteStore::SetResult> SetNotifications(const std::map<std::string, bool>& settings,
                                                             bool dry_run) = 0;
  virtual LogRing& LogRingRef() = 0;
  // The effective log level word.
  virtual std::string LogLevel() const = 0;

  virtual api::Settings Settings() = 0;
  virtual api::Result<api::Change> SetSettings(const api::Settings& s) = 0;
  virtual api::Result<api::Change> PatchSettings(const api::SettingsPatch& patch) = 0;
  virtual api::Result<api::Change> SetDNSHost(const api::DNSHostSet& req) = 0;
  virtual api::Result<api::Change> RemoveDNSHost(const api::DNSHostRemove& req) = 0;
  virtual api::Result<api::Change> SetSystemProxy(bool enabled, bool dry_run) = 0;
};

// One row of the table.
struct Route {
  std::string pattern;  // "GET /v1/status"
  httpserve::Handler handler;
};

// The table rows in registration order (without the catch-all "/").
std::vector<Route> RouteTable(Operations& ops);

// The table registered in order, then "/" answering NoEndpoint.
std::shared_ptr<const Mux> RouteMux(Operations& ops);

// The answer of a row whose subsystem this build lacks: 501 "unsupported"
// "%s %s is not available in this build yet", reason "api.not_built" with
// "capability" and "route". The body is not read.
httpserve::Handler NotBuilt(std::string pattern, std::string capability);

// Lenient integer parameters: non-numbers read 0, values past the 64-bit
// range the nearest bound.
std::int64_t LenientInt(std::string_view s);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_SERVER_ROUTES_H_
