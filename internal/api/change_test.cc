/*
 * Checks that either text alone makes a Temporary wanted, and that an empty text leaves no key in
 * the JSON.
 */
#include "internal/api/change.h"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

TEST(Temporary, WantedWhenEitherKeyIsSet) {
  EXPECT_TRUE((Temporary{"", "2026-01-01T00:00:00Z"}.Wanted()));
  EXPECT_TRUE((Temporary{"1h", ""}.Wanted()));
  EXPECT_FALSE(Temporary{}.Wanted());
  EXPECT_EQ(JSON(Temporary{"", "x"}), R"({"until":"x"})");
}

}  // namespace
}  // namespace ostrel::api
