// A line from the agent: DecodeRequest never fails but with "parse error",
// and every answer the server writes for it is one line of JSON.

#include "internal/fuzz/fuzz.h"
#include "internal/mcp/mcp.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(fuzz::Text(data, size));
  if (auto compact = mcp::Compact(line); compact) {
    fuzz::Check(mcp::Json::parse(*compact) == mcp::Json::parse(line), "compact JSON reads as the same value", line);
  }
  auto req = mcp::DecodeRequest(line);
  if (!req) {
    fuzz::Check(req.error().message == "parse error", "decode failures are parse errors", req.error().message);
    return 0;
  }
  // No API: every tool call fails as the service being away does.
  mcp::Caller away = [](const core::Context&, std::string_view, const std::string&, const mcp::Json*) {
    return api::Result<std::string>(std::unexpected(api::NewError(api::kUnavailable, "not running")));
  };
  const std::string answer = mcp::ResponseLine(req->id.value_or("null"), mcp::Handle(core::Context(), away, *req));
  fuzz::Check(answer.ends_with('\n') && answer.find('\n') == answer.size() - 1, "an answer is one line", answer);
  fuzz::Check(mcp::Json::accept(std::string_view(answer).substr(0, answer.size() - 1)), "an answer is JSON", answer);
  return 0;
}
