#ifndef OSTREL_INTERNAL_FAILURE_ERROR_H_
#define OSTREL_INTERNAL_FAILURE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/failure/codes.h"

namespace ostrel::failure {

// A failure carried as a value. `message` is a short lowercase sentence that
// names its subject first ("node \"a\": password is required"). `code` is a
// stable word for callers that test the kind of failure (the list is in
// codes.h); empty for plain failures. `details`
// holds one sentence per problem where a check reports several at once.
struct Error {
  std::string code;
  std::string message;
  std::vector<std::string> details;

  const std::string& what() const { return message; }
  bool Is(std::string_view c) const { return code == c; }

  // The same failure with "prefix: " in front of its message.
  Error Wrap(std::string_view prefix) const {
    Error e = *this;
    e.message = std::string(prefix) + ": " + message;
    return e;
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `code` is one of codes.h, or empty.
inline std::unexpected<Error> Fail(std::string message, std::string_view code = {}) {
  return std::unexpected<Error>(Error{std::string(code), std::move(message), {}});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace ostrel::failure

#endif  // OSTREL_INTERNAL_FAILURE_ERROR_H_
