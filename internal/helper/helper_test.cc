#include "internal/helper/helper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::helper {
namespace {

TEST(PathsForTest, EveryPathFollowsTheLabel) {
  struct Case {
    std::string label;
    Paths want;
  };
  const Case cases[] = {
      {"dev.ostrel.helper",
       {"/run/dev.ostrel.helper.sock", "/var/lib/dev.ostrel.helper", "/usr/local/lib/dev.ostrel.helper/ostrel",
        "/etc/systemd/system/dev.ostrel.helper.service"}},
      {"dev.ostrel.helper.preview",
       {"/run/dev.ostrel.helper.preview.sock", "/var/lib/dev.ostrel.helper.preview",
        "/usr/local/lib/dev.ostrel.helper.preview/ostrel", "/etc/systemd/system/dev.ostrel.helper.preview.service"}},
  };
  for (const auto& c : cases) {
    Paths got = PathsFor(c.label);
    EXPECT_EQ(got.socket, c.want.socket);
    EXPECT_EQ(got.dir, c.want.dir);
    EXPECT_EQ(got.binary, c.want.binary);
    EXPECT_EQ(got.unit, c.want.unit);
  }
}

TEST(InstalledTest, AbsentUnitIsNotInstalled) {
  EXPECT_FALSE(Installed("dev.ostrel.helper.never-installed-here"));
}

TEST(SystemdRunsTest, OnlyAFolderCounts) {
  proxycore::prototest::TempDir dir;
  EXPECT_TRUE(SystemdRuns(dir.path().string()));
  EXPECT_FALSE(SystemdRuns(dir.Write("file", "x")));
  EXPECT_FALSE(SystemdRuns((dir.path() / "missing").string()));
}

TEST(CanInstallServiceTest, NeedsSystemd) {
  auto saved = Systemd;
  Systemd = [] { return false; };
  EXPECT_FALSE(CanInstallService());
  Systemd = saved;
}

}  // namespace
}  // namespace ostrel::helper
