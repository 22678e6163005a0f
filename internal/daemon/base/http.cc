/*
 * Routes the API's HTTP requests to handlers, reads their JSON bodies and query values, and writes
 * JSON answers and errors. Mux::Serve decodes the path, refuses a malformed one, redirects an
 * unclean one and looks up "METHOD /path", with the catch-all handler or a 404 as the last resort.
 * Results and errors alike leave through WriteJSONText. Serve reads the routes without a lock, so
 * registration has to be finished before requests arrive.
 */
#include "internal/daemon/base/http.h"

#include <tuple>

#include <limits>

#include <charconv>

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/text/text.h"

namespace ostrel::daemon {

namespace {

// The routes whose bodies are documents.
constexpr std::string_view kDocumentRoutes[] = {
    "PUT /v1/profile",         "POST /v1/profile/check",         "POST /v1/profile/import-surge",
    "POST /v1/profile/import-clash", "POST /v1/profile/restore", "POST /v1/profile/restore/preview",
    "POST /v1/profile/migrate", "POST /v1/nodes/import",         "POST /v1/rules/add",
    "POST /v1/rules/update",   "POST /v1/subscriptions/add",     "POST /v1/subscriptions/set",
    "POST /v1/subscriptions/preview", "POST /v1/backups/webdav/upload",
    "POST /v1/modules/preview", "POST /v1/overrides/set", "POST /v1/overrides/import-cvr"};

}  // namespace

// Decodes and cleans the path as Mux::Serve does, so "PUT /v1/%70rofile" gets the document limit
// of "PUT /v1/profile". A route missing from kDocumentRoutes gets the small limit, as does a path
// that does not decode.
std::size_t BodyLimitFor(std::string_view method, std::string_view path) {
  auto decoded = netaddr::Unescape(path, netaddr::Encoding::kPath);
  if (!decoded) return kSmallBodyLimit;
  const std::string key = std::string(method) + " " + httpserve::CleanPath(*decoded);
  return std::ranges::find(kDocumentRoutes, key) != std::end(kDocumentRoutes) ? kBodyLimit : kSmallBodyLimit;
}

httpserve::Server::Options ServerLimits() {
  using namespace std::chrono_literals;
  httpserve::Server::Options o;
  o.body_limit = kBodyLimit;
  o.header_timeout = 10s;
  o.body_timeout = 120s;
  o.body_gap_timeout = 15s;
  o.idle_timeout = 60s;
  o.write_timeout = 60s;
  o.descriptor_reserve = 128;
  o.refusal = ServerRefusal;
  return o;
}

// The recorder takes the place of a connection, so code that writes to a ResponseWriter can also
// build a Response.
httpserve::Response AnswerOf(const std::function<void(ResponseWriter&)>& write) {
  httpserve::Recorder rec;
  write(rec);
  return httpserve::Response{rec.status(), "", rec.body(), rec.headers()};
}

httpserve::Response ServerRefusal(int status, std::string_view message) {
  api::Error e = api::NewError(status == 503 ? api::kUnavailable : api::kBadRequest, std::string(message));
  e.retryable = status == 503;
  auto r = AnswerOf([&](ResponseWriter& w) { WriteError(w, e); });
  // WriteError derives the status from the error code, and many refusals share "bad_request"; this
  // puts the server's own number, such as 431, back.
  r.status = status;
  return r;
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& names) {
  if (host.empty()) return true;
  std::string name(host);
  if (auto hp = netaddr::SplitHostPort(host)) {
    // A host without a port does not split and stays whole; the branch below strips the brackets
    // of a bare "[::1]" so that it parses as an address.
    name = hp->host;
  } else if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // An absolute DNS name may end in a dot: "router.lan." is compared as "router.lan", and a lone
  // "." becomes empty and is refused.
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  if (netaddr::Addr::Parse(name) || text::AsciiEqualFold(name, "localhost")) return true;
  auto same = [&](std::string_view want) {
    // An empty name would otherwise match every host that begins with a dot.
    if (want.empty()) return false;
    if (text::AsciiEqualFold(name, want)) return true;
    // The dot must follow the name directly: "router" accepts "router.lan" but not "routers.lan".
    // The size test comes first and keeps the index in range.
    return name.size() > want.size() && name[want.size()] == '.' &&
           text::AsciiEqualFold(std::string_view(name).substr(0, want.size()), want);
  };
  // Zeroed and passed one byte short, so the text stays terminated even if gethostname cuts a long
  // name.
  char self[256] = {};
  if (::gethostname(self, sizeof(self) - 1) == 0 && same(self)) return true;
  return std::ranges::any_of(names, same);
}

// Both forms are searched, since "%0A" is printable as sent and a newline once decoded. A path
// that does not decode yields false here; Serve has refused it before asking.
bool HasControl(std::string_view path) {
  // Taken as unsigned, so the bytes of UTF-8 text from 0x80 up do not turn negative and count as
  // control characters.
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (std::ranges::any_of(path, control)) return true;
  auto decoded = netaddr::Unescape(path, netaddr::Encoding::kPath);
  return decoded && std::ranges::any_of(*decoded, control);
}

api::Error BadJSON(std::string_view reason) {
  return api::NewError(api::kBadRequest, fmt::format("bad JSON: {}", std::string(reason)));
}

api::Result<tree::Tree> ReadBody(const Request& r) {
  // The server stops reading at the limit; what is left is cut JSON.
  if (r.too_large) return std::unexpected(BadJSON("unexpected end of JSON input"));
  if (r.body.empty()) return tree::Tree();
  auto t = tree::ReadJSON(r.body);
  if (!t) return std::unexpected(BadJSON(t.error().message));
  return std::move(*t);
}

void WriteJSONText(ResponseWriter& w, int status, std::string_view json) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string out;
  out.reserve(json.size() + 1);
  out.append(json);
  out.push_back('\n');
  w.Write(out);
}

void WriteError(ResponseWriter& w, const api::Error& e) { WriteJSON(w, api::HTTPStatus(e.code), e); }

void WriteError(ResponseWriter& w, const failure::Error& e) { WriteError(w, api::Internal(e)); }

void NoEndpoint(const Request& r, ResponseWriter& w, const core::Context&) {
  auto path = netaddr::Unescape(r.path, netaddr::Encoding::kPath);
  WriteError(w, api::NewError(api::kNotFound, fmt::format("no endpoint {} {}", r.method, path ? *path : r.path),
                              "see docs/api.md"));
}

Query::Query(std::string_view raw) {
  for (auto& [k, vs] : netaddr::ParseQuery(raw).values) values_.emplace(k, std::move(vs));
}

// "?a=" and a missing "a" both give an empty string; Has tells them apart.
std::string Query::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> Query::All(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::vector<std::string>() : it->second;
}

bool Query::Has(std::string_view key) const { return values_.contains(key); }

void Mux::Handle(std::string_view pattern, httpserve::Handler handler) {
  // Kept out of the map: Serve's keys start with a method, so a bare "/" would not be found there.
  if (pattern == "/") {
    fallback_ = std::move(handler);
    return;
  }
  routes_.insert_or_assign(std::string(pattern), std::move(handler));
}

void Mux::Serve(const Request& r, ResponseWriter& w, const core::Context& ctx) const {
  auto decoded = netaddr::Unescape(r.path, netaddr::Encoding::kPath);
  if (!decoded) {
    WriteError(w, api::NewError(api::kBadRequest, fmt::format("bad request path: {}", decoded.error().message)));
    return;
  }
  if (HasControl(r.path)) {
    WriteError(w, api::NewError(api::kBadRequest, "bad request path: control character"));
    return;
  }
  // A CONNECT target is an authority such as "host:443", not a path, so it is not cleaned.
  if (r.method != "CONNECT") {
    std::string clean = httpserve::CleanPath(*decoded);
    // Decoded forms are compared, so a path that is merely escaped more than needed, such as
    // "/v1/%73tatus", is served without a redirect.
    if (clean != *decoded) {
      // Escaped again: what the client escaped stays escaped in the header
      // (the query is as it came in the request line).
      const std::string to = netaddr::Escape(clean, netaddr::Encoding::kPath);
      w.SetHeader("Location", r.query.empty() ? to : to + "?" + r.query);
      w.WriteHeader(301);
      return;
    }
  }
  auto find = [&](std::string_view method) -> const httpserve::Handler* {
    std::string key;
    key.reserve(method.size() + 1 + decoded->size());
    key.append(method).push_back(' ');
    key.append(*decoded);
    auto it = routes_.find(key);
    return it == routes_.end() ? nullptr : &it->second;
  };
  const httpserve::Handler* h = find(r.method);
  // A route registered for HEAD itself wins; GET is tried after it.
  if (!h && r.method == "HEAD") h = find("GET");
  if (h) {
    (*h)(r, w, ctx);
  } else if (fallback_) {
    fallback_(r, w, ctx);
  } else {
    NoEndpoint(r, w, ctx);
  }
}

// The captured pointer keeps the Mux alive for as long as a copy of the handler exists.
httpserve::Handler MuxHandler(std::shared_ptr<const Mux> mux) {
  return [mux = std::move(mux)](const Request& r, ResponseWriter& w, const core::Context& ctx) {
    mux->Serve(r, w, ctx);
  };
}

namespace {

// The body of a route that refuses a dry run, read only for that flag.
struct DryRunOnly {
  bool dry_run = false;
  static constexpr auto kFields = std::tuple{tree::Omitempty("dry_run", &DryRunOnly::dry_run)};
};

}  // namespace

httpserve::Handler NoDryRun(std::string pattern, httpserve::Handler next) {
  return [pattern = std::move(pattern), next = std::move(next)](const Request& r, ResponseWriter& w,
                                                                const core::Context& ctx) {
    // The request is not used up by this decoding, so `next` can read the same body again. An
    // empty body leaves dry_run false and passes, while bad JSON is answered here and does not
    // reach `next`.
    DryRunOnly body;
    if (auto d = Decode(r, body); !d) {
      WriteError(w, d.error());
      return;
    }
    if (body.dry_run) {
      WriteError(w, api::NewError(api::kBadRequest, fmt::format("{} does not support a dry run", pattern),
                                  "send the request without dry_run"));
      return;
    }
    next(r, w, ctx);
  };
}

std::int64_t LenientInt(std::string_view s) {
  // std::from_chars does not accept a leading plus sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow p still stands behind the last digit, so this test goes first:
  // "99999999999999999999" reaches the range check and gives the maximum, while "12x" gives 0.
  if (p != s.data() + s.size() || s.empty()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return s.starts_with('-') ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ec == std::errc() ? v : 0;
}

// Parses as LenientInt does, but "12x", an empty text and a number out of range give none, so a
// caller can tell them from a real "0".
std::optional<std::int64_t> WholeInt(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace ostrel::daemon
