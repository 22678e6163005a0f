#include "internal/duration/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace ostrel::duration {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, ParsesGoodTexts) {
  struct Case {
    std::string in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"300ms", milliseconds(300)},
      {"-2m", -minutes(2)},
      {"+3h", hours(3)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.004s", milliseconds(1004)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},  // micro sign
      {"13\xce\xbcs", microseconds(13)},  // Greek mu
      {"2h45m10.5s", hours(2) + minutes(45) + milliseconds(10500)},
      {"3m2m", minutes(5)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
      {"9223372036s854ms775us807ns", Duration(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(DurationTest, RefusesBadTexts) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1h.m", "time: invalid duration \"1h.m\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"1\"x", "time: unknown unit \"\\\"x\" in duration \"1\\\"x\""},
      {"5\xc3\xa9s", "time: unknown unit \"\\xc3\\xa9s\" in duration \"5\\xc3\\xa9s\""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message, c.message) << c.in;
  }
}

TEST(DurationTest, FormatsLikeTheCommonLibrary) {
  struct Case {
    Duration in;
    std::string want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(3), "3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {-milliseconds(300), "-300ms"},
      {-hours(2), "-2h0m0s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    std::string text = Format(c.in);
    EXPECT_EQ(text, c.want);
    auto back = Parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), c.in.count()) << text;
  }
}

}  // namespace
}  // namespace ostrel::duration
