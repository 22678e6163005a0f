/*
 * Compares lists of network criteria with a snapshot of the outgoing network and answers match,
 * no-match or unknown. Matcher::Eval runs the five Match functions on one Snapshot and folds their
 * results: a match wins, then unknown, then no-match. Unknown means that a criterion was asked for
 * but the snapshot lacks the fact to decide it. Several values are brought to a common form before
 * comparing: characters for SSID globs, lower-case colon form for hardware addresses, IPv4 for
 * mapped gateways. No state is kept between calls.
 */
#include "internal/netinfo/netinfo.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::netinfo {

namespace {

using ostrel::text::AsciiLower;
using ostrel::text::AsciiTrimSpace;
using ostrel::text::IsHexDigit;

// Code points of UTF-8 text; every invalid byte reads as U+FFFD.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  // The byte count is an upper bound for the number of characters, so the vector does not regrow.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width;
    const std::int32_t r = ostrel::text::DecodeRune(s, i, width);
    out.push_back(r < 0 ? U'\uFFFD' : static_cast<char32_t>(r));
    i += width;
  }
  return out;
}

// IPv4-mapped IPv6 addresses as their IPv4 address.
netaddr::Addr Unmap(const netaddr::Addr& a) {
  if (!a.Is6()) return a;
  const std::uint8_t* b = a.data();
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return a;
  }
  if (b[10] != 0xff || b[11] != 0xff) return a;
  return netaddr::Addr::V4({b[12], b[13], b[14], b[15]});
}

}  // namespace

std::string_view String(Result r) {
  switch (r) {
    case Result::kMatch:
      return "match";
    case Result::kUnknown:
      return "unknown";
    // Also takes values cast from outside the enum, so a caller gets usable text for them.
    default:
      return "no-match";
  }
}

std::string Snapshot::Fingerprint() const {
  std::vector<std::string> addr_texts;
  addr_texts.reserve(addrs.size());
  for (const auto& p : addrs) addr_texts.push_back(p.String());
  // Sorting makes the result independent of the order in which the system lists the addresses.
  std::sort(addr_texts.begin(), addr_texts.end());
  std::string joined;
  for (std::size_t i = 0; i < addr_texts.size(); ++i) {
    if (i > 0) joined += ',';
    joined += addr_texts[i];
  }
  std::string out;
  out += interface;
  // The separators are written even around empty fields, so a value keeps its position: an empty
  // snapshot gives "|||||false|".
  out += '|';
  out += type;
  out += '|';
  if (gateway && gateway->IsValid()) out += gateway->String();
  out += '|';
  out += router_mac;
  out += '|';
  out += ssid;
  out += '|';
  out += ssid_hidden ? "true" : "false";
  out += '|';
  out += joined;
  return out;
}

bool Snapshot::InPrefix(const netaddr::Prefix& p) const {
  // Only the address part of an entry is tested; its own prefix length plays no role. Without
  // addresses the answer is false.
  return std::any_of(addrs.begin(), addrs.end(),
                     [&](const netaddr::Prefix& a) { return p.Contains(a.addr()); });
}

std::optional<std::string> NormalizeMAC(std::string_view text) {
  text = AsciiTrimSpace(text);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text closes the last piece like a separator does; testing for it first keeps
    // text[i] in range.
    if (i == text.size() || text[i] == ':' || text[i] == '-') {
      // Empty pieces are dropped, so "aa::bb:cc:dd:ee:ff" still yields six.
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() != 6) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    if (piece.size() > 2) return std::nullopt;
    for (char c : piece) {
      if (!IsHexDigit(c)) return std::nullopt;
    }
    if (i > 0) out += ':';
    // A single digit gets its leading zero back: "B" becomes "0b".
    if (piece.size() == 1) out += '0';
    for (char c : piece) out += AsciiLower(c);
  }
  return out;
}

bool Glob(std::string_view pattern_text, std::string_view text_text) {
  const auto pattern = Runes(pattern_text);
  const auto text = Runes(text_text);
  std::size_t t = 0;
  std::size_t p = 0;
  // Position of the latest star in the pattern; star_t is where the text after that star's run is
  // currently assumed to begin.
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star_p = p;
      star_t = t;
      ++p;
    } else if (!star_p) {
      return false;
    } else {
      // On a mismatch the latest star takes one more character and matching resumes just behind
      // it. With "*a*b" against "xaxxab", the second star grows over "xxa" until "b" fits.
      ++star_t;
      t = star_t;
      p = *star_p + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool Matcher::Empty() const {
  return ssid.empty() && router.empty() && gateway.empty() && cidr.empty() && type.empty();
}

failure::Status Matcher::Validate() const {
  // Stops at the first problem, in the order router, type, ssid. Gateways and ranges are already
  // parsed types and are not checked here.
  for (const auto& r : router) {
    if (!NormalizeMAC(r)) {
      return failure::Fail(
          strfmt::Sprintf("router %q is not a MAC address like aa:bb:cc:dd:ee:ff", r));
    }
  }
  for (const auto& t : type) {
    if (t != "wifi" && t != "ethernet" && t != "other") {
      return failure::Fail(strfmt::Sprintf("type %q: use wifi, ethernet or other", t));
    }
  }
  for (const auto& s : ssid) {
    if (s.empty()) return failure::Fail("empty ssid");
  }
  return failure::Ok();
}

Result MatchSSID(const std::vector<std::string>& patterns, const Snapshot& s) {
  if (patterns.empty()) return Result::kNoMatch;
  // A hidden name leaves the question open, while a missing name that is not hidden is a plain
  // no-match.
  if (s.ssid.empty()) return s.ssid_hidden ? Result::kUnknown : Result::kNoMatch;
  for (const auto& pat : patterns) {
    if (Glob(pat, s.ssid)) return Result::kMatch;
  }
  return Result::kNoMatch;
}

Result MatchRouter(const std::vector<std::string>& routers, const Snapshot& s) {
  if (routers.empty()) return Result::kNoMatch;
  // A gateway without a known hardware address is unknown; with no gateway there is no router to
  // compare.
  if (s.router_mac.empty()) return s.gateway ? Result::kUnknown : Result::kNoMatch;
  for (const auto& r : routers) {
    auto mac = NormalizeMAC(r);
    // Entries that do not normalise are skipped, so one bad entry does not stop a later one from
    // matching.
    if (mac && *mac == s.router_mac) return Result::kMatch;
  }
  return Result::kNoMatch;
}

Result MatchGateway(const std::vector<netaddr::Addr>& gateways, const Snapshot& s) {
  if (gateways.empty()) return Result::kNoMatch;
  if (!s.gateway) return s.interface.empty() ? Result::kNoMatch : Result::kUnknown;
  // Both sides are unmapped, so either may hold the mapped form.
  const auto have = Unmap(*s.gateway);
  for (const auto& g : gateways) {
    if (Unmap(g) == have) return Result::kMatch;
  }
  return Result::kNoMatch;
}

Result MatchCIDR(const std::vector<netaddr::Prefix>& ranges, const Snapshot& s) {
  // Never answers unknown, even when the snapshot has no addresses; EvalSubnet handles that case
  // before it calls Eval.
  for (const auto& r : ranges) {
    if (s.InPrefix(r)) return Result::kMatch;
  }
  return Result::kNoMatch;
}

Result MatchType(const std::vector<std::string>& types, const Snapshot& s) {
  if (types.empty()) return Result::kNoMatch;
  if (s.type.empty()) return s.interface.empty() ? Result::kNoMatch : Result::kUnknown;
  return std::find(types.begin(), types.end(), s.type) != types.end() ? Result::kMatch
                                                                      : Result::kNoMatch;
}

Result Matcher::Eval(const Snapshot& s) const {
  const std::array parts = {MatchSSID(ssid, s), MatchRouter(router, s), MatchGateway(gateway, s),
                            MatchCIDR(cidr, s), MatchType(type, s)};
  bool unknown = false;
  for (auto r : parts) {
    // The loop goes on after an unknown, so a later match still wins: a hidden SSID with a
    // matching range is a match.
    if (r == Result::kMatch) return Result::kMatch;
    if (r == Result::kUnknown) unknown = true;
  }
  return unknown ? Result::kUnknown : Result::kNoMatch;
}

}  // namespace ostrel::netinfo
