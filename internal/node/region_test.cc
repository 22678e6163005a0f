/*
 * Checks the region table, the country guess and the flag helpers against literal inputs. The
 * tests share no fixture and change no state, so they can run in any order. The guess cases depend
 * on both row order and word boundaries, so moving a row or widening a pattern can change their
 * results.
 */
#include "internal/node/region.h"

#include <gtest/gtest.h>

namespace ostrel::node {
namespace {

TEST(RegionTest, TableOrder) {
  std::string codes;
  for (const Region& r : RegionTable()) {
    codes += r.code;
    codes += ' ';
    // RE2 reports a bad pattern through ok() instead of throwing, so a typing error in the table
    // would otherwise show up only as names that never match.
    ASSERT_TRUE(r.pattern->ok()) << r.code << ": " << r.pattern->error();
  }
  EXPECT_EQ(codes, "HK TW JP SG KR US GB DE FR NL CA AU IN TR RU ");
  EXPECT_TRUE(FlagPattern().ok());
}

TEST(RegionTest, GuessCountry) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Several names that expect "" guard the \b marks: without them "Virus" would give US, and
  // "Inside" would give DE from its last two letters.
  const std::vector<Case> cases = {
      {"\U0001F1ED\U0001F1F0 01", "HK"},
      {"Tokyo then Hong Kong", "HK"},  // table order, not position
      {"HONGKONG-2", "HK"},
      {"台湾 港 relay", "HK"},
      {"IPLC 港", "HK"},
      {"TW hinet", "TW"},
      {"Japan Osaka 02", "JP"},
      {"東京", "JP"},
      {"SG-1", "SG"},
      {"韩国 首尔", "KR"},
      {"la 3", "US"},
      {"LAX_01", ""},        // "_" is a word character
      {"LAX-01", "US"},
      {"us-west", "US"},
      {"status page", ""},   // "us" inside a word
      {"Virus", ""},
      {"\U0001F1EC\U0001F1E7 London", "GB"},
      {"uk 1", "GB"},
      {"Frankfurt", "DE"},
      {"Paris", "FR"},
      {"NL Amsterdam", "NL"},
      {"Toronto", "CA"},
      {"Sydney", "AU"},
      {"in 2", "IN"},
      {"Inside", ""},
      {"Istanbul", "TR"},
      {"Moscow", "RU"},
      {"俄罗斯", "RU"},
      {"Plain node", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GuessCountry(c.name), c.want) << c.name;
}

TEST(RegionTest, Flag) {
  EXPECT_EQ(Flag("us"), "\U0001F1FA\U0001F1F8");
  EXPECT_EQ(Flag("Us"), "\U0001F1FA\U0001F1F8");
  EXPECT_EQ(Flag("US"), "\U0001F1FA\U0001F1F8");
  EXPECT_EQ(Flag("az"), "\U0001F1E6\U0001F1FF");
  EXPECT_EQ(Flag("usa"), "");
  EXPECT_EQ(Flag("u1"), "");
  EXPECT_EQ(Flag("u"), "");
  EXPECT_EQ(Flag(""), "");
  EXPECT_EQ(Flag("ü"), "");
}

TEST(RegionTest, FlagPattern) {
  EXPECT_TRUE(re2::RE2::PartialMatch("node \U0001F1EF\U0001F1F5 1", FlagPattern()));
  // Ties the two halves together: the bytes Flag writes must fall in the range FlagPattern
  // accepts.
  EXPECT_TRUE(re2::RE2::PartialMatch(Flag("de"), FlagPattern()));
  EXPECT_FALSE(re2::RE2::PartialMatch("one \U0001F1EF letter", FlagPattern()));
  EXPECT_FALSE(re2::RE2::PartialMatch("JP 1", FlagPattern()));
}

}  // namespace
}  // namespace ostrel::node
