#ifndef OSTREL_INTERNAL_HELPER_HELPER_H_
#define OSTREL_INTERNAL_HELPER_HELPER_H_

// The root helper of enhanced mode: its places on this machine, the
// service that runs the proxy core as root for one owner, and its install
// as a systemd unit (directly as root, or through polkit).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/failure/error.h"
#include "internal/helper/run.h"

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

// Whether an executable `program` is found on $PATH.
bool OnPath(std::string_view program);

// Whether the helper can be installed from a desktop session: systemd
// runs, "pkexec" is on PATH, and $DISPLAY or $WAYLAND_DISPLAY is set.
bool CanInstallService();

// The system operations of the installers, replaceable in tests.
// "systemctl ARGS" with a 30 s deadline; its failure reads
// "systemctl ARGS: CAUSE: OUTPUT".
failure::Status RunSystemctlTool(const std::vector<std::string>& args);
inline std::function<failure::Status(const std::vector<std::string>&)> RunSystemctl = RunSystemctlTool;
// "pkexec ARGS" without a deadline.
inline std::function<ToolRun(const std::vector<std::string>&)> RunPkexec = [](const std::vector<std::string>& args) {
  return RunTool("pkexec", args);
};
// Prefixed to every path Install and Uninstall touch ("" on a machine).
inline std::string InstallRoot;
// The running program's own file.
std::string SelfExecutable();
inline std::function<std::string()> OwnExecutable = SelfExecutable;

// The unit text of a helper; every value systemd would expand has its "%"
// doubled.
std::string UnitFile(std::string_view label, std::string_view binary, std::string_view home, int owner_uid);
// The ExecStart form of a path: bare, or in double quotes with "\" and
// "\"" escaped when it holds a space, tab, quote or backslash.
std::string SystemdQuote(std::string_view text);
// Copies `from` to `to` through a root-owned temporary and a rename.
failure::Status CopyRootOwned(const std::string& from, const std::string& to);

// Installs or upgrades the helper of `label` for `owner_uid` (as root):
// a root-owned copy of this program, the unit, enable and restart.
failure::Status Install(std::string_view label, int owner_uid);
// Stops and removes the helper of `label` (as root).
failure::Status Uninstall(std::string_view label);
// Runs `exe helper install` for this user as root through pkexec.
failure::Status InstallWithPolkit(const std::string& exe, std::string_view label);

// The desktop program's installer hook: the CLI beside the app (copied out
// of an AppImage first), installed through polkit. One at a time.
failure::Status InstallHelperLinux();

// What the helper serves: its socket and folder, the one user allowed to
// connect (besides root), the owner's home that input files must lie in,
// and the engine it runs. The hooks are optional.
struct ServeOptions {
  std::string socket;
  int owner_uid = -1;
  std::string owner_sid;  // not consulted on Linux
  std::string owner_home;
  std::string dir;
  std::shared_ptr<core::Core> core;
  std::function<void()> flush;  // after every start and stop
  std::function<failure::Status(std::string_view config)> before_config;
  bool require_config_auth = false;
  std::function<failure::Status(const core::Context&, std::string_view config)> authorize_config;
  std::function<void()> ready;  // once the socket listens
};
// Runs the helper until the context ends; nothing when it ended so.
failure::Status Serve(const core::Context& ctx, const ServeOptions& options);

// Deletes the policy-routing rules and routes of the helper whose state
// folder is `dir` (its table, its 20 priorities), IPv4 and IPv6.
failure::Status RemoveLeftoverRoutes(const std::string& dir);

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_HELPER_H_
