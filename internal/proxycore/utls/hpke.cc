#include "internal/proxycore/utls/hpke.h"

#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "internal/failure/try.h"
#include "internal/proxycore/utls/keys.h"

namespace ostrel::proxycore::utls::hpke {
namespace {

constexpr std::size_t kX25519Size = 32;

void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void Append(Bytes& b, ByteSpan s) { b.insert(b.end(), s.begin(), s.end()); }
void AppendU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

Bytes KemSuiteId() {
  Bytes id;
  Append(id, "KEM");
  AppendU16(id, kKemX25519Sha256);
  return id;
}

Bytes SuiteId(const Suite& s) {
  Bytes id;
  Append(id, "HPKE");
  AppendU16(id, s.kem);
  AppendU16(id, s.kdf);
  AppendU16(id, s.aead);
  return id;
}

Bytes LabeledExtract(ByteSpan suite_id, ByteSpan salt, std::string_view label, ByteSpan ikm) {
  Bytes in;
  Append(in, "HPKE-v1");
  Append(in, suite_id);
  Append(in, label);
  Append(in, ikm);
  return Extract(EVP_sha256(), salt, in);
}

Bytes LabeledExpand(ByteSpan suite_id, ByteSpan prk, std::string_view label, ByteSpan info, std::size_t len) {
  Bytes in;
  AppendU16(in, static_cast<std::uint16_t>(len));
  Append(in, "HPKE-v1");
  Append(in, suite_id);
  Append(in, label);
  Append(in, info);
  return Expand(EVP_sha256(), prk, in, len);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

failure::Result<PkeyPtr> PrivateKey(ByteSpan sk) {
  if (sk.size() != kX25519Size) return failure::Fail("hpke: the private key is not 32 bytes");
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size()), EVP_PKEY_free);
  if (!k) return failure::Fail("hpke: bad private key");
  return k;
}

Bytes PublicOf(EVP_PKEY* k) {
  Bytes pk(kX25519Size);
  std::size_t n = pk.size();
  EVP_PKEY_get_raw_public_key(k, pk.data(), &n);
  pk.resize(n);
  return pk;
}

failure::Result<Bytes> Dh(EVP_PKEY* sk, ByteSpan peer) {
  if (peer.size() != kX25519Size) return failure::Fail("hpke: the public key is not 32 bytes");
  PkeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()), EVP_PKEY_free);
  if (!pk) return failure::Fail("hpke: bad public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(sk, nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes out(kX25519Size);
  std::size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != kX25519Size) {
    return failure::Fail("hpke: key agreement failed");
  }
  // A low-order peer key gives all zeros.
  std::uint8_t any = 0;
  for (auto b : out) any |= b;
  if (!any) return failure::Fail("hpke: the public key is of low order");
  return out;
}

Bytes SharedSecret(ByteSpan dh, ByteSpan enc, ByteSpan pk_r) {
  Bytes kem_id = KemSuiteId();
  Bytes prk = LabeledExtract(kem_id, {}, "eae_prk", dh);
  Bytes context(enc.begin(), enc.end());
  Append(context, pk_r);
  return LabeledExpand(kem_id, prk, "shared_secret", context, 32);
}

std::optional<cipher::AeadAlgo> AeadOf(std::uint16_t id) {
  switch (id) {
    case kAes128Gcm: return cipher::AeadAlgo::kAes128Gcm;
    case kAes256Gcm: return cipher::AeadAlgo::kAes256Gcm;
    case kChaCha20Poly1305: return cipher::AeadAlgo::kChaCha20Poly1305;
  }
  return std::nullopt;
}

}  // namespace

bool Supported(const Suite& s) {
  return s.kem == kKemX25519Sha256 && s.kdf == kKdfSha256 && AeadOf(s.aead).has_value();
}

failure::Result<KeyPair> DeriveKeyPair(ByteSpan ikm) {
  Bytes kem_id = KemSuiteId();
  Bytes prk = LabeledExtract(kem_id, {}, "dkp_prk", ikm);
  Bytes sk = LabeledExpand(kem_id, prk, "sk", {}, kX25519Size);
  OSTREL_TRY_ASSIGN(auto k, PrivateKey(sk));
  return KeyPair{sk, PublicOf(k.get())};
}

failure::Result<KeyPair> GenerateKeyPair() {
  Bytes ikm(32);
  cipher::RandomBytes(ikm);
  return DeriveKeyPair(ikm);
}

failure::Result<Context> KeySchedule(const Suite& suite, ByteSpan shared_secret, ByteSpan info) {
  auto algo = AeadOf(suite.aead);
  if (!Supported(suite) || !algo) return failure::Fail("hpke: unsupported cipher suite");
  Bytes id = SuiteId(suite);
  Bytes psk_id_hash = LabeledExtract(id, {}, "psk_id_hash", {});
  Bytes info_hash = LabeledExtract(id, {}, "info_hash", info);
  Bytes ks_context{0x00};  // mode_base
  Append(ks_context, psk_id_hash);
  Append(ks_context, info_hash);
  Bytes secret = LabeledExtract(id, shared_secret, "secret", {});
  Bytes key = LabeledExpand(id, secret, "key", ks_context, cipher::KeySize(*algo));
  OSTREL_TRY_ASSIGN(auto aead, cipher::Aead::New(*algo, key));
  Context c(suite, std::move(aead));
  c.key_ = std::move(key);
  c.base_nonce_ = LabeledExpand(id, secret, "base_nonce", ks_context, cipher::NonceSize(*algo));
  c.exporter_secret_ = LabeledExpand(id, secret, "exp", ks_context, 32);
  return c;
}

Bytes Context::Nonce() const {
  Bytes n = base_nonce_;
  for (std::size_t i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return n;
}

failure::Result<Bytes> Context::Seal(ByteSpan aad, ByteSpan plaintext) {
  if (seq_ == UINT64_MAX) return failure::Fail("hpke: message limit reached");
  Bytes out(plaintext.size() + cipher::kTagSize);
  Bytes nonce = Nonce();
  aead_.Seal(nonce.data(), plaintext.data(), plaintext.size(), out.data(), aad);
  ++seq_;
  return out;
}

failure::Result<Bytes> Context::Open(ByteSpan aad, ByteSpan ciphertext) {
  if (ciphertext.size() < cipher::kTagSize) return failure::Fail("hpke: ciphertext too short");
  if (seq_ == UINT64_MAX) return failure::Fail("hpke: message limit reached");
  Bytes out(ciphertext.size() - cipher::kTagSize);
  Bytes nonce = Nonce();
  if (!aead_.Open(nonce.data(), ciphertext.data(), ciphertext.size(), out.data(), aad)) {
    return failure::Fail("hpke: decryption failed");
  }
  ++seq_;
  return out;
}

Bytes Context::Export(ByteSpan exporter_context, std::size_t length) const {
  return LabeledExpand(SuiteId(suite_), exporter_secret_, "sec", exporter_context, length);
}

failure::Result<Sender> SetupBaseS(const Suite& suite, ByteSpan public_key, ByteSpan info,
                                   std::optional<ByteSpan> ephemeral_ikm) {
  if (!Supported(suite)) return failure::Fail("hpke: unsupported cipher suite");
  OSTREL_TRY_ASSIGN(auto eph, ephemeral_ikm ? DeriveKeyPair(*ephemeral_ikm) : GenerateKeyPair());
  OSTREL_TRY_ASSIGN(auto sk, PrivateKey(eph.private_key));
  OSTREL_TRY_ASSIGN(auto dh, Dh(sk.get(), public_key));
  Bytes shared = SharedSecret(dh, eph.public_key, public_key);
  OSTREL_TRY_ASSIGN(auto ctx, KeySchedule(suite, shared, info));
  return Sender{eph.public_key, std::move(shared), std::move(ctx)};
}

failure::Result<Context> SetupBaseR(const Suite& suite, ByteSpan enc, ByteSpan private_key, ByteSpan info) {
  if (!Supported(suite)) return failure::Fail("hpke: unsupported cipher suite");
  OSTREL_TRY_ASSIGN(auto sk, PrivateKey(private_key));
  OSTREL_TRY_ASSIGN(auto dh, Dh(sk.get(), enc));
  return KeySchedule(suite, SharedSecret(dh, enc, PublicOf(sk.get())), info);
}

}  // namespace ostrel::proxycore::utls::hpke
