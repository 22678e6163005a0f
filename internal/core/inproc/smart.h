#ifndef OSTREL_INTERNAL_CORE_INPROC_SMART_H_
#define OSTREL_INTERNAL_CORE_INPROC_SMART_H_

// The smart group ("ostrel-smart"): a policy group that picks a member per
// destination from decaying scores, with racing dials, feedback from live
// connections and probes of busy destinations through a challenger.

#include "internal/proxycore/adapter/registry.h"

namespace ostrel::core::inproc {

// Adds "ostrel-smart" to the outbound registry (a later registration of the
// name replaces an earlier one).
void RegisterSmart(proxycore::adapter::Registries& registries);

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_SMART_H_
