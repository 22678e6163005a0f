#ifndef OSTREL_INTERNAL_PROXYCORE_INBOUND_REGISTER_H_
#define OSTREL_INTERNAL_PROXYCORE_INBOUND_REGISTER_H_

// The core's proxy inbound types: "mixed" (SOCKS5, SOCKS4/4a and HTTP proxy
// on one port), "socks" and "http". The DNS package's "direct" inbound is in
// dns/inbound.h, "tun" in tun/inbound.h. instance/defaults.cc registers them.

#include "internal/proxycore/adapter/registry.h"

namespace ostrel::proxycore::inbound {

void RegisterMixed(adapter::Registries& registries);
void RegisterSocks(adapter::Registries& registries);
void RegisterHttp(adapter::Registries& registries);

}  // namespace ostrel::proxycore::inbound

#endif  // OSTREL_INTERNAL_PROXYCORE_INBOUND_REGISTER_H_
