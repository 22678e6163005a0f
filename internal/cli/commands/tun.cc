// Enhanced mode on and off.

#include <vector>

#include "internal/api/network.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"

namespace ostrel::cli::commands {

namespace {

std::vector<Command> TunRows() {
  std::vector<Command> r;
  // The renderer sits in the row here, since the `Register` calls below pass a handler and nothing
  // else.
  r.push_back({
      .noun = "tun",
      .verb = "on",
      .summary = "enhanced mode on: a virtual network interface takes every app's traffic, including apps that "
                 "ignore the system proxy (installs the Ostrel Helper first if needed)",
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "tun",
      .verb = "off",
      .summary = "enhanced mode off: back to the system proxy only",
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

}  // namespace

// Both verbs send the same request type to one route, and the bool given to `SendSwitch` is all
// that tells on from off. The names repeat noun and verb of the rows, joined by a space.
void RegisterTun() {
  RegisterRows(TunRows());
  Register("tun on", SendSwitch<api::TUNRequest>(api::routes::kPostTun, true));
  Register("tun off", SendSwitch<api::TUNRequest>(api::routes::kPostTun, false));
}

}  // namespace ostrel::cli::commands
