/*
 * Draws fifty tokens and checks their length, their alphabet and that none repeats.
 */
#include "internal/daemon/api/token.h"

#include <set>

#include <gtest/gtest.h>

namespace ostrel::daemon {
namespace {

TEST(NewToken, FreshLowercaseHexOf24Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = NewToken();
    ASSERT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  // A set drops duplicates, so fifty entries mean fifty different tokens.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace ostrel::daemon
