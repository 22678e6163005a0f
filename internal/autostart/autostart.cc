/*
 * Builds, writes and removes the desktop entry that starts the program at login. EntryPath works
 * out the file from the environment and the application id on each call; Enabled and Set both go
 * through it, so they agree on the file and fail alike when no home is known. Set gets the text
 * from EntryText, which leaves the escaping to ExecQuote. The file's existence is the only on/off
 * state, and the id is process-wide under app_id_mu.
 */
#include "internal/autostart/autostart.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "internal/failure/try.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"

namespace ostrel::autostart {
namespace {

namespace fs = std::filesystem;

std::mutex app_id_mu;
// The reference may be used only while app_id_mu is held.
std::string& AppIDSlot() {
  static std::string id(kAppID);
  return id;
}

// An unset variable and an empty one look the same to the callers.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

void SetAppID(std::string id) {
  std::lock_guard lock(app_id_mu);
  AppIDSlot() = std::move(id);
}

std::string AppID() {
  std::lock_guard lock(app_id_mu);
  return AppIDSlot();
}

failure::Result<fs::path> EntryPath() {
  fs::path config = Getenv("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = Getenv("HOME");
    if (home.empty()) return failure::Fail("$HOME is not defined");
    config = fs::path(home) / ".config";
  }
  return config / "autostart" / (AppID() + ".desktop");
}

failure::Result<bool> Enabled() {
  OSTREL_TRY_ASSIGN(auto path, EntryPath());
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return failure::Fail(strfmt::Sprintf("stat %s: %s", path.string(), std::strerror(errno)));
}

std::string ExecQuote(std::string_view path) {
  // Quoting of the Exec value.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      quoted += '\\';
      quoted += c;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  // The Exec value is itself a desktop entry string, whose escapes are undone
  // before the quoting is read; a line break would end the entry's line.
  std::string out;
  // This pass also escapes the backslashes the first one added: "$" becomes \$ and then \\$, and
  // one backslash becomes two and then four.
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Not a string escape: a single "%" would begin a field code in Exec.
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EntryText(std::string_view exe, bool hidden) {
  std::string id = AppID();
  std::string text = "[Desktop Entry]\nType=Application\nName=Ostrel\nExec=" + ExecQuote(exe);
  if (hidden) text += " --hidden";
  text += "\nIcon=" + id + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

failure::Status Set(bool on, std::string_view exe, bool hidden) {
  OSTREL_TRY_ASSIGN(auto path, EntryPath());
  if (!on) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return failure::Fail(strfmt::Sprintf("remove %s: %s", path.string(), ec.message()));
    }
    return failure::Ok();
  }
  // Inside an AppImage, exe lies in a mount that goes away when the program ends, so the entry has
  // to start the image itself.
  std::string program = Getenv("APPIMAGE");
  if (program.empty()) program = std::string(exe);
  if (program.empty()) return failure::Fail("launch at login needs the Ostrel app");
  std::string text = EntryText(program, hidden);
  // An entry that is missing or cannot be read counts as different and goes on to be written.
  if (auto present = safefile::ReadFile(path); present && *present == text) return failure::Ok();
  if (auto s = safefile::MakeDirs(path.parent_path(), 0755); !s) return s;
  return safefile::WriteFile(path, text, {.mode = 0644});
}

}  // namespace ostrel::autostart
