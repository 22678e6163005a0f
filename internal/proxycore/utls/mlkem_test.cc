#include "internal/proxycore/utls/mlkem.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/keccak.h"
#include "internal/proxycore/utls/keys.h"

namespace ostrel::proxycore::utls::mlkem {
namespace {

std::string Sha256Hex(std::span<const std::uint8_t> b) { return cipher::Hex(Digest(EVP_sha256(), b)); }

Seed Counting(std::uint8_t from) {
  Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(from + i);
  return s;
}

// J(z || c) of FIPS 203: SHAKE-256, 32 bytes; z is the key's last 32 bytes.
Secret ImplicitRejection(const DecapsKey& key, std::span<const std::uint8_t> c) {
  Secret out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, key.bytes.data() + kDecapsKeySize - 32, 32);
  EVP_DigestUpdate(ctx, c.data(), c.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

// Seeds 00..3f and message 40..5f, as @noble/post-quantum computes them
// (digests of the key and ciphertext bytes), with the four-way Keccak in
// both its forms; and decapsulation by a key rebuilt from its bytes alone,
// which expands its matrix again.
TEST(MlKem, FixedSeedsGiveTheReferenceOutputs) {
  for (bool portable : {false, true}) {
    keccak::UsePortablePermutations(portable);
    KeyPair k = GenerateKey(Counting(0x00), Counting(0x20));
    auto e = Encapsulate(k.encaps_key, Counting(0x40));
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(Sha256Hex(k.encaps_key), "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9");
    EXPECT_EQ(Sha256Hex(k.decaps_key.bytes), "dac268bde6a8dd238e9887117d6b664e7a7a9350ad6b7c08a948e504809572a5");
    EXPECT_EQ(Sha256Hex(e->ciphertext), "dbf4e9aa48b078ad46ec1c9c47bda8c2d2fec9d0e7a21bd48d2238a2abedb856");
    EXPECT_EQ(cipher::Hex(e->secret), "9cddd089ffe70e3996e76f7c8d06746df34d07e8657bc0fcf2bb0e1c3084aea1");
    DecapsKey bare;
    bare.bytes = k.decaps_key.bytes;
    for (const DecapsKey* key : {&k.decaps_key, &bare}) {
      auto s = Decapsulate(*key, e->ciphertext);
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, e->secret) << (key == &bare ? "from bytes" : "as generated");
    }
  }
  keccak::UsePortablePermutations(false);
}

TEST(MlKem, RoundTripsWithTheStandardsSizes) {
  for (int i = 0; i < 20; ++i) {
    KeyPair k = GenerateKey();
    ASSERT_EQ(k.encaps_key.size(), 1184u);
    auto e = Encapsulate(k.encaps_key);
    ASSERT_TRUE(e) << e.error().message;
    ASSERT_EQ(e->ciphertext.size(), 1088u);
    auto s = Decapsulate(k.decaps_key, e->ciphertext);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, e->secret);
    EXPECT_NE(*s, ImplicitRejection(k.decaps_key, e->ciphertext));
  }
}

TEST(MlKem, TamperedCiphertextGivesTheImplicitRejectionSecret) {
  KeyPair k = GenerateKey();
  auto e = Encapsulate(k.encaps_key);
  ASSERT_TRUE(e);
  for (std::size_t at : {std::size_t{0}, std::size_t{500}, kCiphertextSize - 1}) {
    auto c = e->ciphertext;
    c[at] ^= 0x04;
    auto s = Decapsulate(k.decaps_key, c);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, ImplicitRejection(k.decaps_key, c)) << "byte " << at;
  }
  // Another key's ciphertext: rejected the same way.
  KeyPair other = GenerateKey();
  auto s = Decapsulate(other.decaps_key, e->ciphertext);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, ImplicitRejection(other.decaps_key, e->ciphertext));
}

TEST(MlKem, RejectsMalformedInput) {
  KeyPair k = GenerateKey();
  auto ek = k.encaps_key;
  EXPECT_FALSE(Encapsulate(std::span(ek).first(1183)));
  ek[0] = 0xff;
  ek[1] |= 0x0f;  // first coefficient 4095, not below q
  EXPECT_FALSE(Encapsulate(ek));
  ek = k.encaps_key;
  ek[1] = static_cast<std::uint8_t>((ek[1] & 0xf0) | 0x0d);
  ek[0] = 0x01;  // 3329 = q exactly
  EXPECT_FALSE(Encapsulate(ek));
  EXPECT_FALSE(Decapsulate(k.decaps_key, std::vector<std::uint8_t>(1087)));
  EXPECT_FALSE(Decapsulate(k.decaps_key, std::vector<std::uint8_t>(1089)));
}

}  // namespace
}  // namespace ostrel::proxycore::utls::mlkem
