// The helper's unit text, and install and uninstall into a temporary root
// with a recording systemctl and pkexec.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <sstream>
#include <thread>

#include "internal/helper/helper.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::helper {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;

// A missing file reads as empty, so a comparison with expected content fails instead of throwing.
std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first path needs no quoting and must come back untouched; the others each hold one character
// that forces it. The last shows that a single quote is wrapped but not escaped.
TEST(SystemdQuoteTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/lib/dev.ostrel.helper/ostrel", "/usr/local/lib/dev.ostrel.helper/ostrel"},
      {"/opt/my apps/ostrel", "\"/opt/my apps/ostrel\""},
      {"/opt/a\"b", "\"/opt/a\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\b\""},
      {"/opt/it's", "\"/opt/it's\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SystemdQuote(in), want) << in;
}

TEST(UnitFileTest, LinesAndDoubledPercent) {
  const std::string u = UnitFile("dev.ostrel.helper", "/usr/local/lib/dev.ostrel.helper/ostrel", "/var/lib/dev.ostrel.helper", 1000);
  // The newlines at both ends pin the whole line, so an extra argument or a prefix would fail the
  // test.
  EXPECT_NE(u.find("\nExecStart=/usr/local/lib/dev.ostrel.helper/ostrel helper run --label dev.ostrel.helper "
                   "--owner-uid 1000\n"),
            std::string::npos)
      << u;
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(u.rfind("[Unit]\nDescription=Ostrel Helper (dev.ostrel.helper): enhanced mode for Ostrel\n", 0), 0u);
  EXPECT_TRUE(u.ends_with("[Install]\nWantedBy=multi-user.target\n"));
  const std::string pct = UnitFile("a%nb", "/opt/100%/ostrel", "/var/lib/a%nb", 7);
  EXPECT_NE(pct.find("ExecStart=/opt/100%%/ostrel helper run --label a%%nb --owner-uid 7\n"), std::string::npos) << pct;
  EXPECT_NE(pct.find("Environment=HOME=/var/lib/a%%nb\n"), std::string::npos);
  // "a%nb" is not a substring of "a%%nb", so finding it would mean that some use of the label or
  // home was left undoubled.
  EXPECT_EQ(pct.find("a%nb"), std::string::npos);
}

// Runs the real systemd-analyze on the generated text. The binary is a small executable script, as
// the verifier also looks at whether the ExecStart program exists and can be run.
TEST(UnitFileTest, SystemdAnalyzeAcceptsIt) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  const std::string bin = dir.Write("ostrel", "#!/bin/sh\n");
  ::chmod(bin.c_str(), 0755);
  const std::string unit = dir.Write("dev.ostrel.helper.service", UnitFile("dev.ostrel.helper", bin, "/var/lib/x", 1000));
  auto r = RunTool("systemd-analyze", {"verify", "--man=no", unit}, std::chrono::seconds(60));
  EXPECT_TRUE(r.ok()) << r.Problem() << "\n" << r.output;
  // Output that names the unit fails the test too, even if the tool exits with zero.
  EXPECT_EQ(r.output.find("dev.ostrel.helper.service:"), std::string::npos) << r.output;
}

// Points the installer's global hooks at a temporary root: paths go below root_, the "program" is
// a text file, and systemctl calls are only recorded. The tests need real root because Install
// checks the effective uid and changes the binary's owner.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
    // Saved before the hooks are replaced. The new ones capture this fixture, so they must not
    // outlive it.
    saved_ = {RunSystemctl, Systemd, OwnExecutable};
    InstallRoot = root_.path().string();
    exe_ = root_.Write("source-ostrel", "program v1");
    OwnExecutable = [this] { return exe_; };
    Systemd = [] { return true; };
    // Each call becomes one line joined by spaces, such as "enable dev.ostrel.helper.service", and
    // reports success.
    RunSystemctl = [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls_.push_back(line);
      return failure::Status();
    };
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when saved_ holds nothing worth restoring; without
    // this return the hooks would be overwritten with empty ones.
    if (::geteuid() != 0) return;
    InstallRoot.clear();
    std::tie(RunSystemctl, Systemd, OwnExecutable) = saved_;
  }
  // Turns an absolute installed path into its place below the temporary root, by the same plain
  // concatenation the installer uses.
  std::string At(const std::string& p) const { return root_.path().string() + p; }

  TempDir root_;
  std::string exe_;
  std::vector<std::string> calls_;
  std::tuple<decltype(RunSystemctl), decltype(Systemd), decltype(OwnExecutable)> saved_;
};

// Follows one label through its life: first install, an identical one, one with a new owner,
// removal, and removal again.
TEST_F(InstallTest, InstallTwiceThenUninstall) {
  const Paths p = PathsFor("dev.ostrel.helper");
  ASSERT_TRUE(Install("dev.ostrel.helper", 1000));
  EXPECT_EQ(Read(At(p.binary)), "program v1");
  struct stat st {};
  ASSERT_EQ(::stat(At(p.binary).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  // The expected unit is built from paths without the root, since the root must not leak into the
  // service's text.
  EXPECT_EQ(Read(At(p.unit)), UnitFile("dev.ostrel.helper", p.binary, p.dir, 1000));
  EXPECT_EQ(calls_, (std::vector<std::string>{"daemon-reload", "enable dev.ostrel.helper.service",
                                               "restart dev.ostrel.helper.service"}));
  calls_.clear();
  ASSERT_TRUE(Install("dev.ostrel.helper", 1000));
  // The unit text is the same as on disk, so no daemon-reload is expected, yet the service still
  // restarts.
  EXPECT_EQ(calls_, (std::vector<std::string>{"enable dev.ostrel.helper.service", "restart dev.ostrel.helper.service"}));
  calls_.clear();
  // The owner uid is part of ExecStart, so going from 1000 to 1001 changes the unit and brings the
  // reload back.
  ASSERT_TRUE(Install("dev.ostrel.helper", 1001));
  EXPECT_EQ(calls_.front(), "daemon-reload");
  EXPECT_TRUE(Installed("dev.ostrel.helper"));

  // A file the helper could have left in its state folder: uninstalling must remove the folder
  // although it is not empty.
  std::ofstream(At(p.dir) + "/cache.db") << "x";
  calls_.clear();
  ASSERT_TRUE(Uninstall("dev.ostrel.helper"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"disable --now dev.ostrel.helper.service", "daemon-reload"}));
  for (const auto& gone : {p.unit, p.binary, p.dir, fs::path(p.binary).parent_path().string()}) {
    EXPECT_FALSE(fs::exists(At(gone))) << gone;
  }
  // Nothing installed: still a success.
  EXPECT_TRUE(Uninstall("dev.ostrel.helper"));
}

// A folder that holds a file but no mark blocks the install and survives the uninstall, which
// still reports success.
TEST_F(InstallTest, RefusesWhatItDidNotMake) {
  const Paths p = PathsFor("dev.ostrel.helper");
  fs::create_directories(At(p.dir));
  std::ofstream(At(p.dir) + "/someone-elses") << "keep";
  auto s = Install("dev.ostrel.helper", 1000);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("was not made by the helper installer"), std::string::npos) << s.error().message;
  ASSERT_TRUE(Uninstall("dev.ostrel.helper"));
  EXPECT_TRUE(fs::exists(At(p.dir) + "/someone-elses"));

  // These refusals come in the order of Install's checks: the label, then the owner, where 0 is
  // refused as well, then systemd. Finding the text at position 0 means that the message starts
  // with it.
  EXPECT_EQ(Install("../../home/alice", 1000).error().message.find("helper label"), 0u);
  EXPECT_EQ(Install("dev.ostrel.helper", 0).error().message, "owner uid is required");
  Systemd = [] { return false; };
  EXPECT_EQ(Install("dev.ostrel.helper", 1000).error().message.rfind("this system does not run systemd", 0), 0u);
}

// The missing source fails at open, after an earlier install has put a good binary in place. That
// binary must stay, and no ".new." temporary may lie beside it.
TEST_F(InstallTest, AFailedCopyKeepsTheOldBinary) {
  const Paths p = PathsFor("dev.ostrel.helper");
  ASSERT_TRUE(Install("dev.ostrel.helper", 1000));
  exe_ = At("/missing-source");
  ASSERT_FALSE(Install("dev.ostrel.helper", 1000));
  EXPECT_EQ(Read(At(p.binary)), "program v1");
  for (const auto& e : fs::directory_iterator(fs::path(At(p.binary)).parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".new."), std::string::npos) << e.path();
  }
}

// Three threads install one label, each with its own owner uid, so each finds a different unit on
// disk and makes all three systemctl calls.
TEST_F(InstallTest, TwoInstallsAtOnceRunOneAfterTheOther) {
  std::atomic<int> inside{0}, most{0};
  RunSystemctl = [&](const std::vector<std::string>&) {
    // `inside` counts the calls running at this moment and `most` keeps the highest count. The
    // sleep widens the window in which an overlap would show; a peak of 1 means the lock covers
    // the systemctl phase.
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inside;
    return failure::Status();
  };
  std::vector<std::thread> installs;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    installs.emplace_back([&, i] { ok += Install("dev.ostrel.helper", 1000 + i).has_value(); });
  }
  for (auto& t : installs) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(Read(At(PathsFor("dev.ostrel.helper").binary)), "program v1");
}

// Covers the desktop path: the CLI is looked up beside the app, copied, and passed to pkexec. The
// fake pkexec always reports a dismissed dialog, so "cancelled" here means that everything before
// it worked.
TEST_F(InstallTest, DesktopInstallerFindsTheCLIBesideTheApp) {
  std::vector<std::string> ran;
  auto saved_pkexec = RunPkexec;
  RunPkexec = [&](const std::vector<std::string>& args) {
    ran = args;
    // Read inside the fake, because the copy is deleted as soon as pkexec returns.
    EXPECT_EQ(Read(args.at(0)), "the cli");
    ToolRun r;
    r.exit_code = 126;  // the user dismissed the dialog
    return r;
  };
  TempDir app;
  exe_ = app.Write("ostrel-app", "the app");
  const std::string cache = (app.path() / "cache").string();
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

  // Only the app exists so far, so this must fail before pkexec is reached.
  EXPECT_EQ(InstallHelperLinux().error().message, "the app has no ostrel CLI next to it to install the helper from");
  app.Write("ostrel", "the cli");
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(InstallHelperLinux().error().message, "cancelled: the helper was not installed");
  EXPECT_EQ(fs::path(ran.at(0)).filename(), "ostrel");
  // The arguments are the copy, "helper", "install", "--label" and then the label, which puts it
  // at index 4.
  EXPECT_EQ(ran.at(4), "dev.ostrel.helper");

  ::setenv("APPIMAGE", "/tmp/Ostrel.AppImage", 1);
  EXPECT_EQ(InstallHelperLinux().error().message, "cancelled: the helper was not installed");
  // With APPIMAGE set, the copy goes below the user's cache folder instead of the temporary one.
  EXPECT_EQ(ran.at(0).rfind(cache + "/ostrel/helper-install/", 0), 0u) << ran.at(0);
  EXPECT_FALSE(fs::exists(ran.at(0))) << "the copy goes whatever the outcome";
  ::unsetenv("APPIMAGE");

  Systemd = [] { return false; };
  // Cleared so that an empty list at the end proves pkexec was not run without systemd.
  ran.clear();
  EXPECT_EQ(InstallHelperLinux().error().message,
            "this system does not run systemd: run `sudo ostrel helper run` in a terminal and keep it running");
  EXPECT_TRUE(ran.empty());
  ::unsetenv("XDG_CACHE_HOME");
  RunPkexec = saved_pkexec;
}

// Systemd is forced to true, so a refusal can come only from the missing display variables.
TEST(CanInstallServiceTest, NeedsAGraphicalSession) {
  auto saved = Systemd;
  Systemd = [] { return true; };
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // The values are copied because the pointers from getenv may not survive unsetenv. The pointers
  // themselves are later used only to tell whether a variable was set.
  const std::string d = display ? display : "", w = wayland ? wayland : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(CanInstallService());
  if (display) ::setenv("DISPLAY", d.c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", w.c_str(), 1);
  Systemd = saved;
}

// Each case makes the fake pkexec end with one exit code and compares the resulting message, an
// empty `want` standing for success. Code 1 shows the output being trimmed, and code 3 what is
// reported when there is no output.
TEST(PolkitTest, RunsAFreshPrivateCopyAndMapsExits) {
  TempDir dir;
  const std::string exe = dir.Write("ostrel", "program");
  auto saved = RunPkexec;
  struct Case {
    int code;
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {0, "", ""},
      {126, "", "cancelled: the helper was not installed"},
      {127, "", "could not ask for the administrator password (no polkit agent?); run `sudo ostrel helper install` in a terminal"},
      {1, "  owner uid is required\n", "installing the helper: owner uid is required"},
      {3, "", "installing the helper: exit status 3"},
  };
  for (const auto& c : cases) {
    std::string ran;
    RunPkexec = [&](const std::vector<std::string>& args) {
      ran = args.at(0);
      struct stat st {}, parent {};
      // Checked during the call, while the copy exists: it must be a different path from the
      // original, in a folder open to its owner alone.
      EXPECT_EQ(::lstat(ran.c_str(), &st), 0);
      EXPECT_EQ(::stat(fs::path(ran).parent_path().c_str(), &parent), 0);
      EXPECT_EQ(parent.st_mode & 0777, 0700u);
      EXPECT_NE(ran, exe);
      EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
                (std::vector<std::string>{"helper", "install", "--label", "dev.ostrel.helper", "--owner-uid",
                                          std::to_string(::getuid())}));
      ToolRun r;
      r.exit_code = c.code;
      r.output = c.output;
      return r;
    };
    auto s = InstallWithPolkit(exe, "dev.ostrel.helper");
    EXPECT_EQ(s ? std::string() : s.error().message, c.want);
    // Holds for the successful case as well as the failed ones.
    EXPECT_FALSE(fs::exists(ran)) << "the copy is removed";
  }
  RunPkexec = saved;
}

}  // namespace
}  // namespace ostrel::helper
