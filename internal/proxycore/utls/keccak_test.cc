#include "internal/proxycore/utls/keccak.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::proxycore::utls::keccak {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 3));
  return v;
}

std::vector<std::uint8_t> Evp(const EVP_MD* md, std::span<const std::uint8_t> in, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  if ((EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) {
    EVP_DigestFinalXOF(ctx, out.data(), n);
  } else {
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

struct Hash {
  const char* name;
  const EVP_MD* md;
  std::size_t rate;
  std::uint8_t domain;
  std::size_t out;
};

// Every hash against OpenSSL for inputs on both sides of each rate, fed in
// uneven pieces, and XOF output taken in pieces across blocks; with the
// permutation for BMI and the portable one.
TEST(Keccak, SpongesMatchOpenSsl) {
  const Hash hashes[] = {{"SHA3-256", EVP_sha3_256(), kSha3_256Rate, kSha3Domain, 32},
                         {"SHA3-512", EVP_sha3_512(), kSha3_512Rate, kSha3Domain, 64},
                         {"SHAKE128", EVP_shake128(), kShake128Rate, kShakeDomain, 600},
                         {"SHAKE256", EVP_shake256(), kShake256Rate, kShakeDomain, 300}};
  for (bool portable : {false, true}) {
    UsePortablePermutations(portable);
    for (const Hash& h : hashes) {
      for (std::size_t len : {0, 1, 7, 8, 9, 33, 34, 71, 72, 73, 135, 136, 137, 167, 168, 169, 1120, 1184}) {
        auto in = Pattern(len, static_cast<std::uint8_t>(len));
        std::vector<std::uint8_t> got(h.out);
        Sponge s(h.rate, h.domain);
        // pieces of 5, then the rest: unaligned starts for the lane loads
        std::size_t cut = std::min<std::size_t>(5, len);
        s.Absorb(std::span(in).first(cut)).Absorb(std::span(in).subspan(cut));
        std::size_t first = std::min<std::size_t>(h.out, 50);
        s.Squeeze(got.data(), first);
        s.Squeeze(got.data() + first, h.out - first);
        EXPECT_EQ(got, Evp(h.md, in, h.out)) << h.name << " of " << len << " bytes" << (portable ? ", portable" : "");
      }
    }
  }
  UsePortablePermutations(false);
}

// Four streams at once give each stream's own SHAKE output, block after
// block, in the AVX2 forms and the portable ones.
TEST(Keccak, FourStreamsMatchOneAtATime) {
  for (bool portable : {false, true}) {
    UsePortablePermutations(portable);
    for (auto [rate, len] : {std::pair{kShake128Rate, std::size_t{34}}, std::pair{kShake256Rate, std::size_t{33}},
                             std::pair{kShake128Rate, std::size_t{8}}, std::pair{kShake256Rate, std::size_t{135}}}) {
      std::vector<std::uint8_t> in[4];
      for (int i = 0; i < 4; ++i) in[i] = Pattern(len, static_cast<std::uint8_t>(40 * i + 1));
      in[3] = in[2];  // two equal streams stay equal
      Shake4 four(rate, {in[0].data(), in[1].data(), in[2].data(), in[3].data()}, len);
      std::vector<std::uint8_t> got[4];
      for (auto& g : got) g.resize(3 * rate);
      for (std::size_t b = 0; b < 3; ++b) {
        four.SqueezeBlock(
            {got[0].data() + b * rate, got[1].data() + b * rate, got[2].data() + b * rate, got[3].data() + b * rate});
      }
      for (int i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> want(3 * rate);
        Sponge one(rate, kShakeDomain);
        one.Absorb(in[i]).Squeeze(want.data(), want.size());
        EXPECT_EQ(got[i], want) << "rate " << rate << ", " << len << " bytes, stream " << i
                                << (portable ? ", portable" : "");
      }
    }
  }
  UsePortablePermutations(false);
}

}  // namespace
}  // namespace ostrel::proxycore::utls::keccak
