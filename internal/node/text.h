#ifndef OSTREL_INTERNAL_NODE_TEXT_H_
#define OSTREL_INTERNAL_NODE_TEXT_H_

// Readers of loose option text shared by the node package's sources. Not
// part of the package's interface; general text helpers are in
// internal/text/text.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"

namespace ostrel::node {

// Base64 from the wild: trimmed, trailing "=" cut, then the standard
// alphabet without padding, else the URL-safe one; line breaks skipped.
failure::Result<std::string> DecodeB64(std::string_view s);

// A hysteria bandwidth ("100", "100 Mbps", "100mbps", "1 Gbps", "500kbps")
// in Mbps, not yet cut to a whole number; 0 when the number does not read.
double BandwidthMbps(std::string_view s);

// WireGuard reserved bytes written as text: "1,2,3" or the base64 text of
// three bytes.
failure::Result<std::vector<std::int64_t>> ParseReserved(std::string_view s);

}  // namespace ostrel::node

#endif  // OSTREL_INTERNAL_NODE_TEXT_H_
