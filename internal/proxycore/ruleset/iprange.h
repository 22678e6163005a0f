#ifndef OSTREL_INTERNAL_PROXYCORE_RULESET_IPRANGE_H_
#define OSTREL_INTERNAL_PROXYCORE_RULESET_IPRANGE_H_

// Address ranges as the binary form keeps them: IPv4 and IPv6 apart, an
// IPv4-mapped IPv6 entry staying IPv6.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::proxycore::ruleset {

using U128 = unsigned __int128;

struct IPRange {
  bool v6 = false;
  U128 from = 0;  // IPv4 in the low 32 bits
  U128 to = 0;    // inclusive

  friend bool operator<(const IPRange& a, const IPRange& b) {
    if (a.v6 != b.v6) return !a.v6;
    if (a.from != b.from) return a.from < b.from;
    return a.to < b.to;
  }
};

// "10.1.2.3/8" (host bits cleared), "192.168.1.1" (one address),
// "::ffff:1.2.3.4/120" (IPv6); nullopt for anything else.
std::optional<IPRange> ParseIPRange(std::string_view text);

// Sorted, overlapping and adjacent ranges merged, IPv4 first.
std::vector<IPRange> NormalizeRanges(std::vector<IPRange> ranges);

// The fewest prefixes covering a range exactly ("10.0.0.0/8").
std::vector<std::string> RangeToPrefixes(const IPRange& r);

}  // namespace ostrel::proxycore::ruleset

#endif  // OSTREL_INTERNAL_PROXYCORE_RULESET_IPRANGE_H_
