// `settings set`, `event list` and the notification commands.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/commands/settings_time.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/daemon/settings/settings.h"
#include "internal/failure/try.h"
#include "internal/quickaction/confirm.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// An on-off flag: unset (empty), or the boolean it was set to.
api::Result<std::optional<bool>> OnOff(const Env& env, std::string_view flag) {
  // Three outcomes: no value, a boolean, or an error. Only the exact words count, so --ipv6 yes
  // fails with "--ipv6 must be true or false".
  const std::string& v = env.Str(flag);
  if (v.empty()) return std::nullopt;
  if (v == "true") return true;
  if (v == "false") return false;
  return std::unexpected(BadRequest(strfmt::Sprintf("--%s must be true or false", flag)));
}

// Builds a patch in which a field left unset means "keep the stored value", so each step must set
// a field only when its flag was given. The flags are read and checked first; requests start only
// with the Android part, and the patch goes out last.
api::Result<Value> SetSettings(const core::Context& ctx, Env& env) {
  api::SettingsPatch patch;
  patch.dry_run = DryRun(env);

  auto text = [&env](std::string_view flag, std::optional<std::string>& to) {
    // Asks whether the flag was given, not whether it has text: --socks-listen '' must send an
    // empty string, which turns the port off.
    if (env.Has(flag)) to = env.Str(flag);
  };
  text("listen", patch.listen);
  text("browser-listen", patch.browser_listen);
  text("socks-listen", patch.socks_listen);
  text("http-listen", patch.http_listen);
  text("test-url", patch.test_url);
  text("tun-stack", patch.tun_stack);
  text("log-level", patch.log_level);
  text("accent", patch.accent);
  // 0 is a valid choice here (the core's default), so presence decides and not the number.
  if (env.Has("tun-mtu")) patch.tun_mtu = env.Int("tun-mtu");

  // Values are trimmed and blank ones dropped, but the list is set even if nothing is left. So ''
  // sends an empty list, which clears the filter, while leaving the flag out sends none and keeps
  // it.
  if (env.Has("fake-ip-filter")) {
    std::vector<std::string> list;
    for (const auto& v : env.Strs("fake-ip-filter")) {
      auto t = text::TrimSpace(v);
      if (!t.empty()) list.emplace_back(t);
    }
    patch.fake_ip_filter = std::move(list);
  }
  if (env.Has("quick-links-trusted")) {
    std::vector<std::string> list;
    for (const auto& v : env.Strs("quick-links-trusted")) {
      // "none" is a word of the command line only and isn't sent. Alone it gives an empty list, so
      // no kind is trusted; next to another kind it has no effect.
      if (v != "none") list.push_back(v);
    }
    patch.quick_links_trusted = std::move(list);
  }
  // The two resolver lists are sent only with at least one value, so an empty list never goes out
  // from here. The values given replace the whole field.
  if (!env.Strs("dns-remote").empty()) patch.dns_remote = env.Strs("dns-remote");
  if (!env.Strs("dns-direct").empty()) patch.dns_direct = env.Strs("dns-direct");

  // Pairs each flag with the patch field it fills, as a pointer to member. The names don't always
  // match (tailscale-bypass fills tun_preserve_tailscale), and a new switch needs an entry here as
  // well as its row below.
  const std::pair<std::string_view, std::optional<bool> api::SettingsPatch::*> switches[] = {
      {"launch-at-login", &api::SettingsPatch::launch_at_login},
      {"tailscale-bypass", &api::SettingsPatch::tun_preserve_tailscale},
      {"allow-lan", &api::SettingsPatch::allow_lan},
      {"ipv6", &api::SettingsPatch::ipv6},
      {"tun-strict-route", &api::SettingsPatch::tun_strict_route},
      {"menu-bar-speed", &api::SettingsPatch::menu_bar_speed},
      {"launch-silently", &api::SettingsPatch::launch_silently},
      {"lightweight-window", &api::SettingsPatch::lightweight_window},
      {"update-reminders", &api::SettingsPatch::update_reminders},
  };
  for (const auto& [flag, member] : switches) {
    // The first bad value ends the command here, before anything has been sent.
    OSTREL_TRY_ASSIGN(auto v, OnOff(env, flag));
    // A flag that wasn't given yields an empty optional, so the assignment leaves the field unset.
    patch.*member = v;
  }

  // The Android record goes whole: start from the service's.
  const bool per_app = env.Has("android-per-app");
  const auto& apps = env.Strs("android-app");
  // Only the Android flags cost this extra read; other changes go out as a single request. If the
  // read fails the command stops, since a patch built without the current record would wipe the
  // half that wasn't given.
  if (per_app || !apps.empty()) {
    api::Settings current;
    OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetSettings, nullptr, &current));
    // A service without an Android record yet counts as having an empty one.
    profile::Android android = current.android.value_or(profile::Android{});
    // Each flag overwrites only its own half. With --android-app alone the stored per_app mode is
    // kept, and with --android-per-app alone the stored app list is.
    if (per_app) android.per_app = env.Str("android-per-app");
    if (!apps.empty()) android.apps = apps;
    patch.android = std::move(android);
  }
  return Do<api::Change>(ctx, env, api::routes::kPatchSettings, patch);
}

// Prints nothing if the value isn't an event list; a renderer has no way to return an error.
void HumanEvents(std::string& out, const Value& v) {
  auto list = v.As<api::EventList>();
  if (!list) return;
  for (const auto& e : list->events) {
    out += strfmt::Sprintf("%s  %s %s\n", LocalClock(e.time, "%H:%M:%S"), PadRight(e.kind, 7), e.text);
  }
}

// Serves both `notification list` and `notification set`, whose answers are the same record: first
// one line with the state of each kind, then the recent entries.
void HumanNotifications(std::string& out, const Value& v) {
  auto n = v.As<api::Notifications>();
  if (!n) return;
  std::vector<std::string> kinds;
  // Walks the built-in table and not the answer's map, which keeps the order fixed. A kind missing
  // from the answer shows as off, and one that is only in the answer isn't shown.
  for (const auto& d : api::kNotificationDefaults) {
    auto it = n->settings.find(std::string(d.category));
    bool on = it != n->settings.end() && it->second;
    kinds.push_back(std::string(d.category) + (on ? " on" : " off"));
  }
  out += strfmt::Sprintf("notifications: %s\n", text::Join(kinds, ", "));
  for (const auto& r : n->recent) {
    // The id leads the line because it is what --since takes to list later entries only.
    out += strfmt::Sprintf("%s  %s  %s %s\n", PadLeft(std::to_string(r.id), 4), LocalClock(r.time, "%m-%d %H:%M"),
                           PadRight(r.category, 12), r.text);
  }
}

// The limit always goes into the query; without the flag, the row's default makes it ?limit=50.
api::Result<Value> ListEvents(const core::Context& ctx, Env& env) {
  return Do<api::EventList>(ctx, env, "GET", api::routes::kGetEvents.Target(strfmt::Sprintf("?limit=%d", env.Int("limit"))));
}

// Works like ListEvents: the default sends ?since=0, which asks for entries after id 0.
api::Result<Value> ListNotifications(const core::Context& ctx, Env& env) {
  return Do<api::Notifications>(ctx, env, "GET",
                                 api::routes::kGetNotifications.Target(strfmt::Sprintf("?since=%d", env.Int("since"))));
}

// The flags are named after the categories themselves, so the loop needs no table of its own. A
// category added to the defaults also needs an OnOff row below, or it can't be set from here.
api::Result<Value> SetNotifications(const core::Context& ctx, Env& env) {
  api::NotificationSettings req;
  for (const auto& d : api::kNotificationDefaults) {
    OSTREL_TRY_ASSIGN(auto v, OnOff(env, d.category));
    // The condition asks whether the flag was given, not whether it is true; a false must be
    // recorded too, as that is how a kind is turned off.
    if (v) req.settings[std::string(d.category)] = *v;
  }
  // Nothing chosen is refused locally instead of sending an empty change. --dry-run alone doesn't
  // count as a choice and ends here too.
  if (req.settings.empty()) {
    return std::unexpected(
        BadRequest("say which kinds to change", "e.g. --failover true; `ostrel notification list` shows them"));
  }
  req.dry_run = DryRun(env);
  return Do<api::Notifications>(ctx, env, api::routes::kPatchNotifications, req);
}

// --- the rows of these commands ---

using rows::LogLevels;
using rows::Number;
using rows::OnOff;
using rows::OneOf;
using rows::Text;
using rows::Texts;

// Adds "none" to the kinds because OneOf accepts only listed words, and the user needs one for "no
// kind at all". SetSettings takes it out again.
std::vector<std::string> TrustedLinkKinds() {
  std::vector<std::string> kinds(quickaction::kTrustable.begin(), quickaction::kTrustable.end());
  kinds.emplace_back("none");
  return kinds;
}

// OnOff in these rows is the builder from rows, which takes a name and a help text; the checker of
// the same name above takes an Env, and the arguments tell them apart. Flag names are the link to
// the handlers, which look them up as plain strings.
std::vector<Command> SettingsRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "event",
      .verb = "list",
      .summary = "recent routing decisions with their reasons: speed picks, line switches, app routes, reloads, "
                 "moved connections",
      .flags = {Number("limit", "how many of the latest", "50")},
  });
  // Only fetches, so the row carries its own .run and RegisterSettings doesn't mention it.
  r.push_back({
      .noun = "settings",
      .verb = "show",
      .summary = "everyday settings: local proxy port, LAN access, test URL, DNS, launch at login, the app's accent "
                 "colour",
      .run = Get<api::Settings>(api::routes::kGetSettings),
  });
  // No flag states a default, in keeping with the promise that unset flags keep their value. Where
  // OneOf limits a flag, the words come from a shared list if there is one (log levels, accents,
  // link kinds), so that the command and the rest of the program agree.
  r.push_back({
      .noun = "settings",
      .verb = "set",
      .summary = "change everyday settings (unset flags keep their value)",
      .flags =
          {
              Text("listen", "local HTTP+SOCKS proxy, e.g. 127.0.0.1:7890"),
              Text("browser-listen", "the browser extension's local address, e.g. 127.0.0.1:7891 (empty: none)"),
              Text("socks-listen",
                   "an extra SOCKS5-only port, e.g. 127.0.0.1:7892 ('' turns it off; open to the LAN with "
                   "--allow-lan, without a password)"),
              Text("http-listen",
                   "an extra HTTP-only port, e.g. 127.0.0.1:7893 ('' turns it off; open to the LAN with --allow-lan, "
                   "without a password)"),
              OnOff("ipv6",
                    "IPv6 (off: names resolve to IPv4 only and connections to public IPv6 are refused, never sent "
                    "around the proxy; desktop only)"),
              OneOf(Text("tun-stack", "enhanced mode's network stack"),
                    std::vector<std::string>{"system", "userspace", "mixed"}),
              Number("tun-mtu", "enhanced mode's interface MTU, 1280 to 9000 (0: the core's default)"),
              Texts("fake-ip-filter",
                    "a name that keeps its real answer while Fake IP is on: a domain, +.domain (with subdomains), "
                    ".domain (subdomains only), *.domain, geosite:<category> or rule-set:<name>; repeatable, the "
                    "values replace the list ('' clears it)"),
              OnOff("tun-strict-route",
                    "enhanced mode keeps traffic from going around the interface (off only to debug: DNS may leak)"),
              OneOf(Texts("quick-links-trusted",
                          "the kinds of ostrel:// link that still run without asking: a subset of the trusted ones, "
                          "or none (trust itself is given in the app, when a link asks)"),
                    TrustedLinkKinds()),
              OnOff("allow-lan", "let other devices use the proxy"),
              Text("test-url", "latency test URL"),
              Texts("dns-remote", "resolver for proxied traffic (repeatable)"),
              Texts("dns-direct", "resolver for direct traffic (repeatable; system = OS resolver)"),
              OnOff("tailscale-bypass", "opt-in tailnet/process bypass in enhanced mode"),
              OneOf(Text("log-level",
                         "the least important log lines kept (trace, debug, info, warn, error); takes effect at once, "
                         "connections stay up"),
                    LogLevels()),
              OnOff("launch-at-login", "start Ostrel when you log in (only when the Ostrel app runs)"),
              OnOff("menu-bar-speed", "speed next to the menu-bar icon (only when the Ostrel app runs)"),
              OnOff("launch-silently",
                    "opened at login, start in the tray (menu bar) without the window (only when the Ostrel app "
                    "runs)"),
              OnOff("lightweight-window",
                    "closing the window frees it, leaving the tray and the core; opening it builds it again (only "
                    "when the Ostrel app runs)"),
              OnOff("update-reminders",
                    "look for new Ostrel releases by itself and say when one is out (on by default); off, `ostrel "
                    "update check --force` and the app's Check button still look"),
              OneOf(Text("android-per-app",
                         "Ostrel for Android: off, include (only --android-app apps use the VPN) or exclude (they go "
                         "around it)"),
                    std::vector<std::string>{"off", "include", "exclude"}),
              Texts("android-app", "an Android package for the per-app VPN (repeatable; replaces the list)"),
              OneOf(Text("accent", "the accent colour of the app and the LAN web UI on this computer (default mist)"),
                    daemon::settings::kAccents),
          },
      .dry_run = true,
      .example = "ostrel settings set --listen 127.0.0.1:7899",
      .examples = {"ostrel settings set --socks-listen 127.0.0.1:7892 --dry-run",
                   "ostrel settings set --http-listen ''"},
      .human = HumanChange,
  });
  r.push_back({
      .noun = "notification",
      .verb = "list",
      .summary = "recent notifications (plans expiring, enhanced mode failing, updates, line failovers, network "
                 "policies) and which kinds are on",
      .flags = {Number("since", "only those after this id", "0")},
  });
  // Each flag must be spelt like its category in kNotificationDefaults, as SetNotifications looks
  // flags up by those names.
  r.push_back({
      .noun = "notification",
      .verb = "set",
      .summary = "turn kinds of notifications on or off (unset flags keep their value)",
      .flags =
          {
              OnOff("subscription", "a plan expiring, expired or running out of data"),
              OnOff("enhanced", "enhanced mode failed, or the Ostrel Helper stopped"),
              OnOff("update", "a newer Ostrel is out"),
              OnOff("failover", "an automatic group left a line that stopped answering"),
              OnOff("network", "a network policy took effect"),
              OnOff("temporary", "a temporary rule ended"),
              OnOff("modules", "a module has a newer version to look at"),
              OnOff("smart", "a smart group moved to a member that scores better"),
              OnOff("backup", "scheduled backups keep failing (said once, until one works)"),
          },
      .dry_run = true,
      .example = "ostrel notification set --failover --no-temporary",
  });
  return r;
}

}  // namespace

// Rows go in first, then handlers are bound by "noun verb". `settings set` gives no renderer
// because its row has HumanChange, while both notification commands share one.
void RegisterSettings() {
  RegisterRows(SettingsRows());
  Register("settings set", SetSettings);
  Register("event list", ListEvents, HumanEvents);
  Register("notification list", ListNotifications, HumanNotifications);
  Register("notification set", SetNotifications, HumanNotifications);
}

}  // namespace ostrel::cli::commands
