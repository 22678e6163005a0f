#ifndef OSTREL_INTERNAL_MCP_MCP_TESTING_H_
#define OSTREL_INTERNAL_MCP_MCP_TESTING_H_

// A Caller that records what the tools send and answers from a script.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "internal/mcp/api_caller.h"
#include "internal/mcp/mcp.h"

namespace ostrel::mcp {

struct Sent {
  std::string method;
  std::string path;
  std::optional<std::string> body;  // as the API client would send it
};

class Recorder {
 public:
  // Answers in turn; once they run out, "{}".
  std::deque<api::Result<std::string>> answers;
  std::vector<Sent> sent;

  Caller caller() {
    return [this](const core::Context&, std::string_view method, const std::string& path,
                  const Json* body) -> api::Result<std::string> {
      sent.push_back({std::string(method), path, body ? std::optional(BodyJSON(*body)) : std::nullopt});
      if (answers.empty()) return std::string("{}");
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
};

// The result of tools/call of `tool` with `args` (JSON text): its
// "isError" and the text inside, decoded.
struct ToolAnswer {
  bool is_error = false;
  Json text;
};

inline ToolAnswer CallTool(Recorder& rec, const std::string& tool, const std::string& args) {
  Request req{"1", "tools/call", Json{{"name", tool}, {"arguments", Json::parse(args)}}};
  auto r = Handle(core::Context(), rec.caller(), req);
  if (!r) return {true, Json{{"rpc", r.error().message}}};
  Json result = Json::parse(*r);
  return {result["isError"].get<bool>(), Json::parse(result["content"][0]["text"].get<std::string>())};
}

}  // namespace ostrel::mcp

#endif  // OSTREL_INTERNAL_MCP_MCP_TESTING_H_
