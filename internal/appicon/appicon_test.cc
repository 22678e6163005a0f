/*
 * Checks that a path, its repeat and an empty path all fail with the same message, and that no
 * icons folder appears.
 */
#include "internal/appicon/appicon.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ostrel::appicon {
namespace {

TEST(CacheTest, LinuxHasNoIconsAndTouchesNoFiles) {
  const auto home = std::filesystem::temp_directory_path() / ("appicon-" + std::to_string(::getpid()));
  // A folder left by an earlier process with this id could upset the last check.
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  Cache c(home);
  for (const char* exe : {"/usr/bin/firefox", "/usr/bin/firefox", ""}) {
    auto got = c.Get(exe);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "no app icon");
  }
  EXPECT_FALSE(std::filesystem::exists(home / "icons"));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace ostrel::appicon
