// The rows that turn things on and off and have no handler file here:
// enhanced mode, router mode and program releases.

#include <vector>

#include "internal/cli/output.h"
#include "internal/cli/rows_build.h"

namespace ostrel::cli::rows {

namespace {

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

std::vector<Command> UpdateRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "update",
      .verb = "check",
      .summary = "is a newer Ostrel released? (Ostrel also checks by itself every few hours)",
      .flags = {Switch("force", "ask GitHub now instead of using the last answer")},
  });
  r.push_back({
      .noun = "update",
      .verb = "dismiss",
      .summary = "stop reminding of a release (the app's new-version card); a later release reminds again",
      .flags = {Text("version", "the release, e.g. v0.4.0 (default: the latest); \"\" stops none")},
      .dry_run = true,
      .example = "ostrel update dismiss --version v0.4.0",
  });
  r.push_back({
      .noun = "update",
      .verb = "download",
      .summary = "download and verify the latest release without installing it (the app installs it on its next "
                 "update install or restart)",
  });
  r.push_back({
      .noun = "update",
      .verb = "install",
      .summary = "download the latest release, verify it, and let the app install it and restart (desktop app only)",
  });
  r.push_back({
      .noun = "update",
      .verb = "cancel",
      .summary = "stop the update download under way (its partial file is removed)",
  });
  return r;
}

}  // namespace

std::vector<Command> SwitchRows() {
  std::vector<Command> r = EngineRows();
  Append(r, UpdateRows());
  return r;
}

}  // namespace ostrel::cli::rows
