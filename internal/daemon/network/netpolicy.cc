// The network in force and the per-network policies: reading them and
// editing one in the change transaction.

#include <algorithm>
#include <string>
#include <utility>

#include "internal/daemon/base/summary.h"
#include "internal/daemon/network/network.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::network {

// Reports the network in force with its policy, and adds, replaces or removes one policy. Both
// methods hold the kernel lock from start to end, so the snapshot, the overlay and the profile
// belong to the same moment. An edit works on a clone of the profile and hands it to ApplyConfig,
// so an early error return leaves the current profile alone.
api::Result<api::Network> Slice::NetworkInfo() {
  auto lock = kernel_.Lock();
  auto [snap, known] = kernel_.Network();
  InForce in_force = peers_.in_force_locked ? peers_.in_force_locked() : InForce{};
  return api::Network{.network = std::move(snap),
                      .known = known,
                      .policy = std::move(in_force.policy),
                      .mode = std::move(in_force.mode),
                      .select = std::move(in_force.sel),
                      .policies = kernel_.ProfileLocked().network_policies};
}

api::Result<api::Change> Slice::SetNetworkPolicy(const api::NetworkPolicyRequest& req) {
  auto lock = kernel_.Lock();
  profile::Profile p = kernel_.ProfileLocked().Clone();
  auto& list = p.network_policies;
  // Removal is decided first and returns, so `policy` and `here` are ignored when `remove` is set.
  if (!req.remove.empty()) {
    auto it = std::find_if(list.begin(), list.end(), [&](const profile::NetworkPolicy& x) { return x.name == req.remove; });
    if (it == list.end()) {
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no network policy %q", req.remove),
                                           "`ostrel network show` lists the policies"));
    }
    list.erase(it);
    return kernel_.ApplyConfig(std::move(p), req.dry_run,
                               Sum("netpolicy.removed", "network policy %s removed", "name", req.remove), "");
  }
  profile::NetworkPolicy pol = req.policy;
  // Adds the current network to whatever the request already matches on; it does not replace those
  // entries.
  if (req.here) {
    auto [snap, known] = kernel_.Network();
    if (!known || snap.interface.empty()) {
      return std::unexpected(api::NewError(api::kUnavailable, "not on a network",
                                           "connect to the network first, or pass the router or cidr yourself"));
    }
    // The router's MAC is preferred, and the gateway address is used only when no MAC is known.
    // With neither there is nothing to match on, so the edit is refused.
    if (!snap.router_mac.empty()) {
      pol.match.router.push_back(snap.router_mac);
    } else if (!snap.gateway || !snap.gateway->IsValid()) {
      return std::unexpected(api::NewError(api::kUnavailable, "this network's router could not be read",
                                           "pass the router or cidr yourself"));
    } else {
      pol.match.gateway.push_back(*snap.gateway);
    }
  }
  // Copied because `pol` is moved into the list before the summary needs its name.
  const std::string name = pol.name;
  auto it = std::find_if(list.begin(), list.end(), [&](const profile::NetworkPolicy& x) { return x.name == name; });
  if (it != list.end()) {
    *it = std::move(pol);
  } else {
    list.push_back(std::move(pol));
  }
  return kernel_.ApplyConfig(std::move(p), req.dry_run, Sum("netpolicy.set", "network policy %s set", "name", name),
                             "");
}

}  // namespace ostrel::daemon::network
