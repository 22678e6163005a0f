/*
 * Pins the category order and sample defaults, so reordering or renaming a table row fails here.
 */
#include "internal/api/records.h"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

TEST(NotificationDefaults, OneOrderedTable) {
  const std::array<std::string_view, 9> want = {"subscription", "enhanced", "update", "failover", "network",
                                                "temporary",    "modules",  "smart",  "backup"};
  EXPECT_EQ(Categories(), want);
  EXPECT_EQ(NotificationDefault("subscription"), true);
  EXPECT_EQ(NotificationDefault("failover"), false);
  EXPECT_EQ(NotificationDefault("backup"), true);
  // With one letter missing the exact match fails, and nullopt does not compare equal to false.
  EXPECT_EQ(NotificationDefault("failovr"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::api
