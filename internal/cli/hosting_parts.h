#ifndef OSTREL_INTERNAL_CLI_HOSTING_PARTS_H_
#define OSTREL_INTERNAL_CLI_HOSTING_PARTS_H_

// The pieces of the hosting commands that their files share and the tests
// reach: the helper status, the web password reader, and the server
// installer's planner interface with its renderers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/api/api.h"
#include "internal/cli/cli.h"
#include "internal/core/context.h"
#include "internal/core/remote/client.h"
#include "internal/failure/error.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::cli {

// Registrars of the files (RegisterHosting calls each).
void RegisterDaemonRun();
void RegisterHelperCommands();
void RegisterServerCommands();
void RegisterWebPassword();
void RegisterAgentCommands();

// The engine `helper run` serves as root; NewCore when unset.
inline std::function<std::shared_ptr<core::Core>()> NewHelperCore;

// The home folder of a user id from the user database.
failure::Result<std::string> UserHome(int uid);

// --- helper status ---

// {"answering", "core_running" or "error", "installed", "label", "socket",
// "version"} for the helper of `label`, asked within 2 s through
// `helper_client` (nullptr: the client of the label's socket).
tree::Tree HelperStatus(const core::Context& ctx, std::string_view label,
                        std::shared_ptr<remote::Client> helper_client);

// --- web password ---

struct WebPasswordInfo {
  bool password_set = false;
  std::string file;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("password_set", &WebPasswordInfo::password_set),
      tree::Always("file", &WebPasswordInfo::file),
      tree::Omitempty("dry_run", &WebPasswordInfo::dry_run),
  };
};

// Whether `fd` is the process's standard input and a terminal.
bool StdinTerminal(int fd);

// A new password: asked twice without echo on a terminal, else the first
// line of `fd` without its CR/LF ending ("bad_request" "no password given"
// when empty).
api::Result<std::string> ReadNewPassword(int fd);

api::Result<Value> WebPassword(const core::Context& ctx, Env& env);
void HumanWebPassword(std::string& out, const Value& v);

// --- server install ---

struct ServerConfig {
  std::string bin;
  std::string home;
  std::string user;
  std::string web_addr;

  static constexpr auto kFields = std::tuple{
      tree::Always("bin", &ServerConfig::bin),
      tree::Always("home", &ServerConfig::home),
      tree::Always("user", &ServerConfig::user),
      tree::Always("web_addr", &ServerConfig::web_addr),
  };
};

struct ServerStep {
  std::string what;
  std::string detail;

  static constexpr auto kFields = std::tuple{
      tree::Always("do", &ServerStep::what),
      tree::Omitempty("detail", &ServerStep::detail),
  };
};

struct ServerPlan {
  ServerConfig config;
  bool upgrade = false;
  bool password_set = false;
  std::vector<ServerStep> steps;
  std::string unit;
  std::vector<std::string> warnings;
};

struct ServerInstallRequest {
  ServerConfig config;
  std::string exe;
  std::string password;
};

// The planner's answer: the plan so far, and the error that stopped it.
struct ServerPlanned {
  ServerPlan plan;
  std::optional<failure::Error> error;
};

// The error code of a plan that stops because the web UI needs a password.
inline constexpr std::string_view kWebPasswordNeeded = failure::kWebPasswordNeeded;

struct ServerStatus {
  bool installed = false;
  std::string bin;
  std::string home;
  std::string user;
  std::string web_addr;
  std::string active;
  std::string enabled;
  std::optional<bool> password_set;
  std::string version;
  std::string tls_fingerprint;

  static constexpr auto kFields = std::tuple{
      tree::Always("installed", &ServerStatus::installed),
      tree::Omitempty("bin", &ServerStatus::bin),
      tree::Omitempty("home", &ServerStatus::home),
      tree::Omitempty("user", &ServerStatus::user),
      tree::Omitempty("web_addr", &ServerStatus::web_addr),
      tree::Omitempty("active", &ServerStatus::active),
      tree::Omitempty("enabled", &ServerStatus::enabled),
      tree::Omitempty("password_set", &ServerStatus::password_set),
      tree::Omitempty("version", &ServerStatus::version),
      tree::Omitempty("tls_fingerprint", &ServerStatus::tls_fingerprint),
  };
};

// The machine a headless server is installed on, and the planner over it.
class ServerPlanner {
 public:
  virtual ~ServerPlanner() = default;
  virtual bool Root() = 0;
  virtual bool Systemd() = 0;
  virtual ServerPlanned PlanInstall(const ServerInstallRequest& request) = 0;
  virtual failure::Result<ServerPlan> PlanUninstall(bool purge) = 0;
  // Runs the plan's steps in order; stops at the first failure.
  virtual failure::Status Execute(const ServerPlan& plan) = 0;
  virtual failure::Result<ServerStatus> GetStatus() = 0;
  // Keeps other installs and uninstalls out while the result lives.
  virtual failure::Result<std::shared_ptr<void>> Lock() { return std::shared_ptr<void>(); }
};

// This machine, with the web password set through the data folder's file.
std::shared_ptr<ServerPlanner> RealServerSystem();

// The system the server commands act on; tests replace it.
inline std::function<std::shared_ptr<ServerPlanner>()> ServerSystem = RealServerSystem;

// A planner failure as the command reports it.
api::Error ServerError(const failure::Error& e, std::string_view command);

// The address a browser opens for a web listen address.
std::string WebURL(std::string_view addr);

// The result of server install and uninstall as JSON.
tree::Tree ServerResultJSON(const ServerPlan& plan, std::string_view action, bool dry_run, bool done);

void HumanServerResult(std::string& out, const Value& v);
void HumanServerStatus(std::string& out, const Value& v);

// --- agent commands ---

// The agent guide's installer: records {"agent", "path", "status"}, or an
// error with code kUnknownAgent for a name outside claude, codex and all.
inline constexpr std::string_view kUnknownAgent = failure::kUnknownAgent;
using SkillInstaller = std::function<failure::Result<tree::Tree>(const std::string& home,
                                                                 const std::vector<std::string>& agents, bool dry_run)>;
inline SkillInstaller InstallSkill;
// The agent guide's text; empty when this build has none.
inline std::function<std::string()> SkillGuide;
// The agent server over standard input and output; empty when this build
// has none.
inline std::function<failure::Status(const core::Context&, int in, int out, const std::string& home)> ServeMCP;

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_HOSTING_PARTS_H_
