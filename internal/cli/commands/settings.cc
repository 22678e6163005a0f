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
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// An on-off flag: unset (empty), or the boolean it was set to.
api::Result<std::optional<bool>> OnOff(const Env& env, std::string_view flag) {
  const std::string& v = env.Str(flag);
  if (v.empty()) return std::nullopt;
  if (v == "true") return true;
  if (v == "false") return false;
  return std::unexpected(BadRequest(strfmt::Sprintf("--%s must be true or false", flag)));
}

api::Result<Value> SetSettings(const core::Context& ctx, Env& env) {
  api::SettingsPatch patch;
  patch.dry_run = DryRun(env);

  auto text = [&env](std::string_view flag, std::optional<std::string>& to) {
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
  if (env.Has("tun-mtu")) patch.tun_mtu = env.Int("tun-mtu");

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
      for (auto& part : text::SplitList(v)) {
        if (part != "none") list.push_back(std::move(part));
      }
    }
    patch.quick_links_trusted = std::move(list);
  }
  if (!env.Strs("dns-remote").empty()) patch.dns_remote = env.Strs("dns-remote");
  if (!env.Strs("dns-direct").empty()) patch.dns_direct = env.Strs("dns-direct");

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
    OSTREL_TRY_ASSIGN(auto v, OnOff(env, flag));
    patch.*member = v;
  }

  // The Android record goes whole: start from the service's.
  const bool per_app = env.Has("android-per-app");
  const auto& apps = env.Strs("android-app");
  if (per_app || !apps.empty()) {
    api::Settings current;
    OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetSettings, nullptr, &current));
    profile::Android android = current.android.value_or(profile::Android{});
    if (per_app) android.per_app = env.Str("android-per-app");
    if (!apps.empty()) android.apps = apps;
    patch.android = std::move(android);
  }
  return Do<api::Change>(ctx, env, api::routes::kPatchSettings, patch);
}

void HumanEvents(std::string& out, const Value& v) {
  auto list = v.As<api::EventList>();
  if (!list) return;
  for (const auto& e : list->events) {
    out += strfmt::Sprintf("%s  %s %s\n", LocalClock(e.time, "%H:%M:%S"), PadRight(e.kind, 7), e.text);
  }
}

void HumanNotifications(std::string& out, const Value& v) {
  auto n = v.As<api::Notifications>();
  if (!n) return;
  std::vector<std::string> kinds;
  for (const auto& d : api::kNotificationDefaults) {
    auto it = n->settings.find(std::string(d.category));
    bool on = it != n->settings.end() && it->second;
    kinds.push_back(std::string(d.category) + (on ? " on" : " off"));
  }
  out += strfmt::Sprintf("notifications: %s\n", text::Join(kinds, ", "));
  for (const auto& r : n->recent) {
    out += strfmt::Sprintf("%s  %s  %s %s\n", PadLeft(std::to_string(r.id), 4), LocalClock(r.time, "%m-%d %H:%M"),
                           PadRight(r.category, 12), r.text);
  }
}

api::Result<Value> ListEvents(const core::Context& ctx, Env& env) {
  return Do<api::EventList>(ctx, env, "GET", api::routes::kGetEvents.Target(strfmt::Sprintf("?limit=%d", env.Int("limit"))));
}

api::Result<Value> ListNotifications(const core::Context& ctx, Env& env) {
  return Do<api::Notifications>(ctx, env, "GET",
                                 api::routes::kGetNotifications.Target(strfmt::Sprintf("?since=%d", env.Int("since"))));
}

api::Result<Value> SetNotifications(const core::Context& ctx, Env& env) {
  api::NotificationSettings req;
  for (const auto& d : api::kNotificationDefaults) {
    OSTREL_TRY_ASSIGN(auto v, OnOff(env, d.category));
    if (v) req.settings[std::string(d.category)] = *v;
  }
  if (req.settings.empty()) {
    return std::unexpected(
        BadRequest("say which kinds to change", "e.g. --failover true; `ostrel notification list` shows them"));
  }
  req.dry_run = DryRun(env);
  return Do<api::Notifications>(ctx, env, api::routes::kPatchNotifications, req);
}

}  // namespace

void RegisterSettings() {
  Register("settings set", SetSettings);
  Register("event list", ListEvents, HumanEvents);
  Register("notification list", ListNotifications, HumanNotifications);
  Register("notification set", SetNotifications, HumanNotifications);
}

}  // namespace ostrel::cli::commands
