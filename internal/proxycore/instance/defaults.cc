// The core's own types, one registration per line. A new type adds its
// line here (and its package to this folder's CMakeLists.txt).

#include "internal/proxycore/anytls/anytls.h"
#include "internal/proxycore/dns/inbound.h"
#include "internal/proxycore/dns/transport.h"
#include "internal/proxycore/group/register.h"
#include "internal/proxycore/hysteria/hysteria.h"
#include "internal/proxycore/hysteria2/hysteria2.h"
#include "internal/proxycore/inbound/register.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/outbound/register.h"
#include "internal/proxycore/shadowsocks/shadowsocks.h"
#include "internal/proxycore/shadowtls/shadowtls.h"
#include "internal/proxycore/snell/snell.h"
#include "internal/proxycore/ssplugin/ssplugin.h"
#include "internal/proxycore/ssh/ssh.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/trojan/trojan.h"
#include "internal/proxycore/tun/inbound.h"
#include "internal/proxycore/tuic/tuic.h"
#include "internal/proxycore/vless/vless.h"
#include "internal/proxycore/vmess/vmess.h"
#include "internal/proxycore/wireguard/endpoint.h"

namespace ostrel::proxycore::instance {

std::string_view Version() { return "0.1.0"; }

adapter::Registries DefaultRegistries() {
  adapter::Registries r;
  // Inbounds.
  inbound::RegisterMixed(r);
  inbound::RegisterSocks(r);
  inbound::RegisterHttp(r);
  tun::RegisterInbound(r);
  dns::RegisterInbound(r);  // "direct"
  // Outbounds.
  outbound::RegisterDirect(r);
  outbound::RegisterBlock(r);
  outbound::RegisterSocks(r);
  outbound::RegisterHttp(r);
  shadowsocks::RegisterOutbound(r);
  vmess::RegisterOutbound(r);
  vless::RegisterOutbound(r);
  trojan::RegisterOutbound(r);
  ssh::RegisterOutbound(r);
  snell::RegisterOutbound(r);
  shadowtls::RegisterOutbound(r);
  anytls::RegisterOutbound(r);
  hysteria::RegisterOutbound(r);
  hysteria2::RegisterOutbound(r);
  tuic::RegisterOutbound(r);
  group::RegisterSelector(r);
  group::RegisterURLTest(r);
  // Endpoints.
  wireguard::RegisterEndpoint(r);
  // DNS transports.
  dns::RegisterUdpTransport(r);
  dns::RegisterTcpTransport(r);
  dns::RegisterTlsTransport(r);
  dns::RegisterHttpsTransport(r);
  dns::RegisterQuicTransport(r);
  dns::RegisterH3Transport(r);
  dns::RegisterLocalTransport(r);
  dns::RegisterDhcpTransport(r);
  dns::RegisterFakeIPTransport(r);
  // Transports of server outbounds.
  transport::RegisterWebSocket(r);
  transport::RegisterHttpUpgrade(r);
  transport::RegisterHttp2(r);
  transport::RegisterGrpc(r);
  // Shadowsocks plug-ins.
  ssplugin::RegisterPlugins(r);
  return r;
}

}  // namespace ostrel::proxycore::instance
