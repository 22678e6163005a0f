#ifndef OSTREL_INTERNAL_PROXYCORE_OUTBOUND_REGISTER_H_
#define OSTREL_INTERNAL_PROXYCORE_OUTBOUND_REGISTER_H_

// The core's plain outbound types, one source file each: "direct"
// (direct.cc), "block" (block.cc), and the proxy-protocol outbounds
// "socks" (socks.cc) and "http" (http.cc). instance/defaults.cc registers
// them.

#include "internal/proxycore/adapter/registry.h"

namespace ostrel::proxycore::outbound {

void RegisterDirect(adapter::Registries& registries);
void RegisterBlock(adapter::Registries& registries);
void RegisterSocks(adapter::Registries& registries);
void RegisterHttp(adapter::Registries& registries);

}  // namespace ostrel::proxycore::outbound

#endif  // OSTREL_INTERNAL_PROXYCORE_OUTBOUND_REGISTER_H_
