// The LAN devices: the list, the LAN setup and a device's route.

#include <string>
#include <vector>

#include "internal/api/network.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/strfmt/format.h"

namespace ostrel::cli::commands {

namespace {

// Passes ip and via on as typed, without checking them here. The result is an api::Change, which
// the command's row prints with HumanChange.
api::Result<Value> RouteDevice(const core::Context& ctx, Env& env) {
  api::DeviceRoute req;
  req.ip = env.Str("ip");
  req.via = env.Str("via");
  // Without the flag the key stays out of the body, as the test in device_test.cc expects.
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPostDevicesRoute, req);
}

// An empty list prints nothing at all, not even a heading.
void HumanDevices(std::string& out, const Value& v) {
  Render<api::DeviceList>(out, v, [&](const api::DeviceList& list) {
    for (const api::Device& d : list.devices) {
      // 39 is the length of a fully written IPv6 address, eight groups of four digits and seven
      // colons, so the later columns line up for both address families.
      out += strfmt::Sprintf("%-39s %-20s %d open  ↑%-9s ↓%-9s %s\n", d.ip, d.name, d.active, Bytes(d.up),
                             Bytes(d.down), d.route);
    }
  });
}

void HumanSetup(std::string& out, const Value& v) {
  Render<api::LAN>(out, v, [&](const api::LAN& lan) {
    out += strfmt::Sprintf("allow_lan=%t running=%t listen=%s\n", lan.allow_lan, lan.running, lan.listen);
    // The addresses are of use only while other devices may connect.
    if (!lan.allow_lan) return;
    for (const api::LANAddress& a : lan.addresses) {
      // An IPv6 address needs brackets, or its own colons would run into the port: 2001:db8::2
      // with port 7890 becomes [2001:db8::2]:7890.
      const std::string host = a.ip.find(':') != std::string::npos ? "[" + a.ip + "]" : a.ip;
      out += strfmt::Sprintf("%s:%d  %s\n", host, lan.port, a.interface);
    }
  });
}

using rows::Need;
using rows::Text;

// Noun and verb joined by a space give the names used in RegisterDevice, so rename them in both
// places.
std::vector<Command> DeviceRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "device",
      .verb = "list",
      .summary = "LAN proxy clients, recent requests and traffic retained for 90 days",
      .run = Get<api::DeviceList>(api::routes::kGetDevices),
  });
  r.push_back({
      .noun = "device",
      .verb = "setup",
      .summary = "LAN interface addresses and shared HTTP/SOCKS5 proxy port",
      .run = Get<api::LAN>(api::routes::kGetLan),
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

// The list and setup handlers are passed again here together with their renderers; device route
// needs no renderer because its row already sets one.
void RegisterDevice() {
  RegisterRows(DeviceRows());
  Register("device list", Get<api::DeviceList>(api::routes::kGetDevices), HumanDevices);
  Register("device setup", Get<api::LAN>(api::routes::kGetLan), HumanSetup);
  Register("device route", RouteDevice);
}

}  // namespace ostrel::cli::commands
