#ifndef OSTREL_INTERNAL_PROXYCORE_SHADOWSOCKS_INTERNAL_H_
#define OSTREL_INTERNAL_PROXYCORE_SHADOWSOCKS_INTERNAL_H_

// Pieces shared by the stream and packet sides.

#include <cstdint>
#include <ctime>
#include <memory>

#include "internal/proxycore/cipher/blake3.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/shadowsocks/shadowsocks.h"

namespace ostrel::proxycore::shadowsocks::detail {

inline constexpr std::string_view kSubkeyInfo = "ss-subkey";
inline constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
inline constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
inline constexpr std::int64_t kMaxClockSkew = 30;  // seconds, 2022 timestamps

// The per-session key: HKDF-SHA1 (AEAD) or BLAKE3 derive_key (2022) from
// the key and the salt (or the 2022 UDP session id).
inline cipher::Bytes SessionKey(const Keys& k, const std::uint8_t* salt, std::size_t salt_len) {
  if (!k.method.is2022) {
    return cipher::HkdfSha1(k.key, {salt, salt_len}, cipher::View(kSubkeyInfo), k.method.key_size);
  }
  cipher::Bytes material(k.key);
  material.insert(material.end(), salt, salt + salt_len);
  return cipher::Blake3DeriveKey(kSessionContext, material, k.method.key_size);
}

inline std::uint64_t Now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

inline bool FreshTimestamp(std::uint64_t ts) {
  auto now = static_cast<std::int64_t>(Now());
  auto diff = now - static_cast<std::int64_t>(ts);
  return diff <= kMaxClockSkew && diff >= -kMaxClockSkew;
}

// The first 16 bytes of BLAKE3(key): what an identity header proves.
inline std::array<std::uint8_t, 16> KeyHash16(const cipher::Bytes& key) {
  auto h = cipher::Blake3Hash(key);
  std::array<std::uint8_t, 16> out;
  std::copy(h.begin(), h.begin() + 16, out.begin());
  return out;
}

// One direction of a stream method's key stream (legacy.cc).
class StreamCrypter {
 public:
  // `iv` holds the method's iv_size bytes.
  StreamCrypter(const Keys& keys, const std::uint8_t* iv, bool encrypt);
  ~StreamCrypter();
  StreamCrypter(const StreamCrypter&) = delete;
  StreamCrypter& operator=(const StreamCrypter&) = delete;
  // False when the cipher could not be set up.
  bool ok() const { return impl_ != nullptr; }
  void Apply(std::uint8_t* p, std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::proxycore::shadowsocks::detail

#endif  // OSTREL_INTERNAL_PROXYCORE_SHADOWSOCKS_INTERNAL_H_
