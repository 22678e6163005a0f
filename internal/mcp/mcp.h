#ifndef OSTREL_INTERNAL_MCP_MCP_H_
#define OSTREL_INTERNAL_MCP_MCP_H_

// The agent server: JSON-RPC 2.0 over a byte stream, one message per line,
// answering "ping", "initialize", "tools/list" and "tools/call". Each tool
// turns its arguments into at most one call of the service's API through a
// Caller and hands the answer back as text.
//
//   mcp::Serve(ctx, 0, 1, [&](auto& ctx, auto method, auto& path, auto* body) {
//     return client->Call(...);   // the answer body, or the API's error
//   });

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/failure/error.h"

namespace ostrel::mcp {

using Json = nlohmann::json;

// One API call: method "GET", "POST" or "PATCH", a path under "/v1/" that
// may carry a query, a body (nullptr: none). The answer body as sent.
using Caller = std::function<api::Result<std::string>(const core::Context& ctx, std::string_view method,
                                                      const std::string& path, const Json* body)>;

// A tool's call: the arguments (an object; the call may change it) in, the
// answer as JSON text out.
using ToolCall = std::function<api::Result<std::string>(const core::Context& ctx, const Caller& call, Json& args)>;

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;  // {"properties": ..., "type": "object"[, "required": ...]}
  Json annotations;
  ToolCall call;
};

// The table, built once, in its fixed order.
const std::vector<Tool>& Tools();

// One decoded message. `id` is the compact JSON of the id; absent for a
// notification.
struct Request {
  std::optional<std::string> id;
  std::string method;
  std::optional<Json> params;
};

// A line as a request; fails for anything but one JSON object whose
// "jsonrpc" and "method" are text (or null).
failure::Result<Request> DecodeRequest(std::string_view line);

struct RPCError {
  int code = 0;
  std::string message;
};

// The answer to one request: the result as JSON text, or the error.
std::expected<std::string, RPCError> Handle(const core::Context& ctx, const Caller& call, const Request& req);

// The result of a failed tool call: {"content": [{"text", "type"}],
// "isError": true}.
Json ToolError(const api::Error& e);

// The answer line of a request (with its "\n"): members in declared order,
// "<", ">", "&", U+2028 and U+2029 escaped in every text.
std::string ResponseLine(std::string_view id, const std::expected<std::string, RPCError>& answer);

// `text` (JSON) without white space between tokens, with "<", ">", "&",
// U+2028 and U+2029 inside strings written as escapes. Fails when `text`
// is not one JSON value.
failure::Result<std::string> Compact(std::string_view text);

// Longest line, without its end.
inline constexpr std::size_t kMaxLine = std::size_t{32} << 20;

// Reads requests from `in` and writes answers to `out` until the input
// ends (no error), reading fails or a line is over kMaxLine (that error),
// or `ctx` ends (its error; also while waiting for input).
failure::Status Serve(const core::Context& ctx, int in, int out, const Caller& call);

}  // namespace ostrel::mcp

#endif  // OSTREL_INTERNAL_MCP_MCP_H_
