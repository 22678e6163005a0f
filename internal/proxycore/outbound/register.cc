#include "internal/proxycore/outbound/register.h"

namespace ostrel::proxycore::outbound {

void RegisterDirect(adapter::Registries& r);
void RegisterBlock(adapter::Registries& r);

void RegisterOutbounds(adapter::Registries& registries) {
  RegisterDirect(registries);
  RegisterBlock(registries);
  RegisterProxyOutbounds(registries);
}

}  // namespace ostrel::proxycore::outbound
