// Router mode on and off.

#include <vector>

#include "internal/api/network.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"

namespace ostrel::cli::commands {

namespace {

// Builds the handler for both verbs. The flag is captured by value because the returned function
// runs long after this call has ended.
RunFunc SetGateway(bool enabled) {
  return [enabled](const core::Context& ctx, Env& env) {
    api::GatewaySet req;
    req.enabled = enabled;
    // Only the "on" row declares the interface flag, so "off" never reads it and sends no
    // interfaces.
    if (enabled) req.interfaces = env.Strs("interface");
    req.dry_run = DryRun(env);
    return Do<api::Change>(ctx, env, api::routes::kPostGateway, req);
  };
}

using rows::Texts;

std::vector<Command> GatewayRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "gateway",
      .verb = "on",
      .summary = "router mode: capture every device on the LAN interfaces (Linux router, daemon as root)",
      .flags = {Texts("interface", "LAN interface to capture; repeatable (default: the profile's, else br-lan)")},
      .dry_run = true,
      .example = "ostrel gateway on --dry-run",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "gateway",
      .verb = "off",
      .summary = "turn router mode off: LAN devices are no longer captured",
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

}  // namespace

// Rows and handlers are tied together by the "noun verb" text, so a verb changed in GatewayRows
// has to change here as well. The human output for both is HumanChange, set in the rows.
void RegisterGateway() {
  RegisterRows(GatewayRows());
  Register("gateway on", SetGateway(true));
  Register("gateway off", SetGateway(false));
}

}  // namespace ostrel::cli::commands
