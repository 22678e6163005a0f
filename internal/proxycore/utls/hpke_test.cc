#include "internal/proxycore/utls/hpke.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/keys.h"
#include "internal/text/text.h"

namespace ostrel::proxycore::utls::hpke {
namespace {

Bytes Unhex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(text::HexValue(h[i]) * 16 + text::HexValue(h[i + 1])));
  }
  return b;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string Hex(ByteSpan b) { return cipher::Hex(b); }

// OpenSSL's own HKDF, as an independent reference for ours.
Bytes OpensslHkdf(ByteSpan salt, ByteSpan ikm, ByteSpan info, std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params{
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size())};
  // An absent salt is the hash's length of zeros.
  if (!salt.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                       salt.size()));
  }
  if (!info.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                       info.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params.data()), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(HkdfTest, MatchesRfc5869AndOpenssl) {
  // RFC 5869 test case 1.
  Bytes ikm(22, 0x0b), salt = Unhex("000102030405060708090a0b0c"), info = Unhex("f0f1f2f3f4f5f6f7f8f9");
  Bytes prk = Extract(EVP_sha256(), salt, ikm);
  EXPECT_EQ(Hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(Hex(Expand(EVP_sha256(), prk, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt, empty info and outputs across several blocks, against OpenSSL.
  for (std::size_t len : {1u, 32u, 33u, 64u, 100u, 255u}) {
    for (const Bytes& s : {Bytes{}, salt, Bytes(80, 0x5a)}) {
      EXPECT_EQ(Expand(EVP_sha256(), Extract(EVP_sha256(), s, ikm), {}, len), OpensslHkdf(s, ikm, {}, len))
          << len << " " << s.size();
    }
  }
}

// RFC 9180 Appendix A, mode_base with DHKEM(X25519, HKDF-SHA256) and
// HKDF-SHA256: the schedule, the first sealed message and the exports.
struct Vector {
  const char* name;
  std::uint16_t aead;
  const char *ikm_e, *pk_em, *ikm_r, *sk_rm, *pk_rm, *shared_secret, *key, *base_nonce, *exporter_secret,
      *first_ct;
};

const Vector kVectors[] = {
    {"aes128gcm", kAes128Gcm, "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
     "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
     "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
     "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
     "",
     "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc", "4531685d41d65f03dc48f6b8302c05b0",
     "56d890e5accaaf011cff4b7d", "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
    {"chacha20poly1305", kChaCha20Poly1305, "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
     "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
     "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
     "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7",
     "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91", "5c4d98150661b848853b547f", "",
     "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
};

TEST(HpkeTest, PublishedVectors) {
  const Bytes info = Str("Ode on a Grecian Urn");
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    Suite suite{kKemX25519Sha256, kKdfSha256, v.aead};
    auto r = DeriveKeyPair(Unhex(v.ikm_r));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Hex(r->private_key), v.sk_rm);
    if (*v.pk_rm) EXPECT_EQ(Hex(r->public_key), v.pk_rm);
    Bytes ikm_e = Unhex(v.ikm_e);
    auto s = SetupBaseS(suite, r->public_key, info, ByteSpan(ikm_e));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(Hex(s->enc), v.pk_em);
    EXPECT_EQ(Hex(s->shared_secret), v.shared_secret);
    EXPECT_EQ(Hex(s->context.key()), v.key);
    EXPECT_EQ(Hex(s->context.base_nonce()), v.base_nonce);
    if (*v.exporter_secret) EXPECT_EQ(Hex(s->context.exporter_secret()), v.exporter_secret);
    auto ct = s->context.Seal(Str("Count-0"), Str("Beauty is truth, truth beauty"));
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(Hex(*ct), v.first_ct);
    auto rc = SetupBaseR(suite, s->enc, r->private_key, info);
    ASSERT_TRUE(rc.has_value());
    auto pt = rc->Open(Str("Count-0"), *ct);
    ASSERT_TRUE(pt.has_value());
    EXPECT_EQ(*pt, Str("Beauty is truth, truth beauty"));
  }
}

TEST(HpkeTest, PublishedExports) {
  const Vector& v = kVectors[0];
  auto r = DeriveKeyPair(Unhex(v.ikm_r));
  ASSERT_TRUE(r.has_value());
  Bytes ikm_e = Unhex(v.ikm_e);
  auto s = SetupBaseS(Suite{}, r->public_key, Str("Ode on a Grecian Urn"), ByteSpan(ikm_e));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Hex(s->context.Export({}, 32)), "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee");
  EXPECT_EQ(Hex(s->context.Export(Bytes{0x00}, 32)),
            "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5");
  EXPECT_EQ(Hex(s->context.Export(Str("TestContext"), 32)),
            "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931");
}

TEST(HpkeTest, RoundTripEachAead) {
  for (std::uint16_t aead : {kAes128Gcm, kAes256Gcm, kChaCha20Poly1305}) {
    SCOPED_TRACE(aead);
    Suite suite{kKemX25519Sha256, kKdfSha256, aead};
    auto r = GenerateKeyPair();
    ASSERT_TRUE(r.has_value());
    auto s = SetupBaseS(suite, r->public_key, Str("info"));
    ASSERT_TRUE(s.has_value());
    auto rc = SetupBaseR(suite, s->enc, r->private_key, Str("info"));
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(s->context.Export(Str("x"), 48), rc->Export(Str("x"), 48));
    // Messages must be opened in the order sealed; a failed open leaves the
    // sequence where it was.
    std::vector<Bytes> cts;
    for (int i = 0; i < 4; ++i) cts.push_back(*s->context.Seal(Str("aad"), Bytes(i * 50, std::uint8_t(i))));
    EXPECT_NE(cts[0], *SetupBaseS(suite, r->public_key, Str("info"))->context.Seal(Str("aad"), Bytes{}));
    EXPECT_FALSE(rc->Open(Str("aad"), cts[1]).has_value());
    EXPECT_FALSE(rc->Open(Str("bad"), cts[0]).has_value());
    for (int i = 0; i < 4; ++i) {
      auto pt = rc->Open(Str("aad"), cts[i]);
      ASSERT_TRUE(pt.has_value()) << i;
      EXPECT_EQ(*pt, Bytes(i * 50, std::uint8_t(i)));
    }
    EXPECT_EQ(rc->sequence(), 4u);
    // Another info or another key gives another context.
    auto other_info = SetupBaseR(suite, s->enc, r->private_key, Str("other"));
    ASSERT_TRUE(other_info.has_value());
    EXPECT_FALSE(other_info->Open(Str("aad"), cts[0]).has_value());
    auto other_key = SetupBaseR(suite, s->enc, GenerateKeyPair()->private_key, Str("info"));
    ASSERT_TRUE(other_key.has_value());
    EXPECT_FALSE(other_key->Open(Str("aad"), cts[0]).has_value());
  }
}

TEST(HpkeTest, RejectsBadKeysAndSuites) {
  auto r = GenerateKeyPair();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(SetupBaseS(Suite{}, Bytes(32, 0), {}).has_value());  // low order point
  EXPECT_FALSE(SetupBaseS(Suite{}, Bytes(31, 7), {}).has_value());
  EXPECT_FALSE(SetupBaseR(Suite{}, Bytes(32, 0), r->private_key, {}).has_value());
  EXPECT_FALSE(SetupBaseR(Suite{}, r->public_key, Bytes(16, 1), {}).has_value());
  for (Suite bad : {Suite{0x0010, kKdfSha256, kAes128Gcm}, Suite{kKemX25519Sha256, 0x0002, kAes128Gcm},
                    Suite{kKemX25519Sha256, kKdfSha256, 0xffff}}) {
    EXPECT_FALSE(Supported(bad));
    EXPECT_FALSE(SetupBaseS(bad, r->public_key, {}).has_value());
  }
}

}  // namespace
}  // namespace ostrel::proxycore::utls::hpke
