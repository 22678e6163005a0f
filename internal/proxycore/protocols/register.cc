#include "internal/proxycore/protocols/register.h"

#include "internal/proxycore/shadowsocks/shadowsocks.h"
#include "internal/proxycore/ssh/ssh.h"
#include "internal/proxycore/trojan/trojan.h"
#include "internal/proxycore/vless/vless.h"
#include "internal/proxycore/vmess/vmess.h"

namespace ostrel::proxycore::protocols {

void RegisterOutbounds(adapter::Registries& registries) {
  shadowsocks::RegisterOutbound(registries);
  vmess::RegisterOutbound(registries);
  vless::RegisterOutbound(registries);
  trojan::RegisterOutbound(registries);
  ssh::RegisterOutbound(registries);
}

}  // namespace ostrel::proxycore::protocols
