// The LAN devices: the list, the LAN setup and a device's route. The
// route has no handler yet: the table answers it as not built.

#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

using rows::Need;
using rows::Text;

std::vector<Command> DeviceRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "device",
      .verb = "list",
      .summary = "LAN proxy clients, recent requests and traffic retained for 90 days",
      .run = Get<tree::Tree>(api::routes::kGetDevices),
  });
  r.push_back({
      .noun = "device",
      .verb = "setup",
      .summary = "LAN interface addresses and shared HTTP/SOCKS5 proxy port",
      .run = Get<tree::Tree>(api::routes::kGetLan),
  });
  r.push_back({
      .noun = "device",
      .verb = "route",
      .summary = "put an exact SRC-IP-CIDR rule first, overriding existing site and app rules",
      .flags =
          {
              Need(Text("ip", "device IPv4 or IPv6 address")),
              Need(Text("via", "follow, proxy, auto, direct, reject, country code or node:<name>")),
          },
      .dry_run = true,
      .example = "ostrel device route --ip 192.168.1.50 --via direct --dry-run",
      .human = HumanChange,
  });
  return r;
}

}  // namespace

void RegisterDevice() { RegisterRows(DeviceRows()); }

}  // namespace ostrel::cli::commands
