/*
 * Dispatches HTTP requests to handlers and writes their results as JSON. Mux::Serve decodes the
 * path, redirects one that is not in clean form, then looks up method and path as one exact key,
 * with the "/" handler or NoEndpoint as the last resort. ReadBody and Query unpack body and
 * parameters for the handlers, and WriteError derives the status from the error's code. A Mux is
 * filled through Handle first and then served through a pointer to const.
 */
#include "internal/daemon/server_http.h"

#include <utility>

#include "internal/netaddr/url.h"

namespace ostrel::daemon {

api::Error BadJSON(std::string_view reason) {
  return Errorf(api::kBadRequest, "", "bad JSON: %s", std::string(reason));
}

api::Result<tree::Tree> ReadBody(const Request& r) {
  // The server stops reading at the limit; what is left is cut JSON.
  if (r.too_large) return std::unexpected(BadJSON("unexpected end of JSON input"));
  // No body is not an error: it reads as a default tree, so requests whose fields are all optional
  // may be sent without one.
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
  // Shows the decoded path in the message, or the raw one when it does not decode.
  auto path = netaddr::Unescape(r.path, netaddr::Encoding::kPath);
  WriteError(w, Errorf(api::kNotFound, "see docs/api.md", "no endpoint %s %s", r.method, path ? *path : r.path));
}

Query::Query(std::string_view raw) {
  for (auto& [k, vs] : netaddr::ParseQuery(raw).values) values_.emplace(k, std::move(vs));
}

// Gives the first value when a key is repeated. An absent key and an empty value both read as an
// empty string; Has tells them apart.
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
  if (pattern == "/") {
    fallback_ = std::move(handler);
    return;
  }
  // Registering a pattern again replaces the earlier handler.
  routes_.insert_or_assign(std::string(pattern), std::move(handler));
}

void Mux::Serve(const Request& r, ResponseWriter& w, const core::Context& ctx) const {
  auto decoded = netaddr::Unescape(r.path, netaddr::Encoding::kPath);
  if (!decoded) {
    WriteError(w, Errorf(api::kBadRequest, "", "bad request path: %s", decoded.error().message));
    return;
  }
  if (r.method != "CONNECT") {
    std::string clean = httpserve::CleanPath(*decoded);
    if (clean != *decoded) {
      w.SetHeader("Location", r.query.empty() ? clean : clean + "?" + r.query);
      w.WriteHeader(301);
      return;
    }
  }
  auto find = [&](std::string_view method) -> const httpserve::Handler* {
    // Built in the same "METHOD path" form as the registered patterns; the lookup is exact, with
    // no prefixes or wildcards.
    std::string key;
    key.reserve(method.size() + 1 + decoded->size());
    key.append(method).push_back(' ');
    key.append(*decoded);
    auto it = routes_.find(key);
    return it == routes_.end() ? nullptr : &it->second;
  };
  const httpserve::Handler* h = find(r.method);
  // HEAD uses the GET handler only when it has no row of its own.
  if (!h && r.method == "HEAD") h = find("GET");
  if (h) {
    (*h)(r, w, ctx);
  } else if (fallback_) {
    fallback_(r, w, ctx);
  } else {
    NoEndpoint(r, w, ctx);
  }
}

httpserve::Handler MuxHandler(std::shared_ptr<const Mux> mux) {
  // The handler shares ownership, so the Mux lives as long as the handler does.
  return [mux = std::move(mux)](const Request& r, ResponseWriter& w, const core::Context& ctx) {
    mux->Serve(r, w, ctx);
  };
}

}  // namespace ostrel::daemon
