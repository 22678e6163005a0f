#ifndef OSTREL_INTERNAL_DAEMON_API_SERVER_H_
#define OSTREL_INTERNAL_DAEMON_API_SERVER_H_

// The service's HTTP API on a loopback address behind a bearer token, and
// the endpoint file through which clients find it.
//
//   RunOptions o;
//   o.addr = "127.0.0.1:0";
//   auto st = Run(ctx, *svc, o);   // blocks until ctx ends

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/core/context.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/base/loopback.h"
#include "internal/failure/error.h"
#include "internal/httpserve/server.h"
#include "internal/tree/record.h"

namespace ostrel::daemon {

class Service;

inline constexpr std::string_view kDefaultAPIAddr = "127.0.0.1:9097";
inline constexpr std::string_view kEndpointFile = "daemon.json";

// The content of daemon.json.
struct Endpoint {
  std::string addr;
  std::string token;
  std::int64_t pid = 0;

  static constexpr auto kFields = std::tuple{
      tree::Always("addr", &Endpoint::addr),
      tree::Always("token", &Endpoint::token),
      tree::Always("pid", &Endpoint::pid),
  };
};

// Reads daemon.json of the data folder. A missing file fails with code
// "not_found"; a file that is no JSON object fails with the decode error.
failure::Result<Endpoint> ReadEndpoint(const std::filesystem::path& home);

// Refuses a data folder that another user owns or that group or others may
// open.
failure::Status CheckPrivateHome(const std::filesystem::path& home);

// Serves the web UI on `addr` until the context ends.
using WebServe = std::function<void(const core::Context&, Service&, const std::string& addr)>;

struct RunOptions {
  std::string addr;   // empty: kDefaultAPIAddr
  std::string token;  // empty: a new one
  // Called once when the API serves.
  std::function<void()> ready;
  // When set, the web UI server runs beside the API, through `serve_web`
  // (empty: the web UI server over the service and its route table).
  std::string web_addr;
  WebServe serve_web;
  // The whole shut-down: HTTP drain min(5 s, a quarter), the background
  // wait what is left less 2 s, kept for the engine stop and state save.
  std::chrono::milliseconds budget{20000};
  // Told each step of the shut-down as it begins ("the HTTP server", "the
  // background tasks", "the engine", "the web UI server"), so that a
  // watch can name the one that does not end.
  std::function<void(std::string_view step)> on_step;
};

// Serves the API of `svc` until `ctx` ends, then shuts the service down.
// Refusals before listening: a data folder open to others, a listen host
// that is not loopback. A busy address: "listen %s: %v (is another ostrel
// daemon running?)", nothing written.
failure::Status Run(const core::Context& ctx, Service& svc, RunOptions opts);

// Admits a request only with "Authorization: Bearer <token>", compared in
// constant time; others get 401 "unauthorized".
httpserve::Handler Authorize(std::string token, httpserve::Handler next);

// The route table of the service.
std::shared_ptr<const Mux> Routes(Service& svc);

// The route table behind the token.
httpserve::Handler APIHandler(Service& svc, std::string token);

// For the desktop window, in process: "/v1/..." to the route table without
// a token, everything else to the embedded web UI files.
httpserve::Handler InProcessHandler(Service& svc);
// The same with other files.
httpserve::Handler InProcessHandler(Service& svc, httpserve::Handler files);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_API_SERVER_H_
