/*
 * Tests the proxy setting at three levels: text helpers alone, backend choice and command order
 * against a recording fake runner, and full round trips with real or scripted tools. The fake
 * tests install a Recorder and a fake path lookup, set the desktop variables, call the public
 * functions and then inspect the recorded commands. The real-tool tests skip themselves when a
 * tool is not installed and redirect the configuration into the test's folder. The fixture puts
 * the process-wide hooks back after each test, so no test sees another's fakes.
 */
#include "internal/sysproxy/sysproxy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/sysproxy/testenv_test.h"
#include "internal/text/text.h"

namespace ostrel::sysproxy {
namespace {

namespace fs = std::filesystem;

using testenv::Env;
using testenv::Need;

// Gives each test a folder of its own, named by process id and test name, and clears both desktop
// variables so that the desktop the tests run on does not affect the result.
class SysproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sysproxy_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id would otherwise bring its files
    // into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.Set("XDG_CURRENT_DESKTOP", std::nullopt);
    env_.Set("DESKTOP_SESSION", std::nullopt);
  }
  void TearDown() override {
    // The hooks outlive the test body, and a Recorder's hook points at a local that is gone by
    // now, so the defaults must return before another test runs.
    SetRunner({});
    SetPathLookup({});
    SetDeadline(kDefaultDeadline);
    fs::remove_all(dir_);
  }

  // A fake tool: a shell script in the fake bin folder.
  std::string Tool(const std::string& name, const std::string& body) {
    return testenv::WriteTool(dir_ / "bin", name, body);
  }

  fs::path dir_;
  Env env_;
};

// Commands seen by the fake runner, each "program arg arg ...".
struct Recorder {
  std::vector<std::string> calls;
  // Walked in key order, so when two prefixes fit the same call the shorter one wins.
  std::map<std::string, failure::Result<std::string>> answers;  // by call prefix

  // The hook captures this, so the Recorder must stay in place while the hook is installed. In
  // return, answers added later take effect at once.
  sysproxy::Runner Hook() {
    return [this](const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds) -> failure::Result<std::string> {
      std::string call = program + " " + text::Join(args, " ");
      calls.push_back(call);
      for (const auto& [prefix, answer] : answers) {
        if (call.starts_with(prefix)) return answer;
      }
      // A call without an answer succeeds with empty output. Writes therefore pass without
      // preparation, but an unanswered list-schemas means no GNOME backend.
      return std::string();
    };
  }
};

// A listed name resolves to "/fake/<name>", the form the recorded commands start with; other names
// fail as not found.
PathLookup Installed(std::vector<std::string> names) {
  return [names](const std::string& name) -> failure::Result<std::string> {
    for (const auto& n : names) {
      if (n == name) return "/fake/" + name;
    }
    return failure::Fail("not found: " + name, "not_found");
  };
}

// The second case shows that DESKTOP_SESSION is ignored once XDG_CURRENT_DESKTOP has text; the
// third, that an empty value falls through to it.
TEST_F(SysproxyTest, DesktopNames) {
  struct Case {
    std::optional<std::string> xdg, session;
    std::vector<std::string> want;
  } cases[] = {
      {"ubuntu:GNOME", std::nullopt, {"ubuntu", "gnome"}},
      {" KDE : :", "gnome", {"kde"}},
      {"", "plasma", {"plasma"}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    env_.Set("XDG_CURRENT_DESKTOP", c.xdg);
    env_.Set("DESKTOP_SESSION", c.session);
    EXPECT_EQ(Desktops(), c.want) << c.xdg.value_or("<unset>");
  }
}

TEST_F(SysproxyTest, QuotingAndKdeServer) {
  EXPECT_EQ(GVString("127.0.0.1"), "'127.0.0.1'");
  EXPECT_EQ(GVString(R"(it's a\b)"), R"('it\'s a\\b')");
  struct {
    std::string in, want;
  } cases[] = {
      {"http://127.0.0.1 7890", "127.0.0.1:7890"},
      {"127.0.0.1:7890", "127.0.0.1:7890"},
      {"socks://::1 7890", "::1:7890"},
      {"http://", ""},
      {" 7890", " 7890"},  // a separator at the first position stays
  };
  for (const auto& c : cases) EXPECT_EQ(KDEServer(c.in), c.want) << c.in;
}

TEST_F(SysproxyTest, NoDesktopIsUnsupported) {
  Recorder rec;
  SetRunner(rec.Hook());
  SetPathLookup(Installed({}));
  for (auto xdg : {std::optional<std::string>(), std::optional<std::string>("XFCE")}) {
    env_.Set("XDG_CURRENT_DESKTOP", xdg);
    auto s = Enable("127.0.0.1", 7890);
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsUnsupported(s.error()));
    // The message shows the lower-cased name from Desktops, not the spelling in the variable.
    std::string desktop = xdg ? "xfce" : "none detected";
    EXPECT_EQ(s.error().message,
              "system proxy is not supported on this platform (desktop: " + desktop +
                  "; Ostrel sets it on GNOME and KDE Plasma): set the proxy in your desktop's "
                  "network settings to 127.0.0.1 and Ostrel's port, or turn on enhanced mode, "
                  "which needs no proxy setting");
    EXPECT_TRUE(IsUnsupported(Disable().error()));
    EXPECT_TRUE(IsUnsupported(Get().error()));
  }
  // Neither environment names a known desktop, so no tool may have been started by any of the six
  // calls.
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_FALSE(IsUnsupported(failure::Error{"internal", "boom", {}}));
}

// Each case combines desktop names, installed tools and presence of the proxy schema. An empty
// expectation means Enable must fail as unsupported.
TEST_F(SysproxyTest, BackendChoice) {
  struct Case {
    std::string desktop;
    std::vector<std::string> tools;
    bool schema;
    std::vector<std::string> want_prefixes;  // enable's first command per backend, in order
  } cases[] = {
      {"ubuntu:GNOME", {"gsettings", "kwriteconfig6", "kreadconfig6"}, true, {"/fake/gsettings"}},
      {"KDE", {"gsettings", "kwriteconfig6", "kreadconfig6"}, true,
       {"/fake/kwriteconfig6", "/fake/gsettings"}},
      // Versions never mixed; GNOME is not added on its own to a KDE desktop.
      {"KDE", {"gsettings", "kwriteconfig6", "kreadconfig5"}, true, {}},
      {"KDE:GNOME", {"gsettings", "kwriteconfig6", "kreadconfig5"}, true, {"/fake/gsettings"}},
      {"", {"kwriteconfig6", "kreadconfig6"}, false, {}},
      {"session=plasma", {"kwriteconfig6", "kreadconfig6"}, false, {"/fake/kwriteconfig6"}},
      {"KDE", {"kwriteconfig5", "kreadconfig5"}, false, {"/fake/kwriteconfig5"}},
      {"GNOME", {"gsettings"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop + " " + text::Join(c.tools, ","));
    // The "session=" marker is this table's own: the eight characters are cut off and the rest
    // goes into DESKTOP_SESSION, with the other variable empty.
    if (c.desktop.starts_with("session=")) {
      env_.Set("XDG_CURRENT_DESKTOP", "");
      env_.Set("DESKTOP_SESSION", c.desktop.substr(8));
    } else {
      env_.Set("XDG_CURRENT_DESKTOP", c.desktop);
      env_.Set("DESKTOP_SESSION", std::nullopt);
    }
    Recorder rec;
    // The proxy schema line has spaces around it, so finding it also depends on ContainsLine
    // trimming each line.
    rec.answers.emplace("/fake/gsettings list-schemas",
                        c.schema ? "org.gnome.desktop.interface\n org.gnome.system.proxy \n"
                                 : "org.gnome.desktop.interface\n");
    SetRunner(rec.Hook());
    SetPathLookup(Installed(c.tools));
    auto s = Enable("127.0.0.1", 7890);
    if (c.want_prefixes.empty()) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(IsUnsupported(s.error()));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message;
    std::vector<std::string> firsts;
    // Reduces the calls to the order of programs. The schema probe and the reload signal are
    // skipped and runs of one program collapse: for KDE with GNOME, five kwriteconfig6 writes and
    // eight gsettings writes become two entries.
    for (const auto& call : rec.calls) {
      if (call.ends_with("list-schemas")) continue;
      std::string program = call.substr(0, call.find(' '));
      if (program.ends_with("dbus-send")) continue;
      if (firsts.empty() || firsts.back() != program) firsts.push_back(program);
    }
    EXPECT_EQ(firsts, c.want_prefixes);
  }
}

// KDE comes first and its only write fails. The GNOME write must still be made, and the call as a
// whole must still report the failure.
TEST_F(SysproxyTest, DisableTriesEveryBackendAndJoinsFailures) {
  env_.Set("XDG_CURRENT_DESKTOP", "KDE");
  Recorder rec;
  rec.answers.emplace("/fake/gsettings list-schemas", "org.gnome.system.proxy\n");
  rec.answers.emplace("/fake/kwriteconfig5", failure::Fail("kwriteconfig5 failed"));
  rec.answers.emplace("/fake/kreadconfig5", "1");
  SetRunner(rec.Hook());
  SetPathLookup(Installed({"gsettings", "kwriteconfig5", "kreadconfig5", "dbus-send"}));
  auto s = Disable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "kwriteconfig5 failed");
  EXPECT_NE(std::find(rec.calls.begin(), rec.calls.end(),
                      "/fake/gsettings set org.gnome.system.proxy mode 'none'"),
            rec.calls.end());

  // Both failing: one error, texts in backend order.
  rec.answers.emplace("/fake/gsettings set", failure::Fail("gsettings failed"));
  s = Disable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "kwriteconfig5 failed\ngsettings failed");
  EXPECT_EQ(s.error().details, (std::vector<std::string>{"kwriteconfig5 failed", "gsettings failed"}));

  // Get answers from KDE, the first backend: "1" then the httpProxy value.
  rec.answers.clear();
  rec.answers.emplace("/fake/gsettings list-schemas", "org.gnome.system.proxy\n");
  rec.answers.emplace("/fake/kreadconfig5 --file kioslaverc --group Proxy Settings --key ProxyType", "1\n");
  rec.answers.emplace("/fake/kreadconfig5 --file kioslaverc --group Proxy Settings --key httpProxy",
                      "http://127.0.0.1 7890\n");
  auto got = Get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (Status{true, "127.0.0.1:7890", {}}));
}

// The tools are installed and the schema answer would be accepted, so the desktop name alone keeps
// them from being started. A status read here must cost no process.
TEST_F(SysproxyTest, ADesktopWithoutABackendStartsNoTool) {
  for (const char* desktop : {"", "XFCE", "sway"}) {
    SCOPED_TRACE(desktop);
    env_.Set("XDG_CURRENT_DESKTOP", desktop);
    env_.Set("DESKTOP_SESSION", std::nullopt);
    Recorder rec;
    rec.answers.emplace("/fake/gsettings list-schemas", "org.gnome.system.proxy\n");
    SetRunner(rec.Hook());
    SetPathLookup(Installed({"gsettings", "kwriteconfig5", "kreadconfig5"}));
    auto got = Get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsUnsupported(got.error()));
    EXPECT_TRUE(rec.calls.empty()) << text::Join(rec.calls, "; ");
  }
}

// --- The real tools ---


TEST_F(SysproxyTest, GnomeWithRealGsettings) {
  std::string gsettings = Need("gsettings");
  if (gsettings.empty()) GTEST_SKIP() << "gsettings is not installed (libglib2.0-bin)";
  // With the keyfile backend, GSettings stores its values under XDG_CONFIG_HOME, so the user's own
  // desktop settings stay untouched.
  env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
  env_.Set("GSETTINGS_BACKEND", "keyfile");
  env_.Set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  auto schemas = RunCommand(gsettings, {"list-schemas"}, kDefaultDeadline);
  ASSERT_TRUE(schemas) << schemas.error().message;
  // The newline in the search text keeps a child schema such as org.gnome.system.proxy.http from
  // matching.
  if (schemas->find("org.gnome.system.proxy\n") == std::string::npos) {
    GTEST_SKIP() << "the proxy schema is not installed (gsettings-desktop-schemas)";
  }
  // Read back by a process of its own, not by the package.
  auto read = [&](const std::string& schema, const std::string& key) {
    auto out = RunCommand(gsettings, {"get", schema, key}, kDefaultDeadline);
    EXPECT_TRUE(out) << out.error().message;
    return out ? std::string(text::TrimSpace(*out)) : std::string();
  };

  ASSERT_TRUE(Enable("127.0.0.1", 7890));
  EXPECT_EQ(read("org.gnome.system.proxy", "mode"), "'manual'");
  for (std::string scheme : {"http", "https", "socks"}) {
    EXPECT_EQ(read("org.gnome.system.proxy." + scheme, "host"), "'127.0.0.1'");
    EXPECT_EQ(read("org.gnome.system.proxy." + scheme, "port"), "7890");
  }
  EXPECT_EQ(read("org.gnome.system.proxy", "ignore-hosts"),
            "['localhost', '127.0.0.1', '::1', '*.local', '10.*', '172.16.*', '192.168.*']");
  auto got = Get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (Status{true, "127.0.0.1:7890", {}}));

  // A quote in the host survives as one value.
  ASSERT_TRUE(Enable("it's", 1080));
  EXPECT_EQ(read("org.gnome.system.proxy.http", "host"), R"("it's")");

  ASSERT_TRUE(Disable());
  EXPECT_EQ(read("org.gnome.system.proxy", "mode"), "'none'");
  // Disable changes just the mode, so the port is still the 1080 of the second Enable.
  EXPECT_EQ(read("org.gnome.system.proxy.http", "port"), "1080");  // left as it was
  got = Get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->enabled);

  // 'auto' with a host set is not enabled.
  ASSERT_TRUE(RunCommand(gsettings, {"set", "org.gnome.system.proxy", "mode", "'auto'"},
                         kDefaultDeadline));
  got = Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Status{});
}

// Runs this one test again in a child under its own session bus.
TEST_F(SysproxyTest, KdeWithRealTools) {
  if (Need("kwriteconfig5").empty() || Need("kreadconfig5").empty()) {
    GTEST_SKIP() << "kwriteconfig5/kreadconfig5 are not installed (libkf5config-bin)";
  }
  // The outer process only starts the child and returns. The child finds itself on its own bus and
  // goes on below, so reload signals stay away from the user's session.
  if (!testenv::InOwnBus()) {
    testenv::RerunUnderBus(env_, "SysproxyTest.KdeWithRealTools");
    return;
  }
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
  env_.Set("XDG_CURRENT_DESKTOP", "KDE");
  // Only the KDE tools, so that GNOME is not added.
  SetPathLookup([](const std::string& name) -> failure::Result<std::string> {
    if (name == "gsettings" || name.ends_with('6')) return failure::Fail("hidden", "not_found");
    return LookPath(name);
  });
  auto read = [&](const std::string& key) {
    auto out = RunCommand(Need("kreadconfig5"),
                          {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key},
                          kDefaultDeadline);
    EXPECT_TRUE(out) << out.error().message;
    return out ? std::string(text::TrimSpace(*out)) : std::string();
  };

  ASSERT_TRUE(Enable("127.0.0.1", 7890));
  EXPECT_EQ(read("ProxyType"), "1");
  EXPECT_EQ(read("httpProxy"), "http://127.0.0.1 7890");
  EXPECT_EQ(read("httpsProxy"), "http://127.0.0.1 7890");
  EXPECT_EQ(read("socksProxy"), "socks://127.0.0.1 7890");
  EXPECT_EQ(read("NoProxyFor"), "localhost,127.0.0.1,::1,*.local,10.*,172.16.*,192.168.*");
  // Shows that the tools followed XDG_CONFIG_HOME and wrote into the test folder.
  EXPECT_TRUE(fs::exists(dir_ / "config" / "kioslaverc"));
  auto got = Get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (Status{true, "127.0.0.1:7890", {}}));

  ASSERT_TRUE(Disable());
  EXPECT_EQ(read("ProxyType"), "0");
  // The address stays stored after Disable; ProxyType alone makes Get report disabled.
  EXPECT_EQ(read("httpProxy"), "http://127.0.0.1 7890");
  got = Get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->enabled);
}

// Uses the default runner and lookup with a scripted gsettings. The script answers the schema
// probe properly, so the backend is found and the failures come from the later commands.
TEST_F(SysproxyTest, FailingAndHangingTools) {
  env_.Set("XDG_CURRENT_DESKTOP", "GNOME");
  std::string path = Tool("gsettings",
                          "if [ \"$1\" = list-schemas ]; then echo org.gnome.system.proxy; exit 0; fi\n"
                          "if [ \"$1\" = get ]; then echo; echo '  mode is broken  ' >&2; exit 3; fi\n"
                          "exit 4");
  // PATH holds nothing but the fake folder, so the default lookup must find the script. It is also
  // why the hanging script below calls /bin/sleep by its full path.
  env_.Set("PATH", (dir_ / "bin").string());

  auto s = Enable("127.0.0.1", 7890);
  ASSERT_FALSE(s);
  // The HTTP host is the first value written, so Enable stops there and the message names exactly
  // that command.
  EXPECT_EQ(s.error().message, path + " set org.gnome.system.proxy.http host '127.0.0.1': exit status 4");
  auto got = Get();
  ASSERT_FALSE(got);
  // The script's blank standard output is ignored, and the spaces around its error text are
  // trimmed away.
  EXPECT_EQ(got.error().message, path + " get org.gnome.system.proxy mode: exit status 3: mode is broken");
  EXPECT_FALSE(IsUnsupported(got.error()));

  // A tool that hangs, with a child holding its output open, is killed at the deadline.
  Tool("gsettings",
       "if [ \"$1\" = list-schemas ]; then echo org.gnome.system.proxy; exit 0; fi\n"
       "/bin/sleep 30");
  // Long enough for the schema probe, which has to pass first, and far shorter than the 30-second
  // sleep.
  SetDeadline(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  s = Disable();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, path + " set org.gnome.system.proxy mode 'none': signal: killed");
  // The sleeping child keeps the output open, so a runner that killed just the script and waited
  // for end of output would take the full 30 seconds.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// No shell takes part, so "$HOME" is not expanded and "a;b" is not split into two commands.
TEST_F(SysproxyTest, RunnerKeepsArgumentsWhole) {
  auto out = RunCommand("/bin/echo", {"Proxy Settings", "$HOME", "a;b"}, kDefaultDeadline);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Proxy Settings $HOME a;b\n");
  // A program that cannot be started must come back as an error with the system's reason, not as
  // empty output.
  auto missing = RunCommand((dir_ / "nope").string(), {}, kDefaultDeadline);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::sysproxy
