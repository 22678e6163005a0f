/*
 * Runs the daemon's HTTP API from start to ordered shutdown. Run checks the address and data
 * folder, listens, publishes address and token in the endpoint file, resumes the service,
 * optionally starts the web UI on its own thread, then sleeps until the context ends or serving
 * fails. Requests over TCP are screened and then pass the token check again in front of the route
 * table; the in-process handlers use the same table without a token. ReadEndpoint is the client's
 * side of the endpoint file.
 */
#include "internal/daemon/api/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/daemon/service.h"
#include "internal/daemon/api/token.h"
#include "internal/daemon/web/web.h"
#include "internal/failure/try.h"
#include "internal/httpserve/compress.h"
#include "internal/netaddr/addr.h"
#include "internal/proclog/proclog.h"
#include "internal/safefile/safefile.h"
#include "internal/text/text.h"
#include "internal/webui/webui.h"

namespace ostrel::daemon {

namespace {

// The web UI server over the service's data folder and route table
// (RunOptions::serve_web's default).
void ServeWeb(const core::Context& ctx, Service& s, const std::string& addr) {
  web::WebServeOptions o;
  o.server.home = s.Home();
  o.server.server = s.ServerFlag();
  o.server.api = MuxHandler(Routes(s));
  o.addr = addr;
  web::ServeWebWith(ctx, std::move(o));
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

constexpr auto kHeaderTimeout = 10s;
constexpr auto kDrainMost = 5s;
constexpr auto kKeptForShutdown = 2s;
constexpr int kWorkers = 64;
constexpr std::size_t kAPIConns = 1024;
constexpr std::size_t kAPIStreams = 256;

}  // namespace

failure::Result<Endpoint> ReadEndpoint(const std::filesystem::path& home) {
  OSTREL_TRY_ASSIGN(auto text, safefile::ReadFile(home / kEndpointFile));
  OSTREL_TRY_ASSIGN(auto t, tree::ReadJSON(text));
  return tree::Decode<Endpoint>(t);
}

failure::Status CheckPrivateHome(const std::filesystem::path& home) {
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    return failure::Fail(strfmt::Sprintf("data folder %s: %s", home.string(), std::strerror(errno)));
  }
  if (st.st_uid != ::geteuid()) {
    return failure::Fail(strfmt::Sprintf("data folder %s belongs to another user (uid %d)", home.string(),
                                         static_cast<long long>(st.st_uid)),
                         std::string(api::kInvalid));
  }
  // Keeps the permission bits with setuid, setgid and sticky; only group and other bits refuse.
  // Mode 0750 & 077 leaves 050 and is refused, while 0700 leaves 0 and passes.
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof(octal), "%04o", mode);
    return failure::Fail(strfmt::Sprintf("data folder %s is open to other users (mode %s); run `chmod 700 %s`",
                                         home.string(), std::string(octal), home.string()),
                         std::string(api::kInvalid));
  }
  return failure::Ok();
}

namespace {

// "Bearer <token>": the scheme in any case (HTTP's auth schemes are),
// one space, the token compared in constant time.
bool TokenMatches(std::string_view got, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  // The exact length comes first, so the slices and the comparison below stay in bounds. With
  // token "abc" only 10 characters can match: "bearer abc" passes, and a second space makes 11 and
  // fails.
  if (got.size() != kScheme.size() + token.size()) return false;
  if (!text::AsciiEqualFold(got.substr(0, kScheme.size()), kScheme)) return false;
  return CRYPTO_memcmp(got.data() + kScheme.size(), token.data(), token.size()) == 0;
}

api::Error WrongToken() {
  return api::NewError(api::kUnauthorized, "missing or wrong token",
                       "read the token from the daemon file (ostrel does this for you)");
}

}  // namespace

httpserve::Handler Authorize(std::string token, httpserve::Handler next) {
  return [token = std::move(token), next = std::move(next)](const Request& r, ResponseWriter& w,
                                                            const core::Context& ctx) {
    if (!TokenMatches(r.Header("Authorization"), token)) {
      WriteError(w, WrongToken());
      return;
    }
    next(r, w, ctx);
  };
}

// The checks run in order and the first refusal wins: a wrong Host gets 400 even when the token is
// wrong too. The body limit is set in every case, from the method and path.
std::function<httpserve::Screened(const Request&)> APIScreen(std::string token, std::vector<std::string> names) {
  return [token = std::move(token), names = std::move(names)](const Request& r) {
    httpserve::Screened s;
    if (!HostAllowed(r.Header("Host"), names)) {
      s.refusal = ServerRefusal(400, "the Host header names another server");
    } else if (!TokenMatches(r.Header("Authorization"), token)) {
      // Renders the same error that Authorize writes, so a client sees one form of 401 from either
      // check.
      s.refusal = AnswerOf([](ResponseWriter& w) { WriteError(w, WrongToken()); });
    } else if (HasControl(r.path)) {
      s.refusal = ServerRefusal(400, "bad request path: control character");
    }
    s.body_limit = BodyLimitFor(r.method, r.path);
    return s;
  };
}

std::shared_ptr<const Mux> Routes(Service& svc) { return RouteMux(svc); }

httpserve::Handler APIHandler(Service& svc, std::string token) {
  return Authorize(std::move(token), MuxHandler(Routes(svc)));
}

httpserve::Handler InProcessHandler(Service& svc, httpserve::Handler files) {
  // "/v1/x" goes to the API, while "/v1" without the last slash goes to the files. With an empty
  // files handler the API gets every path, so an empty function is never called.
  return [api = MuxHandler(Routes(svc)), files = std::move(files)](const Request& r, ResponseWriter& w,
                                                                   const core::Context& ctx) {
    if (r.path.starts_with("/v1/") || !files) {
      api(r, w, ctx);
    } else {
      files(r, w, ctx);
    }
  };
}

httpserve::Handler InProcessHandler(Service& svc) { return InProcessHandler(svc, webui::Handler()); }

failure::Status Run(const core::Context& ctx, Service& svc, RunOptions opts) {
  const std::string addr = opts.addr.empty() ? std::string(kDefaultAPIAddr) : opts.addr;
  if (auto st = CheckAPIAddr(addr); !st) return st;
  const std::filesystem::path home = svc.Home();
  if (auto st = CheckPrivateHome(home); !st) return st;
  const std::string token = opts.token.empty() ? NewToken() : opts.token;

  // Serving failures reach the wait below through a queue of one slot.
  std::mutex mu;
  // These four are captured by reference in callbacks and are declared before the server, so they
  // are destroyed after it.
  std::condition_variable wake;
  std::optional<failure::Error> serve_error;
  bool ended = false;

  httpserve::Server::Options so = ServerLimits();
  so.tcp = addr;
  so.workers = kWorkers;
  so.max_conns = kAPIConns;
  so.max_streams = kAPIStreams;
  so.header_timeout = kHeaderTimeout;
  auto hp = netaddr::SplitHostPort(addr);
  so.screen = APIScreen(token, {hp ? hp->host : std::string()});
  // Keeps only the first failure; later ones are dropped, since Run returns a single error.
  so.on_fail = [&](failure::Error e) {
    std::lock_guard lock(mu);
    if (!serve_error) serve_error = std::move(e);
    wake.notify_all();
  };
  auto server = httpserve::Server::Listen(std::move(so), httpserve::Compressing(APIHandler(svc, token)));
  if (!server) {
    failure::Error e = server.error();
    e.message = strfmt::Sprintf("listen %s: %s (is another ostrel daemon running?)", addr, e.message);
    return std::unexpected(std::move(e));
  }

  // Written only once listening has succeeded, so a start that fails on a busy address leaves a
  // running daemon's file alone. The address is the one the server reports, not the one asked for.
  const std::filesystem::path file = home / kEndpointFile;
  Endpoint ep{(*server)->Addr(), token, static_cast<std::int64_t>(::getpid())};
  // Registered before the service resumes and its background tasks start.
  svc.AddLogSecret(token);
  if (auto st = safefile::WriteFile(file, tree::WriteJSON(tree::Encode(ep, tree::Form::kJSON), 2)); !st) {
    (*server)->Stop();
    return st;
  }
  // Errors are ignored: a file that is already gone must not change the result of Run.
  auto remove_file = [&] {
    std::error_code ig;
    std::filesystem::remove(file, ig);
  };

  svc.RefreshNetwork(ctx);
  // A failed resume is only logged, and the API goes on serving.
  if (auto st = svc.Resume(); !st) proclog::Printf("ostreld: resume core: %v", st.error().message);
  svc.Background(ctx);

  // The web UI server ends with its own context, which every way out ends.
  core::Context web_ctx = ctx.WithCancel();
  // Must be joined before Run returns: destroying a joinable thread ends the process, and the
  // thread holds a reference to the service.
  std::thread web;
  if (!opts.web_addr.empty()) {
    WebServe serve_web = opts.serve_web ? opts.serve_web : WebServe(ServeWeb);
    web = std::thread([&svc, web_ctx, serve = std::move(serve_web), web_addr = opts.web_addr] {
      serve(web_ctx, svc, web_addr);
    });
  }
  // Cancel comes before join because after a serving failure the caller's context may still be
  // live, and nothing else would tell the web server to end. Without a web address there is no
  // thread, and joinable() skips the join.
  auto stop_web = [&] {
    web_ctx.Cancel();
    if (web.joinable()) web.join();
  };

  proclog::Printf("ostreld: API on http://%s (token in %s)", (*server)->Addr(), file.string());
  if (opts.ready) opts.ready();

  // Sets the flag under the mutex, so the change cannot slip between the waiter's test of it and
  // its sleep.
  auto on_end = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    ended = true;
    wake.notify_all();
  });
  // Copied under the lock. If a cancel and a failure have both arrived by then, the failure
  // decides the way out.
  std::optional<failure::Error> failed;
  {
    std::unique_lock lock(mu);
    // A deadline on the context is not a cancel; look at it too.
    while (!ended && !serve_error && !ctx.Done()) wake.wait_for(lock, 200ms);
    failed = serve_error;
  }

  // One deadline covers the steps, so time the HTTP drain does not use passes to the background
  // wait. With 20 s, a full 5 s drain leaves 20 - 5 - 2 = 13 s. With 1 s, the drain gets 250 ms
  // and the background remainder is negative, which max raises to 0.
  const auto deadline = Clock::now() + opts.budget;
  auto step = [&opts](std::string_view name) {
    if (opts.on_step) opts.on_step(name);
  };
  // Serving has already failed, so there is no HTTP drain here and the background tasks may take
  // up to the budget less 2 s. The stored error is returned only after the service is shut down
  // and the web thread has ended.
  if (failed) {
    step("the background tasks");
    svc.StopBackgroundWithin(std::max(ms(0), std::chrono::duration_cast<ms>(deadline - Clock::now() - kKeptForShutdown)));
    step("the engine");
    svc.Shutdown();
    remove_file();
    step("the web UI server");
    stop_web();
    return std::unexpected(std::move(*failed));
  }
  // Every request context ends at once; answers in progress get a short
  // drain; the background wait takes what is left but the engine's share.
  step("the HTTP server");
  (*server)->Shutdown(std::min<ms>(kDrainMost, opts.budget / 4));
  // Background tasks stop before the engine. The endpoint file goes after the engine has stopped,
  // so until then it still names this process.
  step("the background tasks");
  svc.StopBackgroundWithin(std::max(ms(0), std::chrono::duration_cast<ms>(deadline - Clock::now() - kKeptForShutdown)));
  step("the engine");
  svc.Shutdown();
  remove_file();
  step("the web UI server");
  stop_web();
  return failure::Ok();
}

}  // namespace ostrel::daemon
