/*
 * Runs one HTTP GET to its end on the calling thread and returns the whole body with its headers,
 * or a failure that says what stopped it. DownloadHeader turns the client's settings into engine
 * options and drives the coroutine Get on an io_context of its own. Three contexts nest (caller,
 * whole exchange, header wait), and comparing an inner one with the one around it tells which
 * limit ran out. StatusFailure packs a status into a failure value that AsHTTPStatusError unpacks,
 * so the two must change together.
 */
#include "internal/daemon/base/download.h"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/core/dial.h"
#include "internal/daemon/base/startup.h"
#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon {

namespace asio = boost::asio;
using proxycore::Awaitable;

namespace {

inline constexpr std::string_view kStatusCode = failure::kHTTPStatus;

// The header limit and the whole exchange are bounded by contexts of their
// own, so that a late answer fails with a word that says which one ran out.
Awaitable<failure::Result<Download>> Get(core::Context ctx, core::HTTPClientOptions opts, core::HTTPRequest req,
                                         std::chrono::nanoseconds header_timeout, std::size_t limit) {
  const core::Context header_ctx = ctx.WithTimeout(header_timeout);
  // The send gets ctx and not header_ctx, so the header limit bounds this wait and leaves the body
  // read below to the limit of the whole exchange.
  auto sent = co_await core::RunWithin(header_ctx, core::HTTPSend(ctx, std::move(opts), std::move(req)));
  if (!sent) {
    // header_ctx ends along with ctx, so its end alone proves nothing. With limits of 20 s and 30
    // s a silent server ends header_ctx first, while ctx still runs.
    if (header_ctx.Done() && !ctx.Done()) {
      co_return failure::Fail(strfmt::Sprintf("http: no answer header within %s (deadline exceeded)",
                                              duration::Format(header_timeout)),
                              std::string(core::kDeadlineExceeded));
    }
    co_return std::unexpected(sent.error());
  }
  core::HTTPResponse& resp = **sent;
  if (resp.status != 200) {
    resp.Close();
    co_return std::unexpected(StatusFailure(HTTPStatusError{resp.status, resp.StatusLine()}));
  }
  auto body = co_await resp.ReadAll(limit);
  // Closed before the result is looked at, so a read error and an oversized body release the
  // response too.
  resp.Close();
  if (!body) co_return std::unexpected(body.error());
  if (body->truncated) {
    // The shifts round down: 262144 gives "256 KB", 1572864 gives "1 MB".
    const std::string size = limit >= (std::size_t{1} << 20) ? strfmt::Sprintf("%d MB", limit >> 20)
                                                             : strfmt::Sprintf("%d KB", limit >> 10);
    co_return failure::Fail(strfmt::Sprintf("the answer is larger than %s", size), std::string(kTooLarge));
  }
  Download out;
  out.body = std::move(body->data);
  out.headers = std::move(resp.headers);
  co_return out;
}

}  // namespace

RedirectCheck NoDowngrade(RedirectCheck previous) {
  return [previous = std::move(previous)](const netaddr::URL& next,
                                          std::span<const netaddr::URL> via) -> failure::Status {
    // Measured against the first address, not the last: a chain begun on http may reach https and
    // leave it again.
    if (next.scheme != "https" && !via.empty() && via.front().scheme == "https") {
      return failure::Fail("redirected from https to an address that is not https");
    }
    if (previous) return previous(next, via);
    if (via.size() >= 10) return failure::Fail("too many redirects");
    return failure::Ok();
  };
}

// dial and redirect are not carried over: RequestOptions then dials directly, and NoDowngrade
// falls back to its own count.
HTTPClient ThroughProxy(const HTTPClient& base, std::string_view host, int port) {
  HTTPClient c;
  c.tls = base.tls;
  c.timeout = base.timeout;
  c.header_timeout = base.header_timeout;
  c.tls_timeout = base.tls_timeout;
  c.proxy = netaddr::JoinHostPort(host, std::to_string(port));
  return c;
}

core::DialFunc DirectDial(std::chrono::nanoseconds timeout) {
  return core::DirectDial(timeout);
}

std::string Download::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::AsciiEqualFold(h.name, name)) return h.value;
  }
  return "";
}

core::HTTPClientOptions RequestOptions(const HTTPClient& client, const netaddr::URL& first) {
  core::HTTPClientOptions opts;
  opts.dial = client.dial ? client.dial : DirectDial(client.tls_timeout);
  opts.tls = client.tls;
  opts.proxy = client.proxy;
  opts.idle_timeout = client.tls_timeout;
  // Shared because a std::function can be copied: every copy of the callback appends to one chain.
  // The chain outlives a request, so each request needs fresh options.
  auto via = std::make_shared<std::vector<netaddr::URL>>(1, first);
  opts.redirect = [via, check = NoDowngrade(client.redirect)](const core::HTTPResponse&, const netaddr::URL& next,
                                                              int) -> failure::Result<bool> {
    OSTREL_RETURN_IF_ERROR(check(next, *via));
    via->push_back(next);
    return true;
  };
  return opts;
}

failure::Result<Download> DownloadHeader(const core::Context& ctx, std::string_view url, const HTTPClient& client,
                                         std::size_t limit) {
  auto first = netaddr::ParseURLQuiet(url);
  if (!first) return failure::Fail("http: bad URL: " + first.error().message, failure::kBadRequest);

  core::HTTPClientOptions opts = RequestOptions(client, *first);
  core::HTTPRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.headers.push_back({"User-Agent", UserAgent()});

  const core::Context whole = ctx.WithTimeout(client.timeout);
  asio::io_context io;
  auto done = asio::co_spawn(io, Get(whole, std::move(opts), std::move(req), client.header_timeout, limit), asio::use_future);
  // Nothing else runs this io_context, so waiting on the future before run() would block for good.
  // get() rethrows what escaped the coroutine.
  io.run();
  failure::Result<Download> got = done.get();
  // A status failure passes unchanged even if the time ran out meanwhile, so callers can still
  // read its code.
  if (!got && whole.Done() && !ctx.Done() && !AsHTTPStatusError(got.error())) {
    return failure::Fail(
        strfmt::Sprintf("http: the download took longer than %s (deadline exceeded)", duration::Format(client.timeout)),
        std::string(core::kDeadlineExceeded));
  }
  return got;
}

failure::Error StatusFailure(const HTTPStatusError& e) {
  return failure::Error{std::string(kStatusCode), e.Text(), {std::to_string(e.code), e.status}};
}

std::optional<HTTPStatusError> AsHTTPStatusError(const failure::Error& e) {
  if (e.code != kStatusCode || e.details.size() != 2) return std::nullopt;
  int code = 0;
  for (char c : e.details[0]) {
    // Tested before the digit is added, so code stays at or below 99999 and cannot overflow; "404"
    // goes 4, 40, 404.
    if (c < '0' || c > '9' || code > 9999) return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return HTTPStatusError{code, e.details[1]};
}

}  // namespace ostrel::daemon
