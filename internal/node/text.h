#ifndef OSTREL_INTERNAL_NODE_TEXT_H_
#define OSTREL_INTERNAL_NODE_TEXT_H_

// Small text helpers shared by the node package's sources. Not part of the
// package's interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"

namespace ostrel::node::text {

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

// An optionally signed decimal integer that fits 64 bits, nothing else.
std::optional<std::int64_t> ParseInt(std::string_view s);

// ASCII lower case.
std::string Lower(std::string_view s);

// Splits at every ",", trims each part and drops empty parts.
std::vector<std::string> SplitList(std::string_view s);

// Splits at every "," without trimming; empty text gives an empty list.
std::vector<std::string> SplitAll(std::string_view s);

// Joins with `sep`.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Unicode upper case of every code point.
std::string Upper(std::string_view s);

// Base64 from the wild: trimmed, trailing "=" cut, then the standard
// alphabet without padding, else the URL-safe one; line breaks skipped.
failure::Result<std::string> DecodeB64(std::string_view s);

}  // namespace ostrel::node::text

#endif  // OSTREL_INTERNAL_NODE_TEXT_H_
