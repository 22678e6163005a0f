/*
 * Carries out settings edits and answers for the desktop's choices kept in the state. Full
 * replacements and patches both end in SetSettingsInner, which checks the request, changes the
 * profile on a clone, then saves preferences, and only afterwards touches the system proxy and the
 * login entry. settings_mu_ is taken before the kernel's lock, and the kernel's lock is released
 * before any helper that takes it again.
 */
#include <algorithm>
#include <mutex>

#include "internal/autostart/autostart.h"
#include "internal/daemon/settings/checks.h"
#include "internal/daemon/settings/settings.h"
#include "internal/failure/try.h"
#include "internal/quickaction/confirm.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::settings {

Slice::Slice(kernel::Kernel& kernel, SliceOptions opts)
    : kernel_(kernel), app_exe_(std::move(opts.app_exe)), sys_(opts.sys ? std::move(opts.sys) : OsProxy()) {}

api::Settings Slice::Settings() {
  api::Settings s;
  {
    auto lock = kernel_.Lock();
    s = ReadSettings(kernel_.ProfileLocked(), kernel_.StateLocked(), kernel_.LogLevelLocked(), InApp());
  }
  // Asked outside the kernel's lock. If the query fails, both login fields stay as ReadSettings
  // left them.
  if (InApp()) {
    if (auto on = autostart::Enabled()) {
      s.launch_at_login = *on;
      s.launch_at_login_supported = true;
    }
  }
  return s;
}

api::Result<api::Change> Slice::SetSettings(const api::Settings& s) {
  std::lock_guard settings_lock(settings_mu_);
  api::Settings in = s;
  {
    auto lock = kernel_.Lock();
    // Sending back the accent shown does not choose it.
    const std::string& accent = kernel_.StateLocked().accent;
    // With no accent stored, "mist" is shown; a replacement carrying "mist" is cleared here and
    // stores nothing. PatchSettings has no such step, so a patch naming "mist" does store it.
    const std::string shown = accent.empty() ? std::string(kDefaultAccent) : accent;
    if (in.accent == shown) in.accent.clear();
  }
  return SetSettingsInner(in);
}

api::Result<api::Change> Slice::PatchSettings(const api::SettingsPatch& patch) {
  std::lock_guard settings_lock(settings_mu_);
  return SetSettingsInner(PatchedRecord(Settings(), patch));
}

api::Result<api::Change> Slice::SetSettingsInner(const api::Settings& in) {
  const bool in_app = InApp();
  api::Change change;
  std::optional<api::Error> late_error;  // the transaction's, after it saved the profile
  PreferenceChange prefs;
  bool repoint = false;
  {
    auto lock = kernel_.Lock();
    State& st = kernel_.StateLocked();
    // Every check comes before anything is written, so a refused request
    // changes nothing.
    OSTREL_RETURN_IF_ERROR(CheckSettingsRequest(in, in_app, st.quick_links_trusted));
    profile::Profile clone = kernel_.ProfileLocked().Clone();
    OSTREL_RETURN_IF_ERROR(ApplySettingsToProfile(in, clone));
    // A trial on a copy tells what would change, which a dry run needs without touching the live
    // state.
    State planned = st;
    prefs = ApplyPreferences(in, planned);

    if (SameSettingsPart(kernel_.ProfileLocked(), clone)) {
      change.dry_run = in.dry_run;
      change.revision = kernel_.RevisionLocked();
      // A saved preference alone (log level, accent, window, menu bar,
      // reminders, trusted links) is a change too.
      if (prefs.state) {
        PutSummary(change, Sum(kSettingsSaved));
        change.changed = true;
        change.applied = !in.dry_run;
      } else {
        PutSummary(change, Sum(kSettingsUnchanged));
      }
    } else {
      kernel::ChangeAnswer answer = kernel_.ApplyConfigAnswer(std::move(clone), in.dry_run, Sum(kSettingsSaved), "");
      // An error with nothing applied returns before the preferences are written. If the profile
      // was already saved, the error waits in late_error so that the preferences are saved too.
      if (answer.error && !answer.change.applied) return std::unexpected(*answer.error);
      change = std::move(answer.change);
      late_error = std::move(answer.error);
    }

    if (!in.dry_run) {
      prefs = ApplyPreferences(in, st);
      if (prefs.state) kernel_.SaveState();
      if (prefs.log_level) kernel_.ApplyLogLevelLocked();
    }
    if (late_error) return std::unexpected(*late_error);
    // Decided under the lock from the profile as it now stands, because the edit may have moved
    // the main listener.
    repoint = !in.dry_run && st.system_proxy && !kernel_.ProfileLocked().listen.empty();
  }

  std::string login_warning;
  // Runs only when the request lacks launch_at_login, since the step below rewrites the entry
  // anyway. RefreshLoginItem takes the kernel's lock through LaunchSilently, so it must stay
  // outside the block above.
  if (!in.dry_run && prefs.silent && !in.launch_at_login) {
    if (auto s = RefreshLoginItem(); !s) login_warning = "launch at login: the entry was not updated: " + s.error().message;
  }

  if (repoint) {
    auto lock = kernel_.Lock();
    if (auto s = EnableSystemProxyLocked(); !s) change.warnings.push_back("system proxy: " + s.error().message);
  }

  if (in.launch_at_login && !in.dry_run) {
    const bool silent = LaunchSilently();
    // A failure here is returned as an error although the profile and preferences are already
    // saved.
    if (auto s = autostart::Set(*in.launch_at_login, app_exe_, silent); !s) {
      return std::unexpected(api::NewError(api::kInternal, strfmt::Sprintf("launch at login: %v", s.error().message)));
    }
    change.applied = true;
    const CodeText& login = *in.launch_at_login ? kSettingsLoginOn : kSettingsLoginOff;
    // The text is appended, giving "settings unchanged; opens at login", while the code is
    // replaced and the old code's arguments are dropped.
    change.summary += login.text;
    change.summary_code = login.code;
    change.summary_args.clear();
  }

  if (!login_warning.empty()) change.warnings.push_back(std::move(login_warning));
  return change;
}

bool Slice::LaunchSilently() {
  auto lock = kernel_.Lock();
  return !kernel_.StateLocked().show_at_login;
}

bool Slice::LightweightWindow() {
  auto lock = kernel_.Lock();
  return kernel_.StateLocked().lightweight_window;
}

bool Slice::MenuBarSpeed() {
  auto lock = kernel_.Lock();
  return !kernel_.StateLocked().hide_menu_bar_speed;
}

failure::Status Slice::RefreshLoginItem() {
  if (!InApp()) return failure::Ok();
  OSTREL_TRY_ASSIGN(const bool on, autostart::Enabled());
  if (!on) return failure::Ok();
  return autostart::Set(true, app_exe_, LaunchSilently());
}

std::optional<std::map<std::string, std::string>> Slice::GlobalHotkeys() {
  auto lock = kernel_.Lock();
  const auto& keys = kernel_.StateLocked().global_hotkeys;
  if (keys.empty()) return std::nullopt;
  return keys;
}

failure::Status Slice::SaveGlobalHotkeys(const std::map<std::string, std::string>& keys) {
  auto lock = kernel_.Lock();
  auto& kept = kernel_.StateLocked().global_hotkeys;
  // The old table is kept so that a failed write can put it back, leaving memory in step with the
  // file.
  std::map<std::string, std::string> previous = std::move(kept);
  kept = keys;
  if (auto s = kernel_.WriteStateLocked(); !s) {
    kernel_.StateLocked().global_hotkeys = std::move(previous);
    return s;
  }
  return failure::Ok();
}

bool Slice::QuickLinkTrusted(std::string_view kind) {
  auto lock = kernel_.Lock();
  const auto& trusted = kernel_.StateLocked().quick_links_trusted;
  return std::find(trusted.begin(), trusted.end(), kind) != trusted.end();
}

void Slice::TrustQuickLink(std::string_view kind) {
  if (!quickaction::Trustable(kind)) return;
  auto lock = kernel_.Lock();
  auto& trusted = kernel_.StateLocked().quick_links_trusted;
  if (std::find(trusted.begin(), trusted.end(), kind) != trusted.end()) return;
  trusted.emplace_back(kind);
  std::sort(trusted.begin(), trusted.end());
  kernel_.SaveState();
}

}  // namespace ostrel::daemon::settings
