#ifndef OSTREL_INTERNAL_PROXYCORE_OUTBOUND_REGISTER_H_
#define OSTREL_INTERNAL_PROXYCORE_OUTBOUND_REGISTER_H_

// The core's own outbound types. direct.cc and block.cc hold "direct" and
// "block"; the proxy-protocol outbounds ("socks", "http") sit beside them in
// this folder and register from proxies.cc. Each new source file goes into
// this folder's CMakeLists.txt.

#include "internal/proxycore/adapter/registry.h"

namespace ostrel::proxycore::outbound {

// "direct", "block", then RegisterProxyOutbounds().
void RegisterOutbounds(adapter::Registries& registries);

// The proxy-protocol outbounds ("socks", "http"), in proxies.cc.
void RegisterProxyOutbounds(adapter::Registries& registries);

}  // namespace ostrel::proxycore::outbound

#endif  // OSTREL_INTERNAL_PROXYCORE_OUTBOUND_REGISTER_H_
