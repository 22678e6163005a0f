// The passphrase envelope: scrypt stretches the passphrase into an AES-256
// key and a check key; the check value tells a wrong passphrase from a
// damaged file before anything is opened, and AES-256-GCM seals the content
// with the header's compact JSON as additional data.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/b64/b64.h"
#include "internal/backup/backup.h"
#include "internal/failure/try.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/tree/tree.h"

namespace ostrel::backup {
namespace {

namespace cipher = proxycore::cipher;

// Larger than the document limit because base64 grows the content by a third: 8 MiB of plain text
// becomes about 10.7 MiB, which still fits with the header.
constexpr std::size_t kMaxEnvelope = 16 << 20;
constexpr std::string_view kEnvelopeFormat = "ostrel-backup-encrypted";
// The costs used for writing. They need 128 * 8 * 32768 bytes, or 32 MiB, for one derivation.
// Decrypt insists on the same r and p but accepts other values of N up to kMaxN, where the need is
// 128 MiB.
constexpr std::int64_t kN = 32768, kR = 8, kP = 1;
constexpr std::int64_t kMaxN = 131072;
// 19 bytes over which the check value is the HMAC; fixed for reading and writing.
constexpr std::string_view kCheckLabel = "ostrel backup check";
static_assert(kCheckLabel.size() == 19);
constexpr std::size_t kNonceSize = 12;

std::string AsText(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }


}  // namespace

namespace internal {

// Stretches the passphrase to 64 bytes: the first 32 are the AES key, the last 32 key an HMAC over
// the label, of which 16 bytes become the check value. The check value is stored in the open, so
// it is made from the half that does not encrypt. The same passphrase, salt and costs give the
// same keys, which is what lets Decrypt repeat the step.
failure::Result<EnvelopeKeys> DeriveKeys(std::string_view passphrase, std::string_view salt, std::uint64_t n,
                                         std::uint64_t r, std::uint64_t p) {
  std::array<std::uint8_t, 64> out{};
  // Room for the largest accepted cost (128 * r * N bytes) and a margin.
  const std::uint64_t max_mem = 128 * r * n + (16u << 20);
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, max_mem, out.data(), out.size()) != 1) {
    return failure::Fail("scrypt failed");
  }
  EnvelopeKeys k;
  std::copy_n(out.begin(), 32, k.aes.begin());
  std::array<std::uint8_t, 32> mac{};
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), out.data() + 32, 32, reinterpret_cast<const unsigned char*>(kCheckLabel.data()),
       kCheckLabel.size(), mac.data(), &mac_len);
  // Wiped once both halves have been used and before the length test, so either return below
  // leaves no derived bytes in this buffer.
  OPENSSL_cleanse(out.data(), out.size());
  if (mac_len != mac.size()) return failure::Fail("hmac failed");
  std::copy_n(mac.begin(), 16, k.check.begin());
  return k;
}

}  // namespace internal

namespace {

// Encrypt and Decrypt both build the additional data from this, and it must come out byte for byte
// the same. Adding, renaming or reformatting a field here makes existing envelopes fail to open.
tree::Tree Header(std::int64_t n, std::int64_t r, std::int64_t p, const std::string& salt, const std::string& check) {
  tree::Tree h = tree::Tree::object();
  h["format"] = kEnvelopeFormat;
  h["version"] = 1;
  h["kdf"] = "scrypt";
  h["n"] = n;
  h["r"] = r;
  h["p"] = p;
  h["salt"] = salt;
  h["check"] = check;
  return h;
}

}  // namespace

// Counts UTF-8 characters, not bytes, so "é" (C3 A9) is one: C3 >> 5 is 6, which means two bytes,
// and A9 >> 6 is 2, which marks a continuation. A byte that starts no complete sequence counts as
// one character and moves on by one, so the loop ends on any input.
std::size_t Characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    i += valid ? len : 1;
  }
  return n;
}

failure::Result<std::string> Encrypt(std::string_view plain, std::string_view passphrase) {
  // "pässwö" takes 8 bytes but has 6 characters, so it is refused.
  if (Characters(passphrase) < 8) return failure::Fail("the passphrase must have at least 8 characters");
  std::array<std::uint8_t, 16> salt{};
  cipher::RandomBytes(salt);
  OSTREL_TRY_ASSIGN(auto keys, internal::DeriveKeys(passphrase, AsText(salt), kN, kR, kP));
  tree::Tree env = Header(kN, kR, kP, b64::Encode(AsText(salt)), b64::Encode(AsText(keys.check)));
  // Taken before the nonce and the ciphertext are put into env. Decrypt rebuilds the header
  // without those two, so a later snapshot would not match.
  const std::string aad = tree::WriteJSON(env);
  auto aead = cipher::Aead::New(cipher::AeadAlgo::kAes256Gcm, keys.aes);
  // Done ahead of the error test so that the key is cleared on both outcomes.
  OPENSSL_cleanse(keys.aes.data(), keys.aes.size());
  if (!aead) return std::unexpected(aead.error());
  std::array<std::uint8_t, kNonceSize> nonce{};
  cipher::RandomBytes(nonce);
  // GCM output is as long as its input, and the tag needs kTagSize bytes more.
  std::vector<std::uint8_t> sealed(plain.size() + cipher::kTagSize);
  aead->Seal(nonce.data(), reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), sealed.data(),
             cipher::View(aad));
  env["nonce"] = b64::Encode(AsText(nonce));
  env["ciphertext"] = b64::Encode(AsText(sealed));
  return tree::WriteJSON(env, 2);
}

failure::Result<std::string> Decrypt(std::string_view envelope, std::string_view passphrase) {
  auto damaged = [] { return failure::Fail(std::string(kErrDamaged)); };
  if (envelope.size() > kMaxEnvelope) return damaged();
  auto t = tree::ReadJSON(envelope);
  if (!t || !t->is_object()) return damaged();
  // Returns a pointer into t, or null if the key is missing or not a string, so t has to outlive
  // the pointers.
  auto text = [&](const char* key) -> const std::string* {
    auto it = t->find(key);
    return it != t->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = t->find(key);
    if (it == t->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const std::string *format = text("format"), *kdf = text("kdf"), *salt_text = text("salt"),
                    *check_text = text("check"), *nonce_text = text("nonce"), *ct_text = text("ciphertext");
  auto version = number("version"), n = number("n"), r = number("r"), p = number("p");
  if (!format || *format != kEnvelopeFormat || version != 1 || !kdf || *kdf != "scrypt") return damaged();
  // N must be a power of two: 32768 & 32767 is 0 and passes, while 48 & 47 is 32 and is refused.
  // The upper bound has to be tested before DeriveKeys, since N comes from the file and sets how
  // much memory and time the derivation takes. A missing r or p compares unequal and is refused as
  // well.
  if (!n || *n < 2 || *n > kMaxN || (*n & (*n - 1)) != 0 || r != kR || p != kP) return damaged();
  if (!salt_text || !check_text || !nonce_text || !ct_text) return damaged();
  auto salt = b64::Decode(*salt_text, b64::Alphabet::kStd, true);
  auto check = b64::Decode(*check_text, b64::Alphabet::kStd, true);
  auto nonce = b64::Decode(*nonce_text, b64::Alphabet::kStd, true);
  auto sealed = b64::Decode(*ct_text, b64::Alphabet::kStd, true);
  if (!salt || !check || !nonce || !sealed || salt->size() < 8) return damaged();
  auto keys = internal::DeriveKeys(passphrase, *salt, static_cast<std::uint64_t>(*n), kR, kP);
  if (!keys) return damaged();
  // The size is compared first so that CRYPTO_memcmp stays within both buffers; its running time
  // does not depend on where the bytes differ. A mismatch ends here, before any decryption.
  if (check->size() != keys->check.size() ||
      CRYPTO_memcmp(check->data(), keys->check.data(), keys->check.size()) != 0) {
    return failure::Fail(std::string(kErrWrongPassphrase));
  }
  // Without the lower bound on the sealed size, the subtraction that sizes the plain text would
  // wrap around.
  if (nonce->size() != kNonceSize || sealed->size() < cipher::kTagSize) return damaged();
  // Uses the base64 strings as they stand in the file, so the result equals the header that was
  // sealed. The indentation of the envelope does not matter, because the header is written again
  // in compact form.
  const std::string aad = tree::WriteJSON(Header(*n, *r, *p, *salt_text, *check_text));
  auto aead = cipher::Aead::New(cipher::AeadAlgo::kAes256Gcm, keys->aes);
  OPENSSL_cleanse(keys->aes.data(), keys->aes.size());
  if (!aead) return damaged();
  std::string plain(sealed->size() - cipher::kTagSize, '\0');
  // Fails if the header, the nonce, the ciphertext or the tag differs from what was sealed; the
  // buffer is then dropped and none of its content is returned.
  if (!aead->Open(reinterpret_cast<const std::uint8_t*>(nonce->data()),
                  reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size(),
                  reinterpret_cast<std::uint8_t*>(plain.data()), cipher::View(aad))) {
    return damaged();
  }
  return plain;
}

}  // namespace ostrel::backup
