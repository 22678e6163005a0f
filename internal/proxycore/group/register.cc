#include "internal/proxycore/group/register.h"

namespace ostrel::proxycore::group {

void RegisterSelector(adapter::Registries& registries);
void RegisterURLTest(adapter::Registries& registries);

void RegisterGroups(adapter::Registries& registries) {
  RegisterSelector(registries);
  RegisterURLTest(registries);
}

}  // namespace ostrel::proxycore::group
