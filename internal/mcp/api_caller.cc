#include "internal/mcp/api_caller.h"

#include <cmath>
#include <optional>
#include <utility>

#include "internal/client/client.h"
#include "internal/failure/try.h"

namespace ostrel::mcp {

namespace {

// Arguments arrive as JSON numbers; 3.0 goes on as 3, as a whole number
// field of the service reads it.
void WholeNumbers(Json& j) {
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) j = static_cast<std::int64_t>(d);
  } else if (j.is_structured()) {
    for (auto& e : j) WholeNumbers(e);
  }
}

}  // namespace

std::string BodyJSON(const Json& body) {
  Json copy = body;
  WholeNumbers(copy);
  return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Caller APICaller(std::string home) {
  return [home = std::move(home)](const core::Context& ctx, std::string_view method, const std::string& path,
                                  const Json* body) -> api::Result<std::string> {
    OSTREL_TRY_ASSIGN(auto c, client::Client::New(home));
    std::optional<std::string> text;
    if (body != nullptr) text = BodyJSON(*body);
    return c.Exchange(ctx, method, path, std::move(text));
  };
}

}  // namespace ostrel::mcp
