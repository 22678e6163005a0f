// server install, uninstall and status.

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/cli/cli.h"
#include "internal/cli/hosting_parts.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/daemon/web/web.h"
#include "internal/failure/try.h"
#include "internal/helper/helper.h"
#include "internal/instance/instance.h"
#include "internal/server/server.h"
#include "internal/strfmt/format.h"

namespace ostrel::cli {

using strfmt::Sprintf;

namespace {

using server::kUnitPath;

// Filled by position: bin, home, user, web_addr. Keep this order in step with the struct, since a
// swap would put, say, a user name where the data folder belongs.
ServerConfig FromServer(const server::Config& c) { return ServerConfig{c.bin, c.home, c.user, c.web_addr}; }

ServerPlan FromServer(const server::Plan& p) {
  ServerPlan out;
  out.config = FromServer(p.config);
  out.upgrade = p.upgrade;
  out.password_set = p.password_set;
  for (const auto& s : p.steps) out.steps.push_back(ServerStep{s.what, s.detail});
  out.unit = p.unit;
  out.warnings = p.warnings;
  return out;
}

// The planner of the server package on this machine. Execute runs the
// plan this planner made last, the one the command showed.
class RealPlanner final : public ServerPlanner {
 public:
  RealPlanner()
      : sys_([](const std::string& home, const std::string& password) -> failure::Status {
          auto set = daemon::web::SetWebPassword(home, password);
          if (!set) return failure::Fail(set.error().message, failure::kInvalid);
          return {};
        }) {}
  bool Root() override { return sys_.Root(); }
  bool Systemd() override { return sys_.Systemd(); }
  // last_ is replaced before the error is looked at, so a plan that failed is remembered too. The
  // plan is returned even beside an error, because ServerInstall reads the web address from it
  // when a password is missing.
  ServerPlanned PlanInstall(const ServerInstallRequest& r) override {
    server::InstallRequest req{{r.config.bin, r.config.home, r.config.user, r.config.web_addr}, r.exe, r.password};
    auto planned = server::PlanInstall(sys_, req);
    last_ = planned.plan;
    ServerPlanned out{FromServer(planned.plan), planned.error};
    // Changes the server package's code to the one ServerInstall compares with. Without this a
    // missing password would come out as an ordinary error and nobody would be prompted.
    if (out.error && out.error->Is(server::kNeedPassword)) out.error->code = std::string(kWebPasswordNeeded);
    return out;
  }
  failure::Result<ServerPlan> PlanUninstall(bool purge) override {
    OSTREL_TRY_ASSIGN(last_, server::PlanUninstall(sys_, purge));
    return FromServer(last_);
  }
  // Runs last_, not the argument, so the warnings ServerInstall adds to its copy do not affect
  // what is done. The argument only has its step count compared: if 5 steps were planned and 4 are
  // handed in, the call fails before anything runs.
  failure::Status Execute(const ServerPlan& plan) override {
    if (plan.steps.size() != last_.steps.size()) return failure::Fail("server: the plan to run is not the one made");
    return server::Execute(sys_, last_);
  }
  // The config is copied only for an installed service; otherwise those four fields keep their
  // defaults. password_set may hold no value, which HumanServerStatus prints as unknown.
  failure::Result<ServerStatus> GetStatus() override {
    auto st = server::GetStatus(sys_);
    ServerStatus out;
    out.installed = st.installed;
    if (st.installed) {
      out.bin = st.config.bin;
      out.home = st.config.home;
      out.user = st.config.user;
      out.web_addr = st.config.web_addr;
    }
    out.active = st.active;
    out.enabled = st.enabled;
    out.password_set = st.password_set;
    out.version = st.version;
    return out;
  }
  failure::Result<std::shared_ptr<void>> Lock() override { return server::RealSystem::LockInstalls(); }

 private:
  server::RealSystem sys_;
  // Stays empty until the first plan, so planning and Execute have to go through the same planner
  // object.
  server::Plan last_;
};

// Hands the planner itself to the handler, which must go on using this one object because the plan
// is remembered inside it. A dry run passes without root.
api::Result<std::shared_ptr<ServerPlanner>> ServerCheck(const Env& env) {
  auto sys = ServerSystem();
  if (DryRun(env) || sys->Root()) return sys;
  return std::unexpected(api::NewError(api::kUnauthorized, "installing a system service needs root",
                                       "run it with sudo, or add --dry-run to see what it would do"));
}

api::Result<Value> ServerInstall(const core::Context&, Env& env) {
  OSTREL_TRY_ASSIGN(auto sys, ServerCheck(env));
  const bool dry = DryRun(env);
  // Two installs at once would plan over each other's changes.
  std::shared_ptr<void> lock;
  // The lock variable sits outside this block so that it lives until the handler returns, covering
  // planning, the password prompt and Execute. A dry run executes nothing and takes no lock.
  if (!dry) {
    auto locked = sys->Lock();
    if (!locked) return std::unexpected(ServerError(locked.error(), "server install"));
    lock = std::move(*locked);
  }
  ServerInstallRequest req;
  req.exe = instance::SelfExe();
  if (req.exe.empty()) return std::unexpected(api::NewError(api::kInternal, "cannot find this program's executable"));
  if (env.Bool("password-stdin")) {
    OSTREL_TRY_ASSIGN(auto pw, ReadNewPassword(env.stdin_fd()));
    req.password = std::move(pw);
  }
  req.config = {env.Str("bin"), env.Str("home-dir"), env.Str("user"), env.Str("web-addr")};

  // The planner decides whether a password is needed, so it is asked first. If one is, a dry run
  // turns that into a warning, a run without a terminal fails with server.password_required, and a
  // user at a terminal is prompted. The first and last cases then plan again.
  auto planned = sys->PlanInstall(req);
  bool warn_password = false;
  if (planned.error && planned.error->code == kWebPasswordNeeded) {
    if (dry) {
      req.password = "-";  // nothing is written in a dry run
      warn_password = true;
    } else if (!StdinTerminal(env.stdin_fd())) {
      auto e = api::NewError(api::kInvalid,
                             "the web UI on " + planned.plan.config.web_addr + " needs a password, and none is set",
                             "pass it on stdin: printf '%s\\n' \"$PW\" | sudo ostrel server install --password-stdin; "
                             "or use --web-addr 127.0.0.1:9099 (SSH tunnel or reverse proxy)");
      e.reason_code = "server.password_required";
      return std::unexpected(e);
    } else {
      WriteAll(2, Sprintf("The web UI will listen on %s. Choose the password to sign in with.\n",
                          planned.plan.config.web_addr));
      OSTREL_TRY_ASSIGN(auto pw, ReadNewPassword(env.stdin_fd()));
      req.password = std::move(pw);
    }
    // Planning again also replaces the plan kept in the planner, so Execute runs the one that has
    // the password. An error from this second plan is returned below without another prompt.
    planned = sys->PlanInstall(req);
  }
  if (planned.error) return std::unexpected(ServerError(*planned.error, "server install"));
  ServerPlan plan = std::move(planned.plan);
  if (warn_password) plan.warnings.push_back("install asks for the web password (or reads it with --password-stdin)");
  // Checked after planning, so a dry run on a machine without systemd still shows the steps, with
  // the reason as a warning. A real install stops here, before anything is executed.
  if (!sys->Systemd()) {
    if (!dry) return std::unexpected(ServerError(server::ErrNoSystemd(), "server install"));
    plan.warnings.push_back(server::ErrNoSystemd().message);
  }
  const std::string action = plan.upgrade ? "upgrade" : "install";
  bool done = false;
  if (!dry) {
    if (auto ran = sys->Execute(plan); !ran) return std::unexpected(ServerError(ran.error(), "server install"));
    done = true;
    // After a real install the unit text is dropped, which keeps the "unit" key out of the JSON.
    plan.unit.clear();
  }
  return Value::Json(ServerResultJSON(plan, action, dry, done));
}

api::Result<Value> ServerUninstall(const core::Context&, Env& env) {
  OSTREL_TRY_ASSIGN(auto sys, ServerCheck(env));
  const bool dry = DryRun(env);
  std::shared_ptr<void> lock;
  if (!dry) {
    auto locked = sys->Lock();
    if (!locked) return std::unexpected(ServerError(locked.error(), "server uninstall"));
    lock = std::move(*locked);
  }
  // Unlike in install, a missing systemd ends a dry run too, before any plan is made.
  if (!sys->Systemd()) {
    return std::unexpected(ServerError(server::ErrNoSystemd(), "server uninstall"));
  }
  auto plan = sys->PlanUninstall(env.Bool("purge"));
  if (!plan) return std::unexpected(ServerError(plan.error(), "server uninstall"));
  bool done = false;
  if (!dry) {
    if (auto ran = sys->Execute(*plan); !ran) return std::unexpected(ServerError(ran.error(), "server uninstall"));
    done = true;
  }
  return Value::Json(ServerResultJSON(*plan, "uninstall", dry, done));
}

api::Result<Value> ServerStatusRun(const core::Context&, Env&) {
  auto st = ServerSystem()->GetStatus();
  if (!st) return std::unexpected(ServerError(st.error(), "server status"));
  // The certificate matters only beyond loopback, where TLS is served, and it is looked up through
  // the home folder. A failed lookup is ignored: the fingerprint is left as it was and status
  // still succeeds.
  if (st->installed && !st->home.empty() && !st->web_addr.empty() && !daemon::web::WebAddrIsLoopback(st->web_addr)) {
    if (auto fp = daemon::web::WebCertFingerprint(st->home)) st->tls_fingerprint = *fp;
  }
  return Value::Of(*st);
}

using rows::Switch;
using rows::Text;

// These rows set neither run nor human. BuildTable fills them in from the registry by name, so
// noun and verb have to agree with the names in RegisterServerCommands; a row without a match
// answers that the command is unsupported.
std::vector<Command> ServerRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "server",
      .verb = "install",
      .summary = "install Ostrel as a systemd service on a Linux server without a desktop, managed from a browser "
                 "(needs root); run it again from a newer release to upgrade",
      .flags =
          {
              Text("web-addr",
                   "web UI address:port (default 0.0.0.0:9099, or the installed one); beyond loopback it needs a "
                   "password; 127.0.0.1:9099 for a server on the internet (SSH tunnel or reverse proxy)"),
              Text("home-dir", "the service's data folder (default /var/lib/ostrel, or the installed one)"),
              Text("user", "the system user it runs as, created when missing (default ostrel)"),
              Text("bin", "where the binary is installed (default /usr/local/bin/ostrel)"),
              Switch("password-stdin",
                     "read the web password from the first line of stdin (otherwise asked on a terminal when none "
                     "is set)"),
          },
      .dry_run = true,
      .example = "sudo ostrel server install",
      .examples = {"printf '%s\\n' \"$PW\" | sudo ostrel server install --password-stdin",
                   "sudo ostrel server install --web-addr 127.0.0.1:9099", "ostrel server install --dry-run"},
      .local = true,
  });
  r.push_back({
      .noun = "server",
      .verb = "uninstall",
      .summary = "remove the systemd service `ostrel server install` made (needs root); keeps the data unless --purge",
      .flags = {Switch("purge", "also remove the data folder (profile, subscriptions, web password) and the user")},
      .dry_run = true,
      .example = "sudo ostrel server uninstall",
      .local = true,
  });
  r.push_back({
      .noun = "server",
      .verb = "status",
      .summary = "show the Ostrel service on this server: running or not, web UI address, password, version",
      .local = true,
  });
  return r;
}

}  // namespace

std::shared_ptr<ServerPlanner> RealServerSystem() { return std::make_shared<RealPlanner>(); }

// Turns a failure into an API error. kUnsupported becomes the common unsupported answer for the
// command and loses its message; every other code becomes kInvalid with the message kept.
api::Error ServerError(const failure::Error& e, std::string_view command) {
  if (e.code == api::kUnsupported) return Unsupported(command);
  return api::NewError(api::kInvalid, e.message, "`ostrel server install --help` shows the options and an example");
}

// Splits at the last colon because an IPv6 host has colons of its own: "[::]:9099" gives the host
// "[::]" and the port "9099".
std::string WebURL(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "http://" + std::string(addr) + "/";
  std::string host(addr.substr(0, colon));
  const std::string_view port = addr.substr(colon + 1);
  // Beyond loopback the web UI is served over TLS.
  const std::string scheme = daemon::web::WebAddrIsLoopback(addr) ? "http://" : "https://";
  if (host.empty() || host == "0.0.0.0" || host == "[::]") host = "<this server's address>";
  return scheme + host + ":" + std::string(port) + "/";
}

// Builds the result that HumanServerResult reads back by the same keys. steps is written even when
// empty, and done even when false; upgrade, dry_run, unit and warnings appear only when true or
// non-empty, so a reader has to take a missing key as false or empty.
tree::Tree ServerResultJSON(const ServerPlan& plan, std::string_view action, bool dry_run, bool done) {
  tree::Tree out = tree::Tree::object();
  out["config"] = tree::Encode(plan.config, tree::Form::kJSON);
  if (plan.upgrade) out["upgrade"] = true;
  out["password_set"] = plan.password_set;
  tree::Tree steps = tree::Tree::array();
  for (const auto& s : plan.steps) steps.push_back(tree::Encode(s, tree::Form::kJSON));
  out["steps"] = std::move(steps);
  if (!plan.unit.empty()) out["unit"] = plan.unit;
  if (!plan.warnings.empty()) out["warnings"] = plan.warnings;
  out["action"] = std::string(action);
  if (dry_run) out["dry_run"] = true;
  out["done"] = done;
  return out;
}

void HumanServerResult(std::string& out, const Value& v) {
  const auto& j = v.json();
  // A missing key or a value of another type reads as an empty string, so a partial result prints
  // blanks instead of failing.
  auto str = [](const tree::Tree& t, const char* key) {
    return t.is_object() && t.contains(key) && t[key].is_string() ? t[key].get<std::string>() : std::string();
  };
  const std::string action = str(j, "action");
  const bool dry = j.value("dry_run", false);
  const bool done = j.value("done", false);
  const std::string title = action == "upgrade" ? "Upgrade" : action == "uninstall" ? "Uninstall" : "Install";
  out += dry ? Sprintf("%s would (dry run):\n", title) : Sprintf("%s:\n", title);
  if (j.contains("steps") && j["steps"].is_array()) {
    for (const auto& s : j["steps"]) out += Sprintf("  %-18s %s\n", str(s, "do"), str(s, "detail"));
  }
  const std::string unit = str(j, "unit");
  if (dry && !unit.empty()) {
    // Trailing newlines are cut first so that the block ends in exactly one, whether the unit text
    // ended in none or in three.
    std::string body = unit;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    out += Sprintf("\n%s:\n%s\n", kUnitPath, body);
  }
  const tree::Tree config = j.contains("config") ? j["config"] : tree::Tree::object();
  if (done && action != "uninstall") {
    out += Sprintf("\nOstrel runs as %s. Open the web UI at %s and sign in with the web password.\n", "ostrel.service",
                   WebURL(str(config, "web_addr")));
    out += Sprintf("Logs: journalctl -u ostrel -f    CLI: sudo -u %s %s --home %s status\n", str(config, "user"),
                   str(config, "bin"), str(config, "home"));
  }
  if (done && action == "uninstall") out += "\nOstrel's service is removed.\n";
  if (j.contains("warnings") && j["warnings"].is_array()) {
    for (const auto& w : j["warnings"]) out += "\nwarning: " + (w.is_string() ? w.get<std::string>() : "") + "\n";
  }
}

void HumanServerStatus(std::string& out, const Value& v) {
  auto st = v.As<ServerStatus>();
  // A value that does not decode as ServerStatus is reported like a service that is not installed.
  // Past this point st can be dereferenced.
  if (!st || !st->installed) {
    out += Sprintf("No Ostrel service is installed (%s). Install one: sudo ostrel server install\n", kUnitPath);
    return;
  }
  out += Sprintf("service    %s (%s, %s)\n", "ostrel.service", st->active, st->enabled);
  out += Sprintf("web UI     %s\n", WebURL(st->web_addr));
  if (!st->tls_fingerprint.empty()) out += Sprintf("tls cert   SHA-256 %s\n", st->tls_fingerprint);
  // There are three states: no value, true and false. This test asks only whether a value is
  // there, so the dereference in the next branch is valid.
  if (!st->password_set) {
    out += "password   unknown (run with sudo to see)\n";
  } else if (*st->password_set) {
    out += "password   set\n";
  } else {
    out += "password   not set: nobody can sign in (sudo -u " + st->user + " " + st->bin + " --home " + st->home +
           " web password)\n";
  }
  out += Sprintf("home       %s (user %s)\n", st->home, st->user);
  out += st->version.empty() ? Sprintf("binary     %s\n", st->bin) : Sprintf("binary     %s (%s)\n", st->bin, st->version);
}

// Has to run before the first Table() call, because the table is built once from the registry and
// later registrations do not reach it. Install and uninstall share a renderer, which tells them
// apart by the "action" key.
void RegisterServerCommands() {
  RegisterRows(ServerRows());
  Register("server install", ServerInstall, HumanServerResult);
  Register("server uninstall", ServerUninstall, HumanServerResult);
  Register("server status", ServerStatusRun, HumanServerStatus);
}

}  // namespace ostrel::cli
