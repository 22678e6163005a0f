#include "internal/core/records.h"

#include <array>
#include <cstdint>
#include <limits>

#include "internal/b64/b64.h"
#include "internal/strfmt/format.h"

namespace ostrel::core {

namespace {

using namespace std::chrono;

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The zero instant of the wire's origin language ("0001-01-01T00:00:00Z"),
// which older peers write for an unset time.
constexpr int kZeroYear = 1;

}  // namespace

namespace {

// The longest text: "2262-04-11T23:47:16.854775807Z" (nanoseconds in 64
// bits reach from 1677 to 2262, so the year has four digits).
constexpr std::size_t kInstantMax = 30;

char* Put2(char* p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// Writes the text of `t` at `p` and returns its end.
char* WriteInstant(char* p, const Instant& t) {
  // Whole days and seconds from the count itself: the day or second an
  // instant near the ends of the range falls in may lie outside it.
  constexpr long long kNano = 1000000000, kDay = 86400;
  long long secs = t.at.time_since_epoch().count() / kNano;
  long long frac = t.at.time_since_epoch().count() % kNano;
  if (frac < 0) {
    frac += kNano;
    --secs;
  }
  long long day = secs / kDay;
  long long s = secs % kDay;
  if (s < 0) {
    s += kDay;
    --day;
  }
  const year_month_day ymd{sys_days{days{day}}};
  const unsigned y = static_cast<unsigned>(static_cast<int>(ymd.year()));
  p = Put2(p, y / 100 % 100);
  p = Put2(p, y % 100);
  *p++ = '-';
  p = Put2(p, static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  p = Put2(p, static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  p = Put2(p, static_cast<unsigned>(s / 3600));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(s / 60 % 60));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(s % 60));
  if (frac != 0) {
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    *p++ = '.';
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += digits;
  }
  *p++ = 'Z';
  return p;
}

}  // namespace

std::string FormatInstant(const Instant& t) {
  char buf[kInstantMax];
  return std::string(buf, WriteInstant(buf, t));
}

void AppendInstant(std::string& out, const Instant& t) {
  char buf[kInstantMax];
  out.append(buf, WriteInstant(buf, t));
}

failure::Result<Instant> ParseInstant(std::string_view s) {
  auto bad = [&] { return failure::Fail(strfmt::Sprintf("cannot parse %q as an RFC 3339 time", s)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return bad();
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (y == kZeroYear && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && nanos == 0 && offset == 0) {
    return Instant{};
  }
  // In whole seconds first: a time outside what 64-bit nanoseconds hold
  // (before 1677 or after 2262) is refused, not wrapped around.
  const long long secs = static_cast<long long>(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 +
                         mi * 60 + sec - offset;
  const __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return bad();
  }
  Instant t;
  t.at = sys_time<nanoseconds>(nanoseconds(static_cast<std::int64_t>(total)));
  return t;
}

std::span<const std::string_view> LogLevels() {
  static constexpr std::array<std::string_view, 5> kLevels = {"trace", "debug", "info", "warn", "error"};
  return kLevels;
}

int LevelRank(std::string_view level) {
  const auto levels = LogLevels();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] == level) return static_cast<int>(i);
  }
  if (level == "fatal" || level == "panic") return kRankFatal;
  return kRankInfo;
}

const std::map<std::string, std::string, std::less<>>& FailureTexts() {
  static const auto* kTexts = new std::map<std::string, std::string, std::less<>>{
      {std::string(kConnTimeout), "timed out"},        {std::string(kConnRefused), "connection refused"},
      {std::string(kConnDNS), "name not resolved"},    {std::string(kConnTLS), "TLS handshake failed"},
      {std::string(kConnClosed), "connection closed"}, {std::string(kConnUnreachable), "network unreachable"},
      {std::string(kConnFailed), "connection failed"},
  };
  return *kTexts;
}

const std::string& FailureText(std::string_view code) {
  const auto& texts = FailureTexts();
  auto it = texts.find(code);
  if (it == texts.end()) it = texts.find(kConnFailed);
  return it->second;
}

failure::Error ErrNotRunning() { return failure::Error{std::string(kNotRunning), "core is not running", {}}; }

}  // namespace ostrel::core

namespace ostrel::tree {

Tree TreeCodec<core::Instant>::Encode(const core::Instant& v, Form) { return Tree(core::FormatInstant(v)); }

failure::Status TreeCodec<core::Instant>::Decode(const Tree& t, core::Instant& out, const DecodeOptions&,
                                                 std::string_view path) {
  if (t.is_null()) return failure::Ok();
  if (!t.is_string()) return failure::Fail(CannotRead(path, t, "a time"));
  auto r = core::ParseInstant(t.get_ref<const std::string&>());
  if (!r) return failure::Fail(PathError(path, r.error().message));
  out = *r;
  return failure::Ok();
}

void TreeCodec<core::Instant>::AppendJSON(std::string& out, const core::Instant& v) {
  // The text never needs escaping.
  out.push_back('"');
  core::AppendInstant(out, v);
  out.push_back('"');
}

Tree TreeCodec<core::Bytes>::Encode(const core::Bytes& v, Form) { return Tree(b64::Encode(v.data)); }

failure::Status TreeCodec<core::Bytes>::Decode(const Tree& t, core::Bytes& out, const DecodeOptions&,
                                               std::string_view path) {
  if (t.is_null()) {
    out.data.clear();
    return failure::Ok();
  }
  if (!t.is_string()) return failure::Fail(CannotRead(path, t, "base64 bytes"));
  auto r = b64::Decode(t.get_ref<const std::string&>(), b64::Alphabet::kStd, true);
  if (!r) return failure::Fail(PathError(path, r.error().message));
  out.data = std::move(*r);
  return failure::Ok();
}

void TreeCodec<core::Bytes>::AppendJSON(std::string& out, const core::Bytes& v) {
  out.push_back('"');
  out += b64::Encode(v.data);
  out.push_back('"');
}

Tree TreeCodec<core::NumberedLine>::Encode(const core::NumberedLine& v, Form form) {
  Tree line = tree::Encode(static_cast<const core::LogLine&>(v), form);
  Tree out = Tree::object();
  out["id"] = v.id;
  for (auto& [k, val] : line.items()) out[k] = val;
  return out;
}

failure::Status TreeCodec<core::NumberedLine>::Decode(const Tree& t, core::NumberedLine& out, const DecodeOptions& opts,
                                                      std::string_view path) {
  if (t.is_null()) return failure::Ok();
  if (!t.is_object()) return failure::Fail(CannotRead(path, t, "a map"));
  Tree rest = t;
  if (auto it = rest.find("id"); it != rest.end()) {
    const std::string id_path = path.empty() ? "id" : std::string(path) + ".id";
    if (auto s = DecodeInto(*it, out.id, opts, id_path); !s) return s;
    rest.erase(it);
  }
  return DecodeInto(rest, static_cast<core::LogLine&>(out), opts, path);
}

void TreeCodec<core::NumberedLine>::AppendJSON(std::string& out, const core::NumberedLine& v) {
  out += "{\"id\":";
  internal::AppendJSONInt(out, v.id);
  bool first = false;
  internal::AppendJSONFields(out, static_cast<const core::LogLine&>(v), first);
  out.push_back('}');
}

}  // namespace ostrel::tree
