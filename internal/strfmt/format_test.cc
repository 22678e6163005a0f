#include "internal/strfmt/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace ostrel::strfmt {
namespace {

using namespace std::string_view_literals;

TEST(QuoteTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00"sv, R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"日本語 ok", R"("日本語 ok")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\u00a0", R"("\u00a0")"},             // no-break space is not printable
      {"\u0085", R"("\u0085")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\u2028", R"("\u2028")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\xff", R"("\xff")"},
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xe6\x97", R"("\xe6\x97")"},                  // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input " << testing::PrintToString(std::string(c.in));
  }
}

TEST(FormatFloatTest, Table) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000.0, "100000"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {123456789.0, "1.23456789e+08"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(SprintfTest, Verbs) {
  const failure::Error err{"invalid", "port is out of range", {}};
  EXPECT_EQ(Sprintf("node %q: %s", "HK 01", "no server"), R"(node "HK 01": no server)");
  EXPECT_EQ(Sprintf("%d %d %d", 42, -7, std::numeric_limits<std::uint64_t>::max()),
            "42 -7 18446744073709551615");
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%v %v %v %v", true, false, 1.5, 1e6), "true false 1.5 1e+06");
  EXPECT_EQ(Sprintf("%v|%v|%v", "text", 12, std::uint8_t{200}), "text|12|200");
  EXPECT_EQ(Sprintf("profile yaml: %w", err), "profile yaml: port is out of range");
  EXPECT_EQ(Sprintf("%v / %s / %q", err, err, err),
            R"(port is out of range / port is out of range / "port is out of range")");
  EXPECT_EQ(Sprintf("%T %T %T %T %T %T", "a", 1, 1u, 1.0, true, err), "string int uint float64 bool error");
  EXPECT_EQ(Sprintf("100%% of %d", 3), "100% of 3");
  EXPECT_EQ(Sprintf("%t", true), "true");
  EXPECT_EQ(Sprintf("%x %X %x", 255, 255u, "hi"), "ff FF 6869");
  EXPECT_EQ(Sprintf("%q %q", 'a', '\n'), R"('a' '\n')");
  EXPECT_EQ(Sprintf("%q", std::string("line\nbreak")), R"("line\nbreak")");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
  EXPECT_EQ(Sprintf("%s", ""), "");
}

TEST(SprintfTest, WidthAndPrecision) {
  EXPECT_EQ(Sprintf("[%5d]", 42), "[   42]");
  EXPECT_EQ(Sprintf("[%-5d]", 42), "[42   ]");
  EXPECT_EQ(Sprintf("[%05d]", -42), "[-0042]");
  EXPECT_EQ(Sprintf("[%-4s]", "ab"), "[ab  ]");
  EXPECT_EQ(Sprintf("[%4s]", "日本"), "[  日本]");
  EXPECT_EQ(Sprintf("[%.2f]", 3.14159), "[3.14]");
  EXPECT_EQ(Sprintf("[%f]", 2.5), "[2.500000]");
  EXPECT_EQ(Sprintf("[%+d]", 5), "[+5]");
}

TEST(SprintfTest, WrongArguments) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  const Case cases[] = {
      {Sprintf("a %d b"), "a %!d(MISSING) b"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%s %s", "x"), "x %!s(MISSING)"},
      {Sprintf("a", 1, "x"), "a%!(EXTRA int=1, string=x)"},
      {Sprintf("%d", 1, true), "1%!(EXTRA bool=true)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s", true), "%!s(bool=true)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%w", "plain"), "%!w(string=plain)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("50%"), "50%!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorfTest, BuildsAndWraps) {
  const failure::Error cause = Errorf("port %d is out of range", 70000);
  EXPECT_TRUE(cause.code.empty());
  EXPECT_EQ(cause.message, "port 70000 is out of range");

  const failure::Error wrapped = Errorf("node %q: %w", "a", cause);
  EXPECT_EQ(wrapped.message, R"(node "a": port 70000 is out of range)");

  failure::Error coded{"invalid", "password is required", {"one", "two"}};
  const failure::Error w = coded.Wrap("node \"a\"");
  EXPECT_EQ(w.message, "node \"a\": password is required");
  EXPECT_TRUE(w.Is(failure::kInvalid));
  EXPECT_EQ(w.details.size(), 2u);
  EXPECT_EQ(coded.message, "password is required");  // the original is unchanged
}

}  // namespace
}  // namespace ostrel::strfmt
