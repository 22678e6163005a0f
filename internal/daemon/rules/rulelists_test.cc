// Names made for rule lists from their addresses.

#include "internal/daemon/rules/rulelists.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ostrel::daemon::rules {
namespace {

TEST(ListName, Table) {
  const std::set<std::string> taken = {"ads", "ads 2", "List"};
  const auto is_taken = [&](std::string_view n) { return taken.contains(std::string(n)); };
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"https://h.test/rules/Apple.list", "Apple"},
      {"https://h.test/rules/apple.list?token=x", "apple"},
      {"https://h.test/a/b/Streaming/", "Streaming"},
      {"https://h.test/x/.hidden", ".hidden"},        // a leading dot is no extension
      {"https://h.test/x/v1.2.list", "v1.2"},          // only the last extension goes
      {"https://h.test/x/a%2Cb%5Cc.yaml", "a b c"},     // commas and backslashes become blanks
      {"https://h.test/x/%20spaced%20.txt", "spaced"},
      {"https://h.test/ads.txt", "ads 3"},             // taken names get a number
      {"https://h.test", "List 2"},                    // empty path: "List", which is taken
      {"https://h.test/", "List 2"},
      {"https://h.test///", "List 2"},
      {"https://h.test/x/.", "List 2"},
      {"http://[::1", "List 2"},                       // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(ListName(c.address, is_taken), c.want) << c.address;
  // Nothing taken: the stem itself.
  EXPECT_EQ(ListName("https://h.test/", [](std::string_view) { return false; }), "List");
}

}  // namespace
}  // namespace ostrel::daemon::rules
