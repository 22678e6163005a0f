/*
 * Holds the table of method names with their key sizes, and turns a password text into key bytes.
 * FindMethod picks a row and MakeKeys works from it: the 2022 methods decode the password as
 * base64 keys, a plain method takes no key, and the others derive one from the password.
 */
#include <ctime>

#include "internal/b64/b64.h"
#include "internal/proxycore/shadowsocks/shadowsocks.h"

namespace ostrel::proxycore::shadowsocks {

using cipher::Bytes;

using cipher::AeadAlgo;

namespace {
// The algorithm in the stream rows does not choose their cipher: legacy.cc does that by name, so a
// stream method needs a row here and one in kStreamMethods, spelled alike.
constexpr Method kMethods[] = {
    {"aes-128-gcm", AeadAlgo::kAes128Gcm, false, 16},
    {"aes-256-gcm", AeadAlgo::kAes256Gcm, false, 32},
    {"chacha20-ietf-poly1305", AeadAlgo::kChaCha20Poly1305, false, 32},
    {"xchacha20-ietf-poly1305", AeadAlgo::kXChaCha20Poly1305, false, 32},
    {"2022-blake3-aes-128-gcm", AeadAlgo::kAes128Gcm, true, 16},
    {"2022-blake3-aes-256-gcm", AeadAlgo::kAes256Gcm, true, 32},
    {"2022-blake3-chacha20-poly1305", AeadAlgo::kChaCha20Poly1305, true, 32},
    // Stream methods: key and iv sizes.
    {"aes-128-cfb", AeadAlgo::kAes128Gcm, false, 16, 16},
    {"aes-192-cfb", AeadAlgo::kAes128Gcm, false, 24, 16},
    {"aes-256-cfb", AeadAlgo::kAes128Gcm, false, 32, 16},
    {"aes-128-ctr", AeadAlgo::kAes128Gcm, false, 16, 16},
    {"aes-192-ctr", AeadAlgo::kAes128Gcm, false, 24, 16},
    {"aes-256-ctr", AeadAlgo::kAes128Gcm, false, 32, 16},
    {"camellia-128-cfb", AeadAlgo::kAes128Gcm, false, 16, 16},
    {"camellia-192-cfb", AeadAlgo::kAes128Gcm, false, 24, 16},
    {"camellia-256-cfb", AeadAlgo::kAes128Gcm, false, 32, 16},
    {"chacha20-ietf", AeadAlgo::kAes128Gcm, false, 32, 12},
    {"chacha20", AeadAlgo::kAes128Gcm, false, 32, 8},
    {"salsa20", AeadAlgo::kAes128Gcm, false, 32, 8},
    {"rc4-md5", AeadAlgo::kAes128Gcm, false, 16, 16},
    {"none", AeadAlgo::kAes128Gcm, false, 0, 0, true},
};
}  // namespace

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// for the whole run.
const Method* FindMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

failure::Result<Keys> MakeKeys(const Method& method, std::string_view password) {
  Keys k;
  k.method = method;
  if (method.plain) return k;  // the password, if any, is not used
  if (!method.is2022) {
    if (password.empty()) return failure::Fail("password: empty");
    k.key = cipher::BytesToKey(password, method.key_size);
    return k;
  }
  std::vector<Bytes> keys;
  std::size_t pos = 0;
  // Keys are separated by colons, and each part must decode to exactly key_size bytes. An empty
  // password or a trailing colon leaves an empty part, which fails that test, so neither needs its
  // own check.
  for (;;) {
    std::size_t colon = password.find(':', pos);
    std::string_view part = password.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    auto raw = b64::Decode(part, b64::Alphabet::kStd, true);
    if (!raw || raw->size() != method.key_size) {
      return failure::Fail("password: a " + std::string(method.name) + " key is " + std::to_string(method.key_size) +
                           " bytes in base64");
    }
    keys.emplace_back(raw->begin(), raw->end());
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (keys.size() > 1 && method.algo == AeadAlgo::kChaCha20Poly1305) {
    return failure::Fail("password: " + std::string(method.name) + " takes one key (identity keys need an AES method)");
  }
  // The last key becomes the main one and those before it the identity keys, in written order:
  // "A:B:C" gives key C and ipsk A, B.
  k.key = keys.back();
  keys.pop_back();
  k.ipsk = std::move(keys);
  return k;
}

}  // namespace ostrel::proxycore::shadowsocks
