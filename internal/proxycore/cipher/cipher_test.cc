/*
 * Checks the cipher helpers against published vectors, known checksums and OpenSSL's own SHAKE128.
 * The AEAD round trip runs the same steps for all four algorithms and so covers both library
 * paths. Inputs and expected values are written as hexadecimal and pass through FromHex and Hex.
 */
#include "internal/proxycore/cipher/cipher.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace ostrel::proxycore::cipher {
namespace {

// Takes two digits per byte and drops an odd digit at the end; text that is not hexadecimal makes
// std::stoi throw.
Bytes FromHex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(AeadTest, SealOpenInPlaceAndTamper) {
  for (AeadAlgo algo : {AeadAlgo::kAes128Gcm, AeadAlgo::kAes256Gcm, AeadAlgo::kChaCha20Poly1305,
                        AeadAlgo::kXChaCha20Poly1305}) {
    // Adds the algorithm's number to a failure message, since all of them share these lines.
    SCOPED_TRACE(static_cast<int>(algo));
    Bytes key(KeySize(algo), 7);
    auto a = Aead::New(algo, key);
    ASSERT_TRUE(a);
    Bytes nonce(NonceSize(algo), 1);
    std::string msg = "hello, in-place world";
    Bytes buf(msg.begin(), msg.end());
    // Sealing in place needs 16 more bytes after the message for the tag.
    buf.resize(msg.size() + kTagSize);
    a->Seal(nonce.data(), buf.data(), msg.size(), buf.data(), View("ad"));
    EXPECT_NE(std::string(buf.begin(), buf.begin() + msg.size()), msg);

    // Opening in place overwrites its input, so it works on a copy and buf stays sealed for the
    // cases below.
    Bytes copy = buf;
    Bytes plain(msg.size());
    ASSERT_TRUE(a->Open(nonce.data(), copy.data(), copy.size(), plain.data(), View("ad")));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), msg);
    ASSERT_TRUE(a->Open(nonce.data(), copy.data(), copy.size(), copy.data(), View("ad")));  // in place
    EXPECT_EQ(std::string(copy.begin(), copy.begin() + msg.size()), msg);

    // One flipped ciphertext bit, different additional data and a different nonce must each be
    // refused. Every case starts again from buf, because a failed Open may have changed its
    // buffer.
    Bytes bad = buf;
    bad[3] ^= 1;
    EXPECT_FALSE(a->Open(nonce.data(), bad.data(), bad.size(), bad.data(), View("ad")));
    bad = buf;
    EXPECT_FALSE(a->Open(nonce.data(), bad.data(), bad.size(), bad.data(), View("other ad")));
    Bytes other_nonce(NonceSize(algo), 2);
    bad = buf;
    EXPECT_FALSE(a->Open(other_nonce.data(), bad.data(), bad.size(), bad.data(), View("ad")));
  }
  // 16 bytes would suit AES-128, so this shows that the size is checked against the chosen
  // algorithm.
  EXPECT_FALSE(Aead::New(AeadAlgo::kAes256Gcm, Bytes(16)));
}

TEST(AeadTest, ChaChaMatchesRfc8439) {
  // RFC 8439 section 2.8.2.
  auto key = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = FromHex("070000004041424344454647");
  auto ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  std::string msg =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  auto a = Aead::New(AeadAlgo::kChaCha20Poly1305, key);
  ASSERT_TRUE(a);
  Bytes out(msg.size() + kTagSize);
  a->Seal(nonce.data(), reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(), out.data(), ad);
  // Compares the first 16 ciphertext bytes and then the tag, which depends on the whole ciphertext
  // and on ad.
  EXPECT_EQ(Hex(std::span(out).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(Hex(std::span(out).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(KdfTest, HkdfSha1Rfc5869Case4) {
  // 42 bytes is more than two SHA-1 outputs of 20, so the expansion has to run a third round and
  // cut it to 2 bytes.
  auto okm = HkdfSha1(Bytes(11, 0x0b), FromHex("000102030405060708090a0b0c"),
                      FromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(Hex(okm), "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST(KdfTest, BytesToKeyMatchesOpenSslCli) {
  // openssl enc -aes-256-cbc -k 'barfoo!' -P -nosalt -md md5
  EXPECT_EQ(Hex(BytesToKey("barfoo!", 32)), "b3adc47839e047eb228870526dc8fc30b347287ffca3045dcea06b3fdf090acb");
  // The 16-byte key equals the first half of the 32-byte one, since both start with the same MD5
  // block.
  EXPECT_EQ(Hex(BytesToKey("barfoo!", 16)), "b3adc47839e047eb228870526dc8fc30");
}

TEST(DigestTest, ChecksumsOfKnownInput) {
  // 0xCBF43926 is the customary check value of this CRC for the digits 1 to 9.
  EXPECT_EQ(Crc32(View("123456789")), 0xCBF43926u);
  EXPECT_EQ(Fnv1a32(View("")), 2166136261u);
  EXPECT_EQ(Fnv1a32(View("a")), 0xE40C292Cu);
  auto d = Sha224(View("abc"));
  EXPECT_EQ(Hex(d), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
}

TEST(Shake128Test, StreamMatchesOneShot) {
  // The lengths surround the 168-byte rate: 167 puts both padding marks into one byte, 168 leaves
  // the padding a block of its own, and 200 continues into a second block.
  for (std::size_t seed_len : {0u, 16u, 167u, 168u, 200u}) {
    Bytes seed(seed_len);
    for (std::size_t i = 0; i < seed_len; ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
    // 1000 bytes of output reach into the sixth block, so the stream has to permute several times
    // while reading.
    Bytes want(1000);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
    EVP_DigestUpdate(c, seed.data(), seed.size());
    EVP_DigestFinalXOF(c, want.data(), want.size());
    EVP_MD_CTX_free(c);

    Shake128 s(seed);
    Bytes got;
    while (got.size() < want.size()) {  // reads of 2 and 3 bytes cross block ends
      Bytes part(got.size() % 2 ? 3 : 2);
      s.Read(part);
      got.insert(got.end(), part.begin(), part.end());
    }
    got.resize(want.size());
    EXPECT_EQ(got, want) << "seed " << seed_len;
  }
}

TEST(AesBlockTest, RoundTripAndFips197) {
  auto key = FromHex("000102030405060708090a0b0c0d0e0f");
  auto block = FromHex("00112233445566778899aabbccddeeff");
  AesEncryptBlock(key, block.data());
  EXPECT_EQ(Hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // Decrypts the buffer that was just encrypted, so the second check also proves that both
  // directions work in place.
  AesDecryptBlock(key, block.data());
  EXPECT_EQ(Hex(block), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace ostrel::proxycore::cipher
