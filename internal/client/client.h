#ifndef OSTREL_INTERNAL_CLIENT_CLIENT_H_
#define OSTREL_INTERNAL_CLIENT_CLIENT_H_

// The API client: finds the running service of a data folder through its
// daemon.json, sends JSON with the bearer token and turns every failure
// into the shared error object ("unavailable" when no service answers).
//
//   auto c = client::Client::New(home);
//   if (!c) return c.error();
//   api::Status st;
//   if (auto r = c->Do(ctx, api::routes::kGetStatus, nullptr, &st); !r) ...
//
// One exchange (connect, send, the whole answer) may take 300 s at most.
// A Client holds no mutable state: calls may run at the same time.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/api/api.h"
#include "internal/api/routes.h"
#include "internal/core/context.h"
#include "internal/core/httpclient.h"
#include "internal/failure/error.h"
#include "internal/failure/try.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::client {

// A target that receives the answer's bytes exactly as sent.
struct RawJSON {
  std::string bytes;
};

inline constexpr std::chrono::seconds kExchangeLimit{300};

class Client {
 public:
  // Reads daemon.json of the folder; connects to nothing yet.
  static api::Result<Client> New(const std::string& home);

  // One request. `in` is a value to send as JSON or nullptr for no body;
  // `out` is nullptr, a pointer to a record to decode the answer into, or
  // a pointer to RawJSON.
  template <class In, class Out>
  api::Result<void> Do(const core::Context& ctx, std::string_view method, std::string_view path, const In& in,
                       Out out) const;
  // The same for one of the service's routes, without a query.
  template <class In, class Out>
  api::Result<void> Do(const core::Context& ctx, const api::Route& route, const In& in, Out out) const {
    return Do(ctx, route.method, route.path, in, out);
  }

  const std::string& base() const { return base_; }

  // The exchange limit (tests shorten it).
  void SetLimit(std::chrono::milliseconds limit) { limit_ = limit; }

  // A request to the service with its address and token, for callers that
  // read the answer themselves (a stream).
  core::HTTPRequest Request(std::string_view method, std::string_view path) const;

  // The bytes of an answer below 300, or the error.
  api::Result<std::string> Exchange(const core::Context& ctx, std::string_view method, std::string_view path,
                                    std::optional<std::string> body) const;

 private:
  Client(std::string base, std::string token, std::int64_t pid)
      : base_(std::move(base)), token_(std::move(token)), pid_(pid) {}

  std::string base_;  // "http://127.0.0.1:9097"
  std::string token_;
  std::int64_t pid_ = 0;  // the process the daemon file names
  std::chrono::milliseconds limit_ = kExchangeLimit;
};

// Dials a service endpoint's "host:port": an IP literal or "localhost"; any
// other host is refused, since the service listens on loopback only.
core::DialFunc DialEndpoint(std::chrono::nanoseconds timeout);

// Whether a service answers "GET /v1/status" for the folder within 1 s.
bool Answering(const std::string& home);

// Returns once no service answers for the folder, asking every 300 ms; an
// error when `limit` passes first.
failure::Status WaitGone(const std::string& home, std::chrono::milliseconds limit);

// A failure from below, as the shared error object with its code and text.
api::Error FromFailure(const failure::Error& e);

template <class In, class Out>
api::Result<void> Client::Do(const core::Context& ctx, std::string_view method, std::string_view path, const In& in,
                             Out out) const {
  std::optional<std::string> body;
  if constexpr (!std::is_same_v<In, std::nullptr_t>) {
    if constexpr (std::is_same_v<In, tree::Tree>) {
      body = tree::WriteJSON(in);
    } else {
      body = tree::EncodeJSON(in);
    }
  }
  OSTREL_TRY_ASSIGN(auto answer, Exchange(ctx, method, path, std::move(body)));
  if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
    static_assert(std::is_pointer_v<Out>, "the target is a pointer");
    using T = std::remove_pointer_t<Out>;
    if (out == nullptr) return {};
    if constexpr (std::is_same_v<T, RawJSON>) {
      out->bytes = std::move(answer);
    } else if constexpr (std::is_same_v<T, tree::Tree>) {
      auto t = tree::ReadJSON(answer);
      if (!t) return std::unexpected(FromFailure(t.error()));
      *out = std::move(*t);
    } else {
      auto t = tree::ReadJSON(answer);
      if (!t) return std::unexpected(FromFailure(t.error()));
      if (auto s = tree::DecodeInto(*t, *out); !s) return std::unexpected(FromFailure(s.error()));
    }
  }
  return {};
}

}  // namespace ostrel::client

#endif  // OSTREL_INTERNAL_CLIENT_CLIENT_H_
