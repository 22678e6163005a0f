#ifndef OSTREL_INTERNAL_PROXYCORE_CIPHER_CIPHER_H_
#define OSTREL_INTERNAL_PROXYCORE_CIPHER_CIPHER_H_

// Cryptographic building blocks of the encrypted proxy protocols: AEAD
// ciphers that seal and open in place, the key derivations the protocols
// name, digests, single AES blocks and the SHAKE128 stream. OpenSSL and
// libsodium do the work; nothing here allocates on the per-chunk path.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"

namespace ostrel::proxycore::cipher {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView View(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

enum class AeadAlgo { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305, kXChaCha20Poly1305 };

inline constexpr std::size_t kTagSize = 16;

std::size_t KeySize(AeadAlgo algo);
std::size_t NonceSize(AeadAlgo algo);

// One AEAD key. Not thread-safe: one object per direction of a connection.
class Aead {
 public:
  // Fails when the key has the wrong size.
  static failure::Result<Aead> New(AeadAlgo algo, ByteView key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  AeadAlgo algo() const { return algo_; }
  std::size_t nonce_size() const { return NonceSize(algo_); }

  // Encrypts n bytes of `in` into `out` (which may be `in` itself) and puts
  // the 16-byte tag at out + n.
  void Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
            ByteView ad = {});
  // Opens `in` (n bytes: ciphertext followed by the tag) into `out` (n - 16
  // bytes; may be `in`). False when the tag does not match.
  bool Open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
            ByteView ad = {});

 private:
  struct Impl;
  Aead(AeadAlgo algo, std::unique_ptr<Impl> impl);
  AeadAlgo algo_;
  std::unique_ptr<Impl> impl_;
};

// Adds one to a little-endian counter nonce.
void IncrementLE(std::span<std::uint8_t> nonce);

// Cryptographically strong random bytes.
void RandomBytes(std::span<std::uint8_t> out);
std::uint32_t RandomU32();
// `n` random bytes as 2n lower-case hexadecimal digits (ids, tokens).
std::string RandomHex(std::size_t n);

// Digests.
std::array<std::uint8_t, 16> Md5(ByteView data);
std::array<std::uint8_t, 32> Sha256(ByteView data);
std::array<std::uint8_t, 20> Sha1(ByteView data);
std::array<std::uint8_t, 28> Sha224(ByteView data);
std::string Hex(ByteView data);

// OpenSSL's EVP_BytesToKey with MD5 and no salt, as shadowsocks derives a
// key from a password.
Bytes BytesToKey(std::string_view password, std::size_t key_size);

// HKDF with SHA-1 (RFC 5869): `size` bytes.
Bytes HkdfSha1(ByteView key, ByteView salt, ByteView info, std::size_t size);

// One AES block (key of 16 or 32 bytes), encrypted or decrypted in place.
void AesEncryptBlock(ByteView key, std::uint8_t block[16]);
void AesDecryptBlock(ByteView key, std::uint8_t block[16]);

// CRC-32 (IEEE) and FNV-1a (32 bit).
std::uint32_t Crc32(ByteView data);
std::uint32_t Fnv1a32(ByteView data);

// SHAKE128 as an endless stream of output bytes.
class Shake128 {
 public:
  explicit Shake128(ByteView seed);
  void Read(std::span<std::uint8_t> out);
  std::uint16_t NextU16();  // two bytes, big-endian

 private:
  void Permute();
  std::array<std::uint64_t, 25> state_{};
  std::size_t pos_ = 0;  // bytes of the current block already read
};

}  // namespace ostrel::proxycore::cipher

#endif  // OSTREL_INTERNAL_PROXYCORE_CIPHER_CIPHER_H_
