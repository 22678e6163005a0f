#ifndef OSTREL_INTERNAL_AUTOSTART_AUTOSTART_H_
#define OSTREL_INTERNAL_AUTOSTART_AUTOSTART_H_

// Launch at login the freedesktop way: a desktop entry in the user's XDG
// autostart folder, named after the application id.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::autostart {

inline constexpr std::string_view kAppID = "dev.ostrel.app";
inline constexpr std::string_view kPreviewAppID = "dev.ostrel.app.preview";

// The application id naming the entry and its icon; the desktop program sets
// it at start-up, before anything reads it.
void SetAppID(std::string id);
std::string AppID();

// $XDG_CONFIG_HOME (else ~/.config)/autostart/<app id>.desktop.
failure::Result<std::filesystem::path> EntryPath();

// Whether the entry exists; a missing file is false without error.
failure::Result<bool> Enabled();

// Writes the entry (on) or removes it (off). The entry starts $APPIMAGE when
// set, else `exe`; `hidden` adds "--hidden". An unchanged entry is not
// rewritten.
failure::Status Set(bool on, std::string_view exe, bool hidden);

// The executable as the Exec key holds it: quoted for the Exec line, then
// escaped as a desktop entry string, "%" doubled.
std::string ExecQuote(std::string_view path);

// The entry's whole text.
std::string EntryText(std::string_view exe, bool hidden);

}  // namespace ostrel::autostart

#endif  // OSTREL_INTERNAL_AUTOSTART_AUTOSTART_H_
