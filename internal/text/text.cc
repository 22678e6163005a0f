/*
 * Decodes, encodes, trims, compares, splits and parses text, with no state beyond a locale handle
 * made on first use. The functions that walk Unicode text take the width of each non-ASCII
 * sequence from DecodeRune, which reports 1 for an invalid byte, so bad input cannot stall a walk.
 * Lower and Upper hand a per-code-point function to MapRunes, while EqualFold calls the same two
 * functions directly. The Ascii functions work byte by byte and need no locale. Results that are
 * string views point into the caller's text, which must outlive them.
 */
#include "internal/text/text.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

namespace ostrel::text {
namespace {

// The UTF-8 locale used for case mapping; null when the system has none,
// in which case only ASCII letters change case.
locale_t CaseLocale() {
  // Made once, on the first call, under the thread-safe initialisation of a local static, and
  // never freed. The program's own global locale is not touched.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) {
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    }
    return l;
  }();
  return loc;
}

// Case mapping of one code point; -1 (an invalid byte) stays -1.
std::int32_t ToLowerRune(std::int32_t r) {
  if (r < 0) return r;
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // ASCII is answered above, so plain text never asks for the locale. From here 0xC9 becomes 0xE9
  // with a UTF-8 locale and stays 0xC9 without one.
  locale_t l = CaseLocale();
  return l ? static_cast<std::int32_t>(towlower_l(static_cast<wint_t>(r), l)) : r;
}

// One code point in gives one out, so 0xDF, whose full upper case is two letters, comes back
// unchanged.
std::int32_t ToUpperRune(std::int32_t r) {
  if (r < 0) return r;
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t l = CaseLocale();
  return l ? static_cast<std::int32_t>(towupper_l(static_cast<wint_t>(r), l)) : r;
}

// Maps every code point with `f`; invalid bytes are copied as they are.
std::string MapRunes(std::string_view s, std::int32_t (*f)(std::int32_t)) {
  std::string out;
  // Only a first guess, because a mapping can change the encoded length: the three-byte U+212A
  // becomes the one-byte k.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width;
    const std::int32_t r = DecodeRune(s, i, width);
    if (r < 0) {
      out += s[i];
    } else {
      AppendRune(out, static_cast<char32_t>(f(r)));
    }
    i += width;
  }
  return out;
}

}  // namespace

std::int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Set before any check, so that each return of -1 leaves a width of 1 and the caller goes on at
  // the very next byte.
  width = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  std::int32_t r;
  std::int32_t min;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could start only overlong forms, so the
  // two-byte range begins at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return -1;
  }
  // Must come before the loop, which reads s[i + 1] to s[i + n - 1] without a bounds check.
  if (i + n > s.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six low bits: C3 A9 starts with r = 3, and (3 << 6) | 0x29 is
    // 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 gives 0, below the minimum 0x800, ED A0 80
  // gives 0xD800, and F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  width = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For U+00E9, r >> 6 is 3 and gives C3; the low six bits, 0x29, give A9. The longer forms
    // below only add more six-bit groups.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero width space U+200B counts as text.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t width = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    bool space = false;
    if (c < 0x80) {
      space = IsAsciiSpace(static_cast<char>(c));
    } else {
      const std::int32_t r = DecodeRune(s, i, width);
      space = r >= 0 && IsSpace(static_cast<char32_t>(r));
    }
    if (space) {
      // Only notes that a blank is owed; it is written when more text follows. Leading space owes
      // nothing because `out` is still empty, and trailing space is never paid out.
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  std::size_t width = 0;
  while (start < s.size()) {
    const auto c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!IsAsciiSpace(static_cast<char>(c))) break;
      ++start;
      continue;
    }
    const std::int32_t r = DecodeRune(s, start, width);
    if (r < 0 || !IsSpace(static_cast<char32_t>(r))) break;
    start += width;
  }
  std::size_t end = s.size();
  // Stops at `start`, so text that the first loop used up entirely gives an empty view.
  while (end > start) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsAsciiSpace(static_cast<char>(c))) break;
      --end;
      continue;
    }
    // The start of the last code point: up to three continuation bytes back.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // The sequence found must end exactly at `end`. For the bytes C2 A0 80 the scan back reaches
    // C2, which decodes to U+00A0 with width 2, not 3, so the stray 80 ends the trimming instead
    // of being cut off with the space.
    const std::int32_t r = DecodeRune(s, k, width);
    if (r < 0 || k + width != end || !IsSpace(static_cast<char32_t>(r))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string Lower(std::string_view s) { return MapRunes(s, ToLowerRune); }

std::string Upper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Two positions, because matching code points can differ in length: k takes one byte and U+212A
  // three. For the same reason the sizes are not compared up front.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && ToLowerRune(ca) != ToLowerRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    // Reached when at least one side is not ASCII. Both cases are tried below because one is not
    // enough: U+03C2 and U+03A3 share only their upper case, k and U+212A only their lower case.
    std::size_t la, lb;
    const std::int32_t ra = DecodeRune(a, i, la);
    const std::int32_t rb = DecodeRune(b, j, lb);
    if (ra < 0 || rb < 0) {
      // An invalid byte matches only the same invalid byte.
      if (ra != rb || ca != cb) return false;
    } else if (ra != rb && ToLowerRune(ra) != ToLowerRune(rb) && ToUpperRune(ra) != ToUpperRune(rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view AsciiTrimSpace(std::string_view s) {
  // The same six characters as in IsAsciiSpace; change both together.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  AsciiLowerInPlace(out);
  return out;
}

void AsciiLowerInPlace(std::string& s) {
  for (char& c : s) c = AsciiLower(c);
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Sets no limit on length, so twenty nines pass here although ParseInt refuses them.
bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // 2^63 is the magnitude of INT64_MIN and one more than INT64_MAX, so both signs share the loop
  // and the sign decides at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // With v = 922337203685477580, a next digit 8 makes the bound equal to v and passes, while 9
    // makes it one less and fails.
    if (v > (kLimit - digit) / 10) return std::nullopt;  // before v * 10 can wrap
    v = v * 10 + digit;
  }
  if (!neg && v == kLimit) return std::nullopt;
  // 2^63 does not fit std::int64_t, so this one value is named instead of being cast and negated.
  if (neg) return v == kLimit ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // `digits` may be at most twice sizeof(unsigned long), since a wider shift is undefined. 0x123
  // with 2 digits uses shifts 4 and 0 and gives "23".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view part = TrimSpace(s.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> SplitAll(std::string_view s) {
  std::vector<std::string> out;
  // Without this the loop would answer empty text with one empty part.
  if (s.empty()) return out;
  while (true) {
    const std::size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    // After a final "\n" this equals s.size(), which substr accepts, and so yields the empty last
    // line.
    start = nl + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace ostrel::text
