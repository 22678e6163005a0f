// The rows that show what is happening and have no handler file: devices,
// the network and the network checks.

#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/output.h"
#include "internal/cli/rows_build.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::rows {

// A row with .run set is complete here: Get sends a GET for the named route through tree::Tree.
// The rows for device route and net audit leave .run empty, so they can't run until a handler is
// bound to them by name.
std::vector<Command> ShowRows() {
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
  // Need marks both flags as required, so this row has no default device or route. It changes
  // state, hence dry_run and the change layout, which the read rows here leave out.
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
  r.push_back({
      .noun = "network",
      .verb = "show",
      .summary = "the network this computer is on (gateway, router MAC, Wi-Fi), the network policies and what the "
                 "matching one sets",
      .run = Get<tree::Tree>(api::routes::kGetNetwork),
  });
  // The "true" on redact makes the redacted report the default; local details appear only when
  // false is given. The limit of 16 targets is usage text, not a field of the flag.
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
  return r;
}

}  // namespace ostrel::cli::rows
