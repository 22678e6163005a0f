// What this build does not answer yet, in one place: the rows of the
// subsystems not built, each answering the not-built envelope, and the
// operations whose rows are wired but whose subsystem is missing. A
// subsystem that lands deletes its rows here and adds its own.

#include <string>
#include <string_view>
#include <utility>

#include "internal/daemon/api/server_routes.h"

namespace ostrel::daemon {

api::Error NotBuiltError(std::string_view pattern, std::string_view capability) {
  const auto space = pattern.find(' ');
  api::Error e = api::NewError(
      api::kUnsupported, fmt::format("{} {} is not available in this build yet", std::string(pattern.substr(0, space)),
                                     std::string(pattern.substr(space + 1))));
  e.reason_code = "api.not_built";
  e.reason_args = {{"capability", std::string(capability)}, {"route", std::string(pattern)}};
  return e;
}

httpserve::Handler NotBuilt(std::string pattern, std::string capability) {
  return [e = NotBuiltError(pattern, capability)](const Request&, ResponseWriter& w, const core::Context&) {
    WriteError(w, e);
  };
}

// Every subsystem's rows are built: none is left.
std::vector<Route> NotBuiltRoutes() { return {}; }

}  // namespace ostrel::daemon
