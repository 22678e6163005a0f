#ifndef OSTREL_INTERNAL_DAEMON_API_TOKEN_H_
#define OSTREL_INTERNAL_DAEMON_API_TOKEN_H_

#include <string>

namespace ostrel::daemon {

// A new API bearer token: 24 random bytes as 48 lowercase hex digits.
// Aborts with "random source unavailable" when the system has none.
std::string NewToken();

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_API_TOKEN_H_
