// Network policies: set and remove.

#include <string>
#include <vector>

#include "internal/api/network.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/netaddr/addr.h"
#include "internal/profile/choices.h"
#include "internal/strfmt/format.h"

namespace ostrel::cli::commands {

namespace {

using rows::Need;
using rows::OneOf;
using rows::Switch;
using rows::Text;
using rows::Texts;

// Gives no hint along with the message, so the refusal tests expect an empty one.
api::Error Refused(std::string message) { return api::NewError(api::kBadRequest, std::move(message)); }

// Builds the whole policy from the flags before anything is sent. Gateways, ranges and choices are
// checked in that order, and the first bad value ends the command; router, ssid and type are
// passed on as given.
api::Result<Value> NetPolicySetRun(const core::Context& ctx, Env& env) {
  profile::NetworkPolicy p{.name = env.Str("name"), .mode = env.Str("mode")};
  p.match.router = env.Strs("router");
  p.match.ssid = env.Strs("ssid");
  p.match.type = env.Strs("type");
  for (const std::string& g : env.Strs("gateway")) {
    auto a = netaddr::Addr::Parse(g);
    if (!a) return std::unexpected(Refused(strfmt::Sprintf("gateway %q is not an IP address", g)));
    p.match.gateway.push_back(*a);
  }
  for (const std::string& c : env.Strs("cidr")) {
    auto r = netaddr::Prefix::Parse(c);
    if (!r) return std::unexpected(Refused(strfmt::Sprintf("cidr %q is not a range like 10.20.0.0/16", c)));
    p.match.cidr.push_back(*r);
  }
  for (const std::string& sel : env.Strs("select")) {
    // The first "=" splits the pair, so a member may contain more of them: Media=a=b selects "a=b"
    // for Media. Both sides must be non-empty: "=a" has eq at 0, and "Proxy=" has eq 5 with size
    // 6, so both are refused.
    const auto eq = sel.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == sel.size()) {
      return std::unexpected(Refused(strfmt::Sprintf("select %q: want Group=Member", sel)));
    }
    // A repeated group overwrites the earlier choice: Proxy=hk-03 followed by Proxy=hk-04 sends
    // hk-04.
    p.select[sel.substr(0, eq)] = sel.substr(eq + 1);
  }
  api::NetworkPolicyRequest req{.policy = std::move(p), .here = env.Bool("here"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostNetworkPolicies, req);
}

// Uses the same route as set. The name goes in the remove field, and the policy beside it stays
// blank.
api::Result<Value> NetPolicyRemoveRun(const core::Context& ctx, Env& env) {
  api::NetworkPolicyRequest req{.remove = env.Str("name"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostNetworkPolicies, req);
}

std::vector<Command> NetPolicyRows() {
  std::vector<Command> r;
  // Only the name is required by the row; what the policy matches and what it does are optional
  // flags. The repeatable ones are declared with Texts, and NetPolicySetRun reads them as lists.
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

// No renderers are passed here, as both rows already name HumanChange.
void RegisterNetPolicy() {
  RegisterRows(NetPolicyRows());
  Register("netpolicy set", NetPolicySetRun);
  Register("netpolicy remove", NetPolicyRemoveRun);
}

}  // namespace ostrel::cli::commands
