#include "internal/proxycore/utls/mlkem.h"

#include <cstring>
#include <initializer_list>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/proxycore/cipher/cipher.h"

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
static_assert(sizeof(Matrix) == kK * kK * kN * sizeof(std::uint16_t));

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

// One layer's butterflies; the length is a constant so that each layer's
// loop is straight vector code.
template <int kLen>
void Layer(Poly& f, int& i) {
  for (int start = 0; start < kN; start += 2 * kLen) {
    std::int16_t* __restrict lo = &f[start];
    std::int16_t* __restrict hi = &f[start + kLen];
    const std::int16_t zeta = kTables.zetas[i++];
    for (int j = 0; j < kLen; ++j) {
      std::int16_t t = MontMul(zeta, hi[j]);
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}
// |f| <= q in, centred out. No reduction inside: each layer adds less than
// q, so seven stay below 8q < 2^15.
void Ntt(Poly& f) {
  int i = 1;
  Layer<128>(f, i), Layer<64>(f, i), Layer<32>(f, i), Layer<16>(f, i), Layer<8>(f, i), Layer<4>(f, i), Layer<2>(f, i);
  for (auto& c : f) c = Reduce(c);
}

// 2^32 / 128 mod q: the inverse transform's 1/128 with the 2^16 the
// products (MulAcc) lack.
constexpr auto kInvScale = static_cast<std::int16_t>(3303 * kR % kQ * kR % kQ);

// The sums are reduced where they would outgrow the next layer, the
// differences by the multiply that follows them.
template <int kLen>
void InvLayer(Poly& f, int& i) {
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
// Centred in, (-q, q) out, of products that MulAcc summed (the 2^-16 they
// carry is taken off).
void InvNtt(Poly& f) {
  int i = 127;
  InvLayer<2>(f, i), InvLayer<4>(f, i), InvLayer<8>(f, i), InvLayer<16>(f, i), InvLayer<32>(f, i), InvLayer<64>(f, i),
      InvLayer<128>(f, i);
  for (auto& c : f) c = MontMul(c, kInvScale);
}
// 2^32 mod q: MontMul by it takes the products' 2^-16 off.
constexpr auto kMont2 = static_cast<std::int16_t>(kR * kR % kQ);

// acc += a * b / 2^16 in the NTT domain, unreduced: each call adds less
// than 2q, so three stay in range. a and b centred or in [0, q).
void MulAcc(Poly& acc, const Poly& a, const Poly& b) {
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
inline std::uint16_t Compress(std::uint16_t x, int d) {
  constexpr std::uint64_t kM = ((std::uint64_t{1} << 40) + 2 * kQ - 1) / (2 * kQ);
  std::uint64_t t = (std::uint64_t{x} << (d + 1)) + kQ;
  return static_cast<std::uint16_t>(((t * kM) >> 40) & ((1u << d) - 1));
}
inline std::uint16_t Decompress(std::uint16_t y, int d) {
  return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// ByteEncode_d / ByteDecode_d: d bits per coefficient, least significant first.
void Encode(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= std::uint32_t{static_cast<std::uint16_t>(f[i])} << bits;
    for (bits += d; bits >= 8; bits -= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
    }
  }
}
void Decode(const std::uint8_t* in, int d, Poly& f) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    for (; bits < d; bits += 8) acc |= std::uint32_t{*in++} << bits;
    f[i] = static_cast<std::int16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}
// ByteDecode_12 reduces mod q (values below 4096 < 2q).
void Decode12(const std::uint8_t* in, Poly& f) {
  Decode(in, 12, f);
  for (auto& c : f) c = static_cast<std::int16_t>(Canon(c));
}

const EVP_MD* Md(const char* name) {
  // Fetched once; EVP_MD_fetch's implicit lookup per init is slow in 3.0.
  return EVP_MD_fetch(nullptr, name, nullptr);
}
const EVP_MD* Sha3_256() {
  static const EVP_MD* md = Md("SHA3-256");
  return md;
}
const EVP_MD* Sha3_512() {
  static const EVP_MD* md = Md("SHA3-512");
  return md;
}
const EVP_MD* Shake128() {
  static const EVP_MD* md = Md("SHAKE128");
  return md;
}
const EVP_MD* Shake256() {
  static const EVP_MD* md = Md("SHAKE256");
  return md;
}

// One hash over the concatenation of `in`; n output bytes (XOFs) or the
// digest's size.
void Hash(const EVP_MD* md, std::initializer_list<ByteSpan> in, std::uint8_t* out, std::size_t n) {
  // One context per thread, kept: making one per hash costs as much as a
  // short hash. A finished digest leaves no input behind in it.
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  };
  thread_local Ctx kept;
  EVP_MD_CTX* ctx = kept.p;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (ByteSpan s : in) ok = ok && EVP_DigestUpdate(ctx, s.data(), s.size()) == 1;
  if (ok) ok = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0 ? EVP_DigestFinalXOF(ctx, out, n) == 1
                                                            : EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  if (!ok) std::abort();  // only on an OpenSSL without SHA-3
}

// SampleNTT: rejection sampling of SHAKE-128(rho || j || i). The XOF's
// output is a stream, so a longer output repeats the shorter one's start;
// three blocks suffice 99 times in 100. Public data: branches are fine.
void SampleNtt(ByteSpan rho, std::uint8_t j, std::uint8_t i, Poly& a) {
  const std::uint8_t idx[2] = {j, i};
  std::array<std::uint8_t, 3 * 168> first;
  std::vector<std::uint8_t> more;  // the rare longer runs
  for (std::size_t len = first.size();; len *= 2) {
    std::uint8_t* buf = first.data();
    if (len > first.size()) buf = (more.resize(len), more.data());
    Hash(Shake128(), {rho, ByteSpan(idx)}, buf, len);
    int n = 0;
    for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      std::uint16_t d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[n++] = static_cast<std::int16_t>(d1);
      if (d2 < kQ && n < kN) a[n++] = static_cast<std::int16_t>(d2);
    }
    if (n == kN) return;
  }
}

// A-hat[i][j] from rho.
void ExpandMatrix(ByteSpan rho, Matrix& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) SampleNtt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j]);
  }
}

// SamplePolyCBD_2 of PRF_2(s, n) = SHAKE-256(s || n, 128 bytes).
void SampleCbd(ByteSpan s, std::uint8_t n, Poly& f) {
  std::uint8_t buf[128];
  const std::uint8_t nb[1] = {n};
  Hash(Shake256(), {s, ByteSpan(nb)}, buf, sizeof buf);
  for (int i = 0; i < 128; ++i) {
    for (int h = 0; h < 2; ++h) {
      int b = buf[i] >> (4 * h);
      f[2 * i + h] = static_cast<std::int16_t>((b & 1) + ((b >> 1) & 1) - ((b >> 2) & 1) - ((b >> 3) & 1));
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

template <class T>
void Wipe(T& v) {
  OPENSSL_cleanse(&v, sizeof v);
}

// K-PKE.Encrypt(ek, m, r) into c (kCiphertextSize bytes); t-hat and
// A-hat from ek.
void Encrypt(const Vec& t, const Matrix& a, const std::uint8_t* m, ByteSpan r, std::uint8_t* c) {
  Vec y, e1;
  Poly e2;
  std::uint8_t n = 0;
  for (auto& p : y) SampleCbd(r, n++, p);
  for (auto& p : e1) SampleCbd(r, n++, p);
  SampleCbd(r, n++, e2);
  for (auto& p : y) Ntt(p);
  Vec u;
  for (int i = 0; i < kK; ++i) {
    Dot(u[i], a[0][i], a[1][i], a[2][i], y);
    InvNtt(u[i]);
    for (int n = 0; n < kN; ++n) {
      u[i][n] = static_cast<std::int16_t>(Compress(Canon(static_cast<std::int16_t>(u[i][n] + e1[i][n])), kDu));
    }
    Encode(u[i], kDu, c + i * 32 * kDu);
  }
  Poly v, mu;
  Dot(v, t[0], t[1], t[2], y);
  InvNtt(v);
  Decode(m, 1, mu);
  for (int n = 0; n < kN; ++n) {
    auto x = static_cast<std::int16_t>(v[n] + e2[n] + Decompress(static_cast<std::uint16_t>(mu[n]), 1));
    v[n] = static_cast<std::int16_t>(Compress(Canon(x), kDv));
  }
  Encode(v, kDv, c + kUBytes);
  Wipe(y), Wipe(e1), Wipe(e2), Wipe(u), Wipe(v), Wipe(mu);
}

// ek's t-hat; false when a coefficient is not below q (the modulus check).
bool DecodeEncapsKey(ByteSpan ek, Vec& t) {
  bool ok = true;
  for (int i = 0; i < kK; ++i) {
    Decode(ek.data() + i * kPolyBytes, 12, t[i]);
    for (auto c : t[i]) ok = ok && c < kQ16;
  }
  return ok;
}

Encapsulation EncapsulateChecked(ByteSpan ek, const Vec& t, const Seed& m) {
  std::uint8_t h[32], kr[64];
  Hash(Sha3_256(), {ek}, h, sizeof h);
  Hash(Sha3_512(), {ByteSpan(m), ByteSpan(h)}, kr, sizeof kr);
  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  Matrix a;
  ExpandMatrix(ek.subspan(kVecBytes), a);
  Encrypt(t, a, m.data(), ByteSpan(kr + 32, 32), out.ciphertext.data());
  std::memcpy(out.secret.data(), kr, 32);
  OPENSSL_cleanse(kr, sizeof kr);
  return out;
}

}  // namespace

DecapsKey::~DecapsKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

KeyPair GenerateKey() {
  Seed d, z;
  cipher::RandomBytes(d);
  cipher::RandomBytes(z);
  KeyPair k = GenerateKey(d, z);
  Wipe(d), Wipe(z);
  return k;
}

KeyPair GenerateKey(const Seed& d, const Seed& z) {
  std::uint8_t rs[64];  // rho || sigma
  const std::uint8_t k[1] = {kK};
  Hash(Sha3_512(), {ByteSpan(d), ByteSpan(k)}, rs, sizeof rs);
  ByteSpan rho(rs, 32), sigma(rs + 32, 32);
  Matrix a;
  ExpandMatrix(rho, a);
  Vec s, e;
  std::uint8_t n = 0;
  for (auto& p : s) SampleCbd(sigma, n++, p);
  for (auto& p : e) SampleCbd(sigma, n++, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);

  KeyPair out;
  out.encaps_key.resize(kEncapsKeySize);
  std::uint8_t* dk = out.decaps_key.bytes.data();
  for (int i = 0; i < kK; ++i) {
    Poly t;
    Dot(t, a[i][0], a[i][1], a[i][2], s);
    for (int n = 0; n < kN; ++n) {
      t[n] = static_cast<std::int16_t>(Canon(static_cast<std::int16_t>(MontMul(t[n], kMont2) + e[i][n])));
    }
    Encode(t, 12, out.encaps_key.data() + i * kPolyBytes);
    for (auto& x : s[i]) x = static_cast<std::int16_t>(Canon(x));
    Encode(s[i], 12, dk + i * kPolyBytes);
  }
  std::memcpy(out.encaps_key.data() + kVecBytes, rho.data(), 32);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kVecBytes, out.encaps_key.data(), kEncapsKeySize);
  Hash(Sha3_256(), {ByteSpan(out.encaps_key)}, dk + kVecBytes + kEncapsKeySize, 32);
  std::memcpy(dk + kVecBytes + kEncapsKeySize + 32, z.data(), 32);
  out.decaps_key.matrix.resize(kK * kK * kN);
  std::memcpy(out.decaps_key.matrix.data(), &a, sizeof a);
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

  // K-PKE.Decrypt: w = v' - InvNTT(s-hat . NTT(u')), m' = ByteEncode_1(Compress_1(w)).
  Poly w{}, v;
  for (int i = 0; i < kK; ++i) {
    Poly u, s;
    Decode(c.data() + i * 32 * kDu, kDu, u);
    for (auto& x : u) x = static_cast<std::int16_t>(Decompress(static_cast<std::uint16_t>(x), kDu));
    Ntt(u);
    Decode12(dk + i * kPolyBytes, s);
    MulAcc(w, s, u);
    Wipe(s);
  }
  for (auto& x : w) x = Reduce(x);
  InvNtt(w);
  Decode(c.data() + kUBytes, kDv, v);
  for (int i = 0; i < kN; ++i) {
    auto x = static_cast<std::int16_t>(Decompress(static_cast<std::uint16_t>(v[i]), kDv) - w[i]);
    w[i] = static_cast<std::int16_t>(Compress(Canon(x), 1));
  }
  Seed m;
  Encode(w, 1, m.data());

  std::uint8_t kr[64];
  Hash(Sha3_512(), {ByteSpan(m), ByteSpan(h, 32)}, kr, sizeof kr);
  Secret reject;
  Hash(Shake256(), {z, c}, reject.data(), reject.size());
  Vec t;
  DecodeEncapsKey(ek, t);  // our own key: in range
  Matrix a;
  if (key.matrix.size() == kK * kK * kN) {
    std::memcpy(&a, key.matrix.data(), sizeof a);
  } else {
    ExpandMatrix(ek.subspan(kVecBytes), a);
  }
  std::uint8_t again[kCiphertextSize];
  Encrypt(t, a, m.data(), ByteSpan(kr + 32, 32), again);

  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < kCiphertextSize; ++i) diff |= again[i] ^ c[i];
  // all ones when the ciphertexts are equal
  auto keep = static_cast<std::uint8_t>(0u - ((diff - 1) >> 31));
  Secret out;
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    out[i] = static_cast<std::uint8_t>((kr[i] & keep) | (reject[i] & ~keep));
  }
  Wipe(w), Wipe(m), Wipe(kr), Wipe(reject), Wipe(again);
  return out;
}

}  // namespace ostrel::proxycore::utls::mlkem
