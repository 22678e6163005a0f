/*
 * Maps error codes to HTTP statuses, builds error records, answers questions about notification
 * defaults, and converts explain requests to and from trees. The lookups scan small fixed tables
 * and have a defined answer for a value that is not listed. The codec lays two flags over the keys
 * of the route::Request base, so one flat map carries both.
 */
#include "internal/api/api.h"

#include <algorithm>

namespace ostrel::api {

// A code missing from the table falls through to 500, the same status as kInternal.
int HTTPStatus(std::string_view code) {
  static constexpr std::pair<std::string_view, int> kStatuses[] = {
      {kBadRequest, 400}, {kUnauthorized, 401}, {kNotFound, 404},    {kConflict, 409},
      {kInvalid, 422},    {kInternal, 500},     {kUnsupported, 501}, {kUnavailable, 503},
  };
  for (const auto& [c, status] : kStatuses) {
    if (c == code) return status;
  }
  return 500;
}

Error NewError(std::string_view code, std::string message, std::string suggestion, bool retryable) {
  Error e;
  e.code = std::string(code);
  e.message = std::move(message);
  e.suggestion = std::move(suggestion);
  e.retryable = retryable;
  return e;
}

// Only message and details carry over; the code becomes kInternal, which HTTPStatus turns into
// 500.
Error Internal(const failure::Error& e) {
  Error out;
  out.code = std::string(kInternal);
  out.message = e.message;
  out.details = e.details;
  return out;
}

// Filled once, on the first call, in the order of kNotificationDefaults, which must hold no more
// than nine entries to fit the array.
const std::array<std::string_view, 9>& Categories() {
  static const std::array<std::string_view, 9> kCategories = [] {
    std::array<std::string_view, 9> out{};
    for (std::size_t i = 0; i < kNotificationDefaults.size(); ++i) out[i] = kNotificationDefaults[i].category;
    return out;
  }();
  return kCategories;
}

// nullopt means an unknown category, as distinct from a known one that is off by default.
std::optional<bool> NotificationDefault(std::string_view category) {
  for (const auto& d : kNotificationDefaults) {
    if (d.category == category) return d.on;
  }
  return std::nullopt;
}

ExplainRequest ExplainRequest::WithHost(std::string host) const {
  ExplainRequest copy = *this;
  copy.host = std::move(host);
  return copy;
}

}  // namespace ostrel::api

namespace ostrel::tree {

Tree TreeCodec<api::ExplainRequest>::Encode(const api::ExplainRequest& r, Form form) {
  Tree t = tree::Encode(static_cast<const route::Request&>(r), form);
  if (r.resolve) t["resolve"] = true;
  if (r.verbose) t["verbose"] = true;
  return t;
}

// Null leaves `out` as it was. An error can leave `out` partly filled, since the flags are written
// as they are met.
failure::Status TreeCodec<api::ExplainRequest>::Decode(const Tree& t, api::ExplainRequest& out,
                                                       const DecodeOptions& opts, std::string_view path) {
  if (t.is_null()) return failure::Ok();
  if (!t.is_object()) return failure::Fail(CannotRead(path, t, "a map"));
  Tree rest = Tree::object();
  for (const auto& [k, v] : t.items()) {
    if (k == "resolve" || k == "verbose") {
      // The path names the key in errors: "resolve" at the top, "a.resolve" under path "a".
      const std::string child = path.empty() ? k : std::string(path) + "." + k;
      bool& flag = k == "resolve" ? out.resolve : out.verbose;
      if (auto st = tree::DecodeInto(v, flag, opts, child); !st) return st;
    } else {
      rest[k] = v;
    }
  }
  // The base's decoder gets only the keys that are not flags, under the same options and path.
  return tree::DecodeInto(rest, static_cast<route::Request&>(out), opts, path);
}

}  // namespace ostrel::tree
