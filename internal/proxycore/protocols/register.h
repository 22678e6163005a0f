#ifndef OSTREL_INTERNAL_PROXYCORE_PROTOCOLS_REGISTER_H_
#define OSTREL_INTERNAL_PROXYCORE_PROTOCOLS_REGISTER_H_

// The encrypted proxy-protocol outbounds: "shadowsocks", "vmess", "vless"
// and "trojan" (each from its own folder). instance::DefaultRegistries()
// calls this after the core's plain outbounds.

#include "internal/proxycore/adapter/registry.h"

namespace ostrel::proxycore::protocols {

void RegisterOutbounds(adapter::Registries& registries);

}  // namespace ostrel::proxycore::protocols

#endif  // OSTREL_INTERNAL_PROXYCORE_PROTOCOLS_REGISTER_H_
