#include "internal/proxycore/group/register.h"

namespace ostrel::proxycore::group {

void RegisterGroups(adapter::Registries& /*registries*/) {}

}  // namespace ostrel::proxycore::group
