/*
 * Parses, classifies, masks and prints IPv4 and IPv6 addresses and prefixes, and splits or joins
 * host:port texts. Address text goes through ParseExact, which picks the IPv4 or IPv6 reader by
 * the first telling character. Addr::Parse then turns an IPv4-mapped result into IPv4, while
 * Prefix::Parse waits until it knows the prefix length. Prefix tests clear host bits with MaskTo
 * and compare what is left. Parse failures are returned as values with a message, and calls share
 * no mutable state.
 */
#include "internal/netaddr/addr.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::netaddr {
namespace {

using failure::Error;

// `at` is the unread rest of the text where parsing stopped; when absent or empty, the "(at ...)"
// part is left out.
Error AddrError(std::string_view in, std::string_view msg, std::optional<std::string_view> at = {}) {
  std::string m = "ParseAddr(" + strfmt::Quote(in) + "): " + std::string(msg);
  if (at && !at->empty()) m += " (at " + strfmt::Quote(*at) + ")";
  return Error{{}, std::move(m), {}};
}

// Reads the dotted quad in in[off, end) into fields; failures name `in`.
std::optional<Error> ParseV4Fields(std::string_view in, std::size_t off, std::size_t end,
                                   std::uint8_t* fields) {
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int dig_len = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // Fires on the second digit after a 0, so "0" passes while "00" and "01" fail.
      if (dig_len == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++dig_len;
      // Checked after each digit, so val never grows past 2559 and cannot overflow on a long run
      // of digits.
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a leading, trailing or doubled dot. This also guarantees that the last field,
      // stored after the loop, has a digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  // Only three dots store three fields, so "1.2.3" ends with pos 2 and fails here, as does an
  // empty range.
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  fields[3] = static_cast<std::uint8_t>(val);
  return std::nullopt;
}

failure::Result<Addr> ParseV6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The zone is cut off first so that its characters never reach the group reader.
  if (auto p = s.find('%'); p != std::string_view::npos) {
    zone = std::string(s.substr(p + 1));
    s = s.substr(0, p);
    if (zone.empty()) return failure::Fail(AddrError(in, "zone must be a non-empty string"));
  }
  std::array<std::uint8_t, 16> ip{};
  // Byte index in ip where "::" stood, or -1 if none was seen; the gap is filled once the length
  // of the tail is known.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::V6(ip, zone);
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = text::HexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<std::uint32_t>(h);
      if (off > 3) return failure::Fail(AddrError(in, "each group must have 4 or less digits", s));
      if (acc > 0xffff) return failure::Fail(AddrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) {
      return failure::Fail(
          AddrError(in, "each colon-separated field must have at least one digit", s));
    }
    // The digits read so far were really the first decimal octet. acc is dropped and the quad is
    // read again from the start of s.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the quad must fill bytes 12 to 15, so exactly six groups have to come before
      // it.
      if (ellipsis < 0 && i != 12) {
        return failure::Fail(AddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return failure::Fail(AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      std::size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto err = ParseV4Fields(in, end - s.size(), end, ip.data() + i)) {
        return failure::Fail(*err);
      }
      // Emptying s marks the text as fully read; otherwise the trailing garbage check below would
      // refuse it.
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') {
      return failure::Fail(AddrError(in, "unexpected character, want colon", s));
    }
    // Refusing a lone final colon also ensures that s[0] exists after the colon is removed.
    if (s.size() == 1) {
      return failure::Fail(AddrError(in, "colon must be followed by more characters", s));
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return failure::Fail(AddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return failure::Fail(AddrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return failure::Fail(AddrError(in, "address string too short"));
    int n = 16 - i;
    // Moves the bytes read after "::" to the end, last byte first so that an overlapping move does
    // not overwrite unread ones. For "2001:db8::1", i is 6, ellipsis 4 and n 10: bytes 4 and 5 go
    // to 14 and 15, then 4 to 13 are zeroed.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return failure::Fail(AddrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return Addr::V6(ip, zone);
}

// The address as written, IPv4-mapped IPv6 kept as IPv6.
failure::Result<Addr> ParseExact(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': {
        std::array<std::uint8_t, 4> f{};
        if (auto err = ParseV4Fields(s, 0, s.size(), f.data())) return failure::Fail(*err);
        return Addr::V4(f);
      }
      case ':':
        return ParseV6(s);
      case '%':
        return failure::Fail(AddrError(s, "missing IPv6 address"));
      default:
        break;
    }
  }
  return failure::Fail(AddrError(s, "unable to parse IP"));
}

constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool Is4In6(const Addr& a) {
  return a.Is6() && std::memcmp(a.data(), kV4InV6Prefix, sizeof(kV4InV6Prefix)) == 0;
}

// Builds a new IPv4 address from the last four bytes, so a zone on a mapped address is lost. Other
// addresses come back unchanged.
Addr Unmap(const Addr& a) {
  if (!Is4In6(a)) return a;
  return Addr::V4({a.data()[12], a.data()[13], a.data()[14], a.data()[15]});
}

// The address with all but the first `bits` bits cleared, zone dropped.
Addr MaskTo(const Addr& a, int bits) {
  const int len = a.BitLen() / 8;
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), a.data(), static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  if (a.Is4()) return Addr::V4({b[0], b[1], b[2], b[3]});
  return Addr::V6(b);
}

void AppendHex(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Skips leading zeros but still prints the last digit, so 0x0db8 gives "db8" and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
}

std::string V4Text(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

Error PrefixError(std::string_view in, std::string_view msg) {
  return Error{{}, "netip.ParsePrefix(" + strfmt::Quote(in) + "): " + std::string(msg), {}};
}

}  // namespace

Addr Addr::V4(std::array<std::uint8_t, 4> b) {
  // The twelve bytes not used by IPv4 stay zero. The defaulted comparisons look at the whole
  // array, so equal addresses depend on this.
  Addr a;
  a.bits_ = 32;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  return a;
}

Addr Addr::V6(std::array<std::uint8_t, 16> b, std::string zone) {
  Addr a;
  a.bits_ = 128;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

failure::Result<Addr> Addr::Parse(std::string_view text) {
  auto a = ParseExact(text);
  if (!a) return a;
  // Unmapping happens here and not in ParseExact, because Prefix::Parse has to check its length
  // against the original 128 bits.
  return Unmap(*a);
}

std::array<std::uint8_t, 16> Addr::As16() const {
  if (!Is4()) return bytes_;
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), kV4InV6Prefix, sizeof(kV4InV6Prefix));
  std::memcpy(b.data() + 12, bytes_.data(), 4);
  return b;
}

bool Addr::IsLoopback() const {
  // Addr::V6 can still produce a mapped address, so the class tests unmap first and apply the IPv4
  // rule to it.
  Addr a = Unmap(*this);
  if (a.Is4()) return a.bytes_[0] == 127;
  if (a.Is6()) {
    static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes_ == kOne;
  }
  return false;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap(*this);
  if (a.Is4()) {
    const auto* b = a.bytes_.data();
    // The mask 0xf0 keeps second octets 16 to 31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (a.Is6()) return (a.bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsUnspecified() const {
  // An invalid address has zero bytes to check, so without this the loop would be skipped and the
  // result would be true.
  if (!IsValid()) return false;
  for (int i = 0; i < bits_ / 8; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap(*this);
  if (a.Is4()) return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  // The prefix is 10 bits long, so the top two bits of the second byte count: 0xbf matches, 0xc0
  // does not.
  if (a.Is6()) return a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap(*this);
  if (a.Is4()) return (a.bytes_[0] & 0xf0) == 0xe0;
  if (a.Is6()) return a.bytes_[0] == 0xff;
  return false;
}

std::string Addr::String() const {
  if (Is4()) return V4Text(bytes_.data());
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6(*this)) {
    out = "::ffff:" + V4Text(bytes_.data() + 12);
  } else {
    auto group = [&](int i) { return (unsigned{bytes_[2 * i]} << 8) | bytes_[2 * i + 1]; };
    // The first longest run of two or more zero groups becomes "::".
    int zero_start = -1;
    // Starting at 1 together with the strict comparison below means a lone zero group is never
    // shortened and a later run of equal length does not replace the first.
    int zero_len = 1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      if (j - i > zero_len) {
        zero_start = i;
        zero_len = j - i;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zero_start) {
        out += "::";
        // Jumps to the group after the run, which is printed without another colon. In "1::" the
        // run reaches the end, so the loop stops instead.
        i += zero_len;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      AppendHex(out, group(i));
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

failure::Result<Prefix> Prefix::Parse(std::string_view text) {
  // Splitting at the last slash leaves any earlier one in the address part, where the address
  // reader refuses it.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return failure::Fail(PrefixError(text, "no '/'"));
  auto ip = ParseExact(text.substr(0, slash));
  if (!ip) return failure::Fail(PrefixError(text, ip.error().message));
  // Tested before Unmap, which would silently drop the zone of a mapped address.
  if (ip->Is6() && !ip->Zone().empty()) {
    return failure::Fail(PrefixError(text, "IPv6 zones cannot be present in a prefix"));
  }
  std::string_view bits_text = text.substr(slash + 1);
  auto bad_bits = [&] {
    return failure::Fail(PrefixError(text, "bad bits after slash: " + strfmt::Quote(bits_text)));
  };
  if (bits_text.empty()) return bad_bits();
  // from_chars would accept "-1" and "08", so the first character of a longer text must be 1 to 9.
  // A single "0" remains valid.
  if (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9')) return bad_bits();
  int bits = 0;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size()) return bad_bits();
  if (bits < 0 || bits > ip->BitLen()) {
    return failure::Fail(PrefixError(text, "prefix length out of range"));
  }
  // The mapped prefix takes up 96 bits, so /104 becomes /8. A shorter length such as /80 would
  // turn negative, so it stays IPv6.
  if (Is4In6(*ip) && bits >= 96) return Prefix(Unmap(*ip), bits - 96);
  return Prefix(*ip, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  return Prefix(MaskTo(addr_, bits_), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  // The zone must be refused here because MaskTo drops it, after which a zoned address could
  // match.
  if (!IsValid() || !a.IsValid() || !a.Zone().empty() || a.BitLen() != addr_.BitLen()) {
    return false;
  }
  return MaskTo(a, bits_) == MaskTo(addr_, bits_);
}

bool Prefix::Overlaps(const Prefix& p) const {
  if (!IsValid() || !p.IsValid()) return false;
  if (addr_.BitLen() != p.addr_.BitLen()) return false;
  int min_bits = std::min(bits_, p.bits_);
  return MaskTo(addr_, min_bits) == MaskTo(p.addr_, min_bits);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

failure::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    std::string m(why);
    if (!hostport.empty()) m = "address " + std::string(hostport) + ": " + m;
    return failure::Fail(std::move(m));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  // j and k are where the searches for stray '[' and ']' begin. A bracketed host moves them past
  // its own pair.
  std::size_t j = 0;
  std::size_t k = 0;
  std::string_view host;
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The closing bracket must sit right before the last colon. "[::1]:53" has end 4 and i 5,
    // whereas "[::1]:53:1" has a later colon and is refused.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is passed on as text without a check, so "host:http" succeeds; ParsePort does the
  // numeric test.
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

failure::Result<std::uint16_t> ParsePort(std::string_view text) {
  auto bad = [&] { return failure::Fail("invalid port " + strfmt::Quote(text)); };
  // At most five digits keeps v at 99999 or less, so it cannot overflow before the range check.
  // Leading zeros are allowed within that length: "00080" is 80.
  if (text.empty() || text.size() > 5) return bad();
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad();
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return bad();
  return static_cast<std::uint16_t>(v);
}

}  // namespace ostrel::netaddr
