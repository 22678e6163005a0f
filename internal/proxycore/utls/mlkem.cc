#include "internal/proxycore/utls/mlkem.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <string.h>  // explicit_bzero
#include <utility>

#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/keccak.h"

namespace ostrel::proxycore::utls::mlkem {

namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr int kN = 256, kK = 3, kDu = 10, kDv = 4;
constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kPolyBytes = 384, kVecBytes = kK * kPolyBytes;  // ByteEncode12 of a polynomial, a vector
constexpr std::size_t kUBytes = kK * 32 * kDu;

// Coefficients are signed and reduced lazily: the transforms let them grow
// to a few multiples of q between reductions, and only encoding wants them
// in [0, q).
using Poly = std::array<std::int16_t, kN>;
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;
// What DecapsKey::expanded holds.
struct Expanded {
  Matrix a;
  Vec t;
};
static_assert(sizeof(Expanded) == sizeof(DecapsKey::expanded));

constexpr std::int16_t kQ16 = kQ;

// Everything below is 16-bit multiplies, low and high halves, which the
// compiler turns into vector instructions in the loops.
inline std::int16_t MulLo(std::int16_t a, std::int16_t b) { return static_cast<std::int16_t>(a * b); }
inline std::int16_t MulHi(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>((std::int32_t{a} * b) >> 16);
}

// Montgomery's a b / 2^16 mod q, in (-q, q), for |a b| < q 2^15: t = a b / q
// mod 2^16 makes a b - t q a multiple of 2^16, so its high half is the
// difference of the two products' high halves.
inline std::int16_t MontMul(std::int16_t a, std::int16_t b) {
  constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16
  static_assert(static_cast<std::int16_t>(kQInv * kQ16) == 1);
  std::int16_t t = MulLo(MulLo(a, b), kQInv);
  return static_cast<std::int16_t>(MulHi(a, b) - MulHi(t, kQ16));
}

// Barrett's a mod q, centred: in [-(q-1)/2, (q-1)/2] for any int16. The
// quotient is round(a v / 2^26), taken as the high half shifted further.
inline std::int16_t Reduce(std::int16_t a) {
  constexpr std::int16_t kV = ((1 << 26) + kQ / 2) / kQ;
  auto t = static_cast<std::int16_t>((MulHi(a, kV) + (1 << 9)) >> 10);
  return static_cast<std::int16_t>(a - MulLo(t, kQ16));
}
// Any int16 to [0, q) without a branch.
inline std::uint16_t Canon(std::int16_t a) {
  std::int16_t r = Reduce(a);
  return static_cast<std::uint16_t>(r + (kQ16 & (r >> 15)));
}

constexpr std::uint32_t PowMod(std::uint32_t b, std::uint32_t e) {
  std::uint32_t r = 1;
  for (; e > 0; --e) r = r * b % kQ;
  return r;
}
constexpr std::uint32_t BitRev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
// zeta = 17, the 256th root of unity: zeta^BitRev7(i) for the NTT and
// zeta^(2 BitRev7(i) + 1) for the base-case products, both times 2^16 so
// that MontMul by them multiplies by the power itself.
constexpr std::uint32_t kR = (std::uint32_t{1} << 16) % kQ;
struct Tables {
  std::array<std::int16_t, 128> zetas{}, gammas{};
  constexpr Tables() {
    for (std::uint32_t i = 0; i < 128; ++i) {
      zetas[i] = static_cast<std::int16_t>(PowMod(17, BitRev7(i)) * kR % kQ);
      gammas[i] = static_cast<std::int16_t>(PowMod(17, 2 * BitRev7(i) + 1) * kR % kQ);
    }
  }
};
constexpr Tables kTables;

// The arithmetic below is plain loops that the compiler vectorises; these
// are built for AVX2 too and picked at load time where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__)
#define OSTREL_MLKEM_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define OSTREL_MLKEM_CLONES
#endif

// The first four layers' butterflies, a zeta each run of kLen; the length
// is a constant so that the loop is straight vector code.
template <int kLen>
[[gnu::always_inline]] inline void Layer(Poly& f, int& i) {
  for (int start = 0; start < kN; start += 2 * kLen) {
    std::int16_t* __restrict lo = &f[start];
    std::int16_t* __restrict hi = &f[start + kLen];
    const std::int16_t zeta = kTables.zetas[i++];
    // Kept a loop: unrolled first, a run of 16 is no longer vectorised.
#pragma GCC unroll 1
    for (int j = 0; j < kLen; ++j) {
      std::int16_t t = MontMul(zeta, hi[j]);
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}
template <int kLen>
[[gnu::always_inline]] inline void InvLayer(Poly& f, int& i) {
  for (int start = 0; start < kN; start += 2 * kLen) {
    std::int16_t* __restrict lo = &f[start];
    std::int16_t* __restrict hi = &f[start + kLen];
    const std::int16_t zeta = kTables.zetas[i--];
    for (int j = 0; j < kLen; ++j) {
      std::int16_t t = lo[j];
      lo[j] = Reduce(static_cast<std::int16_t>(t + hi[j]));
      hi[j] = MontMul(zeta, static_cast<std::int16_t>(hi[j] - t));
    }
  }
}

// The last three layers (runs of 8, 4 and 2) stay inside blocks of 16
// coefficients, too short for vectors. Transposed, row t holds coefficient
// t of every block, so a butterfly is between two rows with one zeta per
// block: 16-wide again. Block b's group g of run kLen is the transform's
// group k = b (8 / kLen) + g.
using Blocks = std::array<std::array<std::int16_t, 16>, 16>;
template <int kLen>
using BlockZetas = std::array<std::array<std::int16_t, 16>, 8 / kLen>;
template <int kLen, bool kInverse>
constexpr BlockZetas<kLen> MakeBlockZetas() {
  BlockZetas<kLen> z{};
  for (int g = 0; g < 8 / kLen; ++g) {
    for (int b = 0; b < 16; ++b) {
      const int k = b * (8 / kLen) + g;
      z[g][b] = kTables.zetas[kInverse ? 2 * (128 / kLen) - 1 - k : 128 / kLen + k];
    }
  }
  return z;
}
template <int kLen, bool kInverse>
constexpr BlockZetas<kLen> kBlockZetas = MakeBlockZetas<kLen, kInverse>();

[[gnu::always_inline]] inline void Transpose(const std::int16_t* in, Blocks& out) {
  for (int t = 0; t < 16; ++t) {
    for (int b = 0; b < 16; ++b) out[t][b] = in[16 * b + t];
  }
}
[[gnu::always_inline]] inline void TransposeBack(const Blocks& in, std::int16_t* out) {
  for (int b = 0; b < 16; ++b) {
    for (int t = 0; t < 16; ++t) out[16 * b + t] = in[t][b];
  }
}
template <int kLen, bool kInverse>
[[gnu::always_inline]] inline void BlockLayer(Blocks& m) {
  for (int g = 0; g < 8 / kLen; ++g) {
    const std::int16_t* __restrict zeta = kBlockZetas<kLen, kInverse>[g].data();
    for (int t = 2 * kLen * g; t < 2 * kLen * g + kLen; ++t) {
      std::int16_t* __restrict lo = m[t].data();
      std::int16_t* __restrict hi = m[t + kLen].data();
      for (int b = 0; b < 16; ++b) {
        if constexpr (kInverse) {
          std::int16_t x = lo[b];
          lo[b] = Reduce(static_cast<std::int16_t>(x + hi[b]));
          hi[b] = MontMul(zeta[b], static_cast<std::int16_t>(hi[b] - x));
        } else {
          std::int16_t x = MontMul(zeta[b], hi[b]);
          hi[b] = static_cast<std::int16_t>(lo[b] - x);
          lo[b] = static_cast<std::int16_t>(lo[b] + x);
        }
      }
    }
  }
}

// |f| <= q in, centred out. No reduction inside: each layer adds less than
// q, so seven stay below 8q < 2^15.
OSTREL_MLKEM_CLONES void Ntt(Poly& f) {
  int i = 1;
  Layer<128>(f, i), Layer<64>(f, i), Layer<32>(f, i), Layer<16>(f, i);
  Blocks m;
  Transpose(f.data(), m);
  BlockLayer<8, false>(m), BlockLayer<4, false>(m), BlockLayer<2, false>(m);
  TransposeBack(m, f.data());
  for (auto& c : f) c = Reduce(c);
}

// 2^32 / 128 mod q: the inverse transform's 1/128 with the 2^16 the
// products (MulAcc) lack.
constexpr auto kInvScale = static_cast<std::int16_t>(3303 * kR % kQ * kR % kQ);

// Centred in, (-q, q) out, of products that MulAcc summed (the 2^-16 they
// carry is taken off). The sums are reduced where they would outgrow the
// next layer, the differences by the multiply that follows them.
OSTREL_MLKEM_CLONES void InvNtt(Poly& f) {
  Blocks m;
  Transpose(f.data(), m);
  BlockLayer<2, true>(m), BlockLayer<4, true>(m), BlockLayer<8, true>(m);
  TransposeBack(m, f.data());
  int i = 15;
  InvLayer<16>(f, i), InvLayer<32>(f, i), InvLayer<64>(f, i), InvLayer<128>(f, i);
  for (auto& c : f) c = MontMul(c, kInvScale);
}
// 2^32 mod q: MontMul by it takes the products' 2^-16 off.
constexpr auto kMont2 = static_cast<std::int16_t>(kR * kR % kQ);

// acc += a * b / 2^16 in the NTT domain, unreduced: each call adds less
// than 2q, so three stay in range. a and b centred or in [0, q).
OSTREL_MLKEM_CLONES void MulAcc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    std::int16_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    acc[2 * i] = static_cast<std::int16_t>(acc[2 * i] + MontMul(a0, b0) + MontMul(MontMul(a1, b1), kTables.gammas[i]));
    acc[2 * i + 1] = static_cast<std::int16_t>(acc[2 * i + 1] + MontMul(a0, b1) + MontMul(a1, b0));
  }
}

// a0 b[0] + a1 b[1] + a2 b[2], times 2^-16, centred.
void Dot(Poly& out, const Poly& a0, const Poly& a1, const Poly& a2, const Vec& b) {
  out.fill(0);
  MulAcc(out, a0, b[0]);
  MulAcc(out, a1, b[1]);
  MulAcc(out, a2, b[2]);
  for (auto& c : out) c = Reduce(c);
}

// Compress_d: round(2^d x / q) mod 2^d, the division by 2q as a multiply
// (exact for the t < 2^24 that occur).
template <int kD>
[[gnu::always_inline]] inline std::uint16_t Compress(std::uint16_t x) {
  constexpr std::uint64_t kM = ((std::uint64_t{1} << 40) + 2 * kQ - 1) / (2 * kQ);
  std::uint64_t t = (std::uint64_t{x} << (kD + 1)) + kQ;
  return static_cast<std::uint16_t>(((t * kM) >> 40) & ((1u << kD) - 1));
}
template <int kD>
[[gnu::always_inline]] inline std::uint16_t Decompress(std::uint16_t y) {
  return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (kD - 1))) >> kD);
}

// ByteEncode_d / ByteDecode_d: d bits per coefficient, least significant
// first, a group of coefficients that fills whole bytes at a time.
template <int kD>
constexpr int kGroup = 8 / std::gcd(kD, 8);
template <int kD>
[[gnu::always_inline]] inline void Encode(const Poly& f, std::uint8_t* out) {
  constexpr int kCoeffs = kGroup<kD>, kBytes = kCoeffs * kD / 8;
  for (int g = 0; g < kN / kCoeffs; ++g) {
    std::uint64_t acc = 0;
    for (int k = 0; k < kCoeffs; ++k) acc |= std::uint64_t{static_cast<std::uint16_t>(f[g * kCoeffs + k])} << (kD * k);
    for (int b = 0; b < kBytes; ++b) out[g * kBytes + b] = static_cast<std::uint8_t>(acc >> (8 * b));
  }
}
template <int kD>
[[gnu::always_inline]] inline void Decode(const std::uint8_t* in, Poly& f) {
  constexpr int kCoeffs = kGroup<kD>, kBytes = kCoeffs * kD / 8;
  for (int g = 0; g < kN / kCoeffs; ++g) {
    std::uint64_t acc = 0;
    for (int b = 0; b < kBytes; ++b) acc |= std::uint64_t{in[g * kBytes + b]} << (8 * b);
    for (int k = 0; k < kCoeffs; ++k) {
      f[g * kCoeffs + k] = static_cast<std::int16_t>((acc >> (kD * k)) & ((1u << kD) - 1));
    }
  }
}
// ByteDecode_12 reduces mod q (values below 4096 < 2q).
[[gnu::always_inline]] inline void Decode12(const std::uint8_t* in, Poly& f) {
  Decode<12>(in, f);
  for (auto& c : f) c = static_cast<std::int16_t>(Canon(c));
}

// One hash over the concatenation of `in`, n bytes out: SHA3 or SHAKE by
// rate and domain.
void Hash(std::size_t rate, std::uint8_t domain, std::initializer_list<ByteSpan> in, std::uint8_t* out, std::size_t n) {
  keccak::Sponge s(rate, domain);
  for (ByteSpan p : in) s.Absorb(p);
  s.Squeeze(out, n);
}
void G(std::initializer_list<ByteSpan> in, std::uint8_t out[64]) {
  Hash(keccak::kSha3_512Rate, keccak::kSha3Domain, in, out, 64);
}
void H(ByteSpan in, std::uint8_t out[32]) { Hash(keccak::kSha3_256Rate, keccak::kSha3Domain, {in}, out, 32); }

// SampleNTT's rejection of 12-bit candidates from one block of SHAKE-128
// output, appended to `a` from coefficient n on; the new count. Public
// data, but a branch on each candidate mispredicts one time in five:
// each candidate is written at the count, which then moves past the kept
// ones only. Two candidates at a time from a 4-byte load, so `buf` has a
// byte to spare after the block.
constexpr std::size_t kBlockRoom = keccak::kShake128Rate + 1;
int Rejection(const std::uint8_t* buf, Poly& a, int n) {
  static_assert(keccak::kShake128Rate % 3 == 0);
  constexpr int kPairs = keccak::kShake128Rate / 3;
  auto candidates = [buf](int k) {
    std::uint32_t w;
    std::memcpy(&w, buf + 3 * k, 4);
    return std::pair{static_cast<std::int16_t>(w & 0xfff), static_cast<std::int16_t>((w >> 12) & 0xfff)};
  };
  // A block that cannot fill the polynomial needs no check of the count,
  // and `a` has room for every candidate.
  if (n + 2 * kPairs <= kN) {
    for (int k = 0; k < kPairs; ++k) {
      auto [d1, d2] = candidates(k);
      a[n] = d1;
      n += d1 < kQ16;
      a[n] = d2;
      n += d2 < kQ16;
    }
    return n;
  }
  for (int k = 0; k < kPairs && n < kN; ++k) {
    auto [d1, d2] = candidates(k);
    a[n] = d1;
    n += d1 < kQ16;
    if (n == kN) break;
    a[n] = d2;
    n += d2 < kQ16;
  }
  return n;
}

// A-hat[i][j] = SampleNTT(SHAKE-128(rho || j || i)): eight entries four
// streams at a time, the ninth alone.
void ExpandMatrix(ByteSpan rho, Matrix& a) {
  std::uint8_t seeds[kK * kK][34];
  for (int e = 0; e < kK * kK; ++e) {
    std::memcpy(seeds[e], rho.data(), 32);
    seeds[e][32] = static_cast<std::uint8_t>(e % kK);
    seeds[e][33] = static_cast<std::uint8_t>(e / kK);
  }
  auto entry = [&](int e) -> Poly& { return a[e / kK][e % kK]; };
  std::uint8_t blocks[4][kBlockRoom];
  for (int first = 0; first < 8; first += 4) {
    keccak::Shake4 xof(keccak::kShake128Rate, {seeds[first], seeds[first + 1], seeds[first + 2], seeds[first + 3]}, 34);
    int n[4] = {0, 0, 0, 0};
    while (std::min({n[0], n[1], n[2], n[3]}) < kN) {
      xof.SqueezeBlock({blocks[0], blocks[1], blocks[2], blocks[3]});
      for (int l = 0; l < 4; ++l) n[l] = Rejection(blocks[l], entry(first + l), n[l]);
    }
  }
  keccak::Sponge xof(keccak::kShake128Rate, keccak::kShakeDomain);
  xof.Absorb(ByteSpan(seeds[8], 34));
  for (int n = 0; n < kN;) {
    xof.Squeeze(blocks[0], keccak::kShake128Rate);
    n = Rejection(blocks[0], entry(8), n);
  }
}

// SamplePolyCBD_2 of PRF_2(s, n) = SHAKE-256(s || n, 128 bytes) into each
// of `out` with n counting from `n0`, four streams at a time.
void SampleCbd(ByteSpan s, std::uint8_t n0, std::initializer_list<Poly*> out) {
  const std::size_t count = out.size();
  std::uint8_t in[4][33], buf[4][keccak::kShake256Rate];
  for (std::size_t first = 0; first < count; first += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      std::memcpy(in[l], s.data(), 32);
      in[l][32] = static_cast<std::uint8_t>(n0 + first + l);
    }
    keccak::Shake4 prf(keccak::kShake256Rate, {in[0], in[1], in[2], in[3]}, 33);
    prf.SqueezeBlock({buf[0], buf[1], buf[2], buf[3]});
    for (std::size_t l = 0; l < 4 && first + l < count; ++l) {
      Poly& f = *out.begin()[first + l];
      for (int i = 0; i < 128; ++i) {
        for (int h = 0; h < 2; ++h) {
          int b = buf[l][i] >> (4 * h);
          f[2 * i + h] = static_cast<std::int16_t>((b & 1) + ((b >> 1) & 1) - ((b >> 2) & 1) - ((b >> 3) & 1));
        }
      }
    }
  }
  explicit_bzero(in, sizeof in);
  explicit_bzero(buf, sizeof buf);
}

// glibc's explicit_bzero: a memset the compiler may not drop, inlined
// where OPENSSL_cleanse is a byte loop.
template <class T>
void Wipe(T& v) {
  explicit_bzero(&v, sizeof v);
}

// K-PKE.Encrypt(ek, m, r) into c (kCiphertextSize bytes); t-hat and
// A-hat from ek.
OSTREL_MLKEM_CLONES void Encrypt(const Vec& t, const Matrix& a, const std::uint8_t* m, ByteSpan r, std::uint8_t* c) {
  Vec y, e1;
  Poly e2;
  SampleCbd(r, 0, {&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2});
  for (auto& p : y) Ntt(p);
  Vec u;
  for (int i = 0; i < kK; ++i) {
    Dot(u[i], a[0][i], a[1][i], a[2][i], y);
    InvNtt(u[i]);
    for (int n = 0; n < kN; ++n) {
      u[i][n] = static_cast<std::int16_t>(Compress<kDu>(Canon(static_cast<std::int16_t>(u[i][n] + e1[i][n]))));
    }
    Encode<kDu>(u[i], c + i * 32 * kDu);
  }
  Poly v, mu;
  Dot(v, t[0], t[1], t[2], y);
  InvNtt(v);
  Decode<1>(m, mu);
  for (int n = 0; n < kN; ++n) {
    auto x = static_cast<std::int16_t>(v[n] + e2[n] + Decompress<1>(static_cast<std::uint16_t>(mu[n])));
    v[n] = static_cast<std::int16_t>(Compress<kDv>(Canon(x)));
  }
  Encode<kDv>(v, c + kUBytes);
  Wipe(y), Wipe(e1), Wipe(e2), Wipe(u), Wipe(v), Wipe(mu);
}

// K-PKE.Decrypt: w = v' - InvNTT(s-hat . NTT(u')), m = ByteEncode_1(Compress_1(w)).
OSTREL_MLKEM_CLONES void Decrypt(const std::uint8_t* dk, const std::uint8_t* c, Seed& m) {
  Poly w{}, v;
  for (int i = 0; i < kK; ++i) {
    Poly u, s;
    Decode<kDu>(c + i * 32 * kDu, u);
    for (auto& x : u) x = static_cast<std::int16_t>(Decompress<kDu>(static_cast<std::uint16_t>(x)));
    Ntt(u);
    Decode12(dk + i * kPolyBytes, s);
    MulAcc(w, s, u);
    Wipe(s);
  }
  for (auto& x : w) x = Reduce(x);
  InvNtt(w);
  Decode<kDv>(c + kUBytes, v);
  for (int i = 0; i < kN; ++i) {
    auto x = static_cast<std::int16_t>(Decompress<kDv>(static_cast<std::uint16_t>(v[i])) - w[i]);
    w[i] = static_cast<std::int16_t>(Compress<1>(Canon(x)));
  }
  Encode<1>(w, m.data());
  Wipe(w);
}

// K-PKE.KeyGen's arithmetic: t-hat = A-hat s-hat + e-hat into ek's
// first part, s-hat into dk's; s and e come in as sampled.
OSTREL_MLKEM_CLONES void PublicKey(const Matrix& a, Vec& s, Vec& e, Vec& t, std::uint8_t* ek, std::uint8_t* dk) {
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Dot(t[i], a[i][0], a[i][1], a[i][2], s);
    for (int n = 0; n < kN; ++n) {
      t[i][n] = static_cast<std::int16_t>(Canon(static_cast<std::int16_t>(MontMul(t[i][n], kMont2) + e[i][n])));
    }
    Encode<12>(t[i], ek + i * kPolyBytes);
    for (auto& c : s[i]) c = static_cast<std::int16_t>(Canon(c));
    Encode<12>(s[i], dk + i * kPolyBytes);
  }
}

// ek's t-hat; false when a coefficient is not below q (the modulus check).
bool DecodeEncapsKey(ByteSpan ek, Vec& t) {
  bool ok = true;
  for (int i = 0; i < kK; ++i) {
    Decode<12>(ek.data() + i * kPolyBytes, t[i]);
    for (auto c : t[i]) ok &= c < kQ16;
  }
  return ok;
}

Encapsulation EncapsulateChecked(ByteSpan ek, const Vec& t, const Seed& m) {
  std::uint8_t h[32], kr[64];
  H(ek, h);
  G({ByteSpan(m), ByteSpan(h)}, kr);
  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  Matrix a;
  ExpandMatrix(ek.subspan(kVecBytes), a);
  Encrypt(t, a, m.data(), ByteSpan(kr + 32, 32), out.ciphertext.data());
  std::memcpy(out.secret.data(), kr, 32);
  Wipe(kr);
  return out;
}

}  // namespace

DecapsKey::~DecapsKey() { Wipe(bytes); }

KeyPair GenerateKey() {
  // One draw for both seeds: each draw costs a fork check.
  std::array<std::uint8_t, 2 * kSeedSize> dz;
  cipher::RandomBytes(dz);
  Seed d, z;
  std::memcpy(d.data(), dz.data(), kSeedSize);
  std::memcpy(z.data(), dz.data() + kSeedSize, kSeedSize);
  KeyPair k = GenerateKey(d, z);
  Wipe(d), Wipe(z), Wipe(dz);
  return k;
}

KeyPair GenerateKey(const Seed& d, const Seed& z) {
  std::uint8_t rs[64];  // rho || sigma
  const std::uint8_t k[1] = {kK};
  G({ByteSpan(d), ByteSpan(k)}, rs);
  ByteSpan rho(rs, 32), sigma(rs + 32, 32);
  Expanded x;
  ExpandMatrix(rho, x.a);
  Vec s, e;
  SampleCbd(sigma, 0, {&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]});

  KeyPair out;
  std::uint8_t* ek = out.encaps_key.data();
  std::uint8_t* dk = out.decaps_key.bytes.data();
  PublicKey(x.a, s, e, x.t, ek, dk);
  std::memcpy(ek + kVecBytes, rho.data(), 32);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kVecBytes, ek, kEncapsKeySize);
  H(out.encaps_key, dk + kVecBytes + kEncapsKeySize);
  std::memcpy(dk + kVecBytes + kEncapsKeySize + 32, z.data(), 32);
  std::memcpy(out.decaps_key.expanded.data(), &x, sizeof x);
  out.decaps_key.has_expanded = true;
  Wipe(rs), Wipe(s), Wipe(e);
  return out;
}

failure::Result<Encapsulation> Encapsulate(ByteSpan ek) {
  Seed m;
  cipher::RandomBytes(m);
  auto out = Encapsulate(ek, m);
  Wipe(m);
  return out;
}

failure::Result<Encapsulation> Encapsulate(ByteSpan ek, const Seed& m) {
  if (ek.size() != kEncapsKeySize) return failure::Fail("ML-KEM-768 encapsulation key of a wrong size");
  Vec t;
  if (!DecodeEncapsKey(ek, t)) return failure::Fail("ML-KEM-768 encapsulation key with a coefficient out of range");
  return EncapsulateChecked(ek, t, m);
}

failure::Result<Secret> Decapsulate(const DecapsKey& key, ByteSpan c) {
  if (c.size() != kCiphertextSize) return failure::Fail("ML-KEM-768 ciphertext of a wrong size");
  const std::uint8_t* dk = key.bytes.data();
  ByteSpan ek(dk + kVecBytes, kEncapsKeySize);
  const std::uint8_t* h = dk + kVecBytes + kEncapsKeySize;
  ByteSpan z(h + 32, 32);

  Seed m;
  Decrypt(dk, c.data(), m);

  std::uint8_t kr[64];
  G({ByteSpan(m), ByteSpan(h, 32)}, kr);
  Secret reject;
  Hash(keccak::kShake256Rate, keccak::kShakeDomain, {z, c}, reject.data(), reject.size());
  Expanded x;
  if (key.has_expanded) {
    std::memcpy(&x, key.expanded.data(), sizeof x);
  } else {
    DecodeEncapsKey(ek, x.t);  // our own key: in range
    ExpandMatrix(ek.subspan(kVecBytes), x.a);
  }
  std::uint8_t again[kCiphertextSize];
  Encrypt(x.t, x.a, m.data(), ByteSpan(kr + 32, 32), again);

  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < kCiphertextSize; ++i) diff |= again[i] ^ c[i];
  // all ones when the ciphertexts are equal
  auto keep = static_cast<std::uint8_t>(0u - ((diff - 1) >> 31));
  Secret out;
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    out[i] = static_cast<std::uint8_t>((kr[i] & keep) | (reject[i] & ~keep));
  }
  Wipe(m), Wipe(kr), Wipe(reject), Wipe(again);
  return out;
}

}  // namespace ostrel::proxycore::utls::mlkem
