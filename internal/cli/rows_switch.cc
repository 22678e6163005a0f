// The rows that turn things on and off and have no handler file here:
// enhanced mode and router mode.

#include <vector>

#include "internal/cli/output.h"
#include "internal/cli/rows_build.h"

namespace ostrel::cli::rows {

namespace {

// None of these rows sets .run, so each needs a handler registered under its noun and verb.
// Renaming a row here cuts it off from that handler and from the name lists in the tests.
std::vector<Command> EngineRows() {
  std::vector<Command> r;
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
  // The flag carries no default value: the fallback to the profile's interface and then br-lan is
  // only told in the usage text, so the handler has to apply it when the list arrives empty.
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

// The one name with external linkage here; EngineRows stays private to this file.
std::vector<Command> SwitchRows() {
  return EngineRows();
}

}  // namespace ostrel::cli::rows
