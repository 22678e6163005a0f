// Naming apps, grouping their executables and their routes, on a service
// whose engine reports live connections.

#include <gtest/gtest.h>

#include "internal/daemon/observe/fake_test.h"

namespace ostrel::daemon::observe {
namespace {

// Checks the path helpers on plain strings first, then the app list and icon lookup of a service
// whose fake engine is given made-up connections. Live builds those connections, and SelfExe
// supplies the test program's own path. The second test lists the apps while the engine runs and
// again once it is stopped, so it also covers what the slice remembers between calls.
TEST(DisplayNameTest, Paths) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/lib/firefox/firefox", "firefox"},
      {"/usr/lib/firefox/firefox-bin", "firefox-bin"},
      {"/opt/tool/tool.exe", "tool"},
      {"/opt/tool/.exe", ""},
      {"/opt/tool/TOOL.EXE", "TOOL.EXE"},
      {"/Applications/Foo.app/Contents/MacOS/foo", "Foo"},
      {"C:\\Tools\\a.exe", "C:\\Tools\\a"},  // split at "/" only
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(DisplayName(path), name) << path;
  EXPECT_TRUE(IsBackground("/usr/bin/curl"));
  EXPECT_FALSE(IsBackground("/Applications/Foo.app/Contents/MacOS/foo"));
  EXPECT_TRUE(IsBackground("C:\\Windows\\System32\\svchost.exe"));
  EXPECT_FALSE(IsBackground("C:\\Program Files\\x.exe"));
  // Asks whether the first path should stand for the app rather than the second; here the shorter
  // one wins.
  EXPECT_TRUE(MainExe("/usr/bin/foo", "/opt/foo/bin/foo"));
  EXPECT_FALSE(MainExe("/opt/foo/bin/foo", "/usr/bin/foo"));
}

// The id joins process and host, so it must be built before both are moved from. Two connections
// with the same process and host would share an id.
core::Connection Live(std::string process, std::string host, std::vector<std::string> chain) {
  core::Connection c;
  c.id = process + host;
  c.process = std::move(process);
  c.host = std::move(host);
  c.chain = std::move(chain);
  return c;
}

// Resolves the link to the real path of the running test, which the app list is expected to leave
// out.
std::string SelfExe() { return std::filesystem::canonical("/proc/self/exe").string(); }

TEST_F(ObserveTest, AppsGroupedWithRulesAndRoutes) {
  Open();
  engine_->running = true;
  // Eight connections become two apps: both curl paths merge, wget stays, and the test's own
  // process and the nameless one are dropped.
  engine_->live = {Live("/usr/bin/curl", "a.example", {"Proxy", "Tokyo"}),
                   Live("/usr/bin/curl", "b.example", {"Proxy", "Tokyo"}),
                   Live("/usr/bin/curl", "c.example", {"Proxy", "Tokyo"}),
                   Live("/usr/bin/curl", "d.example", {"Proxy", "Tokyo"}),
                   Live("/opt/curl/bin/curl", "e.example", {"DIRECT"}),
                   Live(SelfExe(), "self.example", {"DIRECT"}),
                   Live("", "nobody.example", {"DIRECT"}),
                   Live("/usr/bin/wget", "", {})};
  // The service's own slice, with the rules slice's route words.
  Slice& apps = svc_->ObserveSlice();
  api::AppList list = apps.Apps();
  ASSERT_EQ(list.apps.size(), 2u);
  // This reference and wget below point into list, so neither may be used once list is assigned
  // again.
  const api::AppInfo& curl = list.apps[0];
  EXPECT_EQ(curl.name, "curl");
  EXPECT_EQ(curl.path, "/usr/bin/curl");  // the shorter path is the main one
  EXPECT_EQ(curl.matches, std::vector<std::string>{"curl"});
  // The first PROCESS-NAME rule wins, whatever its case.
  EXPECT_EQ(curl.rule, "DIRECT");
  EXPECT_EQ(curl.route, "direct");
  EXPECT_TRUE(curl.background);
  ASSERT_EQ(curl.routes.size(), 2u);
  // The route is named by the chain's last element: {"Proxy", "Tokyo"} gives "Tokyo".
  EXPECT_EQ(curl.routes[0].via, "Tokyo");
  EXPECT_EQ(curl.routes[0].count, 4);
  // All four connections are counted, but only three hosts are kept, so d.example is missing.
  EXPECT_EQ(curl.routes[0].hosts, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  const api::AppInfo& wget = list.apps[1];
  EXPECT_EQ(wget.name, "wget");
  EXPECT_TRUE(wget.rule.empty());
  EXPECT_EQ(wget.route, "follow");
  // An empty chain gives no route, yet the app itself is still listed.
  EXPECT_TRUE(wget.routes.empty());

  // Stopped: every app seen is still listed, without routes.
  engine_->running = false;
  list = apps.Apps();
  ASSERT_EQ(list.apps.size(), 2u);
  EXPECT_TRUE(list.apps[0].routes.empty());

  auto icon = apps.AppIcon("/usr/bin/never");
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().message, "no recent app at \"/usr/bin/never\"");
  // The engine is stopped by now, but curl is still remembered, so the error differs from that of
  // a path never seen.
  icon = apps.AppIcon("/usr/bin/curl");
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().message, "this app has no icon");
}

}  // namespace
}  // namespace ostrel::daemon::observe
