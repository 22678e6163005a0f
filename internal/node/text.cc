#include "internal/node/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "internal/b64/b64.h"

namespace ostrel::node::text {
namespace {

// Decodes one UTF-8 code point at s[i]; sets `len`. An invalid byte gives
// -1 - byte with length 1, so that invalid bytes compare only to themselves.
std::int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    std::int32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      len = 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    std::int32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                     (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      len = 4;
      return r;
    }
  }
  return -1 - c;
}

void AppendRune(std::string& out, std::int32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsUnicodeSpace(std::int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The UTF-8 locale used for case mapping; null when the system has none,
// in which case only ASCII letters change case.
locale_t CaseLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) {
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    }
    return l;
  }();
  return loc;
}

std::int32_t ToLowerRune(std::int32_t r) {
  if (r < 0) return r;
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t l = CaseLocale();
  return l ? static_cast<std::int32_t>(towlower_l(static_cast<wint_t>(r), l)) : r;
}

std::int32_t ToUpperRune(std::int32_t r) {
  if (r < 0) return r;
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t l = CaseLocale();
  return l ? static_cast<std::int32_t>(towupper_l(static_cast<wint_t>(r), l)) : r;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  std::size_t len = 0;
  while (start < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!IsUnicodeSpace(c)) break;
      ++start;
    } else if (IsUnicodeSpace(DecodeRune(s, start, len))) {
      start += len;
    } else {
      break;
    }
  }
  std::size_t end = s.size();
  while (end > start) {
    const unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsUnicodeSpace(c)) break;
      --end;
      continue;
    }
    // The start of the last code point: up to three continuation bytes back.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    const std::int32_t r = DecodeRune(s, k, len);
    if (k + len != end || !IsUnicodeSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > kLimit) return std::nullopt;
  }
  if (!neg && v == kLimit) return std::nullopt;
  if (neg) return v == kLimit ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view part = TrimSpace(s.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> SplitAll(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  while (true) {
    std::size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && ToLowerRune(ca) != ToLowerRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    std::size_t la, lb;
    std::int32_t ra = DecodeRune(a, i, la);
    std::int32_t rb = DecodeRune(b, j, lb);
    if (ra != rb && ToLowerRune(ra) != ToLowerRune(rb) && ToUpperRune(ra) != ToUpperRune(rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

std::string Upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    std::int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      out += s[i];
    } else {
      AppendRune(out, ToUpperRune(r));
    }
    i += len;
  }
  return out;
}

failure::Result<std::string> DecodeB64(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto std_form = b64::Decode(s, b64::Alphabet::kStd, false);
  if (std_form) return std_form;
  return b64::Decode(s, b64::Alphabet::kURL, false);
}

}  // namespace ostrel::node::text
