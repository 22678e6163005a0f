#include "cmd/ostrel-app/clash_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/sysproxy/sysproxy.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;

// A missing file reads as "(none)", so a test can compare for absence like for content.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "(none)";
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// What a launcher does with an Exec value: the string value's escapes
// first, then the quoted argument's, then "%%".
std::string Unquote(std::string_view exec) {
  // For a path with $, the Exec value holds two backslashes and $. This pass leaves one backslash
  // and $, and the second pass leaves $.
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size() && exec[i + 1] == '\\') ++i;
    value += exec[i];
  }
  EXPECT_TRUE(value.size() >= 2 && value.front() == '"' && value.back() == '"') << value;
  std::string arg;
  // Starts after the opening quote and stops before the closing one. Skipping one character keeps
  // the second of "%%" or the one a backslash protects.
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\') ++i;
    if (value[i] == '%') ++i;
    arg += value[i];
  }
  return arg;
}

TEST(QuoteExecTest, ALauncherSplitsTheValueBackIntoThePath) {
  for (const std::string path : {"/opt/Ostrel/ostrel-app", "/home/a b/My Apps/ostrel", "/x/$HOME/o", "/x/say \"hi\"",
                                 "/x/back\\slash", "/x/`tick`", "/x/100%/o", "/x/%u"}) {
    const std::string q = QuoteExec(path);
    EXPECT_EQ(Unquote(q), path) << q;
  }
  // Pins the exact text too, since a round trip alone would miss a mistake that both directions
  // share.
  EXPECT_EQ(QuoteExec("/a b/$x\"%"), R"("/a b/\\$x\\"%%")");
}

class XdgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("clash-xdg-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "data" / "applications");
    fs::create_directories(root_ / "home");
    // Each variable changed below must be in this list, or its change would outlast the test. The
    // two desktop session variables are cleared because xdg-mime picks its way of working by them.
    // APPIMAGE gets a space and a $ so that the written entry needs quoting.
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP",
                          "DESKTOP_SESSION", "APPIMAGE"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "nothing").c_str(), 1);
    ::setenv("APPIMAGE", "/opt/Ostrel $1/Ostrel.AppImage", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
  }
  void TearDown() override {
    // A variable that was unset before is unset again, not left empty.
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    fs::remove_all(root_);
  }
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The first line loses our id and keeps the other. The text/html line also holds our id but has
// another key, so it stays as it is, spaces included. The last line matches despite its spaces and
// goes entirely, as no other id is left. Mode 0640 differs from the 0644 used when the mode cannot
// be read.
TEST_F(XdgTest, DroppingOurIdKeepsEverythingElseAndTheFileMode) {
  const fs::path f = root_ / "config" / "mimeapps.list";
  const std::string before =
      "[Default Applications]\n"
      "x-scheme-handler/clash=dev.ostrel.app-clash.desktop;other.desktop\n"
      "text/html = firefox.desktop;dev.ostrel.app-clash.desktop;\n"
      "\n"
      "[Added Associations]\n"
      " x-scheme-handler/clash = dev.ostrel.app-clash.desktop ;\n";
  { std::ofstream(f) << before; }
  ::chmod(f.c_str(), 0640);
  ASSERT_TRUE(DropFromMimeapps(f, kClashKey, kClashDesktopID));
  EXPECT_EQ(Read(f),
            "[Default Applications]\n"
            "x-scheme-handler/clash=other.desktop;\n"
            "text/html = firefox.desktop;dev.ostrel.app-clash.desktop;\n"
            "\n"
            "[Added Associations]\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& e : fs::directory_iterator(f.parent_path())) {
    EXPECT_EQ(e.path().filename(), "mimeapps.list") << "no temporary file is left behind";
  }

  // Nothing to drop: the file is not rewritten at all.
  const auto ino = st.st_ino;
  ASSERT_TRUE(DropFromMimeapps(f, kClashKey, kClashDesktopID));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Replacing the file by a rename would have given it a new inode.
  EXPECT_EQ(st.st_ino, ino);

  EXPECT_TRUE(DropFromMimeapps(root_ / "config" / "missing.list", kClashKey, kClashDesktopID));
  const fs::path longf = root_ / "config" / "long.list";
  // The line is over the limit of 65536 bytes, so the call fails and leaves the file alone,
  // although our id is in it.
  const std::string huge = "x-scheme-handler/clash=dev.ostrel.app-clash.desktop;" + std::string(70000, 'a') + "\n";
  { std::ofstream(longf) << huge; }
  EXPECT_FALSE(DropFromMimeapps(longf, kClashKey, kClashDesktopID));
  EXPECT_EQ(Read(longf), huge);
}

failure::Result<std::string> XdgMime(const std::vector<std::string>& args) {
  auto tool = sysproxy::LookPath("xdg-mime");
  if (!tool) return tool;
  return sysproxy::RunCommand(*tool, args, std::chrono::seconds(5));
}

// "(failed)" keeps a failed command apart from an empty answer, which means no handler is set.
std::string Query() {
  auto out = XdgMime({"query", "default", "x-scheme-handler/clash"});
  std::string s = out ? *out : "(failed)";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct Reply {
  int status;
  std::string body;
};

Reply Call(ClashLinks& c, std::string method, std::string body = {}) {
  httpserve::Request r;
  r.method = std::move(method);
  r.path = "/v1/app/clash-links";
  r.body = std::move(body);
  httpserve::Recorder w;
  EXPECT_TRUE(c.Routes(r, w));
  return {w.status(), std::string(w.body())};
}

// The real xdg-mime over a temporary XDG tree: on makes this program the
// handler, off gives the scheme back to the program that had it.
TEST_F(XdgTest, SwitchingOnAndOffThroughTheRoute) {
  if (!sysproxy::LookPath("xdg-mime")) GTEST_SKIP() << "no xdg-mime";
  { std::ofstream(root_ / "data" / "applications" / "other.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\nMimeType=x-scheme-handler/clash;\n"; }
  // Gives the scheme an owner first, so that switching off has something to go back to.
  ASSERT_TRUE(XdgMime({"default", "other.desktop", "x-scheme-handler/clash"}));
  ASSERT_EQ(Query(), "other.desktop");
  const fs::path mimeapps = root_ / "config" / "mimeapps.list";

  // Declared before `links`, so it is destroyed after the manager that refers to it.
  ClashSystem sys;
  const fs::path home = root_ / "home";
  ClashLinks links(home.string(), &sys, {});
  EXPECT_EQ(Call(links, "GET").body, "{\"on\":false,\"supported\":true}\n");

  Reply on = Call(links, "PUT", R"({"on": true})");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, "{\"on\":true,\"supported\":true}\n");
  EXPECT_EQ(Query(), "dev.ostrel.app-clash.desktop");
  // The earlier handler is kept on disk while we hold the scheme; the file is gone after switching
  // off.
  EXPECT_EQ(Read(home / "clash-links.json"),
            R"({"have":true,"ours":"dev.ostrel.app-clash.desktop","previous":"other.desktop","taken":true})");
  const std::string entry = Read(root_ / "data" / "applications" / "dev.ostrel.app-clash.desktop");
  // The four backslashes in this literal are two in the file, the escape for the $ in APPIMAGE.
  EXPECT_NE(entry.find("Exec=\"/opt/Ostrel \\\\$1/Ostrel.AppImage\" %u\n"), std::string::npos) << entry;
  EXPECT_TRUE(links.On());

  // An object without "on" counts as a request to switch off.
  Reply off = Call(links, "PUT", R"({})");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, "{\"on\":false,\"supported\":true}\n");
  EXPECT_EQ(Query(), "other.desktop");
  EXPECT_EQ(Read(home / "clash-links.json"), "(none)");
  EXPECT_FALSE(fs::exists(root_ / "data" / "applications" / "dev.ostrel.app-clash.desktop"));
  EXPECT_EQ(Read(mimeapps).find("dev.ostrel.app-clash.desktop"), std::string::npos) << Read(mimeapps);
  EXPECT_EQ(Call(links, "PUT", "").status, 400);
  // Without a home folder and system there is no manager: GET still answers with both values
  // false, while PUT is refused with 409.
  ClashLinks preview("", nullptr, {});
  EXPECT_EQ(Call(preview, "GET").body, "{\"on\":false,\"supported\":false}\n");
  Reply refused = Call(preview, "PUT", R"({"on": true})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("this system or build cannot open clash:// links"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::app
