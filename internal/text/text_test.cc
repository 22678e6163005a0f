/*
 * Checks the text helpers, largely through tables of input and expected result whose loops print
 * the failing input. Non-ASCII input is written as byte escapes, so it does not depend on the
 * encoding of the source and broken sequences can be spelled out. The Unicode case tests go
 * through the C library's mapping and need a system with a C.UTF-8 or en_US.UTF-8 locale; the
 * Ascii ones do not. No test relies on what another leaves behind, so they can run in any order.
 */
#include "internal/text/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::text {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string_view in;
    std::int32_t rune;
    std::size_t width;
  };
  // The rows reach the different exits of DecodeRune. C0 80 and F5 fail on the lead byte and E3 80
  // on the length check, while ED A0 80 and F4 90 80 80 are well formed byte by byte and fall only
  // at the final range check.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3", -1, 1},                  // truncated
      {"\xE3\x80", -1, 1},              // truncated
      {"\xE3\x80x", -1, 1},             // not a continuation byte
      {"\x80", -1, 1},                  // stray continuation byte
      {"\xC0\x80", -1, 1},              // overlong NUL
      {"\xE0\x80\x80", -1, 1},          // overlong
      {"\xF0\x80\x80\x80", -1, 1},      // overlong
      {"\xED\xA0\x80", -1, 1},          // surrogate U+D800
      {"\xF4\x90\x80\x80", -1, 1},      // above U+10FFFF
      {"\xF5\x80\x80\x80", -1, 1},      // bad lead byte
      {"\xFF", -1, 1},
  };
  for (const Case& c : cases) {
    // No sequence has width 99, so a path that forgot to set the width would show up.
    std::size_t width = 99;
    EXPECT_EQ(DecodeRune(c.in, 0, width), c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(AppendRune, RoundTripsThroughDecode) {
  // The values sit on both sides of each change in length (7F and 80, 7FF and 800, FFFF and
  // 10000), plus the lowest and highest code points.
  for (char32_t r : {U'\0', U'a', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string s;
    AppendRune(s, r);
    std::size_t width;
    EXPECT_EQ(DecodeRune(s, 0, width), static_cast<std::int32_t>(r));
    // Decoding must use up the whole string, which shows that no extra bytes were appended.
    EXPECT_EQ(width, s.size());
  }
}

TEST(TrimSpace, UnicodeSpaceAndInvalidBytes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Many rows put space on both ends because the two ends are trimmed by different loops, and the
  // backward one has to find where a code point starts. In the row of three 80 bytes before C2 A0,
  // the scan from the end stops at C2, cuts two bytes, then meets a stray 80 and stops.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\fx\f\v\n\r\t ", "x"},
      {"\xC2\x85x\xC2\x85", "x"},                      // U+0085
      {"\xC2\xA0x\xC2\xA0", "x"},                      // U+00A0
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},              // U+3000
      {"\xE1\x9A\x80\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+1680 U+200A U+202F U+205F
      {"\xE2\x80\xA8\xE2\x80\xA9x", "x"},              // U+2028 U+2029
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},                // inner space kept
      {" \xE3\x80\x80 \xC2\x85", ""},                  // all space
      {"\xE2\x80\x8B x", "\xE2\x80\x8B x"},            // U+200B is no space
      {"\xA0x\xA0", "\xA0x\xA0"},                      // Latin-1 byte, invalid UTF-8
      {"\x85 x \x85", "\x85 x \x85"},
      {"x\xE3\x80", "x\xE3\x80"},                      // truncated U+3000
      {"\x80\x80\x80\xC2\xA0", "\x80\x80\x80"},        // continuation bytes before a space
      {"\xC0\xA0x", "\xC0\xA0x"},                      // overlong space
      {" \xFF ", "\xFF"},
  };
  for (const Case& c : cases) {
    // Compares the contents of the views, not where they point.
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(CollapseSpace, JoinsWordsWithSingleBlanks) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // One literal is split before "b" because a hex escape takes in every hex digit that follows:
  // unsplit, \xA0b would be read as a single escape.
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"  Tokyo   01 ", "Tokyo 01"},
      {"a\xE3\x80\x80\xC2\xA0" "b", "a b"},      // U+3000 U+00A0 inside
      {"\xE2\x80\x8Bx y", "\xE2\x80\x8Bx y"},    // U+200B is no space
      {"\xFF \xFF", "\xFF \xFF"},                  // invalid bytes kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CollapseSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(AsciiTrimSpace, KeepsUnicodeSpace) {
  EXPECT_EQ(AsciiTrimSpace(" \t\r\nx y\f\v "), "x y");
  // U+00A0 is the bytes C2 A0, and neither is ASCII white space, so the front stays while the
  // plain blank at the end goes.
  EXPECT_EQ(AsciiTrimSpace("\xC2\xA0x "), "\xC2\xA0x");
  EXPECT_EQ(AsciiTrimSpace(" \t "), "");
}

TEST(EqualFold, UnicodeAndInvalidBytes) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  // The sigma, Kelvin and long s rows need both halves of the comparison: U+03C2 and U+017F match
  // only through the upper case, U+212A only through the lower case. The rows with a lone C3 check
  // that a cut-off sequence does not match a whole one.
  const Case cases[] = {
      {"", "", true},
      {"Go", "gO", true},
      {"go", "go ", false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Été / éTÉ
      {"\xCE\xA3", "\xCF\x83", true},                    // Σ σ
      {"\xCF\x82", "\xCE\xA3", true},                    // ς Σ share an upper case
      {"k", "\xE2\x84\xAA", true},                       // Kelvin sign folds to k
      {"S", "\xC5\xBF", true},                           // long s folds to S
      {"stra\xC3\x9F" "e", "STRASSE", false},            // no full folding
      {"\xC3\xA9", "e", false},
      {"\xFF", "\xFF", true},                            // invalid byte matches itself
      {"a\xFF", "A\xFF", true},
      {"\xFF", "\xFE", false},
      {"\xC3", "\xC3\xA9", false},                       // truncated vs whole
      {"\xC3\xA9", "\xC3", false},
      {"\xC3x", "\xC3X", true},
      {"\xC3\xA9", "\xC3\x89", true},
      {"\xC0\x80", "\xC0\x80", true},
      {"\xC0\x80", "\xC1\x80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << testing::PrintToString(c.a) << " " << testing::PrintToString(c.b);
    // The same pair the other way round, since the result must not depend on which side holds the
    // longer or the invalid sequence.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << testing::PrintToString(c.b) << " " << testing::PrintToString(c.a);
  }
}

TEST(AsciiEqualFold, OnlyAsciiLetters) {
  EXPECT_TRUE(AsciiEqualFold("Go-Lang", "gO-lANG"));
  EXPECT_FALSE(AsciiEqualFold("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(AsciiEqualFold("k", "\xE2\x84\xAA"));
  EXPECT_FALSE(AsciiEqualFold("ab", "abc"));
  // 0x40 and 0x60 differ by 32, just as a letter's two cases do, so a comparison that merely
  // ignored that bit would wrongly match them.
  EXPECT_FALSE(AsciiEqualFold("@", "`"));  // neighbours of A-Z and a-z
}

TEST(CaseMapping, UnicodeAndAscii) {
  struct Case {
    std::string_view in;
    std::string_view lower;
    std::string_view upper;
    std::string_view ascii_lower;
    std::string_view ascii_upper;
  };
  // In the first row @ [ ` { lie just outside the letter ranges and must not move. In the second
  // the Unicode columns change the accented letters, while the ASCII columns change only the t.
  const Case cases[] = {
      {"aZ09@[`{", "az09@[`{", "AZ09@[`{", "az09@[`{", "AZ09@[`{"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
      {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},  // ß has no simple upper case
      {"x\xFFY\xC3", "x\xFFy\xC3", "X\xFFY\xC3", "x\xFFy\xC3", "X\xFFY\xC3"},  // invalid bytes kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lower(c.in), c.lower) << testing::PrintToString(c.in);
    EXPECT_EQ(Upper(c.in), c.upper) << testing::PrintToString(c.in);
    EXPECT_EQ(AsciiLower(c.in), c.ascii_lower) << testing::PrintToString(c.in);
    EXPECT_EQ(AsciiUpper(c.in), c.ascii_upper) << testing::PrintToString(c.in);
    // A string of its own, because `in` is a view of a literal and must not be written to.
    std::string in_place(c.in);
    AsciiLowerInPlace(in_place);
    EXPECT_EQ(in_place, c.ascii_lower);
  }
}

TEST(ParseInt, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  // The two limits are each paired with the number one step beyond. The longer values would wrap
  // modulo 2^64, some of them to harmless-looking numbers, so they check that overflow is caught
  // before the multiplication.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"18446744073709551617", std::nullopt},  // 2^64 + 1 must not wrap to 1
      {"77661539402657442209", std::nullopt},
      {"-18446744073709551617", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(Numbers, DecimalAndHexDigits) {
  EXPECT_TRUE(IsDecimal("0123456789"));
  EXPECT_FALSE(IsDecimal(""));
  EXPECT_FALSE(IsDecimal("-1"));
  EXPECT_FALSE(IsDecimal("1a"));
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  // 'g', 'G' and '/' are direct neighbours of the accepted ranges.
  EXPECT_EQ(HexValue('g'), -1);
  EXPECT_EQ(HexValue('G'), -1);
  EXPECT_EQ(HexValue('/'), -1);
  // One string takes all three calls, so the last check also shows that AppendHex adds to the end:
  // "1f", then "0abc", then "23".
  std::string out;
  AppendHex(out, 0x1F, 2);
  AppendHex(out, 0xABC, 4);
  AppendHex(out, 0x123, 2);  // only the low digits
  EXPECT_EQ(out, "1f0abc23");
}

TEST(Lists, SplitAndJoin) {
  // U+00A0 and U+3000 around the c are trimmed too, and both the blank part and the one after the
  // last comma are dropped.
  EXPECT_THAT(SplitList(" a , ,b,\xC2\xA0" "c\xE3\x80\x80,"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitList(""), IsEmpty());
  // The same kind of input through SplitAll keeps its blank and its empty part.
  EXPECT_THAT(SplitAll("a, ,,b"), ElementsAre("a", " ", "", "b"));
  EXPECT_THAT(SplitAll(""), IsEmpty());
  EXPECT_THAT(SplitAll(","), ElementsAre("", ""));
  // The final "\n" gives a last empty line, and the "\r" stays on the first.
  EXPECT_THAT(SplitLines("a\r\n\nb\n"), ElementsAre("a\r", "", "b", ""));
  EXPECT_THAT(SplitLines(""), ElementsAre(""));
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Join({}, ","), "");
}

}  // namespace
}  // namespace ostrel::text
