/*
 * Makes a token of 48 hex digits from 24 random bytes, and ends the process when the random source
 * fails, so no weaker token is returned.
 */
#include "internal/daemon/token.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "internal/text/text.h"

namespace ostrel::daemon {

std::string NewToken() {
  unsigned char b[24];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fputs("random source unavailable\n", stderr);
    std::abort();
  }
  std::string out;
  out.reserve(2 * sizeof b);
  for (unsigned char c : b) text::AppendHex(out, c, 2);
  return out;
}

}  // namespace ostrel::daemon
