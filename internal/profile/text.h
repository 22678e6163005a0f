#ifndef OSTREL_INTERNAL_PROFILE_TEXT_H_
#define OSTREL_INTERNAL_PROFILE_TEXT_H_

// The text helpers the profile package's sources use, under the names they
// use; not part of the package's interface. Case handling here is ASCII-only;
// white space is Unicode.

#include <string>
#include <string_view>

#include "internal/text/text.h"

namespace ostrel::profile::text {

// Trims Unicode white space from both ends.
using ostrel::text::TrimSpace;

// ASCII case conversions; other bytes are kept.
inline std::string Lower(std::string_view s) { return ostrel::text::AsciiLower(s); }
inline std::string Upper(std::string_view s) { return ostrel::text::AsciiUpper(s); }
inline void LowerInPlace(std::string& s) { ostrel::text::AsciiLowerInPlace(s); }

// ASCII case-insensitive equality.
inline bool EqualFold(std::string_view a, std::string_view b) { return ostrel::text::AsciiEqualFold(a, b); }

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }

}  // namespace ostrel::profile::text

#endif  // OSTREL_INTERNAL_PROFILE_TEXT_H_
