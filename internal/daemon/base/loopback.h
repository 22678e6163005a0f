#ifndef OSTREL_INTERNAL_DAEMON_BASE_LOOPBACK_H_
#define OSTREL_INTERNAL_DAEMON_BASE_LOOPBACK_H_

// The check that keeps the API on this computer; the web UI server asks it
// too, to tell a loopback address from one other computers reach.

#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::daemon {

// Refuses a listen address whose host is not a loopback address
// (127.0.0.0/8, ::1) or "localhost": "listen %s: the API listens on this
// computer only; use 127.0.0.1" (code "invalid"). Malformed addresses fail
// with the parse error.
failure::Status CheckAPIAddr(std::string_view addr);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_LOOPBACK_H_
