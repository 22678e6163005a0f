// The network checks: the audit and the check of this computer's network
// against the node's. Neither has a handler yet: the table answers them as
// not built.

#include <vector>

#include "internal/cli/commands/commands.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"

namespace ostrel::cli::commands {

namespace {

using rows::Switch;
using rows::Texts;

std::vector<Command> NetRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "net",
      .verb = "audit",
      .summary = "read-only tunnel, route and DNS audit with Ostrel's recovery record (redacted by default)",
      .flags =
          {
              Texts("target", "IP literal to inspect without sending traffic (repeatable, at most 16)"),
              Switch("redact", "remove IPs, domains and service names for export; false exposes local network details",
                     "true"),
          },
  });
  r.push_back({
      .noun = "net",
      .verb = "check",
      .summary = "is it this computer's network (Wi-Fi, mobile data) or the node? measures both and says which is "
                 "unstable",
  });
  return r;
}

}  // namespace

void RegisterNet() { RegisterRows(NetRows()); }

}  // namespace ostrel::cli::commands
