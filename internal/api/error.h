#ifndef OSTREL_INTERNAL_API_ERROR_H_
#define OSTREL_INTERNAL_API_ERROR_H_

// The one error object every failed operation answers, its codes and
// their HTTP statuses.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/api/list.h"
#include "internal/failure/codes.h"
#include "internal/failure/error.h"

namespace ostrel::api {

// The codes an answer carries, by their names in the one list
// (failure/codes.h).
using failure::kBadRequest;
using failure::kConflict;
using failure::kInternal;
using failure::kInvalid;
using failure::kNotFound;
using failure::kUnauthorized;
using failure::kUnavailable;
using failure::kUnsupported;

// The HTTP status of an error code; 500 for any other code.
int HTTPStatus(std::string_view code);

// Why the engine could not start: a busy port.
struct StartIssue {
  std::string reason;  // "port_in_use"
  std::string setting;
  std::string listen;
  std::string free_listen;
  std::int64_t holder_pid = 0;
  std::string holder_name;
  bool holder_ostrel = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("reason", &StartIssue::reason),
      tree::Always("setting", &StartIssue::setting),
      tree::Always("listen", &StartIssue::listen),
      tree::Omitempty("free_listen", &StartIssue::free_listen),
      tree::Omitempty("holder_pid", &StartIssue::holder_pid),
      tree::Omitempty("holder_name", &StartIssue::holder_name),
      tree::Omitempty("holder_ostrel", &StartIssue::holder_ostrel),
  };
  friend bool operator==(const StartIssue&, const StartIssue&) = default;
};

// The one error object every failed operation answers. Its text is the
// message alone.
struct Error {
  std::string code;
  std::string message;
  std::string suggestion;
  bool retryable = false;
  std::vector<std::string> details;
  std::string reason_code;
  Args reason_args;
  std::optional<StartIssue> start_issue;

  const std::string& what() const { return message; }
  bool Is(std::string_view c) const { return code == c; }

  static constexpr auto kFields = std::tuple{
      tree::Always("error", &Error::code),
      tree::Always("message", &Error::message),
      tree::Omitempty("suggestion", &Error::suggestion),
      tree::Always("retryable", &Error::retryable),
      tree::Omitempty("details", &Error::details),
      tree::Omitempty("reason_code", &Error::reason_code),
      tree::Omitempty("reason_args", &Error::reason_args),
      tree::Omitempty("start_issue", &Error::start_issue),
  };
  friend bool operator==(const Error&, const Error&) = default;
};

// The one way to build an Error: a code from the list above, the whole
// message, what to try, and whether the same request may work later. The
// other fields are set on the result where an answer carries them.
Error NewError(std::string_view code, std::string message, std::string suggestion = {}, bool retryable = false);

// Whether a retry may cure a failure of `code`: "unavailable" and
// "conflict".
bool Retryable(std::string_view code);

// The reason codes of a failed subscription download, and whether asking
// again may help one: no answer, or a server error (a "status" of 5xx).
inline constexpr std::string_view kReasonSubHTTP = "sub.http";  // status
inline constexpr std::string_view kReasonSubNetwork = "sub.network";
inline constexpr std::string_view kReasonSubFormat = "sub.format";
bool FetchRetryHelps(std::string_view reason_code, const Args& args);

// A failure from below: "internal" with its message and details.
Error Internal(const failure::Error& e);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_ERROR_H_
