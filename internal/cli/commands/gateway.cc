// Router mode on and off. Neither has a handler yet: the table answers
// them as not built.

#include <vector>

#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"

namespace ostrel::cli::commands {

namespace {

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

void RegisterGateway() { RegisterRows(GatewayRows()); }

}  // namespace ostrel::cli::commands
