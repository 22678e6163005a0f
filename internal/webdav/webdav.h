#ifndef OSTREL_INTERNAL_WEBDAV_WEBDAV_H_
#define OSTREL_INTERNAL_WEBDAV_WEBDAV_H_

// A small client for one WebDAV folder: create it, put, get and delete
// files in it, list it. Sent through the program's HTTP client, one request
// per connection; redirects are never followed. Every failure names the
// WebDAV method and carries the refused status or the transport's cause.
//
//   webdav::Client c{.base = *netaddr::ParseURL(url), .username = u, .password = p};
//   auto files = c.List(ctx);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/httpclient.h"
#include "internal/failure/error.h"
#include "internal/netaddr/url.h"

namespace ostrel::webdav {

// The largest file Get keeps, the largest listing List reads, and what is
// read and thrown away of any other answer before the connection closes.
inline constexpr std::size_t kFileLimit = std::size_t{16} << 20;
inline constexpr std::size_t kListLimit = std::size_t{8} << 20;
inline constexpr std::size_t kDrainLimit = std::size_t{1} << 20;

// The PROPFIND body List sends.
inline constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/>)"
    R"(<D:getcontentlength/><D:getlastmodified/></D:prop></D:propfind>)";

struct Error {
  std::string op;      // "MKCOL", "PUT", "GET", "DELETE" or "PROPFIND"
  int status = 0;      // the refused answer's status; 0 when the cause says what failed
  failure::Error err;  // the cause when status is 0

  // "WebDAV MKCOL: 409 Conflict" or "WebDAV GET: file too large".
  std::string Text() const;
};

template <class T>
using Result = std::expected<T, Error>;

struct File {
  std::string name;  // last path segment, percent-decoded
  std::int64_t size = 0;
  std::chrono::sys_seconds modified{};  // the epoch when the server gave none that reads
  friend bool operator==(const File&, const File&) = default;
};

// How requests reach the server. An empty dial connects directly (system
// resolver); an empty tls uses the system's CAs.
struct HTTP {
  core::DialFunc dial;
  core::TLSFactory tls;
  std::string proxy;  // "host:port" of an HTTP proxy, or empty
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);         // the whole exchange
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(30);  // until the answer header
  std::chrono::nanoseconds tls_timeout = std::chrono::seconds(15);     // each connection step
};

// The operations block the calling thread (which must not run an engine
// executor); they may run at the same time from several threads.
struct Client {
  netaddr::URL base;  // the folder; user information in it is ignored
  std::string username;
  std::string password;
  HTTP http;

  // MKCOL; 200, 201 and 405 (already there) are success.
  std::expected<void, Error> Mkdir(const core::Context& ctx) const;
  // PUT as application/octet-stream; any 2xx is success.
  std::expected<void, Error> Put(const core::Context& ctx, std::string_view name, std::string data) const;
  // GET; 200 only, at most kFileLimit bytes.
  Result<std::string> Get(const core::Context& ctx, std::string_view name) const;
  // DELETE; any 2xx and 404 (already gone) are success.
  std::expected<void, Error> Delete(const core::Context& ctx, std::string_view name) const;
  // PROPFIND with Depth 1; 207 only. The folder's files sorted by name,
  // folders left out.
  Result<std::vector<File>> List(const core::Context& ctx) const;

  // The address of a file in the folder; "" gives the folder itself,
  // with a trailing "/".
  netaddr::URL FileURL(std::string_view name) const;
};

// Reads a multistatus answer into the folder's files (sorted, folders and
// the folder itself left out). Elements are matched by local name whatever
// their namespace. Fails "unreadable answer" on malformed XML or a length
// that is not a whole number.
failure::Result<std::vector<File>> ParseMultistatus(std::string_view body);

// An HTTP date in the IMF-fixdate, RFC 850 or asctime form, in UTC.
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text);

}  // namespace ostrel::webdav

#endif  // OSTREL_INTERNAL_WEBDAV_WEBDAV_H_
