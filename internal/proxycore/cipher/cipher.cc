/*
 * Puts OpenSSL and libsodium behind one AEAD type and adds key derivation, digests, random data
 * and single AES blocks; CRC-32, FNV-1a and SHAKE128 are computed here directly. Aead::New sets
 * the key once, and Seal and Open then take a nonce per message, branching on the algorithm to
 * pick the library. The caller owns the nonces and must not seal two messages with the same one
 * under a key. Shake128 absorbs its seed in the constructor, and later reads only advance through
 * the output.
 */
#include "internal/proxycore/cipher/cipher.h"

#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace ostrel::proxycore::cipher {
namespace {

// Cheap to call repeatedly and from several threads; call it before using libsodium.
void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sodium_init(); });
}

// OpenSSL offers no XChaCha20-Poly1305, hence the null; New takes the libsodium path before it
// would ask for it.
const EVP_CIPHER* EvpCipher(AeadAlgo algo) {
  switch (algo) {
    case AeadAlgo::kAes128Gcm: return EVP_aes_128_gcm();
    case AeadAlgo::kAes256Gcm: return EVP_aes_256_gcm();
    case AeadAlgo::kChaCha20Poly1305: return EVP_chacha20_poly1305();
    case AeadAlgo::kXChaCha20Poly1305: return nullptr;
  }
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

std::size_t KeySize(AeadAlgo algo) { return algo == AeadAlgo::kAes128Gcm ? 16 : 32; }

std::size_t NonceSize(AeadAlgo algo) { return algo == AeadAlgo::kXChaCha20Poly1305 ? 24 : 12; }

// Encryption and decryption have separate contexts, so sealing a message does not disturb the
// state for opening. Only one of the two groups is filled, depending on the algorithm.
struct Aead::Impl {
  CtxPtr enc, dec;                       // OpenSSL ciphers
  std::array<std::uint8_t, 32> key{};    // libsodium cipher
};

Aead::Aead(AeadAlgo algo, std::unique_ptr<Impl> impl) : algo_(algo), impl_(std::move(impl)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
// impl_ is null once the object has been moved from. sodium_memzero is used because a plain memset
// just before the memory is freed may be optimised away.
Aead::~Aead() {
  if (impl_) sodium_memzero(impl_->key.data(), impl_->key.size());
}

failure::Result<Aead> Aead::New(AeadAlgo algo, ByteView key) {
  // The copy and the cipher setup below read a fixed number of key bytes, so the size has to be
  // right first. A 16-byte key for AES-256 gives "cipher: key of 16 bytes, want 32".
  if (key.size() != KeySize(algo)) {
    return failure::Fail("cipher: key of " + std::to_string(key.size()) + " bytes, want " +
                         std::to_string(KeySize(algo)));
  }
  auto impl = std::make_unique<Impl>();
  if (algo == AeadAlgo::kXChaCha20Poly1305) {
    EnsureSodium();
    std::memcpy(impl->key.data(), key.data(), 32);
    return Aead(algo, std::move(impl));
  }
  impl->enc.reset(EVP_CIPHER_CTX_new());
  impl->dec.reset(EVP_CIPHER_CTX_new());
  if (!impl->enc || !impl->dec ||
      EVP_EncryptInit_ex(impl->enc.get(), EvpCipher(algo), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec.get(), EvpCipher(algo), nullptr, key.data(), nullptr) != 1) {
    return failure::Fail("cipher: cannot set up the cipher");
  }
  return Aead(algo, std::move(impl));
}

// out needs room for n + 16 bytes, and nonce must point to nonce_size() bytes. With n = 0 the
// result is just a tag, which still covers ad.
void Aead::Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                ByteView ad) {
  if (algo_ == AeadAlgo::kXChaCha20Poly1305) {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + n, nullptr, in, n, ad.data(), ad.size(),
                                                        nullptr, nonce, impl_->key.data());
    return;
  }
  EVP_CIPHER_CTX* c = impl_->enc.get();
  int len = 0;
  // Null cipher and key keep what New set up; only the nonce changes and a new message starts.
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
  // A null output marks the bytes as additional data, which has to go in before the message.
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (n > 0) EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n));
  // The tag exists only after the final call, so the order of these two lines matters.
  EVP_EncryptFinal_ex(c, out + n, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n);
}

// On false the contents of out must be discarded: the OpenSSL path writes the plaintext before the
// tag has been checked.
bool Aead::Open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                ByteView ad) {
  // Without this the subtraction below would wrap round. Exactly 16 bytes is a valid empty
  // message.
  if (n < kTagSize) return false;
  std::size_t m = n - kTagSize;
  if (algo_ == AeadAlgo::kXChaCha20Poly1305) {
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, m, in + m, ad.data(),
                                                               ad.size(), nonce, impl_->key.data()) == 0;
  }
  EVP_CIPHER_CTX* c = impl_->dec.get();
  int len = 0;
  // The tag is read before the (possibly in-place) decryption overwrites it.
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, in + m, kTagSize);
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
  if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (m > 0) EVP_DecryptUpdate(c, out, &len, in, static_cast<int>(m));
  // The final call does the comparison, so the expected tag must be set before it.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
  return EVP_DecryptFinal_ex(c, out + m, &len) == 1;
}

// Carries into the next byte only when one wraps: FF 00 becomes 00 01. All FF bytes return to
// zero, after which nonces repeat.
void IncrementLE(std::span<std::uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

// Falls back to libsodium's generator when OpenSSL's reports an error.
void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    EnsureSodium();
    randombytes_buf(out.data(), out.size());
  }
}

std::string RandomHex(std::size_t n) {
  std::string bytes(n, '\0');
  RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), n));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // Reading as unsigned char keeps bytes from 0x80 up from giving a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::uint32_t RandomU32() {
  std::uint8_t b[4];
  RandomBytes(b);
  std::uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

namespace {
// N must be the digest length of md, because EVP_Digest writes that many bytes whatever N is.
template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}
}  // namespace

std::array<std::uint8_t, 16> Md5(ByteView data) { return Digest<16>(EVP_md5(), data); }
std::array<std::uint8_t, 32> Sha256(ByteView data) { return Digest<32>(EVP_sha256(), data); }
std::array<std::uint8_t, 20> Sha1(ByteView data) { return Digest<20>(EVP_sha1(), data); }
std::array<std::uint8_t, 28> Sha224(ByteView data) { return Digest<28>(EVP_sha224(), data); }

std::string Hex(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Chains MD5: the first block hashes the password, each later one the previous block followed by
// the password. A 32-byte key takes two rounds; a 24-byte key also takes two and is cut from 32.
// Shorter keys are thus prefixes of longer ones.
Bytes BytesToKey(std::string_view password, std::size_t key_size) {
  Bytes out;
  Bytes block;
  while (out.size() < key_size) {
    Bytes in = block;
    in.insert(in.end(), password.begin(), password.end());
    auto d = Md5(in);
    block.assign(d.begin(), d.end());
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(key_size);
  return out;
}

Bytes HkdfSha1(ByteView key, ByteView salt, ByteView info, std::size_t size) {
  Bytes out(size);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference, so the fetched algorithm can be released now.
  EVP_KDF_free(kdf);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  return out;
}

namespace {
void AesBlock(ByteView key, std::uint8_t block[16], bool encrypt) {
  CtxPtr c(EVP_CIPHER_CTX_new());
  // Any key that is not 16 bytes long is read as 32 bytes, so pass no other size.
  const EVP_CIPHER* ci = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  EVP_CipherInit_ex(c.get(), ci, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding on, decryption would hold back the block as possible padding and leave out
  // unwritten.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  int len = 0;
  std::uint8_t out[16];
  EVP_CipherUpdate(c.get(), out, &len, block, 16);
  std::memcpy(block, out, 16);
}
}  // namespace

void AesEncryptBlock(ByteView key, std::uint8_t block[16]) { AesBlock(key, block, true); }
void AesDecryptBlock(ByteView key, std::uint8_t block[16]) { AesBlock(key, block, false); }

// Table-driven over the bit-reflected polynomial; the table is built once, on the first call. The
// register starts as all ones and is inverted at the end, so empty input gives 0.
std::uint32_t Crc32(ByteView data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t Fnv1a32(ByteView data) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : data) {
    // The XOR comes before the multiplication; the other order is FNV-1 and gives different
    // hashes. Empty input returns the starting value.
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// --- SHAKE128 (Keccak-f[1600], rate 168 bytes) ---

namespace {
constexpr std::size_t kShakeRate = 168;
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Used in step with kLanes: entry i is the rotation for the lane moving into kLanes[i]. Lane 0 is
// absent because it neither moves nor rotates.
constexpr int kRotations[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline std::uint64_t Rotl64(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Bytes sit little-endian in the 64-bit lanes: byte 167 is the top byte of lane 20.
inline void XorByte(std::array<std::uint64_t, 25>& st, std::size_t i, std::uint8_t b) {
  st[i / 8] ^= static_cast<std::uint64_t>(b) << (8 * (i % 8));
}
inline std::uint8_t GetByte(const std::array<std::uint64_t, 25>& st, std::size_t i) {
  return static_cast<std::uint8_t>(st[i / 8] >> (8 * (i % 8)));
}
}  // namespace

void Shake128::Permute() {
  auto& st = state_;
  std::uint64_t bc[5];
  for (int round = 0; round < 24; ++round) {
    // Folds the parity of two neighbouring columns into every lane, so a single changed bit
    // spreads.
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      std::uint64_t t = bc[(i + 4) % 5] ^ Rotl64(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // Moves the lanes along one cycle in place, with t holding the lane just displaced. It starts
    // with lane 1 and ends by writing lane 1.
    std::uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      int j = kLanes[i];
      std::uint64_t tmp = st[j];
      st[j] = Rotl64(t, kRotations[i]);
      t = tmp;
    }
    for (int j = 0; j < 25; j += 5) {
      // The row is copied first because each new lane depends on the old values of its neighbours.
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st[0] ^= kRoundConstants[round];
  }
}

Shake128::Shake128(ByteView seed) {
  std::size_t i = 0;
  for (std::uint8_t b : seed) {
    XorByte(state_, i++, b);
    // Permuting as soon as a block is full keeps i below the rate, so the padding below always
    // fits, even after a seed of exactly 168 bytes.
    if (i == kShakeRate) {
      Permute();
      i = 0;
    }
  }
  // 0x1F joins the SHAKE suffix with the first padding bit, and 0x80 sets the last one. XOR lets
  // both share a byte: a 167-byte seed gives 0x9F there.
  XorByte(state_, i, 0x1F);
  XorByte(state_, kShakeRate - 1, 0x80);
  Permute();
  pos_ = 0;
}

void Shake128::Read(std::span<std::uint8_t> out) {
  for (auto& b : out) {
    // The next block is made only when a byte of it is needed, so splitting a read differently
    // does not change the stream.
    if (pos_ == kShakeRate) {
      Permute();
      pos_ = 0;
    }
    b = GetByte(state_, pos_++);
  }
}

std::uint16_t Shake128::NextU16() {
  std::uint8_t b[2];
  Read(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace ostrel::proxycore::cipher
