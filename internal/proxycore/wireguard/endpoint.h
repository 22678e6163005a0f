#ifndef OSTREL_INTERNAL_PROXYCORE_WIREGUARD_ENDPOINT_H_
#define OSTREL_INTERNAL_PROXYCORE_WIREGUARD_ENDPOINT_H_

// The "wireguard" endpoint: a WireGuard client in userspace whose tunnel
// carries the routed TCP and UDP through the userspace stack (netstack.h).
// Routed to by tag like an outbound, and usable as another outbound's
// detour.
//
// Keys: "address" (the interface's prefixes), "private_key", "mtu" (1420
// by default), "detour" (an outbound that carries the tunnel's own UDP),
// "peers": [{"address", "port", "public_key", "pre_shared_key",
// "allowed_ips", "reserved" (three bytes), "persistent_keepalive_interval"
// (seconds)}].

#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/wireguard/device.h"

namespace ostrel::proxycore::wireguard {

struct PeerOptions {
  std::string address;  // host name or IP of the peer
  std::uint16_t port = 0;
  PeerConfig config;
};

struct EndpointOptions {
  std::vector<netaddr::Prefix> address;
  Key private_key{};
  std::size_t mtu = 1420;
  std::string detour;
  std::vector<PeerOptions> peers;
};

failure::Result<EndpointOptions> DecodeEndpoint(const tree::Tree& object, std::string_view path);

void RegisterEndpoint(adapter::Registries& registries);

}  // namespace ostrel::proxycore::wireguard

#endif  // OSTREL_INTERNAL_PROXYCORE_WIREGUARD_ENDPOINT_H_
