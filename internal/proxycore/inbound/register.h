#ifndef OSTREL_INTERNAL_PROXYCORE_INBOUND_REGISTER_H_
#define OSTREL_INTERNAL_PROXYCORE_INBOUND_REGISTER_H_

// The core's inbound types: "mixed" (SOCKS5, SOCKS4/4a and HTTP proxy on one
// port), "socks", "http", and "tun" and "direct", which are checked but not
// run yet.

#include "internal/proxycore/adapter/registry.h"

namespace ostrel::proxycore::inbound {

void RegisterInbounds(adapter::Registries& registries);

}  // namespace ostrel::proxycore::inbound

#endif  // OSTREL_INTERNAL_PROXYCORE_INBOUND_REGISTER_H_
