#include "internal/proxycore/dns/inbound.h"
#include "internal/proxycore/dns/transport.h"
#include "internal/proxycore/group/register.h"
#include "internal/proxycore/inbound/register.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/outbound/register.h"
#include "internal/proxycore/protocols/register.h"

namespace ostrel::proxycore::instance {

std::string_view Version() { return "0.1.0"; }

adapter::Registries DefaultRegistries() {
  adapter::Registries r;
  inbound::RegisterInbounds(r);
  // The DNS package's "direct" inbound replaces the placeholder of the
  // inbound package.
  dns::RegisterInbound(r);
  outbound::RegisterOutbounds(r);
  protocols::RegisterOutbounds(r);
  group::RegisterGroups(r);
  dns::RegisterTransports(r);
  return r;
}

}  // namespace ostrel::proxycore::instance
