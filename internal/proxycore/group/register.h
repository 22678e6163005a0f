#ifndef OSTREL_INTERNAL_PROXYCORE_GROUP_REGISTER_H_
#define OSTREL_INTERNAL_PROXYCORE_GROUP_REGISTER_H_

// The core's own policy-group types, "selector" (selector.cc) and
// "urltest" (urltest_group.cc); the URL test (one timed request to a URL
// through an outbound) and everything they share live in this folder.
// instance/defaults.cc registers them.

#include "internal/proxycore/adapter/registry.h"

namespace ostrel::proxycore::group {

void RegisterSelector(adapter::Registries& registries);
void RegisterURLTest(adapter::Registries& registries);

}  // namespace ostrel::proxycore::group

#endif  // OSTREL_INTERNAL_PROXYCORE_GROUP_REGISTER_H_
