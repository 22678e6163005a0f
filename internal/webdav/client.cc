/*
 * Performs each WebDAV operation as one HTTP exchange that blocks the caller. The Client methods
 * choose the method, headers, accepted statuses and body limit; Send adds address, credentials and
 * timeouts, then runs the Exchange coroutine on an event loop of its own. A refused status becomes
 * an Error with that status and no cause, while other failures have status 0 and a cause, and
 * Error::Text relies on this split.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <functional>
#include <memory>
#include <utility>

#include "internal/b64/b64.h"
#include "internal/core/dial.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/webdav/webdav.h"

namespace ostrel::webdav {

namespace asio = boost::asio;
using proxycore::Awaitable;

namespace {

// With keep 0 the body stays empty and truncated false, whatever the server sent.
struct Answer {
  int status = 0;
  std::string body;
  bool truncated = false;
};

// Reads and drops what is left of a body, up to kDrainLimit.
Awaitable<void> Drain(core::HTTPResponse& resp) {
  std::array<char, 16384> buf;
  std::size_t seen = 0;
  // The limit is tested before each read, so the last read can pass it by less than one buffer. A
  // read error ends the loop like the end of the body, and the response is closed either way.
  while (seen < kDrainLimit) {
    auto n = co_await resp.ReadSome(buf);
    if (!n || *n == 0) break;
    seen += *n;
  }
  resp.Close();
}

// One request: the answer's status and, when `accept` takes it, up to
// `keep` bytes of its body. A refused status fails with that status.
Awaitable<Result<Answer>> Exchange(core::Context ctx, core::HTTPClientOptions opts, core::HTTPRequest req,
                                   std::string op, std::function<bool(int)> accept, std::size_t keep,
                                   std::chrono::nanoseconds header_timeout) {
  // The header timeout covers only the wait for HTTPSend. The request itself holds ctx, so reading
  // the body falls under the overall timeout instead.
  const core::Context header_ctx = ctx.WithTimeout(header_timeout);
  auto sent = co_await core::RunWithin(header_ctx, core::HTTPSend(ctx, std::move(opts), std::move(req)));
  if (!sent) co_return std::unexpected(Error{op, 0, sent.error()});
  core::HTTPResponse& resp = **sent;
  Answer out{.status = resp.status};
  if (!accept(resp.status)) {
    co_await Drain(resp);
    co_return std::unexpected(Error{op, resp.status, {}});
  }
  if (keep > 0) {
    auto body = co_await resp.ReadAll(keep);
    if (!body) {
      resp.Close();
      co_return std::unexpected(Error{op, 0, body.error()});
    }
    out.body = std::move(body->data);
    out.truncated = body->truncated;
  }
  co_await Drain(resp);
  co_return out;
}

bool Success(int status) { return status >= 200 && status < 300; }

Result<Answer> Send(const Client& c, const core::Context& ctx, std::string op, std::string_view name,
                    std::string body, std::vector<core::HTTPHeader> headers, std::function<bool(int)> accept,
                    std::size_t keep) {
  const netaddr::URL url = c.FileURL(name);
  // Refused before any connection is made; status 0 marks it as a failure without an answer.
  if (url.host.empty() || (url.scheme != "http" && url.scheme != "https")) {
    return std::unexpected(Error{op, 0, failure::Error{"", "bad address", {}}});
  }
  core::HTTPClientOptions opts;
  // The TLS timeout also serves as the limit for the default dial and for idle time.
  const auto step = c.http.tls_timeout;
  opts.dial = c.http.dial ? c.http.dial : core::DirectDial(step);
  opts.tls = c.http.tls;
  opts.proxy = c.http.proxy;
  opts.idle_timeout = step;
  // No redirect hook: a 3xx is the answer and is judged by its status.
  core::HTTPRequest req{.method = op, .url = url.String(), .headers = std::move(headers), .body = std::move(body)};
  if (!c.username.empty() || !c.password.empty()) {
    // Sent with the first request, without waiting for a 401. User "u" with password "p" gives
    // "Basic dTpw".
    req.headers.push_back({"Authorization", "Basic " + b64::Encode(c.username + ":" + c.password)});
  }
  for (auto& h : req.headers) h.name = core::CanonicalHeaderKey(h.name);

  const core::Context whole = ctx.WithTimeout(c.http.timeout);
  // The loop has no other work, so run() returns once the exchange has finished and get() then has
  // its result ready.
  asio::io_context io;
  auto done = asio::co_spawn(
      io, Exchange(whole, std::move(opts), std::move(req), op, std::move(accept), keep, c.http.header_timeout),
      asio::use_future);
  io.run();
  return done.get();
}

}  // namespace

std::string Error::Text() const {
  // A refused 404 on GET reads "WebDAV GET: 404 Not Found"; a status Beast has no phrase for shows
  // its number only.
  if (status != 0) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return strfmt::Sprintf("WebDAV %s: %d %s", op, status, reason == "<unknown-status>" ? "" : std::string(reason));
  }
  return strfmt::Sprintf("WebDAV %s: %s", op, err.message);
}

// Base path "/dav" and name "a.txt" give "/dav/a.txt". An empty name gives "/dav/", the folder
// itself, which Mkdir and List address. Credentials in the base address are dropped, and raw_path
// is cleared because it would still spell the old path.
netaddr::URL Client::FileURL(std::string_view name) const {
  netaddr::URL u = base;
  u.user.reset();
  u.raw_path.clear();
  if (!u.path.ends_with('/')) u.path += '/';
  u.path += name;
  return u;
}

std::expected<void, Error> Client::Mkdir(const core::Context& ctx) const {
  // Servers answer 405 to MKCOL when the folder already exists, so repeating the call succeeds.
  OSTREL_RETURN_IF_ERROR(Send(*this, ctx, "MKCOL", "", "", {}, [](int s) { return s == 200 || s == 201 || s == 405; }, 0));
  return {};
}

std::expected<void, Error> Client::Put(const core::Context& ctx, std::string_view name, std::string data) const {
  OSTREL_RETURN_IF_ERROR(Send(*this, ctx, "PUT", name, std::move(data), {{"Content-Type", "application/octet-stream"}}, Success, 0));
  return {};
}

Result<std::string> Client::Get(const core::Context& ctx, std::string_view name) const {
  OSTREL_TRY_ASSIGN(auto a, Send(*this, ctx, "GET", name, "", {}, [](int s) { return s == 200; }, kFileLimit));
  // A file cut at kFileLimit is an error, so a caller never takes a part for the whole.
  if (a.truncated) return std::unexpected(Error{"GET", 0, failure::Error{"", "file too large", {}}});
  return std::move(a.body);
}

std::expected<void, Error> Client::Delete(const core::Context& ctx, std::string_view name) const {
  // A 404 means the file is already gone, so deleting twice succeeds.
  OSTREL_RETURN_IF_ERROR(Send(*this, ctx, "DELETE", name, "", {}, [](int s) { return Success(s) || s == 404; }, 0));
  return {};
}

Result<std::vector<File>> Client::List(const core::Context& ctx) const {
  // Depth 1 asks for the folder and its direct members, not the whole tree.
  OSTREL_TRY_ASSIGN(auto a, Send(*this, ctx, "PROPFIND", "", std::string(kPropfindBody),
                {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}}, [](int s) { return s == 207; },
                kListLimit));
  if (a.truncated) return std::unexpected(Error{"PROPFIND", 0, failure::Error{"", "unreadable answer", {}}});
  auto files = ParseMultistatus(a.body);
  if (!files) return std::unexpected(Error{"PROPFIND", 0, files.error()});
  return std::move(*files);
}

}  // namespace ostrel::webdav
