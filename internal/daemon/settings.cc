/*
 * Reads and changes settings that live in three places: the profile, the saved state and the
 * system's login entry. Both writers hold settings_mu_ for the whole call and end in one shared
 * path, which checks the request, saves the profile, then the state, and last updates the system
 * proxy and the login entry. Where both locks are needed, settings_mu_ is taken before mu_. The
 * login entry is read and written with mu_ released. The small accessors lock mu_ for their own
 * read or write.
 */
#include <algorithm>
#include <mutex>

#include "internal/autostart/autostart.h"
#include "internal/daemon/service.h"
#include "internal/daemon/settings_checks.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {

api::Settings Service::Settings() {
  api::Settings s;
  {
    std::lock_guard lock(mu_);
    s = ReadSettings(*prof_, st_, LogLevelLocked(), !app_exe_.empty());
  }
  if (!app_exe_.empty()) {
    // If the login entry cannot be read, both launch fields keep their defaults and the rest of
    // the record is still returned.
    if (auto on = autostart::Enabled()) {
      s.launch_at_login = *on;
      s.launch_at_login_supported = true;
    }
  }
  return s;
}

api::Result<api::Change> Service::SetSettings(const api::Settings& s) {
  std::lock_guard settings_lock(settings_mu_);
  api::Settings in = s;
  {
    std::lock_guard lock(mu_);
    // Sending back the accent shown does not choose it.
    const std::string shown = st_.accent.empty() ? std::string(kDefaultAccent) : st_.accent;
    if (in.accent == shown) in.accent.clear();
  }
  return SetSettingsInner(in);
}

api::Result<api::Change> Service::PatchSettings(const api::SettingsPatch& patch) {
  std::lock_guard settings_lock(settings_mu_);
  // The read and the merge happen under settings_mu_, so another settings write cannot slip in
  // between. Unlike SetSettings, an accent sent here counts as chosen even when it is the one
  // shown.
  return SetSettingsInner(PatchedRecord(Settings(), patch));
}

// The caller holds settings_mu_ but not mu_, which is taken and released here several times.
api::Result<api::Change> Service::SetSettingsInner(const api::Settings& in) {
  const bool in_app = !app_exe_.empty();
  api::Change change;
  std::optional<api::Error> late_error;  // the transaction's, after it saved the profile
  PreferenceChange prefs;
  bool repoint = false;
  {
    std::lock_guard lock(mu_);
    // Every check comes before anything is written, so a refused request
    // changes nothing.
    if (auto c = CheckSettingsRequest(in, in_app, st_.quick_links_trusted); !c) return std::unexpected(c.error());
    profile::Profile clone = prof_->Clone();
    if (auto a = ApplySettingsToProfile(in, clone); !a) return std::unexpected(a.error());
    // A trial run on a copy of the state, to learn what would change. A dry run or a refusal then
    // leaves st_ as it was.
    State planned = st_;
    prefs = ApplyPreferences(in, planned);

    if (SameSettingsPart(*prof_, clone)) {
      change.dry_run = in.dry_run;
      change.revision = rev_;
      if (prefs.log_level || prefs.accent) {
        PutSummary(change, Sum(kSettingsSaved));
        change.changed = true;
        change.applied = !in.dry_run;
      } else {
        PutSummary(change, Sum(kSettingsUnchanged));
      }
    } else {
      ChangeAnswer answer = ApplyConfigAnswer(std::move(clone), in.dry_run, Sum(kSettingsSaved), "");
      // An error without `applied` means that nothing was saved, so the call stops. With it the
      // profile is already stored, so the error waits until the preferences are saved too.
      if (answer.error && !answer.change.applied) return std::unexpected(*answer.error);
      change = std::move(answer.change);
      late_error = std::move(answer.error);
    }

    if (!in.dry_run) {
      // The same step again, now on the real state, once the profile part has been accepted.
      prefs = ApplyPreferences(in, st_);
      if (prefs.state) SaveState();
      if (prefs.log_level) ApplyLogLevelLocked();
    }
    if (late_error) return std::unexpected(*late_error);
    repoint = !in.dry_run && st_.system_proxy && !prof_->listen.empty();
  }

  std::string login_warning;
  // Skipped when the request also sets launch at login, because that step below writes the entry
  // with the new silent choice anyway.
  if (!in.dry_run && prefs.silent && !in.launch_at_login) {
    if (auto s = RefreshLoginItem(); !s) login_warning = "launch at login: the entry was not updated: " + s.error().message;
  }

  if (repoint) {
    std::lock_guard lock(mu_);
    if (auto s = EnableSystemProxy(); !s) change.warnings.push_back("system proxy: " + s.error().message);
  }

  if (in.launch_at_login && !in.dry_run) {
    // Read after the state was saved, so it holds the choice made in this request.
    const bool silent = LaunchSilently();
    if (auto s = autostart::Set(*in.launch_at_login, app_exe_, silent); !s) {
      return std::unexpected(api::NewError(api::kInternal, strfmt::Sprintf("launch at login: %v", s.error().message)));
    }
    change.applied = true;
    const CodeText& login = *in.launch_at_login ? kSettingsLoginOn : kSettingsLoginOff;
    change.summary += login.text;
    // The text is added to the summary, but the code is replaced, so arguments that belonged to
    // the earlier code are cleared.
    change.summary_code = login.code;
    change.summary_args.clear();
  }

  if (!login_warning.empty()) change.warnings.push_back(std::move(login_warning));
  return change;
}

bool Service::LaunchSilently() {
  std::lock_guard lock(mu_);
  return !st_.show_at_login;
}

bool Service::LightweightWindow() {
  std::lock_guard lock(mu_);
  return st_.lightweight_window;
}

bool Service::MenuBarSpeed() {
  std::lock_guard lock(mu_);
  return !st_.hide_menu_bar_speed;
}

failure::Status Service::RefreshLoginItem() {
  if (app_exe_.empty()) return failure::Ok();
  auto on = autostart::Enabled();
  if (!on) return std::unexpected(on.error());
  // An entry that is off stays off; one that is on is written again with the current silent
  // choice.
  if (!*on) return failure::Ok();
  return autostart::Set(true, app_exe_, LaunchSilently());
}

std::optional<std::map<std::string, std::string>> Service::GlobalHotkeys() {
  std::lock_guard lock(mu_);
  if (st_.global_hotkeys.empty()) return std::nullopt;
  return st_.global_hotkeys;
}

failure::Status Service::SaveGlobalHotkeys(const std::map<std::string, std::string>& keys) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> previous = std::move(st_.global_hotkeys);
  st_.global_hotkeys = keys;
  if (auto s = WriteStateLocked(); !s) {
    // The old keys are put back when the write fails, so memory does not claim something that was
    // not saved.
    st_.global_hotkeys = std::move(previous);
    return s;
  }
  return failure::Ok();
}

bool Service::QuickLinkTrusted(std::string_view kind) {
  std::lock_guard lock(mu_);
  const auto& trusted = st_.quick_links_trusted;
  return std::find(trusted.begin(), trusted.end(), kind) != trusted.end();
}

void Service::TrustQuickLink(std::string_view kind) {
  if (!IsQuickLinkKind(kind)) return;
  std::lock_guard lock(mu_);
  auto& trusted = st_.quick_links_trusted;
  if (std::find(trusted.begin(), trusted.end(), kind) != trusted.end()) return;
  trusted.emplace_back(kind);
  // Kept sorted and without duplicates, the same form SortedKinds gives, so equal sets compare
  // equal.
  std::sort(trusted.begin(), trusted.end());
  SaveState();
}

}  // namespace ostrel::daemon
