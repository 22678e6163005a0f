/*
 * Trims white space and changes or compares letter case on UTF-8 text without decoding it.
 * TrimSpace handles ASCII bytes directly and asks SpaceAt at the front and SpaceBefore at the back
 * about multi-byte spaces; the case functions touch ASCII letters only.
 */
#include "internal/profile/text.h"

#include <cstddef>

namespace ostrel::profile::text {
namespace {

bool IsASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the Unicode space that ends at s[end) or 0. Covers U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  // The cast matters: where char is signed, a byte such as 0xC2 reads as negative and would match
  // none of the constants.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (end >= 2 && b(end - 2) == 0xC2 && (b(end - 1) == 0x85 || b(end - 1) == 0xA0)) return 2;
  if (end >= 3) {
    const unsigned char a = b(end - 3), m = b(end - 2), z = b(end - 1);
    if (a == 0xE1 && m == 0x9A && z == 0x80) return 3;
    // U+2003 is E2 80 83 and matches; U+200B, a zero-width space, ends in 8B and is kept.
    if (a == 0xE2 && m == 0x80 && ((z >= 0x80 && z <= 0x8A) || z == 0xA8 || z == 0xA9 || z == 0xAF))
      return 3;
    if (a == 0xE2 && m == 0x81 && z == 0x9F) return 3;
    if (a == 0xE3 && m == 0x80 && z == 0x80) return 3;
  }
  return 0;
}

// Length of the Unicode space that starts at s[i], or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Needs i <= s.size(). A sequence cut off by the end of the text is too short for these tests
  // and gives 0.
  const std::size_t n = s.size() - i;
  if (n >= 2 && b(i) == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (n >= 3) {
    const unsigned char a = b(i), m = b(i + 1), z = b(i + 2);
    if (a == 0xE1 && m == 0x9A && z == 0x80) return 3;
    if (a == 0xE2 && m == 0x80 && ((z >= 0x80 && z <= 0x8A) || z == 0xA8 || z == 0xA9 || z == 0xAF))
      return 3;
    if (a == 0xE2 && m == 0x81 && z == 0x9F) return 3;
    if (a == 0xE3 && m == 0x80 && z == 0x80) return 3;
  }
  return 0;
}

}  // namespace

// Returns a view into the caller's bytes, valid only as long as they are. Text of nothing but
// spaces leaves i at the end, so the second loop never runs and the result is empty.
std::string_view TrimSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!IsASCIISpace(c)) break;
      ++i;
      continue;
    }
    const std::size_t w = SpaceAt(s, i);
    if (w == 0) break;
    i += w;
  }
  std::size_t j = s.size();
  while (j > i) {
    const auto c = static_cast<unsigned char>(s[j - 1]);
    if (c < 0x80) {
      if (!IsASCIISpace(c)) break;
      --j;
      continue;
    }
    const std::size_t w = SpaceBefore(s.substr(0, j), j);
    // The second test keeps the tail from crossing the trimmed front, which would make j - i wrap
    // around.
    if (w == 0 || j - w < i) break;
    j -= w;
  }
  return s.substr(i, j - i);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  LowerInPlace(out);
  return out;
}

void LowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so differing sizes settle it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ostrel::profile::text
