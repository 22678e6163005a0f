#ifndef OSTREL_INTERNAL_CORE_DIAL_H_
#define OSTREL_INTERNAL_CORE_DIAL_H_

// The direct TCP dial the HTTP client's users share when nothing routes
// their requests.

#include <chrono>

#include "internal/core/httpclient.h"

namespace ostrel::core {

// Names resolved by the system, each connect attempt bounded by `timeout`.
DialFunc DirectDial(std::chrono::nanoseconds timeout);

}  // namespace ostrel::core

#endif  // OSTREL_INTERNAL_CORE_DIAL_H_
