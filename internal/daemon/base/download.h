#ifndef OSTREL_INTERNAL_DAEMON_BASE_DOWNLOAD_H_
#define OSTREL_INTERNAL_DAEMON_BASE_DOWNLOAD_H_

// The service's downloads of outside lists (subscriptions, rule lists, rule
// sets, restore previews): one GET through the program's HTTP client with
// the service's User-Agent, status 200 only, a body of at most 32 MiB, and
// redirects that never leave https once a download started there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/httpclient.h"
#include "internal/daemon/base/summary.h"
#include "internal/failure/error.h"
#include "internal/netaddr/url.h"

namespace ostrel::daemon {

// The largest body a download keeps.
inline constexpr std::size_t kDownloadLimit = std::size_t{32} << 20;
// The failure code of a body over kDownloadLimit.
inline constexpr std::string_view kTooLarge = failure::kTooLarge;

// Asked before each redirect is followed, with the address it leads to and
// the addresses requested so far (the first first). A failure ends the
// download with it.
using RedirectCheck = std::function<failure::Status(const netaddr::URL& next, std::span<const netaddr::URL> via)>;

// Refuses to leave https once a chain started there ("redirected from
// https to an address that is not https"), then lets `previous` decide;
// without one, follows at most 9 redirects ("too many redirects").
RedirectCheck NoDowngrade(RedirectCheck previous = {});

// How the service's downloads reach a server: the settings of one
// core::HTTPSend per download.
struct HTTPClient {
  // Opens the connection; empty: a direct TCP connection (system resolver).
  core::DialFunc dial;
  // TLS for https; empty: the system's CAs.
  core::TLSFactory tls;
  // "host:port" of an HTTP proxy every request goes through; empty: none.
  std::string proxy;
  // The client's own redirect check; empty: none.
  RedirectCheck redirect;
  // The whole exchange, the body included.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // From the request until the answer header.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(20);
  // The TLS handshake; it bounds each other connection step too (the dial,
  // the write, each read).
  std::chrono::nanoseconds tls_timeout = std::chrono::seconds(15);
};

// A client with the limits and TLS of `base` whose requests all go through
// the HTTP proxy at host:port (a host with ":" is put in brackets), dialled
// directly.
HTTPClient ThroughProxy(const HTTPClient& base, std::string_view host, int port);

// A direct TCP dial: names resolved by the system, each connect attempt
// bounded by `timeout`.
core::DialFunc DirectDial(std::chrono::nanoseconds timeout);

// The settings of one request through `client` to `first`: its dial, TLS,
// proxy and step limit, and redirects that pass NoDowngrade around the
// client's own check.
core::HTTPClientOptions RequestOptions(const HTTPClient& client, const netaddr::URL& first);

// A download's answer.
struct Download {
  std::string body;
  std::vector<core::HTTPHeader> headers;  // as received
  // The first value of a header (name without regard to case), "" when absent.
  std::string Header(std::string_view name) const;
};

// GET of `url` through `client` with the service's User-Agent. An answer
// other than 200 fails with its HTTPStatusError (AsHTTPStatusError) and the
// body unread; a body over kDownloadLimit fails "the answer is larger than
// 32 MB" (code "too_large"), nothing of it kept. Redirects pass NoDowngrade around the
// client's own check. Blocks the calling thread, which must not run an
// engine executor.
// `limit` lowers the body bound (the failure names it in MB, or in KB
// below one MB).
failure::Result<Download> DownloadHeader(const core::Context& ctx, std::string_view url, const HTTPClient& client,
                                         std::size_t limit = kDownloadLimit);

// An HTTPStatusError as a failure value (code "http_status") and back.
failure::Error StatusFailure(const HTTPStatusError& e);
std::optional<HTTPStatusError> AsHTTPStatusError(const failure::Error& e);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_DOWNLOAD_H_
