// The network this computer is on, read from the service.

#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/rows.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

std::vector<Command> NetworkRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "network",
      .verb = "show",
      .summary = "the network this computer is on (gateway, router MAC, Wi-Fi), the network policies and what the "
                 "matching one sets",
      .run = Get<tree::Tree>(api::routes::kGetNetwork),
  });
  return r;
}

}  // namespace

void RegisterNetwork() { RegisterRows(NetworkRows()); }

}  // namespace ostrel::cli::commands
