#ifndef OSTREL_INTERNAL_DAEMON_BASE_HTTP_H_
#define OSTREL_INTERNAL_DAEMON_BASE_HTTP_H_

// How the API reads requests and answers: the body decoder, the JSON and
// error writers every route answers through, the adapter from an operation
// to a handler, and the request multiplexer of the route table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/failure/error.h"
#include "internal/failure/try.h"
#include "internal/httpserve/server.h"
#include "internal/strfmt/format.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {

using httpserve::Request;
using httpserve::ResponseWriter;

// The most of a request body the API reads: for the routes that take
// documents (profiles, node lists, rules); every other route takes at most
// kSmallBodyLimit.
inline constexpr std::size_t kBodyLimit = 32u << 20;
inline constexpr std::size_t kSmallBodyLimit = 256u << 10;

// The body limit of `method` on the request path `path` (as sent).
std::size_t BodyLimitFor(std::string_view method, std::string_view path);

// The limits both HTTP servers of the service keep: body, idle and write
// time limits, the body limit, a descriptor reserve four times the
// engine's (whose own last descriptors then stay free) and JSON refusals.
httpserve::Server::Options ServerLimits();

// The answer a handler would write, as a whole Response.
httpserve::Response AnswerOf(const std::function<void(ResponseWriter&)>& write);

// The JSON error answer of a refusal the HTTP server makes itself (431,
// 503, ...): code "unavailable" for 503, else "bad_request".
httpserve::Response ServerRefusal(int status, std::string_view message);

// Whether a "Host" header names this server: empty (HTTP/1.0), an IP
// address, "localhost", or one of `names` or this computer's host name,
// alone or with a domain ("router", "router.lan"); the port is not looked
// at. Other names are how a rebound DNS name reaches a loopback server.
bool HostAllowed(std::string_view host, const std::vector<std::string>& names);

// Whether `path` (as sent) holds a control character or an escape of one;
// such paths are refused with 400.
bool HasControl(std::string_view path);

// An already encoded JSON document, answered as it is (compacted).
struct RawJSON {
  std::string text;
};

// The body as a JSON tree; null for an empty body. Failures are
// "bad_request": "read body: %v", "bad JSON: %v".
api::Result<tree::Tree> ReadBody(const Request& r);
// "bad_request" "bad JSON: %v".
api::Error BadJSON(std::string_view reason);

// Decodes the body into `out`. An empty body leaves `out` as it is; keys
// `T` does not know are ignored.
template <class T>
api::Result<void> Decode(const Request& r, T& out) {
  OSTREL_TRY_ASSIGN(const tree::Tree t, ReadBody(r));
  if (t.is_null()) return {};
  if (auto s = tree::DecodeInto(t, out); !s) return std::unexpected(BadJSON(s.error().message));
  return {};
}

// Answers `json` (one JSON value, compact) with `status`, as
// "application/json" and a newline.
void WriteJSONText(ResponseWriter& w, int status, std::string_view json);

// Answers `value` as compact JSON with "<", ">" and "&" escaped.
template <class T>
void WriteJSON(ResponseWriter& w, int status, const T& value) {
  if constexpr (std::is_same_v<T, tree::Tree>) {
    WriteJSONText(w, status, tree::WriteJSON(value));
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    auto t = tree::ReadJSON(value.text);
    WriteJSONText(w, status, t ? tree::WriteJSON(*t) : std::string("null"));
  } else {
    WriteJSONText(w, status, tree::EncodeJSON(value));
  }
}

// Answers the error object with the status of its code.
void WriteError(ResponseWriter& w, const api::Error& e);
// A failure that carries no error object answers "internal" with its text.
void WriteError(ResponseWriter& w, const failure::Error& e);

// The adapter of one route: `op(request, ctx)` returns api::Result<T> or
// failure::Result<T>; an error is answered with WriteError, a value with
// status 200, a void result as null.
template <class Op>
httpserve::Handler JSONRoute(Op op) {
  return [op = std::move(op)](const Request& r, ResponseWriter& w, const core::Context& ctx) {
    auto result = op(r, ctx);
    if (!result) {
      WriteError(w, result.error());
      return;
    }
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      WriteJSONText(w, 200, "null");
    } else {
      WriteJSON(w, 200, *result);
    }
  };
}

// The answer of a request no route takes: 404 "no endpoint %s %s".
void NoEndpoint(const Request& r, ResponseWriter& w, const core::Context& ctx);

// Query parameters: percent-decoded, malformed pairs skipped.
class Query {
 public:
  explicit Query(std::string_view raw);
  // The first value; empty when absent.
  std::string Get(std::string_view key) const;
  // Every value, in order.
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  // True only for the exact first value "true".
  bool Flag(std::string_view key) const { return Get(key) == "true"; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// A request multiplexer: exact "METHOD /path" patterns, "GET" patterns also
// answering "HEAD", and the method-less "/" taking everything else. A path
// not in clean form is first redirected (301) to its clean form.
class Mux {
 public:
  // "GET /v1/status" or "/". A second registration of a pattern replaces
  // the first.
  void Handle(std::string_view pattern, httpserve::Handler handler);
  void Serve(const Request& r, ResponseWriter& w, const core::Context& ctx) const;

 private:
  std::map<std::string, httpserve::Handler, std::less<>> routes_;
  httpserve::Handler fallback_;
};

// A handler that serves through a shared multiplexer.
httpserve::Handler MuxHandler(std::shared_ptr<const Mux> mux);

// One row of the route table.
struct Route {
  std::string pattern;  // "GET /v1/status"
  httpserve::Handler handler;
};

// A body route: decodes a zero `T`, then calls `op(*ops, record)`.
template <class T, class Ops, class Op>
httpserve::Handler Body(Ops* ops, Op op) {
  return JSONRoute([ops, op = std::move(op)](const Request& r, const core::Context&) {
    using R = decltype(op(*ops, std::declval<const T&>()));
    T req{};
    if (auto d = Decode(r, req); !d) return R(std::unexpected(d.error()));
    return op(*ops, std::as_const(req));
  });
}

// A route that always acts refuses to be asked for a preview rather than
// acting and answering as if it had previewed: a body with "dry_run" true
// is "bad_request" and `next` is not called.
httpserve::Handler NoDryRun(std::string pattern, httpserve::Handler next);

// Lenient integer parameters: non-numbers read 0, values past the 64-bit
// range the nearest bound.
std::int64_t LenientInt(std::string_view s);
// A whole base-10 signed 64-bit number ("+" allowed), or none.
std::optional<std::int64_t> WholeInt(std::string_view s);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_HTTP_H_
