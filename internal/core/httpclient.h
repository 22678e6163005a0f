#ifndef OSTREL_INTERNAL_CORE_HTTPCLIENT_H_
#define OSTREL_INTERNAL_CORE_HTTPCLIENT_H_

// The program's HTTP/1.1 client over adapter::Stream. Every connection is
// opened by a dial function the caller gives (through an outbound, to a
// loopback port, over a Unix socket), secured with the proxy core's TLS
// client for https, and used for one request only (no keep-alive).
// Answers are parsed by Boost.Beast (Content-Length, chunked, bodies up to
// the end of the stream) with a limit on the answer header; the body is
// read incrementally, so nothing bounds its size but the reader.
//
//   core::HTTPClientOptions opts{.dial = MyDial};
//   auto resp = co_await core::HTTPSend(ctx, opts, {.method = "GET", .url = url});
//   if (!resp) ...;
//   auto body = co_await (*resp)->ReadAll(65536);
//
// Everything, body reads included, runs within the context of the send.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/failure/error.h"
#include "internal/netaddr/url.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/tls/tls.h"

namespace ostrel::core {

// Opens a stream connection to "host:port" for a network name ("tcp").
using DialFunc = std::function<proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>>(
    const Context& ctx, std::string network, std::string address)>;

struct HTTPHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  std::vector<HTTPHeader> headers;
  std::string body;  // sent with a Content-Length when not empty (or when the method is POST/PUT/PATCH)
};

// An answer whose header has been read. It owns the connection: use and
// destroy it on the executor the send ran on.
class HTTPResponse {
 public:
  ~HTTPResponse();
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  int status = 0;
  std::string reason;               // "Not Found"
  std::vector<HTTPHeader> headers;  // as received, in order
  std::string url;                  // the URL of the request that produced this answer

  // "404 Not Found" (the reason is left out when the server gave none).
  std::string StatusLine() const;
  // The first value of a header (name without regard to case), "" when absent.
  std::string Header(std::string_view name) const;

  // Reads body bytes into `buf`; 0 at the end of the body. Failures: the
  // stream's error, a malformed body, or the context's end.
  proxycore::Awaitable<failure::Result<std::size_t>> ReadSome(std::span<char> buf);
  struct Body {
    std::string data;
    bool truncated = false;  // more than `max` bytes were there
  };
  // Reads at most `max` + 1 bytes; keeps the first `max`.
  proxycore::Awaitable<failure::Result<Body>> ReadAll(std::size_t max);
  // Closes the connection (also done when the answer is destroyed).
  void Close();

  struct Impl;

 private:
  friend struct HTTPSendAccess;
  HTTPResponse();
  std::unique_ptr<Impl> impl_;
};

// A redirect answer: return true to follow it to `next`, false to take the
// redirect itself as the answer, or a failure to end the request with it.
// `followed` counts the redirects followed before this one.
using RedirectHook =
    std::function<failure::Result<bool>(const HTTPResponse& redirect, const netaddr::URL& next, int followed)>;

// Builds the TLS client for a host of an https URL.
using TLSFactory = std::function<failure::Result<std::shared_ptr<proxycore::tls::Client>>(const std::string& host)>;

struct HTTPClientOptions {
  DialFunc dial;
  // TLS for https URLs; empty: TLSFor(tls::ClientOptions{}) (system roots,
  // certificate and name checked, ALPN "http/1.1").
  TLSFactory tls;
  // Redirects (301, 302, 303, 307, 308 with a Location); empty: never
  // followed (the redirect is the answer).
  RedirectHook redirect;
  // "host:port" of an HTTP proxy that every request goes through: the dial
  // reaches the proxy, an https request tunnels with CONNECT, an http one
  // is sent to it in absolute form. Empty: straight to the server.
  std::string proxy;
  // Answer status line and headers, in bytes.
  std::size_t header_limit = 65536;
  // How long each step (dial, TLS handshake, write, each read) may take on
  // top of the context's own deadline; 0: only the context bounds them.
  // A step over it fails with "<step> <address>: i/o timeout".
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
};

// A dial function that connects to the Unix-domain stream socket at `path`
// whatever the address (the helper's socket). Failure: "dial unix <path>: <reason>".
DialFunc DialUnix(std::string path);

// A factory that makes a tls::Client from `base` for each host (the host
// is the server name unless `base` names one).
TLSFactory TLSFor(proxycore::tls::ClientOptions base);

// Sends the request and reads the answer header. A failure to parse the
// URL reads "http: bad URL ..."; schemes other than http and https fail
// with "http: unsupported scheme %q". Dial, TLS and read failures are
// answered as they are.
// The arguments are taken by value, so the returned operation may outlive
// the caller's copies.
proxycore::Awaitable<failure::Result<std::unique_ptr<HTTPResponse>>> HTTPSend(Context ctx, HTTPClientOptions options,
                                                                              HTTPRequest request);

// Whether a status is a redirect that HTTPSend may follow.
bool IsRedirect(int status);

// A header name in its canonical form: the first letter and every letter
// after "-" upper case, the rest lower case ("accept-language" ->
// "Accept-Language"); a name with bytes other than token characters is
// left as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The URL a Location value points to, read against the request's URL.
failure::Result<netaddr::URL> ResolveLocation(const netaddr::URL& base, std::string_view location);

}  // namespace ostrel::core

#endif  // OSTREL_INTERNAL_CORE_HTTPCLIENT_H_
