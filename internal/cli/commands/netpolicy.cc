// Network policies: set and remove. Neither has a handler yet: the table
// answers them as not built.

#include <string>
#include <vector>

#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/profile/choices.h"

namespace ostrel::cli::commands {

namespace {

using rows::Need;
using rows::OneOf;
using rows::Switch;
using rows::Text;
using rows::Texts;

std::vector<Command> NetPolicyRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "netpolicy",
      .verb = "set",
      .summary = "add or replace a network policy: on matching networks, use this mode and/or these lines (not saved "
                 "as your own choice; leaving the network restores yours)",
      .flags =
          {
              Need(Text("name", "policy name, e.g. Home")),
              Switch("here", "match this network's router (needs no Location permission)"),
              Texts("router", "router (gateway) MAC, e.g. a4:2b:b0:01:02:03"),
              Texts("gateway", "gateway IP, e.g. 192.168.1.1"),
              Texts("cidr", "this computer's address is in this range, e.g. 10.20.0.0/16"),
              Texts("ssid", "Wi-Fi name (* and ? wildcards)"),
              OneOf(Texts("type", "wifi, ethernet or other"), std::vector<std::string>{"wifi", "ethernet", "other"}),
              OneOf(Text("mode", "rule, global or direct"), profile::kModes),
              Texts("select", "Group=Member, e.g. Proxy=hk-03"),
          },
      .dry_run = true,
      .example = "ostrel netpolicy set --name Home --here --mode direct",
      .human = HumanChange,
      .aliases = {"network-policy set"},
  });
  r.push_back({
      .noun = "netpolicy",
      .verb = "remove",
      .summary = "delete a network policy",
      .flags = {Need(Text("name", "policy name"))},
      .dry_run = true,
      .human = HumanChange,
      .aliases = {"network-policy remove"},
  });
  return r;
}

}  // namespace

void RegisterNetPolicy() { RegisterRows(NetPolicyRows()); }

}  // namespace ostrel::cli::commands
