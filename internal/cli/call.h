#ifndef OSTREL_INTERNAL_CLI_CALL_H_
#define OSTREL_INTERNAL_CLI_CALL_H_

// Service calls and inputs shared by the handlers.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/api/routes.h"
#include "internal/cli/cli.h"
#include "internal/core/context.h"
#include "internal/failure/try.h"

namespace ostrel::cli {

// One API call through the run's client; `body` is a record, a tree or
// nullptr; `out` is nullptr, a record pointer or a client::RawJSON pointer.
template <class In, class Out>
api::Result<void> Call(const core::Context& ctx, Env& env, std::string_view method, std::string_view path,
                       const In& body, Out out) {
  OSTREL_TRY_ASSIGN(auto c, env.Client());
  return c->Do(ctx, method, path, body, out);
}

// The same for one of the service's routes, without a query.
template <class In, class Out>
api::Result<void> Call(const core::Context& ctx, Env& env, const api::Route& route, const In& body, Out out) {
  return Call(ctx, env, route.method, route.path, body, out);
}

// The call's answer decoded into a T, as a Value.
template <class T, class In = std::nullptr_t>
api::Result<Value> Do(const core::Context& ctx, Env& env, std::string_view method, std::string_view path,
                      const In& body = nullptr) {
  T answer{};
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, method, path, body, &answer));
  if constexpr (std::is_same_v<T, client::RawJSON>) {
    return Value::Raw(std::move(answer.bytes));
  } else {
    return Value::Of(answer);
  }
}

// The same for one of the service's routes, without a query.
template <class T, class In = std::nullptr_t>
api::Result<Value> Do(const core::Context& ctx, Env& env, const api::Route& route, const In& body = nullptr) {
  return Do<T>(ctx, env, route.method, route.path, body);
}

// A handler that asks `route` (a GET) for a T.
template <class T>
RunFunc Get(const api::Route& route) {
  return [route](const core::Context& ctx, Env& env) { return Do<T>(ctx, env, route); };
}

// A handler that sends `route` a switch request (a Req with "enabled" and
// "dry_run") and answers the change.
template <class Req>
RunFunc SendSwitch(const api::Route& route, bool enabled) {
  return [route, enabled](const core::Context& ctx, Env& env) {
    Req req;
    req.enabled = enabled;
    req.dry_run = DryRun(env);
    return Do<api::Change>(ctx, env, route, req);
  };
}

// A command's input document: the text flag's value when set, else the
// file flag's file ("-": stdin). Errors: "not_found" for a file that
// cannot be read, "bad_request" "no input".
api::Result<std::string> ReadInput(Env& env, std::string_view file_flag, std::string_view text_flag = {});

// The address of --url or --url-file (first non-empty line of the file,
// "-" stdin up to 64 KiB). `required`: an empty address is an error.
api::Result<std::string> URLInput(Env& env, bool required);

// The first line of what `fd` holds, without its LF and the CRs before it.
// Reads no further than that line, and at most `limit` bytes; the failure
// is the system's text.
failure::Result<std::string> ReadFirstLine(int fd, std::size_t limit = std::size_t{64} << 10);

// $SUDO_UID when a positive number, else the real user id.
int SudoUID();

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_CALL_H_
