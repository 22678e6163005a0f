// Shadowsocks stream methods: [iv][the whole stream through the cipher], no
// chunks and no integrity protection. Kept for the old servers real
// subscriptions still list; the outbound warns that they are insecure.

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "internal/proxycore/shadowsocks/internal.h"

namespace ostrel::proxycore::shadowsocks {

using cipher::Bytes;

namespace {

// Says who computes the key stream: OpenSSL for kEvp, libsodium for the ChaCha20 and Salsa20
// kinds, this class itself for kRc4Md5. A kind added without its own cases would fall into the
// `default` branches and run as Salsa20.
enum class Kind { kEvp, kChaCha20Ietf, kChaCha20, kSalsa20, kRc4Md5, kNone };

struct StreamMethod {
  std::string_view name;
  Kind kind;
  const char* evp;  // OpenSSL's cipher name for kEvp
};

// Names must equal those in keys.cc, because the lookup uses keys.method.name; a name absent here
// leaves StreamCrypter not ok.
constexpr StreamMethod kStreamMethods[] = {
    {"aes-128-cfb", Kind::kEvp, "AES-128-CFB"},         {"aes-192-cfb", Kind::kEvp, "AES-192-CFB"},
    {"aes-256-cfb", Kind::kEvp, "AES-256-CFB"},         {"aes-128-ctr", Kind::kEvp, "AES-128-CTR"},
    {"aes-192-ctr", Kind::kEvp, "AES-192-CTR"},         {"aes-256-ctr", Kind::kEvp, "AES-256-CTR"},
    {"camellia-128-cfb", Kind::kEvp, "CAMELLIA-128-CFB"}, {"camellia-192-cfb", Kind::kEvp, "CAMELLIA-192-CFB"},
    {"camellia-256-cfb", Kind::kEvp, "CAMELLIA-256-CFB"}, {"chacha20-ietf", Kind::kChaCha20Ietf, nullptr},
    {"chacha20", Kind::kChaCha20, nullptr},             {"salsa20", Kind::kSalsa20, nullptr},
    {"rc4-md5", Kind::kRc4Md5, nullptr},       {"none", Kind::kNone, nullptr},
};

const StreamMethod* FindStream(std::string_view name) {
  for (const auto& m : kStreamMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// One direction of a stream method: a key stream applied to every byte in
// order.
class Crypter {
 public:
  // Key and iv are copied, so the caller's buffers may go away afterwards. `encrypt` matters for
  // kEvp alone; the other kinds XOR a key stream or do nothing, which is the same both ways.
  Crypter(const StreamMethod& m, const Bytes& key, const std::uint8_t* iv, std::size_t iv_size, bool encrypt)
      : kind_(m.kind), key_(key), iv_(iv, iv + iv_size) {
    switch (kind_) {
      case Kind::kEvp: {
        ctx_.reset(EVP_CIPHER_CTX_new());
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, m.evp, nullptr);
        // The fetch gives null when this OpenSSL does not offer the cipher, which leaves ok_
        // false. The context holds its own reference, so the fetched one is released right after,
        // and releasing null does nothing.
        ok_ = c != nullptr && EVP_CipherInit_ex2(ctx_.get(), c, key_.data(), iv_.data(), encrypt ? 1 : 0, nullptr) == 1;
        EVP_CIPHER_free(c);
        break;
      }
      case Kind::kRc4Md5: {
        // The RC4 key is MD5(key + iv), so each iv gives a different key stream. The 16 digest
        // bytes repeat through the key schedule: step 17 uses k[1].
        Bytes material(key_);
        material.insert(material.end(), iv_.begin(), iv_.end());
        const auto k = cipher::Md5(material);
        for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
        for (int i = 0, j = 0; i < 256; ++i) {
          j = (j + s_[i] + k[i % k.size()]) & 0xFF;
          std::swap(s_[i], s_[j]);
        }
        break;
      }
      default: break;
    }
  }

  bool ok() const { return ok_; }

  // Works in place and carries its position over to the next call, so 10 bytes and then 90 give
  // the same result as 100 at once. Calls must therefore follow the order of the stream.
  void Apply(std::uint8_t* p, std::size_t n) {
    switch (kind_) {
      case Kind::kEvp: {
        int out = 0;
        EVP_CipherUpdate(ctx_.get(), p, &out, p, static_cast<int>(n));
        break;
      }
      case Kind::kRc4Md5:
        for (std::size_t k = 0; k < n; ++k) {
          i_ = (i_ + 1) & 0xFF;
          j_ = (j_ + s_[i_]) & 0xFF;
          std::swap(s_[i_], s_[j_]);
          p[k] ^= s_[(s_[i_] + s_[j_]) & 0xFF];
        }
        break;
      case Kind::kNone: break;
      default: Sodium(p, n); break;
    }
  }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };

  // `block` counts 64-byte blocks from the start of the stream. The IETF variant has a 32-bit
  // counter, which spans 2^32 * 64 bytes = 256 GiB; the other two count in 64 bits.
  void XorAt(std::uint8_t* p, std::size_t n, std::uint64_t block) const {
    switch (kind_) {
      case Kind::kChaCha20Ietf:
        crypto_stream_chacha20_ietf_xor_ic(p, p, n, iv_.data(), static_cast<std::uint32_t>(block), key_.data());
        break;
      case Kind::kChaCha20: crypto_stream_chacha20_xor_ic(p, p, n, iv_.data(), block, key_.data()); break;
      default: crypto_stream_salsa20_xor_ic(p, p, n, iv_.data(), block, key_.data()); break;
    }
  }

  // The libsodium streams start at a 64-byte block: a part block goes
  // through a block-sized copy.
  void Sodium(std::uint8_t* p, std::size_t n) {
    // With offset_ 100 and n 200, skip is 36, so 28 bytes finish the block (offset 128); then 128
    // bytes go directly (offset 256), and the last 44 pass through the copy (offset 300).
    while (n > 0) {
      const std::size_t skip = offset_ % 64;
      if (skip == 0 && n >= 64) {
        const std::size_t whole = n - n % 64;
        XorAt(p, whole, offset_ / 64);
        offset_ += whole;
        p += whole;
        n -= whole;
        continue;
      }
      std::array<std::uint8_t, 64> block{};
      const std::size_t take = std::min(n, 64 - skip);
      // The data sits at its true place within the block, so it meets the right key stream bytes;
      // the filler around it is never copied back.
      std::memcpy(block.data() + skip, p, take);
      XorAt(block.data(), 64, offset_ / 64);
      std::memcpy(p, block.data() + skip, take);
      offset_ += take;
      p += take;
      n -= take;
    }
  }

  Kind kind_;
  Bytes key_;
  Bytes iv_;
  bool ok_ = true;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  // Bytes processed so far, counted for the libsodium kinds.
  std::uint64_t offset_ = 0;
  // RC4's permutation, which together with i_ and j_ must persist between calls.
  std::array<std::uint8_t, 256> s_{};
  int i_ = 0, j_ = 0;
};

}  // namespace

namespace detail {

struct StreamCrypter::Impl {
  Crypter crypter;
};

StreamCrypter::StreamCrypter(const Keys& keys, const std::uint8_t* iv, bool encrypt) {
  const StreamMethod* m = FindStream(keys.method.name);
  if (m == nullptr) return;
  impl_ = std::make_unique<Impl>(Impl{Crypter(*m, keys.key, iv, keys.method.iv_size, encrypt)});
  // A failed setup drops the object, so a null impl_ covers both an unknown name and an
  // unavailable cipher.
  if (!impl_->crypter.ok()) impl_.reset();
}
StreamCrypter::~StreamCrypter() = default;

// Dereferences impl_ unchecked: callers must have seen ok() return true.
void StreamCrypter::Apply(std::uint8_t* p, std::size_t n) { impl_->crypter.Apply(p, n); }

}  // namespace detail

}  // namespace ostrel::proxycore::shadowsocks
