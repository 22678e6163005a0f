#ifndef OSTREL_INTERNAL_DAEMON_SETTINGS_CHECKS_H_
#define OSTREL_INTERNAL_DAEMON_SETTINGS_CHECKS_H_

#ifndef OSTREL_DAEMON_SLICE_SETTINGS
#error "internal/daemon/settings/checks.h is private to the settings slice; include settings/settings.h"
#endif

// The settings record against the profile and the state, without the
// service: reading it, checking a request, laying its profile part on a
// clone and comparing, and the preferences it writes.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/daemon/kernel/stores.h"
#include "internal/daemon/base/summary.h"
#include "internal/failure/error.h"
#include "internal/profile/profile.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::settings {

// "name \"addr\": ..." when the address is not host:port with a port of
// 1-65535 and a host that is empty, an IP address or "localhost".
failure::Status CheckListen(std::string_view name, std::string_view addr);
// No two of the four listeners on one port, except the browser listener
// beside the main one.
api::Result<void> CheckPortsApart(const profile::Profile& p);
// With LAN access off, the SOCKS and HTTP listeners only on loopback
// addresses.
api::Result<void> CheckExtraPortsLocal(const profile::Profile& p);
// Trimmed, with "127.0.0.1" in front of a bare ":port".
std::string LoopbackDefault(std::string_view addr);
api::Result<void> CheckAccent(std::string_view accent);
// Trimmed items, empty ones dropped, order kept.
std::vector<std::string> Clean(const std::vector<std::string>& list);

// Whether both values write the same YAML; an unset optional differs from
// an explicit value.
template <class T>
bool SameYAML(const T& a, const T& b) {
  return tree::WriteYAML(tree::Encode(a, tree::Form::kYAML)) ==
         tree::WriteYAML(tree::Encode(b, tree::Form::kYAML));
}

// The record as read: the profile's part, the effective log level and the
// state's preferences; the desktop-only keys only `in_app`. The login entry
// is the caller's to add.
api::Settings ReadSettings(const profile::Profile& p, const State& st, std::string_view log_level,
                           bool in_app);

// The record a patch stands for, over the record as read. A key the patch
// lacks is left out where carrying the read value could rewrite it (the
// optional listeners and the DNS lists), and carries the read value where
// storing it again changes nothing.
api::Settings PatchedRecord(const api::Settings& read, const api::SettingsPatch& patch);

// The checks a request meets before anything is touched: listen addresses,
// test URL, log level, accent, desktop-only keys and the trusted link kinds
// (against those trusted now).
api::Result<void> CheckSettingsRequest(const api::Settings& in, bool in_app,
                                       const std::vector<std::string>& trusted);

// Lays the request's profile part on `clone`, with the port, network and
// extra-port checks on the way; the clone is unusable after an error.
api::Result<void> ApplySettingsToProfile(const api::Settings& in, profile::Profile& clone);

// Whether the settings' part of the two profiles is the same.
bool SameSettingsPart(const profile::Profile& a, const profile::Profile& b);

// Sorted, without repeats.
std::vector<std::string> SortedKinds(std::vector<std::string> kinds);

// What the preference part of a request changed.
struct PreferenceChange {
  bool log_level = false;  // the saved level changed
  bool accent = false;
  bool silent = false;     // silent start changed
  bool state = false;      // anything in the state changed
};

// Writes the request's preferences into `st` (trusted kinds, log level,
// accent, tray speed, update reminders, window choices).
PreferenceChange ApplyPreferences(const api::Settings& in, State& st);

}  // namespace ostrel::daemon::settings

#endif  // OSTREL_INTERNAL_DAEMON_SETTINGS_CHECKS_H_
