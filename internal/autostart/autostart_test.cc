/*
 * Runs the autostart functions against a real folder under the temporary directory and checks the
 * entry's path, text, modes and time. The fixture points XDG_CONFIG_HOME there and clears
 * APPIMAGE, then restores the environment and the application id, because both are process-wide
 * and would leak into the next test. The ExecQuote table needs no fixture, as it only maps strings
 * to strings.
 */
#include "internal/autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace ostrel::autostart {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart, and a folder left by an earlier
    // run is removed before use.
    dir_ = fs::temp_directory_path() /
           ("autostart_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Save("XDG_CONFIG_HOME");
    // Saved although SetUp leaves it alone, because the EntryPath test changes it.
    Save("HOME");
    Save("APPIMAGE");
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    ::unsetenv("APPIMAGE");
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    SetAppID(std::string(kAppID));
    fs::remove_all(dir_);
  }
  // nullopt marks a variable that was not set, so that TearDown unsets it again instead of leaving
  // it empty.
  void Save(const std::string& k) {
    const char* v = std::getenv(k.c_str());
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path Entry() const { return dir_ / "cfg" / "autostart" / "dev.ostrel.app.desktop"; }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AutostartTest, EntryPath) {
  EXPECT_EQ(*EntryPath(), Entry());
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  EXPECT_EQ(*EntryPath(), dir_ / "home" / ".config" / "autostart" / "dev.ostrel.app.desktop");
  ::setenv("HOME", "", 1);
  // With both variables empty there is no folder to fall back on, and the error from EntryPath
  // ends Enabled and Set as well.
  EXPECT_FALSE(EntryPath());
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Set(true, "/usr/bin/ostrel-app", false));
}

TEST_F(AutostartTest, WriteAndRemove) {
  EXPECT_EQ(Enabled(), false);
  ASSERT_TRUE(Set(false, "", false));  // off without an entry
  ASSERT_TRUE(Set(true, "/opt/Ostrel/ostrel-app", true));
  EXPECT_EQ(Enabled(), true);
  EXPECT_EQ(Read(Entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Ostrel\n"
            "Exec=\"/opt/Ostrel/ostrel-app\" --hidden\n"
            "Icon=dev.ostrel.app\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st{};
  ASSERT_EQ(::stat(Entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(Entry().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_TRUE(Set(true, "/opt/Ostrel/ostrel-app", false));
  // The newline straight after the closing quote shows that the earlier "--hidden" is gone.
  EXPECT_NE(Read(Entry()).find("Exec=\"/opt/Ostrel/ostrel-app\"\n"), std::string::npos);
  ASSERT_TRUE(Set(false, "/opt/Ostrel/ostrel-app", false));
  EXPECT_EQ(Enabled(), false);
  EXPECT_FALSE(fs::exists(Entry()));
}

TEST_F(AutostartTest, SameEntryIsNotRewritten) {
  ASSERT_TRUE(Set(true, "/opt/Ostrel/ostrel-app", false));
  auto old_time = fs::last_write_time(Entry());
  // Moves the file's time back an hour, so that a rewrite would show even where file times are
  // coarse.
  fs::last_write_time(Entry(), old_time - std::chrono::hours(1));
  auto marked = fs::last_write_time(Entry());
  ASSERT_TRUE(Set(true, "/opt/Ostrel/ostrel-app", false));
  EXPECT_EQ(fs::last_write_time(Entry()), marked);
  ASSERT_TRUE(Set(true, "/opt/Ostrel/ostrel-app", true));
  EXPECT_NE(fs::last_write_time(Entry()), marked);
}

TEST_F(AutostartTest, ExecutableChoice) {
  EXPECT_EQ(Set(true, "", false).error().message, "launch at login needs the Ostrel app");
  // Set looks for a program before it makes the folder or the file, so the failed call leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(Entry()));
  ::setenv("APPIMAGE", "/home/u/Ostrel.AppImage", 1);
  // The executable given here is passed over while APPIMAGE is set.
  ASSERT_TRUE(Set(true, "/tmp/.mount_Ostrel/usr/bin/ostrel-app", false));
  EXPECT_NE(Read(Entry()).find("Exec=\"/home/u/Ostrel.AppImage\"\n"), std::string::npos);
  ASSERT_TRUE(Set(true, "", false));  // APPIMAGE alone is enough
}

TEST_F(AutostartTest, PreviewFlavour) {
  // The id decides the file's name and the Icon line; the Name line stays the same.
  SetAppID(std::string(kPreviewAppID));
  ASSERT_TRUE(Set(true, "/usr/bin/ostrel-app", false));
  auto path = dir_ / "cfg" / "autostart" / "dev.ostrel.app.preview.desktop";
  std::string text = Read(path);
  EXPECT_NE(text.find("\nIcon=dev.ostrel.app.preview\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Ostrel\n"), std::string::npos);
}

// Exec lines as they are written: the Exec quoting, then the desktop entry
// string escape (a backslash in the path is four, "$" is \\$), "%" doubled.
TEST(ExecQuote, Table) {
  // Traced for /opt/a"b: quoting gives "/opt/a\"b", then the string escape doubles the backslash
  // to give "/opt/a\\"b". A line break passes the quoting unchanged and becomes a backslash and an
  // n in the second step.
  struct {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/ostrel-app", R"("/usr/bin/ostrel-app")"},
      {"/opt/My Apps/ostrel", R"("/opt/My Apps/ostrel")"},
      {R"(/opt/a"b)", R"("/opt/a\\"b")"},
      {"/opt/a`b", R"("/opt/a\\`b")"},
      {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/100%/x", R"("/opt/100%%/x")"},
      {"/opt/line\nbreak\tx", R"("/opt/line\nbreak\tx")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecQuote(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace ostrel::autostart
