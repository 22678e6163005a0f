/*
 * Builds text from a %-style format and a list of typed arguments. FormatArgs copies literal text,
 * reads flags, width and precision into a Spec, passes the next argument to AppendVerb, and lets
 * Pad widen what was just added. Behaviour is chosen by the index of the argument's variant, 0 to
 * 5 for string, int, uint, float64, bool and error, so reordering those alternatives would break
 * the code here. Mistakes in the format or the argument count do not fail but leave a %! marker in
 * the result.
 */
#include "internal/strfmt/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "internal/text/text.h"

namespace ostrel::strfmt {
namespace {

// Both ends belong to the range.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// IsPrintable uses binary search on this table, so the ranges must be sorted by `lo` and must not
// overlap.
constexpr CodeRange kPrintable[] = {
#include "internal/strfmt/printable.inc"
};

// Appends one code point escaped for a literal delimited by `quote`.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Only the delimiter in use is escaped: a single quote inside double quotes stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintable(r)) {
    text::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    text::AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    text::AppendHex(out, r, 4);
  } else {
    out += "\\U";
    text::AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Fast path for the common printable ASCII run.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t width;
    // A negative result means that the bytes do not decode. The byte at the index is then shown in
    // hex, and `width` moves the index on in both cases.
    const long r = text::DecodeRune(s, i, width);
    if (r < 0) {
      out += "\\x";
      text::AppendHex(out, b, 2);
    } else {
      AppendEscapedRune(out, static_cast<char32_t>(r), '"');
    }
    i += width;
  }
  out.push_back('"');
}

void AppendQuotedRune(std::string& out, std::int64_t v) {
  // Negative values, values past 0x10FFFF and surrogates are no code points and are shown as
  // U+FFFD.
  char32_t r = 0xFFFD;
  if (v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) r = static_cast<char32_t>(v);
  out.push_back('\'');
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
}

template <class I>
void AppendInt(std::string& out, I v, int base = 10, bool upper = false) {
  // Holds a 64-bit value in any base, even 64 binary digits with a sign.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  if (upper) {
    for (char* p = buf; p != res.ptr; ++p) {
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  out.append(buf, res.ptr);
}

}  // namespace

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const CodeRange* end = std::end(kPrintable);
  // Finds the first range that starts after r. The one before it is the only range that can hold
  // r, and it does unless r lies past its end.
  const CodeRange* it = std::upper_bound(std::begin(kPrintable), end, r,
                                         [](char32_t v, const CodeRange& c) { return v < c.lo; });
  // All ranges start after r, and stepping back would leave the table.
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

namespace {

// The shortest text that reads back as d, laid out as %v does: plain digits
// for decimal exponents from -4 to 5, otherwise d.ddde±XX.
void AppendFloatShortest(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as d. They are then taken
  // apart and laid out anew: 1234.5 arrives as 1.2345e+03 and leaves the digits 12345 with
  // exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  digits.reserve(24);
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (digits == "0") exp = 0;
  // Trailing zeros are not significant in the shortest form.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int nd = static_cast<int>(digits.size());
  if (neg) out.push_back('-');
  // 123456 has exponent 5 and stays plain, while 1234567 becomes 1.234567e+06. At the small end
  // 0.0001 stays plain and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    AppendInt(out, a);
    return;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // Three places for the point: 0.05 has digit 5 and dp -1, so one zero follows "0."; 1500 has
  // digits 15 and dp 4, so two zeros are added; 12.5 has digits 125 and dp 2, so they are split.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp));
  }
}

}  // namespace

std::string FormatFloat(double d) {
  std::string out;
  AppendFloatShortest(out, d);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

// The numbers follow the order of the variant's alternatives, as in AppendValue; both must change
// together.
std::string_view KindOf(const Arg& a) {
  switch (a.v.index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "uint";
    case 3: return "float64";
    case 4: return "bool";
    default: return "error";
  }
}

// The default form of a value (%v).
void AppendValue(std::string& out, const Arg& a) {
  switch (a.v.index()) {
    case 0: out += std::get<0>(a.v); break;
    case 1: AppendInt(out, std::get<1>(a.v)); break;
    case 2: AppendInt(out, std::get<2>(a.v)); break;
    case 3: AppendFloatShortest(out, std::get<3>(a.v)); break;
    case 4: out += std::get<4>(a.v) ? "true" : "false"; break;
    default: {
      const failure::Error* e = std::get<5>(a.v);
      if (e == nullptr) {
        out += "<nil>";
      } else {
        out += e->message;
      }
      break;
    }
  }
}

// Marks an argument that the verb does not take: %d with the string abc gives %!d(string=abc).
void AppendBadVerb(std::string& out, char verb, const Arg& a) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  out += KindOf(a);
  out.push_back('=');
  AppendValue(out, a);
  out.push_back(')');
}

// Width and precision are -1 when not given, which differs from 0: "%f" prints six decimals,
// "%.0f" none.
struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

void AppendFixed(std::string& out, double d, int precision) {
  if (std::isnan(d) || std::isinf(d)) {
    AppendFloatShortest(out, d);
    return;
  }
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, precision);
  // A result too long for the buffer is printed in the shortest form instead of being cut off.
  if (res.ec == std::errc()) {
    out.append(buf, res.ptr);
  } else {
    AppendFloatShortest(out, d);
  }
}

// Formats one argument under one verb; returns false when the verb does not
// apply to the argument's kind.
bool AppendVerb(std::string& out, char verb, const Spec& spec, const Arg& a) {
  const std::size_t idx = a.v.index();
  switch (verb) {
    case 'v': AppendValue(out, a); return true;
    case 's':
      if (idx == 0 || idx == 5) {
        AppendValue(out, a);
        return true;
      }
      return false;
    case 'w':
      if (idx == 5) {
        AppendValue(out, a);
        return true;
      }
      return false;
    case 'q':
      if (idx == 0) {
        AppendQuoted(out, std::get<0>(a.v));
        return true;
      }
      if (idx == 5) {
        const failure::Error* e = std::get<5>(a.v);
        AppendQuoted(out, e ? std::string_view(e->message) : std::string_view("<nil>"));
        return true;
      }
      if (idx == 1) {
        AppendQuotedRune(out, std::get<1>(a.v));
        return true;
      }
      if (idx == 2) {
        const std::uint64_t u = std::get<2>(a.v);
        // Checked before the cast, because a huge unsigned value could turn negative or wrap. The
        // -1 comes out as U+FFFD.
        AppendQuotedRune(out, u > 0x10FFFF ? -1 : static_cast<std::int64_t>(u));
        return true;
      }
      return false;
    case 'd':
      if (idx == 1) {
        const std::int64_t v = std::get<1>(a.v);
        if (spec.plus && v >= 0) out.push_back('+');
        AppendInt(out, v);
        return true;
      }
      if (idx == 2) {
        if (spec.plus) out.push_back('+');
        AppendInt(out, std::get<2>(a.v));
        return true;
      }
      return false;
    case 'x':
    case 'X': {
      const bool upper = verb == 'X';
      // A negative value is printed as a sign and its magnitude, so -255 gives -ff.
      if (idx == 1) {
        AppendInt(out, std::get<1>(a.v), 16, upper);
        return true;
      }
      if (idx == 2) {
        AppendInt(out, std::get<2>(a.v), 16, upper);
        return true;
      }
      if (idx == 0) {
        static constexpr char kLower[] = "0123456789abcdef";
        static constexpr char kUpper[] = "0123456789ABCDEF";
        const char* hex = upper ? kUpper : kLower;
        for (unsigned char c : std::get<0>(a.v)) {
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        }
        return true;
      }
      return false;
    }
    case 't':
      if (idx == 4) {
        AppendValue(out, a);
        return true;
      }
      return false;
    case 'f':
    case 'F':
      if (idx == 3) {
        const double d = std::get<3>(a.v);
        // The sign bit also catches -0.0, which prints its own minus and must not get a plus
        // before it.
        if (spec.plus && !std::signbit(d)) out.push_back('+');
        AppendFixed(out, d, spec.precision < 0 ? 6 : spec.precision);
        return true;
      }
      return false;
    case 'g':
      if (idx == 3) {
        AppendFloatShortest(out, std::get<3>(a.v));
        return true;
      }
      return false;
    case 'T': out += KindOf(a); return true;
    default: return false;
  }
}

// Treats everything from `start` to the end of `out` as the field, so it must run right after the
// argument is appended. Zeros go behind a sign: %06d with -42 gives -00042. A minus flag wins over
// the zero flag.
void Pad(std::string& out, std::size_t start, const Spec& spec, bool numeric) {
  if (spec.width < 0) return;
  // Width counts code points, not bytes.
  std::size_t len = 0;
  for (std::size_t i = start; i < out.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10; skipping them counts each code point once.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) ++len;
  }
  if (len >= static_cast<std::size_t>(spec.width)) return;
  const std::size_t fill = static_cast<std::size_t>(spec.width) - len;
  if (spec.minus) {
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    std::size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // The next unused argument. Whatever is left after the loop is reported as extra.
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here, so %08d sets `zero` and
    // then reads width 8.
    while (i < n) {
      const char c = format[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == ' ' || c == '#') {
        // accepted and ignored
      } else {
        break;
      }
      ++i;
    }
    if (i < n && format[i] >= '1' && format[i] <= '9') {
      spec.width = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Limited after each digit, so a long run of digits can neither overflow the int nor ask
        // for unbounded padding.
        spec.width = std::min(spec.width * 10 + (format[i] - '0'), 1 << 20);
        ++i;
      }
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, not the default.
      spec.precision = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        spec.precision = std::min(spec.precision * 10 + (format[i] - '0'), 1 << 10);
        ++i;
      }
    }
    // The format ended inside a directive, as with a single % at the end. Unused arguments are
    // still listed below.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    // A doubled percent uses no argument, and flags or a width before the second one have no
    // effect.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    const std::size_t start = out.size();
    if (!AppendVerb(out, verb, spec, a)) {
      // Goes back to where the argument began, so the marker cannot follow a partial result. The
      // marker itself is not padded.
      out.resize(start);
      AppendBadVerb(out, verb, a);
      continue;
    }
    const std::size_t idx = a.v.index();
    // Indexes 1 to 3 are the number kinds, which may be filled with zeros. %T prints a kind's
    // name, so it is padded as text.
    Pad(out, start, spec, verb != 'T' && (idx >= 1 && idx <= 3));
  }
  // One spare int 5 gives %!(EXTRA int=5).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      out += KindOf(args[k]);
      out.push_back('=');
      AppendValue(out, args[k]);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace ostrel::strfmt
