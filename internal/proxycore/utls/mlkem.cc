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

using Poly = std::array<std::uint16_t, kN>;
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;
static_assert(sizeof(Matrix) == kK * kK * kN * sizeof(std::uint16_t));

// x < 2q to [0, q) without a branch.
inline std::uint16_t CondSub(std::uint32_t x) {
  std::uint32_t t = x - kQ;
  return static_cast<std::uint16_t>(t + (kQ & (0u - (t >> 31))));
}

// x < 2^26 to [0, q): Barrett with a 36-bit shift (quotient off by one at most).
inline std::uint16_t Reduce(std::uint32_t x) {
  constexpr std::uint64_t kM = (std::uint64_t{1} << 36) / kQ;
  auto quot = static_cast<std::uint32_t>((x * kM) >> 36);
  return CondSub(x - quot * kQ);
}

inline std::uint16_t Mul(std::uint16_t a, std::uint16_t b) { return Reduce(std::uint32_t{a} * b); }

// Montgomery's a * b / 2^16 mod q for a, b < q, in 32-bit steps (which
// the compiler vectorises in the transforms): t = -x / q mod 2^16 makes
// x + t q a multiple of 2^16, below 2^32, and the quotient below 2q.
inline std::uint16_t MontMul(std::uint16_t a, std::uint16_t b) {
  constexpr std::uint32_t kMinusQInv = [] {
    std::uint32_t inv = 1;  // q^-1 mod 2^16 by Newton's iteration
    for (int i = 0; i < 4; ++i) inv *= 2 - kQ * inv;
    return (0u - inv) & 0xffff;
  }();
  std::uint32_t x = std::uint32_t{a} * b;
  std::uint32_t t = (x * kMinusQInv) & 0xffff;
  return CondSub((x + t * kQ) >> 16);
}
inline std::uint16_t Add(std::uint16_t a, std::uint16_t b) { return CondSub(std::uint32_t{a} + b); }
inline std::uint16_t Sub(std::uint16_t a, std::uint16_t b) { return CondSub(std::uint32_t{a} + kQ - b); }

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
// zeta = 17, the 256th root of unity: zeta^BitRev7(i) for the NTT (times
// 2^16 for MontMul) and zeta^(2 BitRev7(i) + 1) for the base-case products.
constexpr std::uint32_t kR = (std::uint32_t{1} << 16) % kQ;
struct Tables {
  std::array<std::uint16_t, 128> zetas{}, gammas{};
  constexpr Tables() {
    for (std::uint32_t i = 0; i < 128; ++i) {
      zetas[i] = static_cast<std::uint16_t>(PowMod(17, BitRev7(i)) * kR % kQ);
      gammas[i] = static_cast<std::uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
    }
  }
};
constexpr Tables kTables;

void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::uint16_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        std::uint16_t t = MontMul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::uint16_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        std::uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = MontMul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = MontMul(c, 3303 * kR % kQ);  // 128^-1 mod q
}

// acc += a * b in the NTT domain.
void MulAcc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    std::uint16_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    std::uint16_t c0 = Reduce(std::uint32_t{a0} * b0 + std::uint32_t{Mul(a1, b1)} * kTables.gammas[i]);
    std::uint16_t c1 = Reduce(std::uint32_t{a0} * b1 + std::uint32_t{a1} * b0);
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

void AddTo(Poly& f, const Poly& g) {
  for (int i = 0; i < kN; ++i) f[i] = Add(f[i], g[i]);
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
    acc |= std::uint32_t{f[i]} << bits;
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
    f[i] = static_cast<std::uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}
// ByteDecode_12 reduces mod q (values below 4096 < 2q).
void Decode12(const std::uint8_t* in, Poly& f) {
  Decode(in, 12, f);
  for (auto& c : f) c = CondSub(c);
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
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (ByteSpan s : in) ok = ok && EVP_DigestUpdate(ctx, s.data(), s.size()) == 1;
  if (ok) ok = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0 ? EVP_DigestFinalXOF(ctx, out, n) == 1
                                                            : EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // only on an OpenSSL without SHA-3
}

// SampleNTT: rejection sampling of SHAKE-128(rho || j || i). The XOF's
// output is a stream, so a longer output repeats the shorter one's start;
// three blocks suffice 99 times in 100. Public data: branches are fine.
void SampleNtt(ByteSpan rho, std::uint8_t j, std::uint8_t i, Poly& a) {
  const std::uint8_t idx[2] = {j, i};
  std::vector<std::uint8_t> buf;
  for (std::size_t len = 3 * 168;; len *= 2) {
    buf.resize(len);
    Hash(Shake128(), {rho, ByteSpan(idx)}, buf.data(), len);
    int n = 0;
    for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      std::uint16_t d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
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
      std::uint32_t b = buf[i] >> (4 * h);
      std::uint32_t v = (b & 1) + ((b >> 1) & 1) - ((b >> 2) & 1) - ((b >> 3) & 1);  // -2..2, wrapped
      f[2 * i + h] = static_cast<std::uint16_t>(v + (kQ & (0u - (v >> 31))));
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
  Vec u{};
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) MulAcc(u[i], a[j][i], y[j]);
    InvNtt(u[i]);
    AddTo(u[i], e1[i]);
    for (auto& x : u[i]) x = Compress(x, kDu);
    Encode(u[i], kDu, c + i * 32 * kDu);
  }
  Poly v{}, mu;
  for (int j = 0; j < kK; ++j) MulAcc(v, t[j], y[j]);
  InvNtt(v);
  AddTo(v, e2);
  Decode(m, 1, mu);
  for (auto& x : mu) x = Decompress(x, 1);
  AddTo(v, mu);
  for (auto& x : v) x = Compress(x, kDv);
  Encode(v, kDv, c + kUBytes);
  Wipe(y), Wipe(e1), Wipe(e2), Wipe(u), Wipe(v), Wipe(mu);
}

// ek's t-hat; false when a coefficient is not below q (the modulus check).
bool DecodeEncapsKey(ByteSpan ek, Vec& t) {
  bool ok = true;
  for (int i = 0; i < kK; ++i) {
    Decode(ek.data() + i * kPolyBytes, 12, t[i]);
    for (auto c : t[i]) ok = ok && c < kQ;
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
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MulAcc(t, a[i][j], s[j]);
    Encode(t, 12, out.encaps_key.data() + i * kPolyBytes);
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
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    Decode12(dk + i * kPolyBytes, s);
    MulAcc(w, s, u);
    Wipe(s);
  }
  InvNtt(w);
  Decode(c.data() + kUBytes, kDv, v);
  for (int i = 0; i < kN; ++i) w[i] = Compress(Sub(Decompress(v[i], kDv), w[i]), 1);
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
