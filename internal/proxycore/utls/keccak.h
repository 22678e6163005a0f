#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_KECCAK_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_KECCAK_H_

// Keccak-f[1600] and the SHA-3 sponges ML-KEM hashes with: one state at a
// time, and four independent SHAKE streams in one four-wide state (AVX2
// where the processor has it). OpenSSL's EVP costs more in call overhead
// than these short hashes cost in permutations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::proxycore::utls::keccak {

inline constexpr std::size_t kSha3_256Rate = 136, kSha3_512Rate = 72, kShake128Rate = 168, kShake256Rate = 136;
inline constexpr std::uint8_t kSha3Domain = 0x06, kShakeDomain = 0x1f;

using State = std::array<std::uint64_t, 25>;
void Permute(State& s);

// SHA3-256 and SHA3-512 (domain 0x06) or SHAKE (0x1f) by rate: absorb any
// number of pieces, then squeeze; the first squeeze pads.
class Sponge {
 public:
  Sponge(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;
  Sponge& Absorb(std::span<const std::uint8_t> in);
  void Squeeze(std::uint8_t* out, std::size_t n);

 private:
  State s_{};
  std::size_t rate_, pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

// Four SHAKE streams (rate 168 or 136) of inputs of one length shorter
// than a block, squeezed a block at a time.
class Shake4 {
 public:
  Shake4(std::size_t rate, const std::array<const std::uint8_t*, 4>& in, std::size_t len);
  ~Shake4();
  Shake4(const Shake4&) = delete;
  Shake4& operator=(const Shake4&) = delete;
  // The next block of each stream into out[i] (rate bytes each).
  void SqueezeBlock(const std::array<std::uint8_t*, 4>& out);

 private:
  alignas(32) std::array<std::uint64_t, 4 * 25> s_{};  // lane l of stream i at 4 l + i
  std::size_t rate_;
};

// Both permutations in their portable forms also where AVX2 and BMI are
// there (for tests of both paths).
void UsePortablePermutations(bool on);

}  // namespace ostrel::proxycore::utls::keccak

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_KECCAK_H_
