#ifndef OSTREL_INTERNAL_TEXT_TEXT_H_
#define OSTREL_INTERNAL_TEXT_TEXT_H_

// Text helpers for UTF-8 and ASCII text. The Unicode forms read UTF-8; a byte
// that does not start a valid sequence stands for itself, is never white
// space and has no case. The Ascii forms change or compare only A-Z / a-z
// and keep every other byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::text {

// --- code points ---

// Decodes one UTF-8 sequence at s[i] (i < s.size()) and sets `width`. An
// invalid sequence (bad lead byte, truncated, overlong, surrogate, above
// U+10FFFF) gives -1 with width 1.
std::int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& width);

// Appends the UTF-8 form of the code point `r` (at most U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// --- Unicode text ---

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

// The words of `s` (split at Unicode white space) joined by single blanks.
std::string CollapseSpace(std::string_view s);

// Lower / upper case of every code point (the C library's UTF-8 mapping;
// only ASCII letters change when the system has no UTF-8 locale).
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

// Equal under simple Unicode case folding: code points match when they are
// the same or have the same lower or upper case.
bool EqualFold(std::string_view a, std::string_view b);

// --- ASCII text ---

// \t \n \v \f \r and space.
bool IsAsciiSpace(char c);

// Trims ASCII white space from both ends.
std::string_view AsciiTrimSpace(std::string_view s);

char AsciiLower(char c);
std::string AsciiLower(std::string_view s);
void AsciiLowerInPlace(std::string& s);
std::string AsciiUpper(std::string_view s);

// Same length and equal but for the case of ASCII letters.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// --- numbers ---

// Non-empty and nothing but the digits 0-9.
bool IsDecimal(std::string_view s);

// An optionally signed decimal integer that fits 64 bits, nothing else (no
// white space, no "0x").
std::optional<std::int64_t> ParseInt(std::string_view s);

// The value of a hex digit (either case), or -1.
int HexValue(char c);
inline bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// Appends the low `digits` hex digits of `v`, lower case, zero-padded.
void AppendHex(std::string& out, unsigned long v, int digits);

// --- lists ---

// Splits at every ",", trims each part (Unicode white space) and drops empty
// parts.
std::vector<std::string> SplitList(std::string_view s);

// Splits at every "," without trimming; empty text gives an empty list.
std::vector<std::string> SplitAll(std::string_view s);

// Splits at every "\n" (a "\r" before it is kept); the last line may be
// empty, and empty text is one empty line.
std::vector<std::string_view> SplitLines(std::string_view s);

// Joins with `sep`.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace ostrel::text

#endif  // OSTREL_INTERNAL_TEXT_TEXT_H_
