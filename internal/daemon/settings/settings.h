#ifndef OSTREL_INTERNAL_DAEMON_SETTINGS_SETTINGS_H_
#define OSTREL_INTERNAL_DAEMON_SETTINGS_SETTINGS_H_

// The settings slice: the settings record (the profile's listeners, DNS and
// network part beside the preferences kept in state.json), the DNS hosts
// table, the desktop's choices (login entry, hotkeys, trusted links) and the
// system proxy. The routes call it through `Operations`; the kernel drives
// the system proxy through `Slice` when the engine starts, stops or a
// restore moves the listener.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/records.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/failure/error.h"
#include "internal/sysproxy/sysproxy.h"

namespace ostrel::daemon::settings {

inline constexpr std::array<std::string_view, 5> kAccents = {"mist", "sage", "mint", "clay", "mono"};
inline constexpr std::string_view kDefaultAccent = "mist";
// The desktop's proxy setting as the service drives it.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual failure::Status Enable(std::string_view host, int port) = 0;
  virtual failure::Status Disable() = 0;
  virtual failure::Result<sysproxy::Status> Get() = 0;
};

// The real desktop setting (package sysproxy).
std::shared_ptr<SystemProxy> OsProxy();
// A setter that refuses everything as unsupported.
std::shared_ptr<SystemProxy> NoSystemProxy();

// Whether "host:port" names the same proxy as host and port.
bool SameProxyServer(std::string_view server, std::string_view host, int port);
// The API error of a system-proxy failure.
api::Error SysErr(const failure::Error& e);
// The main listener as host and port for the system proxy: an empty host,
// "0.0.0.0" or "::" is "127.0.0.1".
failure::Result<std::pair<std::string, int>> ListenerHostPort(std::string_view listen);

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual api::Settings Settings() = 0;
  virtual api::Result<api::Change> SetSettings(const api::Settings& s) = 0;
  virtual api::Result<api::Change> PatchSettings(const api::SettingsPatch& patch) = 0;
  virtual api::Result<api::Change> SetDNSHost(const api::DNSHostSet& req) = 0;
  virtual api::Result<api::Change> RemoveDNSHost(const api::DNSHostRemove& req) = 0;
  virtual api::Result<api::Change> SetSystemProxy(bool enabled, bool dry_run) = 0;
};

struct SliceOptions {
  // The desktop program's path; empty in the command-line service, which
  // has no desktop-only keys and no login entry.
  std::string app_exe;
  // Empty: OsProxy().
  std::shared_ptr<SystemProxy> sys;
};

class Slice final : public Operations {
 public:
  Slice(kernel::Kernel& kernel, SliceOptions opts);
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // The record as read, with the login entry in the desktop program; takes
  // the kernel's lock.
  api::Settings Settings() override;
  api::Result<api::Change> SetSettings(const api::Settings& s) override;
  api::Result<api::Change> PatchSettings(const api::SettingsPatch& patch) override;
  api::Result<api::Change> SetDNSHost(const api::DNSHostSet& req) override;
  api::Result<api::Change> RemoveDNSHost(const api::DNSHostRemove& req) override;
  api::Result<api::Change> SetSystemProxy(bool enabled, bool dry_run) override;

  // The desktop's choices kept in state.json; each takes the kernel's lock.
  bool LaunchSilently();
  bool LightweightWindow();
  bool MenuBarSpeed();
  // Rewrites an enabled login entry with the current silent-start choice.
  failure::Status RefreshLoginItem();
  std::optional<std::map<std::string, std::string>> GlobalHotkeys();
  // Keeps the old table when state.json cannot be written.
  failure::Status SaveGlobalHotkeys(const std::map<std::string, std::string>& keys);
  bool QuickLinkTrusted(std::string_view kind);
  // Adds a known link kind to those trusted; others are ignored.
  void TrustQuickLink(std::string_view kind);

  // --- the system proxy as the kernel drives it ---
  // Points the desktop at the main listener and notes it in the state;
  // caller holds the kernel's lock.
  failure::Status EnableSystemProxyLocked();
  // Turns the desktop's proxy off; the state is the caller's to change.
  failure::Status DisableSystemProxy();
  // The desktop's setting, read at most every few seconds; takes only sp_mu_.
  std::optional<sysproxy::Status> SystemProxyStatus();
  // Drops the kept reading; takes only sp_mu_.
  void ForgetSystemProxy();
  // With the engine stopped, turns off a desktop proxy that still points at
  // the main listener, so the computer stays online; caller holds the
  // kernel's lock.
  void RepairDeadProxyLocked();

 private:
  // The common step of every edit; the caller holds settings_mu_, not the
  // kernel's lock.
  api::Result<api::Change> SetSettingsInner(const api::Settings& in);
  bool InApp() const { return !app_exe_.empty(); }

  kernel::Kernel& kernel_;
  const std::string app_exe_;                     // set once at construction
  const std::shared_ptr<SystemProxy> sys_;        // set once at construction; it locks itself
  std::mutex settings_mu_;                        // before the kernel's lock: one settings edit at a time
  std::mutex sp_mu_;                              // after the kernel's lock, a leaf: sp_cache_ and sp_read_at_
  std::optional<sysproxy::Status> sp_cache_;      // under sp_mu_
  core::Instant sp_read_at_;                      // under sp_mu_; by the kernel's clock, so tests can move it
};

// The rows of the route table this slice answers: "GET /v1/settings",
// "PATCH /v1/settings", "PUT /v1/settings", "POST /v1/dns/hosts/set",
// "POST /v1/dns/hosts/remove" and "POST /v1/system-proxy".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::settings

#endif  // OSTREL_INTERNAL_DAEMON_SETTINGS_SETTINGS_H_
