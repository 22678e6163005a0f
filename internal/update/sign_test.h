#ifndef OSTREL_INTERNAL_UPDATE_SIGN_TEST_H_
#define OSTREL_INTERNAL_UPDATE_SIGN_TEST_H_

// Signing as a release is signed, for the tests' release servers.

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "internal/b64/b64.h"

namespace ostrel::update::testing {

// The detached signature of `text` by the key of `seed`, as SHA256SUMS.sig
// holds it (base64 and a newline).
inline std::string Sign(std::string_view text, const std::array<unsigned char, 32>& seed) {
  if (sodium_init() < 0) return {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return b64::Encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig)) + "\n";
}

}  // namespace ostrel::update::testing

#endif  // OSTREL_INTERNAL_UPDATE_SIGN_TEST_H_
