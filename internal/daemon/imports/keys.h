#ifndef OSTREL_INTERNAL_DAEMON_IMPORTS_KEYS_H_
#define OSTREL_INTERNAL_DAEMON_IMPORTS_KEYS_H_

#ifndef OSTREL_DAEMON_SLICE_IMPORTS
#error "internal/daemon/imports/keys.h is private to the imports slice; include imports/imports.h"
#endif

#include <string>
#include <vector>

#include "internal/api/api.h"

namespace ostrel::daemon::imports {

// Refuses a setting key an import may not take from the configuration,
// with the check's text and the keys it takes as the suggestion.
api::Result<void> CheckKeys(const std::vector<std::string>& take);

}  // namespace ostrel::daemon::imports

#endif  // OSTREL_INTERNAL_DAEMON_IMPORTS_KEYS_H_
