#ifndef OSTREL_INTERNAL_HELPER_HELPER_H_
#define OSTREL_INTERNAL_HELPER_HELPER_H_

// The root helper's places on this machine and the checks the front ends
// make about it. Running, installing and removing the helper are not part
// of this build: those operations answer code "unsupported".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/failure/error.h"

namespace ostrel::helper {

// Where a helper with a given label lives.
struct Paths {
  std::string socket;  // "/run/<label>.sock"
  std::string dir;     // "/var/lib/<label>"
  std::string binary;  // "/usr/local/lib/<label>/ostrel"
  std::string unit;    // "/etc/systemd/system/<label>.service"
};
Paths PathsFor(std::string_view label);

// Whether the label's unit file exists.
bool Installed(std::string_view label);

// Whether `marker` is a folder.
bool SystemdRuns(const std::string& marker);
// Whether systemd runs ("/run/systemd/system" is a folder); replaceable.
inline std::function<bool()> Systemd = [] { return SystemdRuns("/run/systemd/system"); };

// Whether the helper can be installed from a desktop session: systemd
// runs, "pkexec" is on PATH, and $DISPLAY or $WAYLAND_DISPLAY is set.
bool CanInstallService();

// The operations of the helper service; each fails with code "unsupported"
// and "helper <verb> is not available in this build yet".
failure::Status Install(std::string_view label, int owner_uid);
failure::Status Uninstall(std::string_view label);
failure::Status InstallWithPolkit(const std::string& exe, std::string_view label);

// What the helper serves: its socket and folder, the one user allowed to
// connect, and the engine it runs.
struct ServeOptions {
  std::string socket;
  int owner_uid = -1;
  std::string owner_home;
  std::string dir;
  std::shared_ptr<core::Core> core;
};
// Runs the helper until the context ends.
failure::Status Serve(const core::Context& ctx, const ServeOptions& options);

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_HELPER_H_
