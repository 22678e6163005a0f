#include "internal/duration/duration.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::duration {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Quotes a text for a failure message: '"' and '\\' escaped, bytes outside
// printable ASCII as \xNN.
std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::optional<std::uint64_t> UnitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return kMicrosecond;  // µs, μs
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; digits past the precision that
// fits are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction digits of v (prec of them, trailing zeros and a bare
// point left out) in front of `w` and returns v without them.
std::uint64_t FormatFrac(std::string& w, std::uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) w.insert(0, "." + digits);
  return v;
}

void FormatInt(std::string& w, std::uint64_t v) { w.insert(0, std::to_string(v)); }

}  // namespace

failure::Result<Duration> Parse(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] {
    return failure::Fail("time: invalid duration " + QuoteText(orig));
  };
  std::string_view s = text;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    std::uint64_t v = 0;
    std::uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    std::size_t before = s.size();
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '.' || IsDigit(s[i])) break;
    }
    if (i == 0) return failure::Fail("time: missing unit in duration " + QuoteText(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = UnitValue(u);
    if (!unit) {
      return failure::Fail("time: unknown unit " + QuoteText(u) + " in duration " +
                           QuoteText(orig));
    }
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<std::int64_t>(-d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

std::string Format(Duration dur) {
  const std::int64_t n = dur.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = -u;
  std::string w;
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      prec = 0;
      w = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      w = "\xc2\xb5s";  // µs
    } else {
      prec = 6;
      w = "ms";
    }
    u = FormatFrac(w, u, prec);
    FormatInt(w, u);
  } else {
    w = "s";
    u = FormatFrac(w, u, 9);
    FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      w.insert(0, "m");
      FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        w.insert(0, "h");
        FormatInt(w, u);
      }
    }
  }
  if (neg) w.insert(0, "-");
  return w;
}

}  // namespace ostrel::duration
