// Settings, DNS host entries and quick-link trust on a real service over a
// temporary data folder, in the command-line service and in the desktop
// program (a temporary XDG_CONFIG_HOME for the login entry).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/autostart/autostart.h"
#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/sysproxy/testenv_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;

// Passed as app_exe, whose being non-empty is what makes the slice act as the desktop program. The
// login entry is expected to name this same path.
constexpr const char* kApp = "/opt/ostrel/ostrel-app";

// Listeners on fixed ports: the engine never starts in these tests.
constexpr const char* kBaseYAML = R"(mode: rule
listen: 127.0.0.1:17890
browser_listen: 127.0.0.1:17900
dns:
  remote: [https://1.1.1.1/dns-query]
  direct: [system]
proxies: []
groups:
  - name: Proxy
    type: select
    proxies: [DIRECT]
rules:
  - MATCH,Proxy
)";

// What a case can look at afterwards.
struct Seen {
  // Read after the service has opened and before the operation, so anything that opening the
  // service writes is not mistaken for the operation's work.
  std::string yaml_before;
  std::string yaml_after;
  std::string rev_before;
  // Loaded again from profile.yaml once the operation is over, so an expectation on it is about
  // what was saved and not about what the service holds in memory.
  profile::Profile disk;
  // A copy of the service's state in memory, taken after the operation; state.json itself is not
  // read for it.
  State state;
  // Filled only when the operation succeeds as expected. For reads and expected failures it keeps
  // its default values.
  api::Change change;
  fs::path config;  // XDG_CONFIG_HOME
};

using Op = std::function<api::Result<api::Change>(Service&)>;
using Then = std::function<void(Service&, const Seen&)>;

// Builds a fresh patch on each call and sends it through PatchSettings. Fields the edit does not
// set stay unset, so a case shows what happens to keys that were not sent. The edit is captured by
// value because the returned operation runs long after this function has ended.
Op Patch(std::function<void(api::SettingsPatch&)> edit) {
  return [edit](Service& s) {
    api::SettingsPatch p;
    edit(p);
    return s.SettingsSlice().PatchSettings(p);
  };
}

// A replacement: the record as read, edited.
Op Put(std::function<void(api::Settings&)> edit) {
  // Unlike Patch, this sends back every key the read returned, including the accent shown and, in
  // the desktop program, launch_at_login. That is why a replacement with no edit at all still
  // reaches the login step there.
  return [edit](Service& s) {
    api::Settings r = s.SettingsSlice().Settings();
    edit(r);
    return s.SettingsSlice().SetSettings(r);
  };
}

// Starts from JSON text so that decoding is covered too, such as addresses given as one string in
// place of a list. Text that does not parse or decode comes back as an API error, which the case
// then reports as an unexpected answer.
Op SetHost(std::string json) {
  return [json](Service& s) -> api::Result<api::Change> {
    auto t = tree::ReadJSON(json);
    if (!t) return std::unexpected(api::Internal(t.error()));
    auto req = tree::Decode<api::DNSHostSet>(*t);
    if (!req) return std::unexpected(api::Internal(req.error()));
    return s.SettingsSlice().SetDNSHost(*req);
  };
}

Op RemoveHost(std::string name, bool dry_run = false) {
  return [name, dry_run](Service& s) { return s.SettingsSlice().RemoveDNSHost({name, dry_run}); };
}

// Starts a case with link kinds already trusted, which a settings request cannot bring about,
// since it may only keep or drop existing trust.
State Trusting(std::vector<std::string> kinds) {
  State st;
  st.quick_links_trusted = std::move(kinds);
  return st;
}

// One row of the table: how to open the service, what to do and what to expect. A non-empty error
// means the operation must fail; otherwise it must succeed, and the summary fields apply. The rows
// use designated initialisers, which C++ requires in the order of declaration, so a new field's
// place matters.
struct Case {
  const char* name;
  bool app = false;
  std::string extra_yaml;  // top-level keys added to the base profile
  State state;
  Op op;  // none: a read
  // Expected failure: code, message (empty: not compared), reason code and
  // arguments.
  std::string error;
  std::string message;
  std::string reason;
  api::Args reason_args;
  // Expected success: summary code (empty: not compared), "changed".
  std::string summary_code;
  // Unset means that the flag is not compared, which is different from expecting false.
  std::optional<bool> changed;
  Then then;
};

// Gives each test a temporary folder and an environment pointing into it. Open writes the starting
// files and then builds a service on them, so a test describes its starting point as YAML text and
// a State.
class SettingsTest : public ::testing::Test {
 protected:
  // The config home moves into the temporary folder so that login entries are not written to the
  // account running the tests. The other two variables are cleared so that values inherited from
  // that account's environment do not sway the results.
  void SetUp() override {
    dir_ = testenv::TempDir();
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("APPIMAGE", std::nullopt);
    env_.Set("OSTREL_CORE_LOG", std::nullopt);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Answers null when the service cannot be built. EXPECT is used because gtest's fatal assertions
  // work only in functions returning void, so the callers have to check for null themselves.
  std::unique_ptr<Service> Open(const fs::path& home, const std::string& yaml, const State& st, bool app) {
    fs::create_directories(home);
    std::ofstream(home / "profile.yaml") << yaml;
    // A default state writes no file, so most cases also cover a service that starts without a
    // state.json.
    if (!(st == State{})) std::ofstream(home / "state.json") << EncodeState(st);
    ServiceOptions o;
    o.home = home.string();
    o.core = std::make_shared<core::inproc::Core>();
    // Keeps the tests away from the proxy setting of the machine they run on.
    o.sys = NoSystemProxy();
    if (app) o.app_exe = kApp;
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  fs::path dir_;
  sysproxy::testenv::Env env_;
};

// The cases of the settings and DNS host operations, each on a fresh data
// folder.
TEST_F(SettingsTest, Cases) {
  const Case cases[] = {
      {.name = "a read in the command-line service leaves out the app's keys",
       .then =
           [](Service& s, const Seen&) {
             // launch_at_login and quick_links_trusted are optionals, so EXPECT_FALSE passes here
             // only when they are unset. A value of false would fail, which is the difference
             // between a key left out and a key switched off.
             api::Settings r = s.SettingsSlice().Settings();
             EXPECT_FALSE(r.launch_at_login);
             EXPECT_FALSE(r.menu_bar_speed);
             EXPECT_FALSE(r.quick_links_trusted);
             EXPECT_FALSE(r.launch_silently);
             EXPECT_FALSE(r.lightweight_window);
             EXPECT_FALSE(r.launch_at_login_supported);
             EXPECT_EQ(r.update_reminders, true);
             EXPECT_EQ(r.tun_stack, "mixed");
             EXPECT_EQ(r.ipv6, true);
             EXPECT_EQ(r.tun_strict_route, true);
             EXPECT_EQ(r.accent, "mist");
             EXPECT_FALSE(r.accent_chosen);
             EXPECT_EQ(r.log_level, "info");
             EXPECT_EQ(r.socks_listen, "");
             EXPECT_EQ(r.dns_direct, std::vector<std::string>{"system"});
             // Lists are written as lists even when empty.
             EXPECT_NE(api::JSON(r).find(R"("fake_ip_filter":[])"), std::string::npos) << api::JSON(r);
           }},
      {.name = "a read in the app shows the app's keys and the login entry",
       .app = true,
       .state = Trusting({"mode"}),
       .then =
           [](Service& s, const Seen&) {
             // Comparing with false demands a value that is present, unlike the case above. The
             // config home is empty, so no login entry exists. The state stores the opposites,
             // hide_menu_bar_speed and show_at_login, so a default state reads as speed shown and
             // a silent launch.
             api::Settings r = s.SettingsSlice().Settings();
             EXPECT_EQ(r.launch_at_login, false);
             EXPECT_TRUE(r.launch_at_login_supported);
             EXPECT_EQ(r.menu_bar_speed, true);
             EXPECT_EQ(r.quick_links_trusted, std::vector<std::string>{"mode"});
             EXPECT_EQ(r.launch_silently, true);
             EXPECT_EQ(r.lightweight_window, false);
           }},
      {.name = "the read record sent back changes nothing",
       .op = Put([](api::Settings&) {}),
       .summary_code = "settings.unchanged",
       .changed = false,
       .then =
           [](Service&, const Seen& seen) {
             // The record sent back carries "mist", the accent shown. SetSettings clears it
             // because it equals the shown one, so no preference differs, the transaction is
             // skipped and the revision stays.
             EXPECT_EQ(seen.yaml_after, seen.yaml_before);
             EXPECT_EQ(seen.change.revision, seen.rev_before);
             EXPECT_FALSE(seen.change.applied);
             EXPECT_EQ(seen.state.accent, "");  // the shown accent is not chosen
           }},
      {.name = "the read record sent back in the app rewrites the login choice only",
       .app = true,
       .op = Put([](api::Settings&) {}),
       .summary_code = "settings.login_off",
       .changed = false,
       .then =
           [](Service&, const Seen& seen) {
             // The record read in the app holds launch_at_login as false, and sending it back runs
             // the login step. That step sets applied and extends the summary but leaves changed
             // alone, so the answer has applied true beside changed false.
             EXPECT_EQ(seen.yaml_after, seen.yaml_before);
             EXPECT_EQ(seen.change.summary, "settings unchanged; does not open at login");
             EXPECT_TRUE(seen.change.applied);
           }},
      {.name = "ipv6 true removes an explicit false",
       .extra_yaml = "ipv6: false\n",
       .op = Patch([](auto& p) { p.ipv6 = true; }),
       .summary_code = "settings.saved",
       .changed = true,
       .then =
           [](Service&, const Seen& seen) {
             // True is what an absent key reads as, so the explicit false is removed and nothing
             // is written in its place. The search of the file's text confirms that the key itself
             // is gone.
             EXPECT_FALSE(seen.disk.ipv6.has_value());
             EXPECT_EQ(seen.yaml_after.find("ipv6"), std::string::npos);
             EXPECT_NE(seen.change.revision, seen.rev_before);
           }},
      {.name = "ipv6 false is stored",
       .op = Patch([](auto& p) { p.ipv6 = false; }),
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.disk.ipv6, false); }},
      {.name = "a bare SOCKS port gets the loopback host",
       .op = Patch([](auto& p) { p.socks_listen = ":1080"; }),
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.disk.socks_listen, "127.0.0.1:1080"); }},
      {.name = "an empty SOCKS address turns the listener off",
       .extra_yaml = "socks_listen: 127.0.0.1:1080\n",
       .op = Patch([](auto& p) { p.socks_listen = ""; }),
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.disk.socks_listen, ""); }},
      {.name = "a SOCKS address on localhost is refused",
       .op = Patch([](auto& p) { p.socks_listen = "localhost:1080"; }),
       .error = "bad_request",
       .message = R"(socks_listen "localhost:1080": host must be an IP address, e.g. 127.0.0.1)",
       .reason = "settings.listen_invalid",
       .reason_args = {{"setting", "socks_listen"}, {"addr", "localhost:1080"}}},
      {.name = "the main listener passes the listen checks on localhost",
       .then =
           [](Service& s, const Seen&) {
             // Either answer passes, so long as a refusal does not come from the listen check.
             // Being a dry run, it leaves the profile as it was for the lines after it.
             auto got = s.SettingsSlice().PatchSettings({.listen = "localhost:17891", .dry_run = true});
             // The settings step lets it through; what the engine makes of
             // the host is the transaction's to answer.
             if (!got) {
               EXPECT_NE(got.error().reason_code, "settings.listen_invalid") << got.error().message;
             }
           }},
      {.name = "a port out of range is refused",
       .op = Patch([](auto& p) { p.http_listen = "127.0.0.1:65536"; }),
       .error = "bad_request",
       .message = R"(http_listen "127.0.0.1:65536": port must be 1-65535)",
       .reason = "settings.listen_invalid"},
      {.name = "the browser listener may share the main port",
       .op = Patch([](auto& p) { p.browser_listen = "127.0.0.2:17890"; }),
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.disk.browser_listen, "127.0.0.2:17890"); }},
      {.name = "the SOCKS listener may not share the main port, whatever the hosts",
       .op = Patch([](auto& p) { p.socks_listen = "127.0.0.2:17890"; }),
       .error = "bad_request",
       .message = "socks_listen 127.0.0.2:17890 uses the same port as listen",
       .reason = "settings.listen_conflict",
       .reason_args = {{"setting", "socks_listen"}, {"other", "listen"}, {"port", "17890"}}},
      {.name = "with LAN access off a SOCKS listener on every address is refused",
       .op = Patch([](auto& p) { p.socks_listen = "0.0.0.0:1080"; }),
       .error = "bad_request",
       .message = "socks_listen 0.0.0.0:1080 is not on this computer only while access for devices on your "
                  "network is off",
       .reason = "settings.listen_not_local",
       .reason_args = {{"setting", "socks_listen"}, {"addr", "0.0.0.0:1080"}}},
      {.name = "the same request that turns LAN access on is accepted",
       .op = Patch([](auto& p) {
         p.socks_listen = "0.0.0.0:1080";
         p.allow_lan = true;
       }),
       .then =
           [](Service&, const Seen& seen) {
             EXPECT_EQ(seen.disk.socks_listen, "0.0.0.0:1080");
             EXPECT_TRUE(seen.disk.allow_lan);
           }},
      {.name = "a TUN MTU below the range is refused with its bounds",
       .op = Patch([](auto& p) { p.tun_mtu = 100; }),
       .error = "invalid",
       .reason = "settings.tun_mtu",
       .reason_args = {{"value", "100"}, {"min", "1280"}, {"max", "9000"}}},
      {.name = "a TUN MTU of 0 means the default",
       .extra_yaml = "tun_mtu: 1500\n",
       .op = Patch([](auto& p) { p.tun_mtu = 0; }),
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.disk.tun_mtu, 0); }},
      {.name = "tun_stack mixed is stored as the default",
       .extra_yaml = "tun_stack: system\n",
       .op = Patch([](auto& p) { p.tun_stack = " mixed "; }),
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.disk.tun_stack, ""); }},
      {.name = "an empty direct DNS list that is sent stores system",
       .extra_yaml = "",
       .op = Put([](api::Settings& s) { s.dns_direct = std::vector<std::string>{}; }),
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.disk.dns.direct, std::vector<std::string>{"system"}); }},
      {.name = "an empty remote DNS list removes it",
       .op = Put([](api::Settings& s) { s.dns_remote = std::vector<std::string>{}; }),
       .then = [](Service&, const Seen& seen) { EXPECT_TRUE(seen.disk.dns.remote.empty()); }},
      {.name = "direct DNS items are trimmed and blanks dropped",
       .op = Put([](api::Settings& s) { s.dns_direct = std::vector<std::string>{" ", "223.5.5.5 "}; }),
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.disk.dns.direct, std::vector<std::string>{"223.5.5.5"}); }},
      {.name = "a patch leaves the keys it does not carry as they are written",
       // On every address for the LAN: carried, the read value would be
       // given the loopback host.
       .extra_yaml = "allow_lan: true\nsocks_listen: ':1080'\ntun_mtu: 1500\n",
       .op = Patch([](auto& p) { p.tun_mtu = 1500; }),
       .summary_code = "settings.unchanged",
       .changed = false,
       .then =
           [](Service&, const Seen& seen) {
             EXPECT_EQ(seen.yaml_after, seen.yaml_before);
             EXPECT_EQ(seen.disk.socks_listen, ":1080");
           }},
      {.name = "a log level alone is saved and applied without touching the profile",
       .op = Patch([](auto& p) { p.log_level = "debug"; }),
       .summary_code = "settings.saved",
       .changed = true,
       .then =
           [](Service& s, const Seen& seen) {
             // The preference alone sets applied, while the revision stays because the profile
             // part is equal and the transaction is skipped. The last line checks that the level
             // also took effect in the running service, not just in the saved state.
             EXPECT_TRUE(seen.change.applied);
             EXPECT_EQ(seen.change.revision, seen.rev_before);
             EXPECT_EQ(seen.yaml_after, seen.yaml_before);
             EXPECT_EQ(seen.state.log_level, "debug");
             EXPECT_EQ(s.SettingsSlice().Settings().log_level, "debug");
             EXPECT_EQ(s.LogStateRef().Rank(), 1);
           }},
      {.name = "a window preference alone is saved without touching the profile",
       .app = true,
       .op = Patch([](auto& p) { p.lightweight_window = true; }),
       .summary_code = "settings.saved",
       .changed = true,
       .then =
           [](Service& s, const Seen& seen) {
             // Checked both in the state and through the accessor, since the desktop program reads
             // the choice through the latter.
             EXPECT_TRUE(seen.change.applied);
             EXPECT_EQ(seen.yaml_after, seen.yaml_before);
             EXPECT_TRUE(seen.state.lightweight_window);
             EXPECT_TRUE(s.SettingsSlice().LightweightWindow());
           }},
      {.name = "the window preference it already has changes nothing",
       .app = true,
       .state = [] {
         // Built by a lambda called on the spot, because the row needs one field set before the
         // service opens. The patch then asks for the same value, so ApplyPreferences finds no
         // difference.
         State st;
         st.lightweight_window = true;
         return st;
       }(),
       .op = Patch([](auto& p) { p.lightweight_window = true; }),
       .summary_code = "settings.unchanged",
       .changed = false},
      {.name = "a log level as a dry run saves nothing",
       .op = Patch([](auto& p) {
         // A dry run answers with the same summary and changed flag as a real edit. The difference
         // shows in applied, and in the level still reading "info" afterwards, because the
         // preferences were laid on a copy of the state.
         p.log_level = "debug";
         p.dry_run = true;
       }),
       .summary_code = "settings.saved",
       .changed = true,
       .then =
           [](Service& s, const Seen& seen) {
             EXPECT_FALSE(seen.change.applied);
             EXPECT_TRUE(seen.change.dry_run);
             EXPECT_EQ(seen.state.log_level, "");
             EXPECT_EQ(s.SettingsSlice().Settings().log_level, "info");
           }},
      {.name = "a log level is matched exactly",
       .op = Patch([](auto& p) { p.log_level = "DEBUG"; }),
       .error = "bad_request",
       .message = R"(log level "DEBUG")",
       .then =
           [](Service& s, const Seen&) {
             // The table has no column for the suggestion, so the refusal is provoked a second
             // time to read it. The level list it gives is lower case, and "DEBUG" above is
             // refused because the match is exact.
             auto got = s.SettingsSlice().PatchSettings({.log_level = "loud"});
             ASSERT_FALSE(got);
             EXPECT_EQ(got.error().suggestion, "log_level is trace, debug, info, warn, error");
           }},
      {.name = "a test URL must be http or https",
       .op = Patch([](auto& p) { p.test_url = "ftp://probe.example/"; }),
       .error = "bad_request",
       .message = "test_url must be an http(s) URL"},
      {.name = "an unknown accent is refused",
       .op = Patch([](auto& p) { p.accent = "pink"; }),
       .error = "bad_request",
       .message = R"(unknown accent colour "pink")",
       .then =
           [](Service& s, const Seen&) {
             // Provoked again for the suggestion, which must list the accents in the order
             // kAccents has them.
             auto got = s.SettingsSlice().PatchSettings({.accent = "pink"});
             ASSERT_FALSE(got);
             EXPECT_EQ(got.error().suggestion, "accent is one of mist, sage, mint, clay, mono");
           }},
      {.name = "a patch naming the shown accent chooses it",
       .op = Patch([](auto& p) { p.accent = "mist"; }),
       .summary_code = "settings.saved",
       .changed = true,
       .then =
           [](Service& s, const Seen& seen) {
             // The same value in a replacement is dropped as merely shown. A patch carries only
             // what was sent, so naming "mist" counts as a choice and is stored, and accent_chosen
             // turns true although the colour on screen stays the same.
             EXPECT_EQ(seen.state.accent, "mist");
             EXPECT_TRUE(s.SettingsSlice().Settings().accent_chosen);
           }},
      {.name = "the tray speed in the app is state only, and saved",
       .app = true,
       .op = Patch([](auto& p) { p.menu_bar_speed = false; }),
       .summary_code = "settings.saved",
       .changed = true,
       .then =
           [](Service& s, const Seen& seen) {
             // The state keeps the inverse: menu_bar_speed false is stored as hide_menu_bar_speed
             // true, and MenuBarSpeed negates it again.
             EXPECT_TRUE(seen.state.hide_menu_bar_speed);
             EXPECT_FALSE(s.SettingsSlice().MenuBarSpeed());
           }},
      {.name = "the tray speed outside the app is refused",
       .op = Patch([](auto& p) { p.menu_bar_speed = false; }),
       .error = "unsupported",
       .message = "not running inside the Ostrel app",
       .then =
           [](Service& s, const Seen&) {
             // Repeated to read the suggestion; the first refusal has left nothing behind that
             // would alter the second.
             auto got = s.SettingsSlice().PatchSettings({.menu_bar_speed = false});
             ASSERT_FALSE(got);
             EXPECT_EQ(got.error().suggestion, "the menu bar is the Ostrel app's");
           }},
      {.name = "trusted link kinds lose repeats and what is not sent",
       .app = true,
       .state = Trusting({"mode", "route"}),
       .op = Patch([](auto& p) { p.quick_links_trusted = std::vector<std::string>{"route", "route"}; }),
       .then =
           [](Service& s, const Seen& seen) {
             // The list sent replaces the whole set and is not added to it. "route" was sent twice
             // and is kept once, while "mode" was not sent and so loses its trust.
             EXPECT_EQ(seen.state.quick_links_trusted, std::vector<std::string>{"route"});
             EXPECT_FALSE(s.SettingsSlice().QuickLinkTrusted("mode"));
           }},
      {.name = "settings cannot add trust",
       .app = true,
       .state = Trusting({"mode", "route"}),
       .op = Patch([](auto& p) { p.quick_links_trusted = std::vector<std::string>{"select"}; }),
       .error = "bad_request",
       .message = R"("select" links are not trusted now)",
       .then =
           [](Service&, const Seen& seen) {
             // "select" is a known kind but not among those trusted now, so the request is refused
             // and neither existing kind is dropped. New trust comes in through TrustQuickLink.
             EXPECT_EQ(seen.state.quick_links_trusted, (std::vector<std::string>{"mode", "route"}));
           }},
      {.name = "an unknown link kind is refused",
       .app = true,
       .op = Patch([](auto& p) { p.quick_links_trusted = std::vector<std::string>{"shell"}; }),
       .error = "bad_request",
       .message = R"(unknown kind of link "shell")"},
      {.name = "launch at login writes the entry and says so",
       .app = true,
       .op = Patch([](auto& p) { p.launch_at_login = true; }),
       .summary_code = "settings.login_on",
       .changed = false,
       .then =
           [](Service& s, const Seen& seen) {
             // Only the login entry was written, so changed stays false and the summary starts
             // with "settings unchanged". The arguments must be empty because they would belong to
             // the summary code that the login code replaced.
             EXPECT_EQ(seen.change.summary, "settings unchanged; opens at login");
             EXPECT_TRUE(seen.change.applied);
             EXPECT_TRUE(seen.change.summary_args.empty());
             const std::string entry = testenv::ReadFile(seen.config / "autostart" / "dev.ostrel.app.desktop");
             // The default state has show_at_login false, so LaunchSilently answers true and the
             // entry carries --hidden.
             EXPECT_NE(entry.find("Exec=" + autostart::ExecQuote(kApp) + " --hidden"), std::string::npos) << entry;
             EXPECT_EQ(s.SettingsSlice().Settings().launch_at_login, true);
           }},
      {.name = "a new silent-start choice rewrites an existing login entry",
       .app = true,
       .op =
           [](Service& s) {
             // The entry is written directly, as a silent one, so that there is something to
             // refresh. The patch does not carry launch_at_login, which sends the edit through
             // RefreshLoginItem and not through the step that sets the entry on request.
             EXPECT_TRUE(autostart::Set(true, kApp, true));
             return s.SettingsSlice().PatchSettings({.launch_silently = false});
           },
       .then =
           [](Service&, const Seen& seen) {
             // launch_silently false is stored as show_at_login true, and --hidden must then be
             // gone from the entry.
             EXPECT_TRUE(seen.state.show_at_login);
             const std::string entry = testenv::ReadFile(seen.config / "autostart" / "dev.ostrel.app.desktop");
             EXPECT_EQ(entry.find("--hidden"), std::string::npos) << entry;
             // A failed refresh would not fail the request but would only add a warning, so the
             // list is checked as well.
             EXPECT_TRUE(seen.change.warnings.empty());
           }},
      {.name = "a replacement without LAN access turns it off",
       .extra_yaml = "allow_lan: true\n",
       .op = Put([](api::Settings& s) { s.allow_lan = false; }),
       .then = [](Service&, const Seen& seen) { EXPECT_FALSE(seen.disk.allow_lan); }},
      {.name = "a patch without LAN access keeps it",
       .extra_yaml = "allow_lan: true\n",
       .op = Patch([](auto& p) { p.ipv6 = false; }),
       .then = [](Service&, const Seen& seen) { EXPECT_TRUE(seen.disk.allow_lan); }},
      {.name = "an invalid port refuses the whole request before any preference",
       .app = true,
       .op = Patch([](auto& p) {
         // Port 0 lies below the allowed 1-65535. The menu bar choice beside it is valid, so
         // finding it unsaved shows that the address check came first.
         p.listen = "127.0.0.1:0";
         p.menu_bar_speed = false;
       }),
       .error = "bad_request",
       .reason = "settings.listen_invalid",
       .then = [](Service&, const Seen& seen) { EXPECT_FALSE(seen.state.hide_menu_bar_speed); }},
      {.name = "a port conflict refuses the whole request, preferences included",
       .app = true,
       .op = Patch([](auto& p) {
         // Port 17900 belongs to the base profile's browser listener. The clash comes to light
         // only once the request is laid on the clone, later than the plain address checks, yet
         // still before the live state is written. The three preferences are all valid by
         // themselves.
         p.http_listen = "127.0.0.1:17900";
         p.menu_bar_speed = false;
         p.log_level = "warn";
         p.accent = "sage";
       }),
       .error = "bad_request",
       .reason = "settings.listen_conflict",
       .reason_args = {{"setting", "http_listen"}, {"other", "browser_listen"}, {"port", "17900"}},
       .then =
           [](Service&, const Seen& seen) {
             // Comparing the whole state with a default one catches any preference that slipped
             // through, not just the three sent.
             EXPECT_EQ(seen.state, State{});
             EXPECT_EQ(seen.yaml_after, seen.yaml_before);
           }},
      {.name = "a network check failure refuses the log level with it",
       .op = Patch([](auto& p) {
         // The base profile defines no rule set named "missing", so the filter entry points at
         // nothing and the request fails with the log level still unsaved.
         p.fake_ip_filter = std::vector<std::string>{"rule-set:missing"};
         p.log_level = "debug";
       }),
       .error = "invalid",
       .reason = "settings.fake_ip_filter_rule_set",
       .reason_args = {{"entry", "rule-set:missing"}, {"name", "missing"}},
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.state.log_level, ""); }},
      {.name = "a change the transaction refuses saves no preference either",
       .op = Put([](api::Settings& s) {
         // The settings checks let this address through and the configuration transaction refuses
         // it. SetSettingsInner then sees an error with nothing applied and returns before it
         // writes the log level.
         s.dns_hosts = std::map<std::string, profile::HostValue>{{"bad.lan", {{"no such address!"}}}};
         s.log_level = "debug";
       }),
       .error = "invalid",
       .then =
           [](Service&, const Seen& seen) {
             EXPECT_EQ(seen.state.log_level, "");
             EXPECT_EQ(seen.yaml_after, seen.yaml_before);
           }},
      {.name = "a host entry is stored under its trimmed lower-case name",
       .op = SetHost(R"({"name": " Router.LAN ", "addresses": ["192.168.1.1"]})"),
       .summary_code = "settings.saved",
       .changed = true,
       .then =
           [](Service&, const Seen& seen) {
             // ASSERT comes before at(), which throws for a missing key. Inside a lambda it leaves
             // only the lambda, so the table goes on to its next case.
             ASSERT_TRUE(seen.disk.dns.hosts.contains("router.lan"));
             EXPECT_EQ(seen.disk.dns.hosts.at("router.lan").values, std::vector<std::string>{"192.168.1.1"});
           }},
      {.name = "addresses given as one text become a one-item list",
       .op = SetHost(R"({"name": "nas.lan", "addresses": "10.0.0.2"})"),
       .then =
           [](Service& s, const Seen& seen) {
             // The single text is stored as a list of one, and the record read back also writes it
             // as a list, so a reader meets one shape whichever form was sent.
             EXPECT_EQ(seen.disk.dns.hosts.at("nas.lan").values, std::vector<std::string>{"10.0.0.2"});
             EXPECT_EQ(api::JSON(*s.SettingsSlice().Settings().dns_hosts), R"({"nas.lan":["10.0.0.2"]})");
           }},
      {.name = "an entry set to what it holds changes nothing",
       .extra_yaml = "",
       .op =
           [](Service& s) {
             // The first call creates the entry and must succeed, or the second would prove
             // nothing. "NAS.lan" becomes the key "nas.lan" with the same address, so the profile
             // is equal and the second answer is settings.unchanged.
             auto first = s.SettingsSlice().SetDNSHost({"nas.lan", {{"10.0.0.2"}}, false});
             EXPECT_TRUE(first) << first.error().message;
             return s.SettingsSlice().SetDNSHost({"NAS.lan", {{"10.0.0.2"}}, false});
           },
       .summary_code = "settings.unchanged",
       .changed = false},
      {.name = "a set leaves the keys the record does not carry as they are written",
       .extra_yaml = "allow_lan: true\nsocks_listen: ':1080'\n",
       .op = SetHost(R"({"name": "nas.lan", "addresses": ["10.0.0.2"]})"),
       .then = [](Service&, const Seen& seen) { EXPECT_EQ(seen.disk.socks_listen, ":1080"); }},
      {.name = "removing the last entry, named in other capitals, removes the table",
       .op =
           [](Service& s) {
             // " NAS.Lan" is trimmed and lowered to "nas.lan", which matches the entry just added.
             // Erasing it leaves an empty table that is still sent as a value, so the edit clears
             // the stored one.
             auto first = s.SettingsSlice().SetDNSHost({"nas.lan", {{"10.0.0.2"}}, false});
             EXPECT_TRUE(first) << first.error().message;
             return s.SettingsSlice().RemoveDNSHost({" NAS.Lan", false});
           },
       .then =
           [](Service&, const Seen& seen) {
             EXPECT_TRUE(seen.disk.dns.hosts.empty());
             // The key itself must disappear from the file; an empty hosts table left behind would
             // fail here.
             EXPECT_EQ(seen.yaml_after.find("hosts"), std::string::npos) << seen.yaml_after;
           }},
      {.name = "removing an unknown name answers not found with the normalised name",
       .op = RemoveHost(" Nope.Example "),
       .error = "not_found",
       .message = R"(no hosts entry "nope.example")"},
      {.name = "a dry run of a set previews and saves nothing",
       .op = SetHost(R"({"name": "nas.lan", "addresses": ["10.0.0.2"], "dry_run": true})"),
       .summary_code = "settings.saved",
       .changed = true,
       .then =
           [](Service&, const Seen& seen) {
             // The answer says settings.saved and changed, as the real edit would, while the file
             // keeps its text and applied stays false.
             EXPECT_EQ(seen.yaml_after, seen.yaml_before);
             EXPECT_FALSE(seen.change.applied);
           }},
      {.name = "a set needs a name and addresses",
       .op = SetHost(R"({"name": "  ", "addresses": ["10.0.0.2"]})"),
       .error = "bad_request",
       .message = "name and addresses are required"},
  };

  // Numbers the folders case0, case1 and so on, so no case meets the files of an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir_ / ("case" + std::to_string(n++));
    // Set before the service opens and changed for every case. With a shared config home, the
    // login entry written by one case would turn up in the reads of the next.
    env_.Set("XDG_CONFIG_HOME", (home / "config").string());
    auto svc = Open(home, std::string(kBaseYAML) + c.extra_yaml, c.state, c.app);
    // A fatal failure here ends the whole table, as do the other ASSERT lines in this loop;
    // SCOPED_TRACE names the case it happened in.
    ASSERT_NE(svc, nullptr);
    Seen seen;
    seen.config = home / "config";
    seen.yaml_before = testenv::ReadFile(home / "profile.yaml");
    seen.rev_before = svc->CurrentRevision();
    // Rows without an operation are reads: they skip straight to gathering the results and leave
    // the work to their then function.
    if (c.op) {
      auto got = c.op(*svc);
      if (!c.error.empty()) {
        // The stream is evaluated only when the assertion fails, that is when got holds a value,
        // so dereferencing it there is valid.
        ASSERT_FALSE(got) << "answered " << api::JSON(*got);
        EXPECT_EQ(got.error().code, c.error);
        if (!c.message.empty()) {
          EXPECT_EQ(got.error().message, c.message);
        }
        // Holds for every expected failure in the table: sending the same request again would not
        // help.
        EXPECT_FALSE(got.error().retryable);
        if (!c.reason.empty()) {
          EXPECT_EQ(got.error().reason_code, c.reason);
        }
        // Checks just the arguments a row lists, so one it does not mention goes unnoticed.
        for (const auto& [k, v] : c.reason_args) EXPECT_EQ(got.error().reason_args[k], v) << k;
      } else {
        ASSERT_TRUE(got) << got.error().message;
        seen.change = *got;
        if (!c.summary_code.empty()) {
          EXPECT_EQ(got->summary_code, c.summary_code);
        }
        // Tests whether the row states an expectation at all; the expected value is compared
        // inside.
        if (c.changed) {
          EXPECT_EQ(got->changed, *c.changed);
        }
      }
    }
    // Gathered after refusals as well, which lets those cases show that neither the file nor the
    // state moved.
    seen.yaml_after = testenv::ReadFile(home / "profile.yaml");
    // Loading the file again also proves that what is on disk is still a readable profile.
    auto disk = profile::Load(home / "profile.yaml");
    ASSERT_TRUE(disk) << disk.error().message;
    seen.disk = *disk;
    seen.state = svc->StateCopy();
    if (c.then) c.then(*svc, seen);
  }
}

// Four calls cover the ways through TrustQuickLink: "select" and "mode" are added, the second
// "mode" is already there, and "shell" is not a known kind and is ignored. The result is in sorted
// order, not in the order of the calls.
TEST_F(SettingsTest, QuickLinkTrustGrowsOnlyByKnownKinds) {
  const fs::path home = dir_ / "home";
  auto svc = Open(home, kBaseYAML, {}, true);
  ASSERT_NE(svc, nullptr);
  svc->SettingsSlice().TrustQuickLink("select");
  svc->SettingsSlice().TrustQuickLink("mode");
  svc->SettingsSlice().TrustQuickLink("mode");
  svc->SettingsSlice().TrustQuickLink("shell");
  EXPECT_EQ(svc->StateCopy().quick_links_trusted, (std::vector<std::string>{"mode", "select"}));
  EXPECT_TRUE(svc->SettingsSlice().QuickLinkTrusted("select"));
  EXPECT_FALSE(svc->SettingsSlice().QuickLinkTrusted("route"));
  EXPECT_FALSE(svc->SettingsSlice().QuickLinkTrusted("shell"));

  // Trust survives a restart.
  svc.reset();
  // Built by hand because Open would write profile.yaml anew, and a restart should meet the folder
  // just as it was left. app_exe stays empty, which does not matter here: QuickLinkTrusted reads
  // the state without asking whether it runs in the app.
  ServiceOptions o;
  o.home = home.string();
  o.core = std::make_shared<core::inproc::Core>();
  o.sys = NoSystemProxy();
  auto again = Service::New(std::move(o));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE((*again)->SettingsSlice().QuickLinkTrusted("mode"));
}

TEST_F(SettingsTest, GlobalHotkeysKeepTheOldTableWhenTheWriteFails) {
  const fs::path home = dir_ / "home";
  auto svc = Open(home, kBaseYAML, {}, true);
  ASSERT_NE(svc, nullptr);
  // An empty table is answered as no value, so a caller can tell that no hotkeys have been saved.
  EXPECT_FALSE(svc->SettingsSlice().GlobalHotkeys());

  const std::map<std::string, std::string> keys = {{"toggle", "Ctrl+Alt+P"}};
  ASSERT_TRUE(svc->SettingsSlice().SaveGlobalHotkeys(keys));
  EXPECT_EQ(svc->SettingsSlice().GlobalHotkeys(), keys);
  // The file is searched too, since the accessor alone would pass with a table held only in
  // memory.
  EXPECT_NE(testenv::ReadFile(home / "state.json").find("Ctrl+Alt+P"), std::string::npos);

  // state.json cannot be replaced while a folder stands in its place.
  fs::remove(home / "state.json");
  // The inner folder keeps state.json from being an empty directory, which could be removed more
  // easily to make way for the file.
  fs::create_directories(home / "state.json" / "held");
  // The new table is already in memory when the write fails. SaveGlobalHotkeys has to put the old
  // one back, so the next read must give Ctrl+Alt+P and not Ctrl+Alt+O.
  auto failed = svc->SettingsSlice().SaveGlobalHotkeys({{"toggle", "Ctrl+Alt+O"}});
  EXPECT_FALSE(failed);
  EXPECT_EQ(svc->SettingsSlice().GlobalHotkeys(), keys);

  // With the obstacle gone, saving works again on the same service. The empty table is written
  // like any other and then reads back as no value.
  fs::remove_all(home / "state.json");
  ASSERT_TRUE(svc->SettingsSlice().SaveGlobalHotkeys({}));
  EXPECT_FALSE(svc->SettingsSlice().GlobalHotkeys());
}

}  // namespace
}  // namespace ostrel::daemon
