#ifndef OSTREL_INTERNAL_PROXYCORE_GROUP_REGISTER_H_
#define OSTREL_INTERNAL_PROXYCORE_GROUP_REGISTER_H_

// The core's own policy-group types ("selector", "urltest"), the URL test
// (one timed request to a URL through an outbound) and everything they
// share live in this folder; RegisterGroups() adds the types to a set of
// registries and is called by instance::DefaultRegistries().

#include "internal/proxycore/adapter/registry.h"

namespace ostrel::proxycore::group {

void RegisterGroups(adapter::Registries& registries);

}  // namespace ostrel::proxycore::group

#endif  // OSTREL_INTERNAL_PROXYCORE_GROUP_REGISTER_H_
