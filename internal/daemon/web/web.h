#ifndef OSTREL_INTERNAL_DAEMON_WEB_WEB_H_
#define OSTREL_INTERNAL_DAEMON_WEB_WEB_H_

// The web UI server: the embedded web UI and the route table for browsers,
// admitted by a password (a bcrypt hash in "web-password") and in-memory
// sessions instead of the bearer token. Every answer carries the framing
// and sniffing headers; changing requests must come from the same origin;
// wrong passwords are throttled per address and overall.
//
// A web address whose host is not loopback is served over HTTPS with
// "web-tls.crt" and "web-tls.key" of the data folder, made once as a
// self-signed ECDSA P-256 certificate when absent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/failure/error.h"
#include "internal/httpserve/server.h"
#include "internal/netinfo/netinfo.h"
#include "internal/tree/record.h"

namespace ostrel::daemon::web {

inline constexpr std::string_view kWebPasswordFile = "web-password";
inline constexpr std::string_view kWebCertFile = "web-tls.crt";
inline constexpr std::string_view kWebKeyFile = "web-tls.key";
inline constexpr std::string_view kWebCookie = "ostrel_session";
inline constexpr std::string_view kWebSessionHeader = "X-Ostrel-Session";

struct WebLogin {
  std::string password;
  static constexpr auto kFields = std::tuple{tree::Always("password", &WebLogin::password)};
};

struct WebState {
  bool password_set = false;
  bool signed_in = false;
  std::string session;
  static constexpr auto kFields = std::tuple{
      tree::Always("password_set", &WebState::password_set),
      tree::Always("signed_in", &WebState::signed_in),
      tree::Omitempty("session", &WebState::session),
  };
};

// Sets the web password of the data folder (8 to 72 bytes), or clears it
// when `password` is empty. Every session ends at its next request.
api::Result<void> SetWebPassword(const std::string& home, std::string_view password);

// The length rule of a web password: "bad_request" "the password must be
// 8 to 72 bytes long" outside it.
api::Result<void> CheckWebPassword(std::string_view password);

// The stored hash, trimmed; nullopt when no password is set or the file
// cannot be read.
std::optional<std::string> ReadWebPassword(const std::string& home);

// 32 random bytes as 64 lowercase hex digits.
std::string NewSessionID();

// Whether the web address "host:port" is served over plain HTTP: its host
// is a loopback address or "localhost".
bool WebAddrIsLoopback(std::string_view addr);

// The server certificate of the web UI: loaded from the data folder, or
// made there (key 0600) when neither file exists.
struct WebTLS {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:..."
  bool made = false;        // made just now
};
// `names` (hosts and addresses) go into a made certificate.
failure::Result<WebTLS> LoadWebTLS(const std::string& home, const std::vector<std::string>& names = {});

// The SHA-256 fingerprint of the data folder's web certificate; nullopt
// when there is none yet.
std::optional<std::string> WebCertFingerprint(const std::string& home);

// The address to listen on for a web address: an interface name as host
// becomes the interface's first IPv4 address (else its first IPv6 one,
// link-local ones skipped); any other address is returned unchanged.
failure::Result<std::string> WebListenAddr(std::string_view addr, const netinfo::AddrLister& list = {});

using WebClock = std::function<std::chrono::system_clock::time_point()>;

struct WebServerOptions {
  std::string home;
  bool server = false;     // the installed headless server
  httpserve::Handler api;  // the route table, without the token check
  httpserve::Handler ui;   // the web UI files; empty: webui::Handler()
  WebClock now;            // empty: the system clock
  bool secure_cookie = false;
  // Names the server answers to in "Host" besides IP addresses,
  // "localhost" and this computer's host name.
  std::vector<std::string> hosts;
};

class WebServer {
 public:
  explicit WebServer(WebServerOptions options);
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  void ServeHTTP(const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context& ctx);
  httpserve::Handler AsHandler();
  // Before the body: a request that needs a session and has none is
  // refused (401 or the redirect to the sign-in page); the body limit.
  httpserve::Screened Screen(const httpserve::Request& r);

  // Read-only views for tests.
  std::size_t SessionCount();
  std::size_t FailRecords();

 private:
  struct Session {
    std::chrono::system_clock::time_point created, seen;
    std::string hash;
  };
  struct Fails {
    int n = 0;
    std::chrono::system_clock::time_point until;
    bool busy = false;
  };

  bool SameOrigin(const httpserve::Request& r) const;
  // The answer without a session: 401 for the API, else the sign-in page.
  void SignedOut(const httpserve::Request& r, httpserve::ResponseWriter& w);
  // The id of the valid session the request presents.
  std::optional<std::string> FindSession(const httpserve::Request& r);
  void Login(const httpserve::Request& r, httpserve::ResponseWriter& w);
  std::string Cookie(std::string_view value, int max_age) const;

  WebServerOptions o_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Fails> fails_;
  std::chrono::system_clock::time_point window_;
  int global_ = 0;
  // The last attempt let in past the window's budget for an address
  // without wrong passwords.
  std::chrono::system_clock::time_point newcomer_at_;
};

struct WebServeOptions {
  WebServerOptions server;
  std::string addr;
  netinfo::AddrLister list_addrs;  // empty: netinfo::ListInterfaceAddrs
  // Waits `d` or until the context ends; false when it ended.
  std::function<bool(const core::Context&, std::chrono::milliseconds d)> sleep;
  // Told the listening address once serving (tests).
  std::function<void(const std::string&)> on_listen;
};

// Serves the web UI until the context ends, retrying to listen with a
// delay of 1 s doubling to 30 s.
void ServeWebWith(const core::Context& ctx, WebServeOptions options);

// The sign-in page served at "/login".
std::string_view WebLoginPage();

}  // namespace ostrel::daemon::web

#endif  // OSTREL_INTERNAL_DAEMON_WEB_WEB_H_
