#ifndef OSTREL_INTERNAL_SYSPROXY_SYSPROXY_H_
#define OSTREL_INTERNAL_SYSPROXY_SYSPROXY_H_

// The Linux desktop's own proxy setting (GNOME through gsettings, KDE Plasma
// through kwriteconfig/kreadconfig), changed and read only by running those
// tools. No state and no files of its own.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace ostrel::sysproxy {

// The desktop's proxy setting as read back.
struct Status {
  bool enabled = false;
  std::string server;                 // "host:port" of the HTTP proxy
  std::vector<std::string> services;  // empty on Linux

  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &Status::enabled),
      tree::Omitempty("server", &Status::server),
      tree::Omitempty("services", &Status::services),
  };
  friend bool operator==(const Status&, const Status&) = default;
};

// The code every failure for lack of a desktop backend carries; its own
// text is kUnsupportedText.
inline constexpr std::string_view kUnsupportedCode = failure::kUnsupported;
inline constexpr std::string_view kUnsupportedText =
    "system proxy is not supported on this platform";

// The plain unsupported failure (what a platform without a desktop proxy
// answers).
failure::Error ErrSystemProxyUnsupported();

// Whether `e` is, or wraps, the unsupported failure.
bool IsUnsupported(const failure::Error& e);

// Points every detected desktop backend at host:port, stopping at the first
// failure. Host without brackets; neither is validated.
failure::Status Enable(std::string_view host, int port);

// Turns the proxy off in every detected backend, also after a failure; the
// failures are joined in backend order.
failure::Status Disable();

// The setting of the first detected backend (KDE before GNOME).
failure::Result<Status> Get();

// --- Hooks (set once before use; tests replace them) ---

// Runs a program directly (no shell) with a deadline; standard output on
// success, else "<program> <args>: <why>[: <stderr>]".
using Runner = std::function<failure::Result<std::string>(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds deadline)>;

// The full path of a program found on the search path.
using PathLookup = std::function<failure::Result<std::string>(const std::string& name)>;

inline constexpr std::chrono::milliseconds kDefaultDeadline{5000};

// Empty functions restore the defaults.
void SetRunner(Runner run);
void SetPathLookup(PathLookup look);
void SetDeadline(std::chrono::milliseconds deadline);

// The default runner: standard input on /dev/null, the program in a process
// group of its own that is killed as a whole at the deadline.
failure::Result<std::string> RunCommand(const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds deadline);

// The default lookup over PATH; a name with a "/" is taken as it is.
failure::Result<std::string> LookPath(const std::string& name);

// --- Exposed for tests ---

// The desktop names from XDG_CURRENT_DESKTOP, else DESKTOP_SESSION:
// split at ":", trimmed, lower-cased, empty pieces dropped.
std::vector<std::string> Desktops();

// A text in GVariant text form: 'it\'s'.
std::string GVString(std::string_view s);

// The "host:port" in a KDE proxy value ("http://127.0.0.1 7890").
std::string KDEServer(std::string_view value);

}  // namespace ostrel::sysproxy

#endif  // OSTREL_INTERNAL_SYSPROXY_SYSPROXY_H_
