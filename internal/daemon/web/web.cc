/*
 * Listens on the web address and decides for each request whether it gets a page, the API or a
 * refusal. The HTTP server calls Screen first and then ServeHTTP; both ask FindSession, which also
 * drops sessions that have ended. Login creates the sessions: it reserves an attempt under the
 * lock, checks the password with the lock released, then takes the lock again to record the
 * outcome. mu_ guards the sessions, the failure records and the throttle counters; it is not
 * recursive, so FindSession must be called without holding it. ServeWebWith builds the WebServer
 * and retries until listening succeeds.
 */
#include "internal/daemon/web/web.h"

#include <net/if.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "internal/daemon/base/http.h"
#include "internal/daemon/base/loopback.h"
#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/httpserve/compress.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/proclog/proclog.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/webui/webui.h"

namespace ostrel::daemon::web {

failure::Result<std::string> BcryptHash(std::string_view password);
bool BcryptMatches(std::string_view hash, std::string_view password);

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Idle life counts from the last request that presented the session, the maximum life from the
// sign-in. FindSession applies both, so steady use cannot stretch a session past seven days.
constexpr auto kIdleLife = 12h;
constexpr auto kMaxLife = std::chrono::hours(24 * 7);
constexpr int kMaxSessions = 32;
constexpr std::size_t kMaxFailRecords = 1024;
// At most this many password checks are charged per window, over all addresses together.
// Successful ones are given back in Login.
constexpr int kWindowBudget = 30;
constexpr auto kWindow = 60s;
// Past the budget an address without wrong passwords still gets one try,
// one such address per this gap: a flood from many addresses cannot keep
// the owner out.
constexpr auto kNewcomerGap = 1s;
// 4096 bytes. The login body is accepted from clients without a session, so it gets a small limit
// of its own.
constexpr std::size_t kLoginBodyLimit = 4u << 10;
// Eight clients at their own limit of 64 connections fill all 512.
constexpr std::size_t kWebConns = 512;
constexpr std::size_t kWebConnsPerClient = 64;
constexpr std::size_t kWebStreams = 64;
// In seconds, for the cookie's Max-Age: 7 * 86400, the same seven days as kMaxLife. If the two
// drift apart, browsers drop the cookie early or keep presenting an ended session.
constexpr int kCookieAge = 604800;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The value of cookie `name` among every "Cookie" header; empty when absent.
std::string CookieValue(const httpserve::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (!text::EqualFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      // Without a further ";" `semi` is npos, and substr then takes the whole rest. From `a=1;
      // ostrel_session="x"` the second round yields x, with its quotes removed. The first cookie
      // of the wanted name wins.
      std::string_view part = text::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || text::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = text::TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guessed id was right. Lengths may be compared openly.
bool SafeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The host of the connection's remote address, or all of it without a port.
std::string ClientAddr(const httpserve::Request& r) {
  auto hp = netaddr::SplitHostPort(r.remote);
  return hp ? hp->host : r.remote;
}

bool HasQuery(std::string_view query, std::string_view key, std::string_view value) {
  Query q(query);
  return q.Get(key) == value;
}

// The paths served without a session (those the sign-in needs).
bool OpenToAll(const httpserve::Request& r) {
  return r.path == "/login" || r.path == "/v1/web/login" || r.path == "/v1/web/state" ||
         r.path == "/v1/web/logout" || StartsWith(r.path, "/assets/") || r.path == "/favicon.ico" ||
         (r.path == "/" && HasQuery(r.query, "session", "header"));
}

// A path that can only name a file: in its clean form once decoded, not
// ending in "/".
bool PlainFilePath(std::string_view path) {
  auto decoded = netaddr::PathUnescape(path);
  return decoded && !decoded->ends_with('/') && httpserve::CleanPath(*decoded) == *decoded;
}

void SecurityHeaders(httpserve::ResponseWriter& w) {
  w.SetHeader("X-Frame-Options", "DENY");
  w.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Referrer-Policy", "no-referrer");
}

}  // namespace

// The answer also picks the scheme: ServeWebWith uses TLS and the Secure cookie attribute exactly
// when this is false.
bool WebAddrIsLoopback(std::string_view addr) { return CheckAPIAddr(addr).has_value(); }

WebServer::WebServer(WebServerOptions options) : o_(std::move(options)) {
  if (!o_.ui) o_.ui = webui::Handler();
  if (!o_.now) o_.now = [] { return Clock::now(); };
  // The clock must have its default by now, since calling an empty std::function throws.
  window_ = o_.now();
}

httpserve::Handler WebServer::AsHandler() {
  // The handler keeps a plain pointer to this object, so the WebServer must outlive whatever holds
  // the handler.
  return [this](const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context& ctx) {
    ServeHTTP(r, w, ctx);
  };
}

std::size_t WebServer::SessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t WebServer::FailRecords() {
  std::lock_guard lock(mu_);
  return fails_.size();
}

// An empty value with a max_age of 0 makes the browser delete the cookie, which is how logout uses
// it.
std::string WebServer::Cookie(std::string_view value, int max_age) const {
  std::string c = strfmt::Sprintf("%s=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Strict", kWebCookie, value, max_age);
  if (o_.secure_cookie) c += "; Secure";
  return c;
}

// A request without an Origin header passes unless Sec-Fetch-Site calls it cross-site, so clients
// that send neither header are served. An Origin that does not parse is refused.
bool WebServer::SameOrigin(const httpserve::Request& r) const {
  if (r.Header("Sec-Fetch-Site") == "cross-site") return false;
  const std::string_view origin = r.Header("Origin");
  if (origin.empty()) return true;
  auto u = netaddr::ParseURLQuiet(origin);
  if (!u) return false;
  return u->host == r.Header("Host");
}

std::optional<std::string> WebServer::FindSession(const httpserve::Request& r) {
  std::string id = CookieValue(r, kWebCookie);
  if (id.empty()) id = std::string(r.Header(kWebSessionHeader));
  if (id.empty()) return std::nullopt;
  // The password file is read before the lock is taken, so a slow disk does not hold up other
  // requests.
  const std::optional<std::string> hash = ReadWebPassword(o_.home);
  const auto now = o_.now();
  std::lock_guard lock(mu_);
  // Sweeps all sessions, not just the presented one. Each keeps the hash it was signed in with, so
  // a changed or cleared password ends it here without any signal from whoever changed the file.
  std::erase_if(sessions_, [&](const auto& kv) {
    const Session& s = kv.second;
    return !hash || s.hash != *hash || now - s.seen > kIdleLife || now - s.created > kMaxLife;
  });
  // Walks the map instead of using find(), whose ordered string comparison would stop at the first
  // differing character.
  for (auto& [sid, s] : sessions_) {
    if (SafeEqual(sid, id)) {
      s.seen = now;
      return sid;
    }
  }
  return std::nullopt;
}

void WebServer::Login(const httpserve::Request& r, httpserve::ResponseWriter& w) {
  WebLogin req;
  // A body that does not decode is answered before the throttle, so it uses up no attempt.
  if (auto d = Decode(r, req); !d) {
    WriteError(w, d.error());
    return;
  }
  const std::string addr = ClientAddr(r);
  const auto now = o_.now();
  Clock::duration wait{0};
  {
    std::lock_guard lock(mu_);
    // The window is fixed, not sliding: the first attempt more than 60 s after its start opens a
    // new one with a full budget.
    if (now - window_ > kWindow) {
      window_ = now;
      global_ = 0;
    }
    auto it = fails_.find(addr);
    // The refusals run from the narrowest: this address is locked out, this address already has a
    // check running, the shared budget is spent.
    if (it != fails_.end() && it->second.until > now) {
      wait = it->second.until - now;
    } else if (it != fails_.end() && it->second.busy) {
      wait = 1s;
    } else if (global_ >= kWindowBudget) {
      // An address counts as fresh when it has no recorded wrong password. With the budget spent,
      // others wait for the window to end, while one fresh address per second goes through and
      // takes global_ past 30.
      const bool fresh = it == fails_.end() || it->second.n == 0;
      if (!fresh) {
        wait = window_ + kWindow - now;
      } else if (now - newcomer_at_ < kNewcomerGap) {
        wait = kNewcomerGap - (now - newcomer_at_);
      } else {
        newcomer_at_ = now;
      }
    }
    // The wait can come out as exactly zero at the end of a window, and the attempt is then
    // admitted. The budget is charged now, before the slow hash check, so that attempts running at
    // the same time are counted.
    if (wait <= Clock::duration::zero()) {
      wait = Clock::duration::zero();
      if (it == fails_.end()) {
        if (fails_.size() > kMaxFailRecords) fails_.clear();
        it = fails_.emplace(addr, Fails{}).first;
      }
      it->second.busy = true;
      ++global_;
    }
  }
  if (wait > Clock::duration::zero()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    // Rounds to the nearest second but never below one: 1499 ms gives 1, 1500 ms gives 2, and 200
    // ms gives 1.
    const long long secs = std::max<long long>(1, (ms + 500) / 1000);
    w.SetHeader("Retry-After", std::to_string(secs));
    api::Error e = api::NewError(api::kUnauthorized, strfmt::Sprintf("too many wrong passwords: try again in %d s", secs));
    e.retryable = true;
    e.reason_code = "web.wait";
    e.reason_args = {{"seconds", std::to_string(secs)}};
    WriteError(w, e);
    return;
  }
  const std::optional<std::string> hash = ReadWebPassword(o_.home);
  // Runs without the lock because bcrypt is slow on purpose; holding mu_ here would stall every
  // request that looks up a session.
  const bool matched = hash && BcryptMatches(*hash, req.password);
  {
    std::lock_guard lock(mu_);
    // Looked up again by address, since the map may have changed while the lock was released;
    // operator[] makes a new record if the old one is gone.
    Fails& f = fails_[addr];
    f.busy = false;
    // Only wrong passwords stay charged. The count is tested first because a new window may have
    // reset it to zero during the check.
    if (matched || !hash) {
      if (global_ > 0) --global_;
    } else if (++f.n >= 5) {
      // The first four wrong passwords cost no wait. The fifth gives 2 s, the sixth 4 s, doubling
      // to 256 s at the twelfth; from the thirteenth on, 512 is capped to 300 s. The inner min
      // keeps the shift in range however large n grows.
      const auto secs = std::min<std::int64_t>(std::int64_t{1} << std::min(f.n - 4, 9), 300);
      f.until = now + std::chrono::seconds(secs);
    }
  }
  if (!hash) {
    api::Error e = api::NewError(api::kUnauthorized, "no password is set");
    e.suggestion = "on the router's console run: ostrel web password";
    e.reason_code = "web.no_password";
    WriteError(w, e);
    return;
  }
  if (!matched) {
    proclog::Printf("ostreld: web: wrong password from %s", addr);
    api::Error e = api::NewError(api::kUnauthorized, "wrong password");
    e.reason_code = "web.wrong_password";
    WriteError(w, e);
    return;
  }
  const std::string id = NewSessionID();
  {
    std::lock_guard lock(mu_);
    // A right password clears the address's record, so its next mistake counts from one again.
    fails_.erase(addr);
    if (sessions_.size() >= kMaxSessions) {
      // Room is made by sign-in time, not by last use: the session created first goes, even if it
      // is still active.
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second.created < b.second.created;
      });
      sessions_.erase(oldest);
    }
    // Stores the hash that was actually checked. If the password changed in the meantime,
    // FindSession finds a mismatch and drops the session at its next request.
    sessions_[id] = Session{now, now, *hash};
  }
  // The id goes in the HttpOnly cookie only: no script reads it.
  w.AddHeader("Set-Cookie", Cookie(id, kCookieAge));
  WriteJSON(w, 200, WebState{true, true, ""});
}

httpserve::Screened WebServer::Screen(const httpserve::Request& r) {
  httpserve::Screened s;
  s.body_limit = r.path == "/v1/web/login" ? kLoginBodyLimit : BodyLimitFor(r.method, r.path);
  if (!HostAllowed(r.Header("Host"), o_.hosts) || HasControl(r.path)) {
    // ServeHTTP makes the same two checks before anything else and returns on them, so its error
    // answer is reused and the empty context is never passed on.
    s.refusal = AnswerOf([&](httpserve::ResponseWriter& w) { ServeHTTP(r, w, core::Context()); });
  } else if (!OpenToAll(r) && !FindSession(r)) {
    // This path bypasses ServeHTTP, so the security headers are added by hand.
    s.refusal = AnswerOf([&](httpserve::ResponseWriter& w) {
      SecurityHeaders(w);
      SignedOut(r, w);
    });
  }
  return s;
}

void WebServer::SignedOut(const httpserve::Request& r, httpserve::ResponseWriter& w) {
  if (StartsWith(r.path, "/v1/")) {
    api::Error e = api::NewError(api::kUnauthorized, "not signed in");
    e.suggestion = "sign in on the web page";
    e.reason_code = "web.signed_out";
    WriteError(w, e);
    return;
  }
  // Without no-store a cached redirect could send the browser back to the sign-in page after it
  // has signed in.
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Location", "/login");
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(302);
  w.Write("<a href=\"/login\">Found</a>.\n\n");
}

void WebServer::ServeHTTP(const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context& ctx) {
  // Set before any branch can answer, so refusals carry these headers too.
  SecurityHeaders(w);
  if (!HostAllowed(r.Header("Host"), o_.hosts)) {
    WriteError(w, api::NewError(api::kBadRequest, "the Host header names another server"));
    return;
  }
  if (HasControl(r.path)) {
    WriteError(w, api::NewError(api::kBadRequest, "bad request path: control character"));
    return;
  }
  if (r.method != "GET" && r.method != "HEAD" && !SameOrigin(r)) {
    WriteError(w, api::NewError(api::kUnauthorized, "cross-site request refused"));
    return;
  }
  if (r.path == "/login") {
    w.SetHeader("Cache-Control", "no-store");
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(WebLoginPage());
    return;
  }
  if (r.path == "/v1/web/login") {
    if (r.method == "POST") {
      Login(r, w);
    } else {
      WriteError(w, api::NewError(api::kBadRequest, "use POST"));
    }
    return;
  }
  if (r.path == "/v1/web/state") {
    const bool set = ReadWebPassword(o_.home).has_value();
    const bool in = FindSession(r).has_value();
    WriteJSON(w, 200, WebState{set, in, ""});
    return;
  }
  if (r.path == "/v1/web/logout") {
    // FindSession has released mu_ by the time it returns, and it returns a copy of the id, so
    // locking and erasing here is fine. The cookie is cleared below even when no session was
    // found.
    if (auto id = FindSession(r)) {
      std::lock_guard lock(mu_);
      sessions_.erase(*id);
    }
    w.AddHeader("Set-Cookie", Cookie("", 0));
    WriteJSONText(w, 200, R"({"signed_in":false})");
    return;
  }
  // A session opens everything below, folder listings included. Requests that fall past this block
  // have none, for instance because it ended after Screen let them in.
  if (FindSession(r)) {
    if (r.path == "/v1/app") {
      WriteJSONText(w, 200, o_.server ? R"({"app":false,"restart":false,"web":true,"server":true})"
                                      : R"({"app":false,"restart":false,"web":true})");
    } else if (StartsWith(r.path, "/v1/")) {
      if (o_.api) {
        o_.api(r, w, ctx);
      } else {
        NoEndpoint(r, w, ctx);
      }
    } else {
      o_.ui(r, w, ctx);
    }
    return;
  }
  if (StartsWith(r.path, "/assets/") && !PlainFilePath(r.path)) {
    // Folder listings only with a session.
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  if (StartsWith(r.path, "/assets/") || r.path == "/favicon.ico" ||
      (r.path == "/" && HasQuery(r.query, "session", "header"))) {
    o_.ui(r, w, ctx);
    return;
  }
  SignedOut(r, w);
}

failure::Result<std::string> WebListenAddr(std::string_view addr, const netinfo::AddrLister& list) {
  OSTREL_TRY_ASSIGN(auto hp, netaddr::SplitHostPort(addr));
  // Only a host that is neither empty nor an IP address and that the system knows as an interface
  // is resolved. "localhost:8443" normally comes back unchanged, while "eth0:8443" gets the
  // address of eth0.
  if (hp.host.empty() || netaddr::Addr::Parse(hp.host) || ::if_nametoindex(hp.host.c_str()) == 0) {
    return std::string(addr);
  }
  auto addrs = list ? list(hp.host) : netinfo::ListInterfaceAddrs(hp.host);
  if (!addrs) return failure::Fail("cannot list the addresses of " + hp.host);
  std::optional<netaddr::Addr> v6;
  for (const netinfo::InterfaceAddr& a : *addrs) {
    netaddr::Addr ip;
    if (a.bytes.size() == 4) {
      std::array<std::uint8_t, 4> b;
      std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
      ip = netaddr::Addr::V4(b);
    } else if (a.bytes.size() == 16) {
      std::array<std::uint8_t, 16> b;
      std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
      ip = netaddr::Addr::V6(b);
    } else {
      continue;
    }
    if (ip.IsLinkLocalUnicast()) continue;
    // An IPv4 address wins at once, even after an IPv6 one was seen; the first IPv6 address is
    // only remembered for when the list holds no IPv4.
    if (ip.Is4()) return netaddr::JoinHostPort(ip.String(), hp.port);
    if (!v6) v6 = ip;
  }
  if (v6) return netaddr::JoinHostPort(v6->String(), hp.port);
  // An error rather than a fallback: ServeWebWith tries again later and resolves the name anew, so
  // an interface may get its address after the start.
  return failure::Fail(strfmt::Sprintf("%s has no address yet", hp.host));
}

namespace {

// Waits for `d` or the context's end; false when it ended.
bool SleepWithin(const core::Context& ctx, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // Registered before `lock` is taken, because the callback locks `mu` itself. Setting the flag
  // under the mutex means the wake-up cannot slip in between the loop's test and its wait.
  auto reg = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  const auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu);
  while (!ended && !ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // Waits in slices of at most 200 ms, so ctx.Done() is looked at again even without a
    // notification.
    cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, 200ms));
  }
  return false;
}

}  // namespace

void ServeWebWith(const core::Context& ctx, WebServeOptions o) {
  if (!o.sleep) o.sleep = SleepWithin;
  const bool tls = !WebAddrIsLoopback(o.addr);
  // The cookie flag and the host names must be in place before `web` is built, since it takes its
  // own copy of the options.
  o.server.secure_cookie = tls;
  if (auto given = netaddr::SplitHostPort(o.addr); given && !given->host.empty()) {
    o.server.hosts.push_back(given->host);
  }
  // Declared before `server`, so it is destroyed after it; the handler and the screen callback
  // both refer to it.
  WebServer web(o.server);
  std::chrono::milliseconds delay = 1s;
  // Ends with the context, or when accepting fails after the start.
  const core::Context serving = ctx.WithCancel();
  std::unique_ptr<httpserve::Server> server;
  std::string fingerprint;
  while (!server) {
    // Each round repeats the whole setup, address and certificate included, so a fault in either
    // can be put right while the daemon keeps trying.
    auto listen = [&]() -> failure::Status {
      OSTREL_TRY_ASSIGN(auto addr, WebListenAddr(o.addr, o.list_addrs));
      httpserve::Server::Options so = ServerLimits();
      so.tcp = addr;
      so.max_conns = kWebConns;
      so.max_conns_per_client = kWebConnsPerClient;
      so.max_streams = kWebStreams;
      so.screen = [&web](const httpserve::Request& r) { return web.Screen(r); };
      so.on_fail = [serving](failure::Error e) {
        proclog::Printf("ostreld: web UI: %v", e.message);
        serving.Cancel();
      };
      if (tls) {
        auto hp = netaddr::SplitHostPort(addr);
        // Both the configured host and the resolved address are offered: for "eth0:8443" that is
        // "eth0" and the address of eth0. They matter only when LoadWebTLS makes a new
        // certificate.
        std::vector<std::string> names;
        if (auto given = netaddr::SplitHostPort(o.addr); given && !given->host.empty()) names.push_back(given->host);
        if (hp && !hp->host.empty()) names.push_back(hp->host);
        OSTREL_TRY_ASSIGN(auto cert, LoadWebTLS(o.server.home, names));
        so.tls = cert.context;
        fingerprint = cert.fingerprint;
      }
      OSTREL_TRY_ASSIGN(auto s, httpserve::Server::Listen(so, httpserve::Compressing(web.AsHandler())));
      server = std::move(s);
      return {};
    }();
    if (listen) break;
    if (ctx.Done()) return;
    proclog::Printf("ostreld: web UI: %v; trying again in %s", listen.error().message, duration::Format(delay));
    if (!o.sleep(ctx, delay)) return;
    // The waits run 1, 2, 4, 8, 16 and then 30 s, as 32 is capped.
    delay = std::min<std::chrono::milliseconds>(delay * 2, 30s);
  }
  proclog::Printf("ostreld: web UI on %s://%s", tls ? "https" : "http", server->Addr());
  if (tls) proclog::Printf("ostreld: web UI certificate SHA-256 fingerprint %s", fingerprint);
  // A missing password does not stop the server; Login reads the file at each attempt, so one set
  // later works without a restart.
  if (!ReadWebPassword(o.server.home)) {
    proclog::Print("ostreld: web UI: no password yet; set one with `ostrel web password`");
  }
  if (o.on_listen) o.on_listen(server->Addr());
  // Wakes once a day only to sleep again, until the caller's context ends or on_fail cancels
  // `serving`. It calls SleepWithin directly, so a replaced o.sleep affects just the retries.
  while (SleepWithin(serving, 24h)) {
  }
  server->Shutdown(2s);
}

}  // namespace ostrel::daemon::web
