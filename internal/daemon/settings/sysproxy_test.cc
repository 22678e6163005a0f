// System proxy control: over a recording setter for the service's own rules
// (cache, repair, errors), and over the desktop's real tools under a
// temporary XDG_CONFIG_HOME, read back by a process of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/proclog/proclog.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/sysproxy/testenv_test.h"
#include "internal/text/text.h"

namespace ostrel::daemon {

namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
namespace sptest = sysproxy::testenv;

// A desktop setting held in memory, every call counted.
class FakeDesktop final : public SystemProxy {
 public:
  failure::Status Enable(std::string_view host, int port) override {
    std::lock_guard lock(mu_);
    calls.push_back("enable " + std::string(host) + " " + std::to_string(port));
    if (fail_enable) return failure::Fail(*fail_enable);
    setting = {true, std::string(host) + ":" + std::to_string(port), {}};
    return failure::Ok();
  }
  failure::Status Disable() override {
    std::lock_guard lock(mu_);
    calls.push_back("disable");
    if (fail_disable) return failure::Fail(*fail_disable);
    setting.enabled = false;
    return failure::Ok();
  }
  failure::Result<sysproxy::Status> Get() override {
    std::lock_guard lock(mu_);
    calls.push_back("get");
    if (fail_get) return failure::Fail(*fail_get);
    return setting;
  }
  int Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::vector<std::string> calls;
  sysproxy::Status setting;
  std::optional<std::string> fail_enable, fail_disable, fail_get;
};

// The in-process engine, reported as running when asked to.
class MaybeRunning final : public core::Core {
 public:
  explicit MaybeRunning(bool running) : running_(running) {}
  failure::Status Check(std::string_view config) override { return real_.Check(config); }
  failure::Result<std::vector<core::GroupState>> Groups() override { return real_.Groups(); }
  std::string Name() override { return real_.Name(); }
  bool Running() override { return running_; }
  failure::Status Select(std::string_view g, std::string_view m) override { return real_.Select(g, m); }
  failure::Status Start(std::string_view config) override { return real_.Start(config); }
  failure::Status Stop() override { return failure::Ok(); }
  failure::Result<std::vector<core::Delay>> Test(const core::Context& ctx, const std::vector<std::string>& names,
                                                 std::string_view url, std::chrono::nanoseconds timeout) override {
    return real_.Test(ctx, names, url, timeout);
  }
  std::string Version() override { return real_.Version(); }

 private:
  core::inproc::Core real_;
  bool running_;
};

std::string ProfileYAML(const std::string& listen) {
  return "mode: rule\nlisten: " + listen +
         "\nbrowser_listen: 127.0.0.1:17900\nproxies: []\ngroups:\n  - name: Proxy\n    type: select\n"
         "    proxies: [DIRECT]\nrules:\n  - MATCH,Proxy\n";
}

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testenv::TempDir();
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("XDG_CURRENT_DESKTOP", std::nullopt);
    env_.Set("DESKTOP_SESSION", std::nullopt);
    env_.Set("GSETTINGS_BACKEND", "keyfile");
  }
  void TearDown() override {
    svc_.reset();
    proclog::SetOutput(proclog::Stderr());
    sysproxy::SetPathLookup({});
    sysproxy::SetDeadline(sysproxy::kDefaultDeadline);
    fs::remove_all(dir_);
  }

  void Open(const std::string& listen, std::shared_ptr<SystemProxy> sys, const State& st = {},
            bool running = false) {
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    std::ofstream(home / "profile.yaml") << ProfileYAML(listen);
    if (!(st == State{})) std::ofstream(home / "state.json") << EncodeState(st);
    ServiceOptions o;
    o.home = home.string();
    o.core = std::make_shared<MaybeRunning>(running);
    o.sys = std::move(sys);
    o.clock = [this] { return core::Instant(now_.load()); };
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }

  fs::path dir_;
  sptest::Env env_;
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::time_point(
      std::chrono::seconds(1'800'000'000))};
  std::unique_ptr<Service> svc_;
};

TEST_F(SystemProxyTest, TurningOnPointsAtTheMainListener) {
  auto desk = std::make_shared<FakeDesktop>();
  Open("0.0.0.0:7890", desk);

  auto on = svc_->SettingsSlice().SetSystemProxy(true, false);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(desk->calls, std::vector<std::string>{"enable 127.0.0.1 7890"});
  EXPECT_EQ(on->summary_code, "sysproxy.on");
  EXPECT_EQ(on->summary, "system proxy -> 127.0.0.1:7890");
  EXPECT_EQ(on->summary_args, (api::Args{{"addr", "127.0.0.1:7890"}}));
  EXPECT_EQ(on->warnings, std::vector<std::string>{"the core is not running; traffic will fail until `ostrel core start`"});
  EXPECT_TRUE(on->changed);
  EXPECT_TRUE(on->applied);
  EXPECT_TRUE(svc_->StateCopy().system_proxy);
  EXPECT_NE(testenv::ReadFile(dir_ / "home" / "state.json").find("\"system_proxy\": true"), std::string::npos);

  // Already on: not a change, but set again.
  auto again = svc_->SettingsSlice().SetSystemProxy(true, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(desk->Count("enable"), 2);

  // A dry run asks nothing of the desktop.
  auto preview = svc_->SettingsSlice().SetSystemProxy(false, true);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->changed);
  EXPECT_FALSE(preview->applied);
  EXPECT_EQ(desk->Count("disable"), 0);

  auto off = svc_->SettingsSlice().SetSystemProxy(false, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->summary_code, "sysproxy.off");
  EXPECT_EQ(off->summary, "system proxy off");
  EXPECT_EQ(desk->Count("disable"), 1);
  EXPECT_FALSE(svc_->StateCopy().system_proxy);
}

TEST_F(SystemProxyTest, EngineRunningHasNoWarning) {
  auto desk = std::make_shared<FakeDesktop>();
  Open("127.0.0.1:7890", desk, {}, true);
  auto on = svc_->SettingsSlice().SetSystemProxy(true, false);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->warnings.empty());
}

TEST_F(SystemProxyTest, Failures) {
  struct Case {
    const char* name;
    std::string listen;
    std::shared_ptr<SystemProxy> sys;
    bool enable;
    std::string code, message, suggestion, reason;
  };
  auto broken = std::make_shared<FakeDesktop>();
  broken->fail_enable = "gsettings exploded";
  broken->fail_disable = "gsettings exploded";
  const Case cases[] = {
      {"no desktop", "127.0.0.1:7890", NoSystemProxy(), true, "unsupported",
       "system proxy is not supported on this platform",
       "set your apps or browser to use the local proxy address manually, or turn on enhanced mode", "sysproxy.na"},
      {"a failing tool on", "127.0.0.1:7890", broken, true, "internal", "system proxy: gsettings exploded", "", ""},
      {"a failing tool off", "127.0.0.1:7890", broken, false, "internal", "system proxy: gsettings exploded", "", ""},
      {"a port that is not a number", "127.0.0.1:proxy", NoSystemProxy(), true, "invalid",
       "listen address: invalid port \"proxy\"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State st;
    st.system_proxy = !c.enable;
    Open(c.listen, c.sys, st);
    auto got = svc_->SettingsSlice().SetSystemProxy(c.enable, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().suggestion, c.suggestion);
    EXPECT_EQ(got.error().reason_code, c.reason);
    EXPECT_FALSE(got.error().retryable);
    // A failure leaves the state as it was, so a later stop tries again.
    EXPECT_EQ(svc_->StateCopy().system_proxy, !c.enable);
    // A dry run meets the same refusal where it is the platform's.
    auto dry = svc_->SettingsSlice().SetSystemProxy(c.enable, true);
    if (c.code == "unsupported" || c.code == "invalid") {
      ASSERT_FALSE(dry);
      EXPECT_EQ(dry.error().code, c.code);
    } else {
      EXPECT_TRUE(dry) << dry.error().message;
    }
    svc_.reset();
    fs::remove_all(dir_ / "home");
  }
}

TEST_F(SystemProxyTest, StatusReadsAreCachedForFiveSeconds) {
  auto desk = std::make_shared<FakeDesktop>();
  Open("127.0.0.1:7890", desk);
  desk->setting = {true, "127.0.0.1:7890", {}};

  auto first = svc_->SettingsSlice().SystemProxyStatus();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (sysproxy::Status{true, "127.0.0.1:7890", {}}));
  now_.store(now_.load() + std::chrono::milliseconds(4900));
  EXPECT_EQ(svc_->SettingsSlice().SystemProxyStatus(), first);
  EXPECT_EQ(desk->Count("get"), 1);

  // A change through the service drops the cached setting.
  ASSERT_TRUE(svc_->SettingsSlice().SetSystemProxy(false, false));
  auto after = svc_->SettingsSlice().SystemProxyStatus();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->enabled);
  EXPECT_EQ(desk->Count("get"), 2);

  now_.store(now_.load() + std::chrono::seconds(5));
  (void)svc_->SettingsSlice().SystemProxyStatus();
  EXPECT_EQ(desk->Count("get"), 3);

  // A failed read answers nothing and keeps what was cached.
  desk->fail_get = "dconf is gone";
  now_.store(now_.load() + std::chrono::seconds(5));
  EXPECT_FALSE(svc_->SettingsSlice().SystemProxyStatus());
  EXPECT_FALSE(svc_->Status().system_proxy);
}

TEST_F(SystemProxyTest, RepairAfterRestart) {
  struct Case {
    const char* name;
    std::string listen;
    sysproxy::Status setting;
    bool running = false;
    bool get_fails = false;
    bool disable_fails = false;
    bool turned_off;
  } cases[] = {
      // name, listen, desktop setting, engine running, read fails, turning off fails, turned off
      {"localhost on our port", "127.0.0.1:7890", {true, "localhost:7890", {}}, false, false, false, true},
      {"our own address", "0.0.0.0:7890", {true, "127.0.0.1:7890", {}}, false, false, false, true},
      {"another port", "127.0.0.1:7890", {true, "127.0.0.1:8080", {}}, false, false, false, false},
      {"another machine", "127.0.0.1:7890", {true, "192.0.2.7:7890", {}}, false, false, false, false},
      {"already off", "127.0.0.1:7890", {false, "127.0.0.1:7890", {}}, false, false, false, false},
      {"the engine serves", "127.0.0.1:7890", {true, "127.0.0.1:7890", {}}, true, false, false, false},
      {"the setting cannot be read", "127.0.0.1:7890", {true, "127.0.0.1:7890", {}}, false, true, false, false},
      {"the desktop refuses", "127.0.0.1:7890", {true, "127.0.0.1:7890", {}}, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logged;
    proclog::SetOutput([&logged](std::string_view line) { logged.emplace_back(line); });
    auto desk = std::make_shared<FakeDesktop>();
    desk->setting = c.setting;
    if (c.get_fails) desk->fail_get = "no dconf";
    if (c.disable_fails) desk->fail_disable = "read-only setting";
    State st;
    st.system_proxy = true;
    Open(c.listen, desk, st, c.running);
    ASSERT_TRUE(svc_->Resume());

    EXPECT_EQ(desk->setting.enabled, c.setting.enabled && !c.turned_off);
    EXPECT_EQ(svc_->StateCopy().system_proxy, !c.turned_off);
    bool noted = false;
    for (const auto& e : svc_->RecordsSlice().Events(50)) {
      if (e.kind == "start" && e.text == "the system proxy still pointed at Ostrel's port " + c.setting.server +
                                            ", which is not serving: turned it off so this computer stays online") {
        noted = true;
      }
    }
    EXPECT_EQ(noted, c.turned_off);
    if (c.disable_fails) {
      bool said = false;
      for (const auto& l : logged) {
        said = said || l.find("ostreld: the system proxy points at 127.0.0.1:7890, which is not serving, and could "
                              "not be turned off: read-only setting") != std::string::npos;
      }
      EXPECT_TRUE(said);
    }
    proclog::SetOutput(proclog::Stderr());
    svc_.reset();
    fs::remove_all(dir_ / "home");
  }
}

TEST_F(SystemProxyTest, SettingsPointTheProxyAgainAtANewListener) {
  auto desk = std::make_shared<FakeDesktop>();
  State st;
  st.system_proxy = true;
  Open("127.0.0.1:7890", desk, st);

  auto moved = svc_->SettingsSlice().PatchSettings({.listen = "127.0.0.1:7891"});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(desk->calls, std::vector<std::string>{"enable 127.0.0.1 7891"});
  EXPECT_TRUE(moved->warnings.empty());

  // A dry run points nothing; a failure is a warning of a saved change.
  ASSERT_TRUE(svc_->SettingsSlice().PatchSettings({.listen = "127.0.0.1:7892", .dry_run = true}));
  EXPECT_EQ(desk->Count("enable"), 1);
  desk->fail_enable = "dconf is read-only";
  auto warned = svc_->SettingsSlice().PatchSettings({.listen = "127.0.0.1:7893"});
  ASSERT_TRUE(warned) << warned.error().message;
  EXPECT_EQ(warned->warnings, std::vector<std::string>{"system proxy: dconf is read-only"});
  EXPECT_EQ(svc_->CurrentProfile().listen, "127.0.0.1:7893");
}

// --- The desktop's own tools ---

std::string GsettingsGet(const std::string& schema, const std::string& key) {
  auto out = sysproxy::RunCommand(sptest::Need("gsettings"), {"get", schema, key}, sysproxy::kDefaultDeadline);
  EXPECT_TRUE(out) << out.error().message;
  return out ? std::string(text::TrimSpace(*out)) : std::string();
}

TEST_F(SystemProxyTest, GnomeWithRealGsettings) {
  const std::string gsettings = sptest::Need("gsettings");
  if (gsettings.empty()) GTEST_SKIP() << "gsettings is not installed (libglib2.0-bin)";
  env_.Set("XDG_CURRENT_DESKTOP", "GNOME");
  auto schemas = sysproxy::RunCommand(gsettings, {"list-schemas"}, sysproxy::kDefaultDeadline);
  ASSERT_TRUE(schemas) << schemas.error().message;
  if (schemas->find("org.gnome.system.proxy\n") == std::string::npos) {
    GTEST_SKIP() << "the proxy schema is not installed (gsettings-desktop-schemas)";
  }
  Open("0.0.0.0:7890", OsProxy());

  auto on = svc_->SettingsSlice().SetSystemProxy(true, false);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(GsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.http", "port"), "7890");
  auto seen = svc_->Status().system_proxy;
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (api::SystemProxy{true, "127.0.0.1:7890", {}}));

  ASSERT_TRUE(svc_->SettingsSlice().SetSystemProxy(false, false));
  EXPECT_EQ(GsettingsGet("org.gnome.system.proxy", "mode"), "'none'");

  // Left pointing at us by another process while nothing serves: the next
  // resume turns it off.
  ASSERT_TRUE(sysproxy::RunCommand(gsettings, {"set", "org.gnome.system.proxy", "mode", "'manual'"},
                                   sysproxy::kDefaultDeadline));
  ASSERT_TRUE(svc_->Resume());
  EXPECT_EQ(GsettingsGet("org.gnome.system.proxy", "mode"), "'none'");
}

// Runs again in a child under a session bus of its own.
TEST_F(SystemProxyTest, KdeWithRealTools) {
  if (sptest::Need("kwriteconfig5").empty() || sptest::Need("kreadconfig5").empty()) {
    GTEST_SKIP() << "kwriteconfig5/kreadconfig5 are not installed (libkf5config-bin)";
  }
  if (!sptest::InOwnBus()) {
    sptest::RerunUnderBus(env_, "SystemProxyTest.KdeWithRealTools");
    return;
  }
  env_.Set("XDG_CURRENT_DESKTOP", "KDE");
  sysproxy::SetPathLookup([](const std::string& name) -> failure::Result<std::string> {
    if (name == "gsettings" || name.ends_with('6')) return failure::Fail("hidden", "not_found");
    return sysproxy::LookPath(name);
  });
  auto read = [](const std::string& key) {
    auto out = sysproxy::RunCommand(sptest::Need("kreadconfig5"),
                                    {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key},
                                    sysproxy::kDefaultDeadline);
    EXPECT_TRUE(out) << out.error().message;
    return out ? std::string(text::TrimSpace(*out)) : std::string();
  };
  Open("127.0.0.1:7891", OsProxy());

  ASSERT_TRUE(svc_->SettingsSlice().SetSystemProxy(true, false));
  EXPECT_EQ(read("ProxyType"), "1");
  EXPECT_EQ(read("httpProxy"), "http://127.0.0.1 7891");
  EXPECT_TRUE(fs::exists(dir_ / "config" / "kioslaverc"));
  ASSERT_TRUE(svc_->SettingsSlice().SetSystemProxy(false, false));
  EXPECT_EQ(read("ProxyType"), "0");
}

TEST_F(SystemProxyTest, FailingAndHangingTools) {
  env_.Set("XDG_CURRENT_DESKTOP", "GNOME");
  const fs::path bin = dir_ / "bin";
  const std::string path = sptest::WriteTool(
      bin, "gsettings", "if [ \"$1\" = list-schemas ]; then echo org.gnome.system.proxy; exit 0; fi\nexit 4");
  env_.Set("PATH", bin.string());
  State st;
  st.system_proxy = true;
  Open("127.0.0.1:7890", OsProxy(), st);

  auto on = svc_->SettingsSlice().SetSystemProxy(true, false);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().code, "internal");
  EXPECT_EQ(on.error().message,
            "system proxy: " + path + " set org.gnome.system.proxy.http host '127.0.0.1': exit status 4");

  sptest::WriteTool(bin, "gsettings",
                    "if [ \"$1\" = list-schemas ]; then echo org.gnome.system.proxy; exit 0; fi\n/bin/sleep 30");
  sysproxy::SetDeadline(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto off = svc_->SettingsSlice().SetSystemProxy(false, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "system proxy: " + path + " set org.gnome.system.proxy mode 'none': signal: killed");
  EXPECT_TRUE(svc_->StateCopy().system_proxy);  // not turned off: a later stop tries again

  // No desktop at all.
  env_.Set("XDG_CURRENT_DESKTOP", "xfce");
  auto none = svc_->SettingsSlice().SetSystemProxy(true, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "unsupported");
  EXPECT_EQ(none.error().reason_code, "sysproxy.na");
}

}  // namespace
}  // namespace ostrel::daemon
