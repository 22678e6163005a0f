/*
 * Runs the settings, event and notification commands against a scripted FakeService and compares
 * the requests it recorded, or the error that came back, with what each case expects. A test
 * scripts the answers first, then calls Run, then inspects the service, so the order of those
 * three steps matters. Each case builds its own service, which keeps request counts from carrying
 * over. The refusal tests script no answer and expect a count of zero. The layout test needs no
 * service: it feeds JSON straight to Render and compares the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cli/commands/sub_expect_test.h"

namespace ostrel::cli::commands::testing {
namespace {

// Stands in for the PATCH reply wherever a settings change should succeed. The tests look at the
// request and at success, not at these fields, so the values need not agree with the flags of a
// case.
constexpr std::string_view kChange = R"({"dry_run":false,"applied":true,"revision":"r2","reloaded":true,"changed":true,"summary":"settings saved"})";
constexpr std::string_view kNotifications = R"({"settings":{"failover":true},"recent":[]})";

// The body must hold a key for each flag given and nothing for the others, so settings left out
// stay as they are. Dashes turn into underscores, except that tailscale-bypass goes out as
// tun_preserve_tailscale. List flags have an empty form: fake-ip-filter given as "" yields [],
// while "  +.lan  " plus "" yields ["+.lan"], trimmed and with the blank dropped. For
// quick-links-trusted, "none" yields [] alone and is dropped beside a real name.
TEST(SettingsSet, SendsOnlyTheGivenFlags) {
  struct Case {
    // A name may occur twice here, which is how a repeated flag is written.
    Flags flags;
    std::string body;
  };
  const Case cases[] = {
      // No flag: an empty patch, not a refusal.
      {{}, "{}"},
      {{{"dry-run", "true"}}, R"({"dry_run":true})"},
      // Given empty, the text is sent empty (the port is turned off).
      {{{"http-listen", ""}, {"socks-listen", "127.0.0.1:7892"}},
       R"({"http_listen":"","socks_listen":"127.0.0.1:7892"})"},
      {{{"listen", "127.0.0.1:7899"}, {"browser-listen", ""}, {"test-url", "http://t.invalid/"}},
       R"({"listen":"127.0.0.1:7899","browser_listen":"","test_url":"http://t.invalid/"})"},
      {{{"tun-mtu", "0"}, {"tun-stack", "mixed"}, {"log-level", "warn"}, {"accent", "sage"}},
       R"({"tun_mtu":0,"tun_stack":"mixed","log_level":"warn","accent":"sage"})"},
      {{{"fake-ip-filter", "  +.lan  "}, {"fake-ip-filter", ""}}, R"({"fake_ip_filter":["+.lan"]})"},
      {{{"fake-ip-filter", ""}}, R"({"fake_ip_filter":[]})"},
      {{{"quick-links-trusted", "mode, route"}}, R"({"quick_links_trusted":["mode","route"]})"},
      {{{"quick-links-trusted", "none"}}, R"({"quick_links_trusted":[]})"},
      {{{"quick-links-trusted", "none,mode"}}, R"({"quick_links_trusted":["mode"]})"},
      // Resolvers go as typed: neither split nor trimmed.
      {{{"dns-remote", "tls://a.invalid, b"}, {"dns-direct", "system"}},
       R"({"dns_remote":["tls://a.invalid, b"],"dns_direct":["system"]})"},
      {{{"ipv6", "false"}, {"allow-lan", "true"}, {"tailscale-bypass", "true"}},
       R"({"ipv6":false,"allow_lan":true,"tun_preserve_tailscale":true})"},
      {{{"launch-at-login", "true"}, {"menu-bar-speed", "false"}, {"launch-silently", "true"},
        {"lightweight-window", "false"}, {"update-reminders", "false"}, {"tun-strict-route", "true"}},
       R"({"launch_at_login":true,"menu_bar_speed":false,"launch_silently":true,"lightweight_window":false,
           "update_reminders":false,"tun_strict_route":true})"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message. An ASSERT ends the whole test, so the cases after a
    // failing one don't run.
    SCOPED_TRACE(c.body);
    FakeService svc;
    svc.Answer("PATCH /v1/settings", std::string(kChange));
    auto v = svc.Run("settings set", c.flags);
    // The streamed error is evaluated only when the assertion fails, which is the one time v holds
    // an error to read.
    ASSERT_TRUE(v.has_value()) << v.error().message;
    ExpectOneRequest(svc, "PATCH /v1/settings", c.body);
  }
}

// An android flag makes the command read before it writes, because the "android" object is sent
// whole and its other half has to come from the current record. With apps ["a.b"] and per_app
// "include", giving only the two app flags keeps "include" and replaces the apps by ["x.y","z"];
// it doesn't append to them. The "listen" value that was read isn't sent back.
TEST(SettingsSet, AndroidStartsFromTheServiceRecord) {
  struct Case {
    std::string current;  // the GET answer
    Flags flags;
    std::string patch;
  };
  const Case cases[] = {
      {R"({"listen":"127.0.0.1:7890","android":{"per_app":"include","apps":["a.b"]}})",
       {{"android-app", "x.y"}, {"android-app", "z"}},
       R"({"android":{"per_app":"include","apps":["x.y","z"]}})"},
      {R"({"listen":"127.0.0.1:7890","android":{"per_app":"include","apps":["a.b"]}})",
       {{"android-per-app", "exclude"}},
       R"({"android":{"per_app":"exclude","apps":["a.b"]}})"},
      // No record yet: "per_app" stays out.
      {R"({"listen":"127.0.0.1:7890"})", {{"android-app", "x.y"}}, R"({"android":{"apps":["x.y"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    FakeService svc;
    // Both answers are needed, as one Run makes both calls.
    svc.Answer("GET /v1/settings", c.current);
    svc.Answer("PATCH /v1/settings", std::string(kChange));
    auto v = svc.Run("settings set", c.flags);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    auto got = svc.Requests();
    // Must be an ASSERT: got[0] and got[1] below would be out of range with fewer requests.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Line(), "GET /v1/settings");
    EXPECT_EQ(got[1].Line(), "PATCH /v1/settings");
    // Compared as parsed JSON, so key order and spacing don't matter, but the order of the apps
    // does. The raw body is printed on a mismatch.
    EXPECT_EQ(nlohmann::json::parse(got[1].body), nlohmann::json::parse(c.patch)) << got[1].body;
  }
}

// One android flag is mixed with a plain one on purpose: when the read fails, the plain "listen"
// change must not be sent on its own either. The service's error code reaches the caller
// unchanged.
TEST(SettingsSet, FailingReadPatchesNothing) {
  FakeService svc;
  svc.AnswerError("GET /v1/settings", 503, "unavailable", "busy");
  auto v = svc.Run("settings set", {{"android-per-app", "off"}, {"listen", "127.0.0.1:1"}});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, "unavailable");
  // The one request is the failed read, so no PATCH followed it.
  ASSERT_EQ(svc.Count(), 1u);
  EXPECT_EQ(svc.Last().Line(), "GET /v1/settings");
}

// The value is checked before anything is sent, hence the count of zero. The message names the
// flag as the user types it.
TEST(SettingsSet, OnOffOutsideTrueFalseIsRefused) {
  FakeService svc;
  auto v = svc.Run("settings set", {{"ipv6", "maybe"}});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, "bad_request");
  EXPECT_EQ(v.error().message, "--ipv6 must be true or false");
  EXPECT_EQ(svc.Count(), 0u);
}

// Covers the defaults too: without flags, event list asks for limit=50 and notification list for
// since=0. An explicit 0 for the limit is sent as 0 and doesn't fall back to 50. For notification
// set the kinds go inside "settings", while dry_run sits beside it and is absent when not given.
TEST(EventsAndNotifications, Requests) {
  struct Case {
    std::string command;
    Flags flags;
    std::string line;
    std::string body;
    std::string answer;
  };
  const std::string events = R"({"events":[]})";
  const Case cases[] = {
      {"event list", {}, "GET /v1/events?limit=50", "", events},
      {"event list", {{"limit", "0"}}, "GET /v1/events?limit=0", "", events},
      {"notification list", {}, "GET /v1/notifications?since=0", "", std::string(kNotifications)},
      {"notification list", {{"since", "12"}}, "GET /v1/notifications?since=12", "", std::string(kNotifications)},
      {"notification set",
       {{"failover", "true"}, {"temporary", "false"}, {"dry-run", "true"}},
       "PATCH /v1/notifications",
       R"({"settings":{"failover":true,"temporary":false},"dry_run":true})",
       std::string(kNotifications)},
      {"notification set",
       {{"subscription", "false"}, {"backup", "true"}},
       "PATCH /v1/notifications",
       R"({"settings":{"subscription":false,"backup":true}})",
       std::string(kNotifications)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.line);
    FakeService svc;
    // The same line, query included, is the scripted route and the expected request.
    svc.Answer(c.line, c.answer);
    auto v = svc.Run(c.command, c.flags);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    ExpectOneRequest(svc, c.line, c.body);
  }
}

// A dry-run flag alone names no kind, so it doesn't count as a change and the command stops before
// sending.
TEST(EventsAndNotifications, SetWithoutKindsIsRefused) {
  FakeService svc;
  auto v = svc.Run("notification set", {{"dry-run", "true"}});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, "bad_request");
  EXPECT_EQ(v.error().message, "say which kinds to change");
  EXPECT_EQ(v.error().suggestion, "e.g. --failover true; `ostrel notification list` shows them");
  EXPECT_EQ(svc.Count(), 0u);
}

TEST(EventsAndNotifications, Layouts) {
  // Local time is UTC in these tests.
  EXPECT_EQ(Render("event list", TestData("settings_events.json")),
            "03:04:05  speed   Auto picked HK 01 (120 ms)\n"
            "23:59:59  failover Proxy left JP 02\n");
  EXPECT_EQ(Render("event list", R"({"events":[]})"), "");
  // All nine kinds are listed in a fixed order, whatever the record holds. A kind missing from
  // "settings" reads as off, which the last check shows with an empty object.
  const std::string kinds =
      "notifications: subscription on, enhanced off, update off, failover on, network off, temporary off, "
      "modules off, smart off, backup on\n";
  // The number is right-aligned to four places: 7 gets three spaces, while 12345 is printed in
  // full and pushes its row one place to the right.
  EXPECT_EQ(Render("notification list", TestData("settings_notifications.json")),
            kinds +
                "   7  12-27 08:05  subscription airport expires in 3 days\n"
                "12345  01-02 23:30  failover     Proxy left JP 02\n");
  // Only the start is compared, so this pins the line of kinds and leaves open what set prints
  // after it.
  EXPECT_EQ(Render("notification set", TestData("settings_notifications.json")).substr(0, kinds.size()), kinds);
  EXPECT_EQ(Render("notification list", R"({"settings":{},"recent":[]})"),
            "notifications: subscription off, enhanced off, update off, failover off, network off, temporary off, "
            "modules off, smart off, backup off\n");
}

}  // namespace
}  // namespace ostrel::cli::commands::testing
