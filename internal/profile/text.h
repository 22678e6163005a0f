#ifndef OSTREL_INTERNAL_PROFILE_TEXT_H_
#define OSTREL_INTERNAL_PROFILE_TEXT_H_

// Small text helpers shared by the profile package's sources. Not part of
// the package's interface.

#include <string>
#include <string_view>

namespace ostrel::profile::text {

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

// ASCII case conversions; other bytes are kept.
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
void LowerInPlace(std::string& s);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }

}  // namespace ostrel::profile::text

#endif  // OSTREL_INTERNAL_PROFILE_TEXT_H_
