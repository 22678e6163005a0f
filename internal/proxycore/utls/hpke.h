#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_HPKE_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_HPKE_H_

// HPKE (RFC 9180) in base mode: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256
// and the AEADs AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305, on
// OpenSSL's EVP. A Context seals or opens messages in order (the nonce
// follows the sequence number) and exports secrets.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/cipher/cipher.h"

namespace ostrel::proxycore::utls::hpke {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kKemX25519Sha256 = 0x0020;
inline constexpr std::uint16_t kKdfSha256 = 0x0001;
inline constexpr std::uint16_t kAes128Gcm = 0x0001, kAes256Gcm = 0x0002, kChaCha20Poly1305 = 0x0003;

struct Suite {
  std::uint16_t kem = kKemX25519Sha256;
  std::uint16_t kdf = kKdfSha256;
  std::uint16_t aead = kAes128Gcm;
};
bool Supported(const Suite& suite);

struct KeyPair {
  Bytes private_key;  // 32 bytes
  Bytes public_key;   // 32 bytes
};
failure::Result<KeyPair> GenerateKeyPair();
// DeriveKeyPair of the KEM: the same input keying material gives the same pair.
failure::Result<KeyPair> DeriveKeyPair(ByteSpan ikm);

class Context {
 public:
  // Ciphertext with the tag appended; the sequence number advances.
  failure::Result<Bytes> Seal(ByteSpan aad, ByteSpan plaintext);
  // Fails when the tag does not match; the sequence number then stays.
  failure::Result<Bytes> Open(ByteSpan aad, ByteSpan ciphertext);
  Bytes Export(ByteSpan exporter_context, std::size_t length) const;

  // The schedule's outputs, for checks.
  const Bytes& key() const { return key_; }
  const Bytes& base_nonce() const { return base_nonce_; }
  const Bytes& exporter_secret() const { return exporter_secret_; }
  std::uint64_t sequence() const { return seq_; }

 private:
  friend failure::Result<Context> KeySchedule(const Suite&, ByteSpan, ByteSpan);
  Context(Suite suite, cipher::Aead aead) : suite_(suite), aead_(std::move(aead)) {}
  Bytes Nonce() const;

  Suite suite_;
  cipher::Aead aead_;
  Bytes key_, base_nonce_, exporter_secret_;
  std::uint64_t seq_ = 0;
};

// The base-mode schedule from the KEM's shared secret and `info`.
failure::Result<Context> KeySchedule(const Suite& suite, ByteSpan shared_secret, ByteSpan info);

struct Sender {
  Bytes enc;  // the encapsulated key to send
  Bytes shared_secret;
  Context context;
};
// `ephemeral_ikm`, for tests: derive the ephemeral key pair from it instead
// of drawing one.
failure::Result<Sender> SetupBaseS(const Suite& suite, ByteSpan public_key, ByteSpan info,
                                   std::optional<ByteSpan> ephemeral_ikm = std::nullopt);
failure::Result<Context> SetupBaseR(const Suite& suite, ByteSpan enc, ByteSpan private_key, ByteSpan info);

}  // namespace ostrel::proxycore::utls::hpke

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_HPKE_H_
