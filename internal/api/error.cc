/*
 * Maps error codes to HTTP statuses, builds Error objects and decides whether a retry can help,
 * with functions that share no mutable state.
 */
#include "internal/api/error.h"

#include <string>
#include <utility>

namespace ostrel::api {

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

bool Retryable(std::string_view code) { return code == kUnavailable || code == kConflict; }

bool FetchRetryHelps(std::string_view reason_code, const Args& args) {
  if (reason_code == kReasonSubNetwork) return true;
  auto it = args.find("status");
  // The status is a text, so its first character decides: "503" passes, "404" does not, and a
  // missing key counts as no.
  return reason_code == kReasonSubHTTP && it != args.end() && it->second.starts_with('5');
}

Error Internal(const failure::Error& e) {
  // The code of `e` is dropped, so a "not_found" from below answers as "internal".
  Error out = NewError(kInternal, e.message);
  out.details = e.details;
  return out;
}

}  // namespace ostrel::api
