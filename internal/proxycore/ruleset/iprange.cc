/*
 * Turns address text into numeric ranges, merges those ranges and writes them back as prefixes.
 * Both families are computed in 128-bit integers, and a width of 32 or 128 bits tells them apart.
 * Parsing and prefix splitting share one mask helper: a block runs from its aligned start to that
 * start with the host bits set.
 */
#include "internal/proxycore/ruleset/iprange.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace ostrel::proxycore::ruleset {

namespace {

U128 Mask(int bits, int width) {
  // Host-bit mask of a prefix of `bits` in an address of `width` bits.
  if (bits >= width) return 0;
  // Shifting a 128-bit value by 128 is undefined, so the full IPv6 mask is built by inversion.
  // Mask(8, 32) gives 0xffffffff >> 8 = 0x00ffffff.
  U128 all = width == 128 ? ~U128{0} : ((U128{1} << width) - 1);
  return all >> bits;
}

std::string AddrText(bool v6, U128 v) {
  char buf[INET6_ADDRSTRLEN];
  if (!v6) {
    std::uint8_t b[4];
    for (int i = 3; i >= 0; --i) {
      b[i] = static_cast<std::uint8_t>(v & 0xff);
      v >>= 8;
    }
    inet_ntop(AF_INET, b, buf, sizeof(buf));
    return buf;
  }
  std::uint8_t b[16];
  for (int i = 15; i >= 0; --i) {
    b[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  inet_ntop(AF_INET6, b, buf, sizeof(buf));
  return buf;
}

}  // namespace

std::optional<IPRange> ParseIPRange(std::string_view text) {
  std::string addr(text);
  int bits = -1;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = std::string(text.substr(0, slash));
    std::string_view b = text.substr(slash + 1);
    if (b.empty() || b.size() > 3) return std::nullopt;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (ec != std::errc() || p != b.data() + b.size()) return std::nullopt;
  }
  IPRange r;
  int width = 0;
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    width = 32;
    for (int i = 0; i < 4; ++i) r.from = (r.from << 8) | buf[i];
  } else if (addr.find('%') == std::string::npos && inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    width = 128;
    r.v6 = true;
    for (int i = 0; i < 16; ++i) r.from = (r.from << 8) | buf[i];
  } else {
    return std::nullopt;
  }
  // Without a slash bits is still -1 and becomes the full width, so from equals to.
  if (bits < 0) bits = width;
  if (bits > width) return std::nullopt;
  U128 host = Mask(bits, width);
  r.from &= ~host;
  r.to = r.from | host;
  return r;
}

std::vector<IPRange> NormalizeRanges(std::vector<IPRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<IPRange> out;
  for (const auto& r : ranges) {
    if (!out.empty()) {
      IPRange& last = out.back();
      U128 max = last.v6 ? ~U128{0} : U128{0xffffffffu};
      // After the sort only the last range can touch r. At the top IPv6 address last.to + 1 would
      // wrap to zero, so that end is tested first.
      if (last.v6 == r.v6 && (last.to == max || r.from <= last.to + 1)) {
        last.to = std::max(last.to, r.to);
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> RangeToPrefixes(const IPRange& r) {
  std::vector<std::string> out;
  int width = r.v6 ? 128 : 32;
  U128 from = r.from;
  for (;;) {
    // The largest aligned block starting at `from` that stays within the range.
    int bits = width;
    while (bits > 0) {
      U128 host = Mask(bits - 1, width);
      if ((from & host) != 0) break;
      if ((from | host) > r.to) break;
      --bits;
    }
    out.push_back(AddrText(r.v6, from) + "/" + std::to_string(bits));
    U128 last = from | Mask(bits, width);
    // Leaving before the addition keeps it from wrapping past the last IPv6 address.
    if (last >= r.to) break;
    from = last + 1;
  }
  return out;
}

}  // namespace ostrel::proxycore::ruleset
