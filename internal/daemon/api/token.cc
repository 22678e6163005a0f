/*
 * Draws the API token's randomness from the proxy core's cipher helper.
 */
#include "internal/daemon/api/token.h"

#include "internal/proxycore/cipher/cipher.h"

namespace ostrel::daemon {

std::string NewToken() { return proxycore::cipher::RandomHex(24); }

}  // namespace ostrel::daemon
