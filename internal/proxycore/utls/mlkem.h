#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_MLKEM_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_MLKEM_H_

// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation
// with implicit rejection. Constant-time in the secret values: no branch
// and no table index depends on a key, a message or a ciphertext being
// decapsulated. Hashes are our Keccak (keccak.h), randomness is OpenSSL's.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/failure/error.h"

namespace ostrel::proxycore::utls::mlkem {

inline constexpr std::size_t kEncapsKeySize = 1184, kDecapsKeySize = 2400, kCiphertextSize = 1088,
                             kSecretSize = 32, kSeedSize = 32;

using Secret = std::array<std::uint8_t, kSecretSize>;
using Seed = std::array<std::uint8_t, kSeedSize>;

// A decapsulation key; wiped when destroyed.
class DecapsKey {
 public:
  DecapsKey() = default;
  DecapsKey(const DecapsKey&) = default;
  DecapsKey& operator=(const DecapsKey&) = default;
  ~DecapsKey();
  std::array<std::uint8_t, kDecapsKeySize> bytes{};
  // A-hat and t-hat of the key, kept by GenerateKey so that decapsulation
  // neither expands nor decodes them again (public: they follow from the
  // encapsulation key). A key set from bytes alone leaves them out.
  std::array<std::int16_t, 12 * 256> expanded{};
  bool has_expanded = false;
};

struct KeyPair {
  std::array<std::uint8_t, kEncapsKeySize> encaps_key{};
  DecapsKey decaps_key;
};

// KeyGen with fresh seeds, and the deterministic form (ML-KEM.KeyGen_internal).
KeyPair GenerateKey();
KeyPair GenerateKey(const Seed& d, const Seed& z);

struct Encapsulation {
  std::vector<std::uint8_t> ciphertext;  // kCiphertextSize bytes
  Secret secret{};
};

// Encaps with a fresh message, and the deterministic form with message
// `m`. Fails on a key of another size or one that does not pass the
// modulus check.
failure::Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> encaps_key);
failure::Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> encaps_key, const Seed& m);

// Decaps. A ciphertext of the right size never fails: one that was not made
// for this key gives the implicit-rejection secret J(z || c). Fails only on
// a ciphertext of another size.
failure::Result<Secret> Decapsulate(const DecapsKey& key, std::span<const std::uint8_t> ciphertext);

}  // namespace ostrel::proxycore::utls::mlkem

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_MLKEM_H_
