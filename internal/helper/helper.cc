/*
 * Derives a helper's file locations from its label, and answers from the file system and the
 * environment whether it is installed or can be installed from this session. The checks only read
 * state, and a failed lookup counts as no.
 */
#include "internal/helper/helper.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ostrel::helper {

namespace fs = std::filesystem;

bool OnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry, as in "/bin::/usr/bin", is skipped and does not stand for the current
    // folder.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

Paths PathsFor(std::string_view label) {
  std::string l(label);
  return Paths{
      .socket = "/run/" + l + ".sock",
      .dir = "/var/lib/" + l,
      .binary = "/usr/local/lib/" + l + "/ostrel",
      .unit = "/etc/systemd/system/" + l + ".service",
  };
}

bool Installed(std::string_view label) {
  std::error_code ec;
  // Joined as plain strings because the unit path is absolute: fs::path's / operator would drop
  // InstallRoot.
  return fs::exists(InstallRoot + PathsFor(label).unit, ec);
}

bool SystemdRuns(const std::string& marker) {
  std::error_code ec;
  return fs::is_directory(marker, ec);
}

bool CanInstallService() { return Systemd() && OnPath("pkexec") && (EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY")); }

}  // namespace ostrel::helper
