#include "internal/proxycore/utls/keccak.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string.h>  // explicit_bzero
#include <type_traits>
#include <utility>

namespace ostrel::proxycore::utls::keccak {

namespace {

static_assert(std::endian::native == std::endian::little, "lanes are loaded as little-endian words");

// Four lanes, one per stream: plain vector code that the compiler lowers
// to whatever the function's target has. The helpers taking them by value
// are always inlined, so the calling convention GCC warns about never
// applies.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
using V4 = std::uint64_t __attribute__((vector_size(32)));

template <class T>
[[gnu::always_inline]] inline T Splat(std::uint64_t x) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return x;
  } else {
    return T{x, x, x, x};
  }
}

template <int kN, class T>
[[gnu::always_inline]] inline T Rotl(T x) {
  if constexpr (kN == 0) {
    return x;
  } else {
    return (x << kN) | (x >> (64 - kN));
  }
}

constexpr std::uint64_t kRc[24] = {0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
                                   0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
                                   0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
                                   0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
                                   0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
                                   0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// Rotation of lane x + 5 y; pi moves it to y + 5 ((2 x + 3 y) mod 5), so
// kFrom[j] is the lane that lands at j.
constexpr int kRho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
constexpr std::array<int, 25> kFrom = [] {
  std::array<int, 25> from{};
  for (int i = 0; i < 25; ++i) from[i / 5 + 5 * ((2 * (i % 5) + 3 * (i / 5)) % 5)] = i;
  return from;
}();

// One round from a into e. Everything is indexed by constants (templates,
// not loops) so that both states stay in registers as far as they fit;
// chi goes row by row, keeping five rotated lanes live.
template <int kJ, class T>
[[gnu::always_inline]] inline T Moved(const T* a, const T* d) {
  constexpr int i = kFrom[kJ];
  return Rotl<kRho[i]>(T(a[i] ^ d[i % 5]));
}
template <int kY, class T>
[[gnu::always_inline]] inline void Row(const T* a, const T* d, T* e) {
  const T b0 = Moved<5 * kY>(a, d), b1 = Moved<5 * kY + 1>(a, d), b2 = Moved<5 * kY + 2>(a, d),
          b3 = Moved<5 * kY + 3>(a, d), b4 = Moved<5 * kY + 4>(a, d);
  e[5 * kY] = b0 ^ (~b1 & b2);
  e[5 * kY + 1] = b1 ^ (~b2 & b3);
  e[5 * kY + 2] = b2 ^ (~b3 & b4);
  e[5 * kY + 3] = b3 ^ (~b4 & b0);
  e[5 * kY + 4] = b4 ^ (~b0 & b1);
}
template <class T>
[[gnu::always_inline]] inline void Round(const T* a, T* e, std::uint64_t rc) {
  const T c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20], c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21],
          c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22], c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23],
          c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const T d[5] = {c4 ^ Rotl<1>(c1), c0 ^ Rotl<1>(c2), c1 ^ Rotl<1>(c3), c2 ^ Rotl<1>(c4), c3 ^ Rotl<1>(c0)};
  Row<0>(a, d, e), Row<1>(a, d, e), Row<2>(a, d, e), Row<3>(a, d, e), Row<4>(a, d, e);
  e[0] ^= Splat<T>(rc);
}

// The 24 rounds, two a step between two local states; T is one lane or four.
template <class T>
[[gnu::always_inline]] inline void Rounds(T* s) {
  T a[25], e[25];
  std::memcpy(a, s, sizeof a);
  for (int r = 0; r < 24; r += 2) {
    Round(a, e, kRc[r]);
    Round(e, a, kRc[r + 1]);
  }
  std::memcpy(s, a, sizeof a);
}

// Each permutation in its portable form and, where the processor has
// them, with AVX2 (four lanes) and BMI's and-not and three-operand rotate
// (one lane).
void PermutePortable(std::uint64_t* s) { Rounds(s); }
void Permute4Portable(V4* s) { Rounds(s); }
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2,bmi,bmi2")]] void PermuteBmi(std::uint64_t* s) { Rounds(s); }
[[gnu::target("avx2,bmi,bmi2")]] void Permute4Avx2(V4* s) { Rounds(s); }
bool HaveAvx2Bmi() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
#else
bool HaveAvx2Bmi() { return false; }
#define PermuteBmi PermutePortable
#define Permute4Avx2 Permute4Portable
#endif

using PermuteFn = void (*)(std::uint64_t*);
using Permute4Fn = void (*)(V4*);
// Chosen on first use, so that a caller during another file's static
// initialisation finds them set.
std::atomic<PermuteFn>& Permute1() {
  static std::atomic<PermuteFn> fn{HaveAvx2Bmi() ? PermuteBmi : PermutePortable};
  return fn;
}
std::atomic<Permute4Fn>& Permute4() {
  static std::atomic<Permute4Fn> fn{HaveAvx2Bmi() ? Permute4Avx2 : Permute4Portable};
  return fn;
}

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

void Permute(State& s) { Permute1().load(std::memory_order_relaxed)(s.data()); }

Sponge::~Sponge() { explicit_bzero(s_.data(), sizeof s_); }

Sponge& Sponge::Absorb(std::span<const std::uint8_t> in) {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  auto* bytes = reinterpret_cast<std::uint8_t*>(s_.data());
  // Whole lanes where the input and the position line up, bytes around them.
  while (n > 0) {
    if (pos_ % 8 == 0 && n >= 8) {
      std::size_t lanes = std::min(n, rate_ - pos_) / 8;
      for (std::size_t i = 0; i < lanes; ++i) s_[pos_ / 8 + i] ^= Load64(p + 8 * i);
      pos_ += 8 * lanes, p += 8 * lanes, n -= 8 * lanes;
    } else {
      bytes[pos_++] ^= *p++;
      --n;
    }
    if (pos_ == rate_) Permute(s_), pos_ = 0;
  }
  return *this;
}

void Sponge::Squeeze(std::uint8_t* out, std::size_t n) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(s_.data());
  if (!squeezing_) {
    bytes[pos_] ^= domain_;
    bytes[rate_ - 1] ^= 0x80;
    Permute(s_);
    pos_ = 0, squeezing_ = true;
  }
  while (n > 0) {
    if (pos_ == rate_) Permute(s_), pos_ = 0;
    std::size_t k = std::min(n, rate_ - pos_);
    std::memcpy(out, bytes + pos_, k);
    pos_ += k, out += k, n -= k;
  }
}

Shake4::Shake4(std::size_t rate, const std::array<const std::uint8_t*, 4>& in, std::size_t len) : rate_(rate) {
  // Lane l of stream i at 4 l + i; the input's whole lanes, then its tail
  // with the padding.
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t l = 0;
    for (; 8 * l + 8 <= len; ++l) s_[4 * l + i] = Load64(in[i] + 8 * l);
    std::uint8_t tail[8] = {};
    std::memcpy(tail, in[i] + 8 * l, len - 8 * l);
    tail[len - 8 * l] = kShakeDomain;
    s_[4 * l + i] = Load64(tail);
    s_[4 * (rate / 8 - 1) + i] ^= std::uint64_t{0x80} << 56;
  }
}

Shake4::~Shake4() { explicit_bzero(s_.data(), sizeof s_); }

void Shake4::SqueezeBlock(const std::array<std::uint8_t*, 4>& out) {
  Permute4().load(std::memory_order_relaxed)(reinterpret_cast<V4*>(s_.data()));
  for (std::size_t l = 0; l < rate_ / 8; ++l) {
    for (std::size_t i = 0; i < 4; ++i) std::memcpy(out[i] + 8 * l, &s_[4 * l + i], 8);
  }
}

void UsePortablePermutations(bool on) {
  const bool fast = !on && HaveAvx2Bmi();
  Permute1().store(fast ? PermuteBmi : PermutePortable);
  Permute4().store(fast ? Permute4Avx2 : Permute4Portable);
}

}  // namespace ostrel::proxycore::utls::keccak
