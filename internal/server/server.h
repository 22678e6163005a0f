#ifndef OSTREL_INTERNAL_SERVER_SERVER_H_
#define OSTREL_INTERNAL_SERVER_SERVER_H_

// Installing the program as a headless Linux service under systemd: a
// system user, a private home, a copy of the program, an optional web
// password and the unit /etc/systemd/system/ostrel.service. Every change is
// laid out first as a Plan of named steps (a dry run shows it), then carried
// out by Execute. The machine is reached only through System.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace ostrel::server {

inline constexpr std::string_view kUnitPath = "/etc/systemd/system/ostrel.service";
inline constexpr std::string_view kUnitName = "ostrel.service";
inline constexpr std::string_view kPasswordFile = "web-password";
// Left in a home the installer made: only such a home is taken over again
// or deleted by a purge.
inline constexpr std::string_view kHomeMark = ".ostrel-server-home";
// The first line of every unit this program writes.
inline constexpr std::string_view kOwnershipMark =
    "# Written by `ostrel server install`; `ostrel server uninstall` removes it.";

// The error codes of the two fixed errors.
inline constexpr std::string_view kNeedPassword = "web_password_needed";
inline constexpr std::string_view kNoSystemd = "no_systemd";
failure::Error ErrNeedPassword();
failure::Error ErrNoSystemd();

struct Config {
  std::string bin;
  std::string home;
  std::string user;
  std::string web_addr;

  // The first problem, with the option it came from.
  failure::Status Validate() const;

  static constexpr auto kFields = std::tuple{
      tree::Always("bin", &Config::bin),
      tree::Always("home", &Config::home),
      tree::Always("user", &Config::user),
      tree::Always("web_addr", &Config::web_addr),
  };
};
// "/usr/local/bin/ostrel", "/var/lib/ostrel", "ostrel", "127.0.0.1:9099".
Config Default();

struct InstallRequest {
  Config config;         // empty fields: the installed value, else the default
  std::string exe;       // the program file to install from
  std::string password;  // the web password to set; empty: none
};

class System;

struct Step {
  std::string what;
  std::string detail;
  std::function<failure::Status(System&)> action;
};

struct Plan {
  Config config;
  bool upgrade = false;
  bool password_set = false;
  std::vector<Step> steps;
  std::string unit;
  std::vector<std::string> warnings;
};

// What a plan does to the machine.
class System {
 public:
  virtual ~System() = default;
  virtual bool Exists(const std::string& path) = 0;
  virtual failure::Status InstallBinary(const std::string& source, const std::string& target) = 0;
  virtual failure::Status MakeHome(const std::string& folder, const std::string& user) = 0;
  virtual failure::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual failure::Status Remove(const std::string& path) = 0;
  virtual failure::Status RemoveAll(const std::string& path) = 0;
  virtual bool Root() = 0;
  virtual failure::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual failure::Status SetWebPassword(const std::string& home, const std::string& password) = 0;
  virtual bool Systemd() = 0;
  virtual bool UserExists(const std::string& user) = 0;
  virtual failure::Status WriteFile(const std::string& path, const std::string& data, int mode) = 0;
  // A folder that holds nothing (a missing one counts as empty).
  virtual bool EmptyDir(const std::string& path) = 0;
  // The file and every folder above it belong to root and nobody else
  // may write them: safe for root to run.
  virtual bool TrustedProgram(const std::string& path) = 0;
};

class RealSystem final : public System {
 public:
  using PasswordHook = std::function<failure::Status(const std::string& home, const std::string& password)>;
  explicit RealSystem(PasswordHook set_password = {}) : set_password_(std::move(set_password)) {}

  bool Exists(const std::string& path) override;
  failure::Status InstallBinary(const std::string& source, const std::string& target) override;
  failure::Status MakeHome(const std::string& folder, const std::string& user) override;
  failure::Result<std::string> ReadFile(const std::string& path) override;
  failure::Status Remove(const std::string& path) override;
  failure::Status RemoveAll(const std::string& path) override;
  bool Root() override;
  failure::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) override;
  failure::Status SetWebPassword(const std::string& home, const std::string& password) override;
  bool Systemd() override;
  bool UserExists(const std::string& user) override;
  failure::Status WriteFile(const std::string& path, const std::string& data, int mode) override;
  bool EmptyDir(const std::string& path) override;
  bool TrustedProgram(const std::string& path) override;

  // Holds an exclusive lock on the machine's server installs until the
  // returned object goes.
  static failure::Result<std::shared_ptr<void>> LockInstalls(const std::string& path = "/run/ostrel-server-install.lock");

 private:
  PasswordHook set_password_;
};

// Whether the address's host is "localhost" or a loopback IP.
bool Loopback(std::string_view addr);
// The unit text for `c`; "%" is doubled wherever systemd expands it.
std::string Unit(const Config& c);
// The installed Config of a unit this program wrote.
std::optional<Config> ParseUnit(std::string_view text);
std::optional<Config> Installed(System& sys);

// The plan so far and, when it stopped, why (ErrNeedPassword keeps the
// plan with its Config resolved).
struct Planned {
  Plan plan;
  std::optional<failure::Error> error;
};
Planned PlanInstall(System& sys, const InstallRequest& request);
failure::Result<Plan> PlanUninstall(System& sys, bool purge);
// Runs the steps in order; "DO (DETAIL): CAUSE" at the first failure.
failure::Status Execute(System& sys, const Plan& plan);

struct Status {
  bool installed = false;
  Config config;  // when installed
  std::string active;
  std::string enabled;
  std::optional<bool> password_set;
  std::string version;
};
Status GetStatus(System& sys);
failure::Status NeedSystemd(System& sys);

// The version in a program's `version` output (JSON or plain text).
std::string ParseVersion(std::string_view text);

}  // namespace ostrel::server

#endif  // OSTREL_INTERNAL_SERVER_SERVER_H_
