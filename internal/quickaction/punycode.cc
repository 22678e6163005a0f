// Plain Punycode (RFC 3492) for host names; no IDNA mapping or profile.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/failure/try.h"
#include "internal/quickaction/quickaction.h"
#include "internal/text/text.h"

namespace ostrel::quickaction {
namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
// 128 is the first code point outside ASCII, so the delta coding never has to produce a basic
// character.
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMaxRune = 0x10FFFF;

// Computes the bias for the next number from the size of the last one. For delta 745, 6 points and
// first set: 745 / 700 = 1, plus 1 / 6 = 0, and 36 * 1 / (1 + 38) gives 0.
std::uint32_t Adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Takes 0 to 35 and writes lower case only, while DigitValue reads either case.
char Digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

int DigitValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

// k - bias held within 1 to 26. The comparisons come first because the unsigned subtraction would
// wrap for k below bias. With bias 72, k = 72 gives 1 and k = 108 gives 26.
std::uint32_t Threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

failure::Result<std::vector<char32_t>> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 0;
    const std::int32_t r = text::DecodeRune(s, i, w);
    if (r < 0) return failure::Fail("invalid UTF-8");
    out.push_back(static_cast<char32_t>(r));
    i += w;
  }
  return out;
}

// Returns the label without "xn--", which ToASCII adds. For "bücher" the basic part is "bcher-";
// delta is (252 - 128) * 6 = 744, plus 1 for the "b" before the "ü", and 745 is written as "kva".
failure::Result<std::string> Encode(std::string_view label) {
  OSTREL_TRY_ASSIGN(auto runes, Runes(label));
  std::string out;
  std::uint32_t basic = 0;
  for (char32_t r : runes) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
      ++basic;
    }
  }
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const std::uint32_t total = static_cast<std::uint32_t>(runes.size());
  while (handled < total) {
    // Starts above the largest code point; as long as runes remain unhandled, one of them is at
    // least n and lowers it.
    std::uint32_t m = kMaxRune + 1;
    for (char32_t r : runes) {
      if (r >= n && r < m) m = r;
    }
    // Tested by division, since the product itself could wrap.
    if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) return failure::Fail("overflow");
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t r : runes) {
      // Each smaller rune passed is one more insertion position to skip; a result of zero means
      // the counter wrapped.
      if (r < n && ++delta == 0) return failure::Fail("overflow");
      if (r != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = Threshold(k, bias);
        if (q < t) break;
        out.push_back(Digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(Digit(q));
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Reverses Encode: "bcher-kva" reads "kva" as 10 + 21 * 35 = 745; 745 / 6 = 124 raises n to 252,
// "ü", and 745 % 6 = 1 is where it is inserted.
failure::Result<std::string> Decode(std::string_view in) {
  std::vector<char32_t> out;
  std::size_t start = 0;
  // The last dash is the delimiter, as the basic part may contain dashes itself. Without one, the
  // whole input is digits.
  if (auto dash = in.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return failure::Fail("non-basic before the delimiter");
      out.push_back(static_cast<unsigned char>(in[i]));
    }
    start = dash + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t pos = start; pos < in.size();) {
    const std::uint32_t old = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return failure::Fail("truncated");
      const int d = DigitValue(in[pos++]);
      if (d < 0) return failure::Fail("bad digit");
      if (static_cast<std::uint32_t>(d) > (UINT32_MAX - i) / w) return failure::Fail("overflow");
      i += static_cast<std::uint32_t>(d) * w;
      const std::uint32_t t = Threshold(k, bias);
      if (static_cast<std::uint32_t>(d) < t) break;
      if (w > UINT32_MAX / (kBase - t)) return failure::Fail("overflow");
      w *= kBase - t;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(out.size()) + 1;
    // i is at least 1 after any insertion, so old == 0 holds for the first number only.
    bias = Adapt(i - old, count, old == 0);
    if (i / count > kMaxRune - n) return failure::Fail("overflow");
    n += i / count;
    i %= count;
    // Surrogates are not characters and have no valid UTF-8 form.
    if (n > kMaxRune || (n >= 0xD800 && n <= 0xDFFF)) return failure::Fail("not a code point");
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    // The next number counts on from just after the inserted character.
    ++i;
  }
  std::string s;
  for (char32_t r : out) text::AppendRune(s, r);
  return s;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Works label by label and fails the whole host on the first bad one. Empty labels and a trailing
// dot are kept, and ASCII labels keep their case.
failure::Result<std::string> ToASCII(std::string_view host) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = host.find('.', from);
    const std::string_view label = host.substr(from, dot == std::string_view::npos ? host.npos : dot - from);
    if (!IsAscii(label)) {
      OSTREL_TRY_ASSIGN(auto enc, Encode(label));
      out += "xn--" + enc;
    } else {
      if (label.size() >= 4 && text::AsciiEqualFold(label.substr(0, 4), "xn--")) {
        // Decoded only to check that it is well formed; the result is dropped and the label is
        // copied as it stands.
        OSTREL_RETURN_IF_ERROR(Decode(label.substr(4)));
      }
      out += label;
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    from = dot + 1;
  }
  return out;
}

}  // namespace ostrel::quickaction
