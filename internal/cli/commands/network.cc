// The network this computer is on and the network policies, read from the
// service.

#include <string>
#include <vector>

#include "internal/api/network.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/rows.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// Two checks come before the details: an unread network says so, and a read one with an empty
// interface is offline. An absent gateway prints as "?" and an empty router MAC as "-", so the
// line keeps its shape.
std::string NetworkLine(const api::Network& n) {
  if (!n.known) return "network: not read yet";
  const netinfo::Snapshot& s = n.network;
  if (s.interface.empty()) return "network: offline";
  std::string line = strfmt::Sprintf("network: %s (%s) gateway %s router %s", s.interface, s.type,
                                     s.gateway ? s.gateway->String() : "?", s.router_mac.empty() ? "-" : s.router_mac);
  if (s.type == "wifi") line += " wifi " + (s.ssid_hidden ? std::string("(hidden by the OS: needs Location permission)") : s.ssid);
  return line;
}

// The star marks the policy whose name equals n.policy. What a policy sets is listed mode first,
// then its group choices, as in "mode direct, Proxy → HK"; one that sets nothing still gets its
// line, with that part blank.
void HumanNetwork(std::string& out, const Value& v) {
  Render<api::Network>(out, v, [&](const api::Network& n) {
    out += NetworkLine(n) + "\n";
    for (const profile::NetworkPolicy& p : n.policies) {
      std::vector<std::string> sets;
      if (!p.mode.empty()) sets.push_back("mode " + p.mode);
      for (const auto& [group, member] : p.select) sets.push_back(group + " → " + member);
      out += strfmt::Sprintf("%s %-16s %s\n", p.name == n.policy ? "*" : " ", p.name, text::Join(sets, ", "));
    }
    if (n.policies.empty()) out += "no network policies: ostrel netpolicy set --name Home --here --mode direct\n";
  });
}

std::vector<Command> NetworkRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "network",
      .verb = "show",
      .summary = "the network this computer is on (gateway, router MAC, Wi-Fi), the network policies and what the "
                 "matching one sets",
      .run = Get<api::Network>(api::routes::kGetNetwork),
  });
  return r;
}

}  // namespace

// "network show" is the row's noun and verb joined by a space. The row and this call both name
// kGetNetwork, so a change of route belongs in both.
void RegisterNetwork() {
  RegisterRows(NetworkRows());
  Register("network show", Get<api::Network>(api::routes::kGetNetwork), HumanNetwork);
}

}  // namespace ostrel::cli::commands
