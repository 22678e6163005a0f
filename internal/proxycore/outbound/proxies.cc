#include "internal/proxycore/outbound/register.h"

namespace ostrel::proxycore::outbound {

void RegisterProxyOutbounds(adapter::Registries& /*registries*/) {}

}  // namespace ostrel::proxycore::outbound
