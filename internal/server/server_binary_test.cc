// `ostrel server install --dry-run` and `ostrel server status` through the
// shipped program, as an unprivileged user: nothing is written, the plan
// and its unit are shown.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/helper/run.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/tree/tree.h"

namespace ostrel::server {
namespace {

namespace fs = std::filesystem;

// Runs the shipped binary twice: a dry-run install after setpriv has dropped to uid and gid 65534,
// then a status query as the test's own user. Root is needed for the drop and for giving the home
// folder another owner.
TEST(ServerBinaryTest, DryRunAsAnotherUserShowsThePlan) {
  if (::geteuid() != 0 || !proxycore::prototest::HasProgram("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  proxycore::prototest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The program is copied into a folder opened to 0755, so that uid 65534 can reach and execute it
  // whatever the permissions of the build tree.
  const std::string exe = (dir.path() / "ostrel").string();
  fs::copy_file(OSTREL_BIN, exe);
  ::chmod(exe.c_str(), 0755);
  const std::string home = (dir.path() / "home").string();
  fs::create_directories(home);
  ::chown(home.c_str(), 65534, 65534);
  auto run = helper::RunTool("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "env", "HOME=" + home,
                                         exe, "--json", "server", "install", "--dry-run", "--home-dir",
                                         "/var/lib/ostrel-test", "--web-addr", "0.0.0.0:9099"},
                             std::chrono::seconds(60));
  // A dry run is expected to exit with 10, not 0, with its plan still printed.
  EXPECT_EQ(run.exit_code, 10) << run.output;
  // Other text may come before the JSON, so parsing starts at the first brace.
  auto pos = run.output.find('{');
  ASSERT_NE(pos, std::string::npos) << run.output;
  auto j = tree::ReadJSON(run.output.substr(pos));
  ASSERT_TRUE(j) << run.output;
  EXPECT_EQ((*j)["dry_run"], true);
  EXPECT_EQ((*j)["done"], false);
  EXPECT_EQ((*j)["config"]["web_addr"], "0.0.0.0:9099");
  EXPECT_NE((*j)["unit"].get<std::string>().find("ExecStart=/usr/local/bin/ostrel --home /var/lib/ostrel-test daemon"),
            std::string::npos);
  // No password was given for an address that is not loopback, so the plan must mention it among
  // its warnings.
  bool asks = false;
  for (const auto& w : (*j)["warnings"]) asks = asks || w == "install asks for the web password (or reads it with --password-stdin)";
  EXPECT_TRUE(asks) << run.output;
  EXPECT_FALSE(fs::exists("/var/lib/ostrel-test"));

  auto status = helper::RunTool(exe, {"--json", "server", "status"}, std::chrono::seconds(30));
  // The answer depends on the machine, so it is checked only where no unit file is present.
  if (!fs::exists("/etc/systemd/system/ostrel.service")) {
    EXPECT_EQ(status.exit_code, 0) << status.output;
    EXPECT_NE(status.output.find("\"installed\": false"), std::string::npos) << status.output;
  }
}

}  // namespace
}  // namespace ostrel::server
