#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_INBOUND_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_INBOUND_H_

// The "direct" inbound: listens on "listen":"listen_port" for TCP and UDP
// ("network" "tcp" or "udp" keeps one of them) and hands every connection,
// and each client's datagrams as one session, to the router; the
// destination is the listener's own address. Documents use it as "dns-in",
// which a route rule ({"inbound": "dns-in", "action": "hijack-dns"}) sends
// to the DNS router.

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::dns {

struct DirectInboundOptions {
  std::string listen;  // "" = every address
  std::uint16_t listen_port = 0;
  bool tcp = true;
  bool udp = true;
};

failure::Result<DirectInboundOptions> DecodeDirectInbound(const tree::Tree& object, std::string_view path);

// How long a client's UDP session lasts without a datagram.
inline constexpr std::chrono::seconds kDirectUDPIdle{10};

// Registers the "direct" inbound.
void RegisterInbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::dns

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_INBOUND_H_
