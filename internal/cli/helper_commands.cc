// helper run, install, uninstall, status and update; version.

#include <pwd.h>
#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/daemon_run.h"
#include "internal/cli/hosting_parts.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/helper/helper.h"
#include "internal/proclog/proclog.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"
#include "internal/version/version.h"

namespace ostrel::cli {

namespace {

// A negative value means not given, which is what the flag's default of -1 stands for; then the
// user who ran sudo is taken. Zero is a real uid and is kept.
int OwnerUID(const Env& env) {
  auto uid = env.Int("owner-uid");
  return uid < 0 ? SudoUID() : static_cast<int>(uid);
}

// A helper operation's failure: "unavailable" with the suggestion.
api::Error HelperFailure(const failure::Error& e, std::string suggestion) {
  return api::NewError(api::kUnavailable, e.message, std::move(suggestion));
}

// Settles the owner, the home folder and the paths before it creates a core, so a wrong option
// fails without starting one. It returns when helper::Serve does, with an empty value on success.
api::Result<Value> HelperRun(const core::Context& ctx, Env& env) {
  if (!NewCore) return std::unexpected(api::NewError(api::kUnsupported, "this build has no proxy core"));
  helper::ServeOptions o;
  o.owner_uid = OwnerUID(env);
  o.owner_home = env.Str("owner-home");
  // The account is looked up only when no home was given, so --owner-home also works for a uid
  // that has no account entry.
  if (o.owner_home.empty()) {
    auto home = UserHome(o.owner_uid);
    if (!home) {
      return std::unexpected(
          BadRequest(strfmt::Sprintf("owner uid %d: %v", o.owner_uid, home.error().message), "pass --owner-uid"));
    }
    o.owner_home = *home;
  }
  const auto paths = helper::PathsFor(env.Str("label"));
  // Each path can be overridden on its own: with --socket alone, the folder still follows from the
  // label.
  o.socket = env.Str("socket").empty() ? paths.socket : env.Str("socket");
  o.dir = env.Str("dir").empty() ? paths.dir : env.Str("dir");
  proclog::SetOutput({});
  // A core made for the helper is preferred when that hook is set; otherwise the ordinary one
  // checked above is used.
  o.core = NewHelperCore ? NewHelperCore() : NewCore();
  if (auto served = helper::Serve(ctx, o); !served) return std::unexpected(api::Internal(served.error()));
  return Value();
}

// Installs from this process and so needs the rights itself; a failure is reported as unavailable,
// with a hint on how to get them.
api::Result<Value> HelperInstall(const core::Context&, Env& env) {
  const std::string label = env.Str("label");
  const int uid = OwnerUID(env);
  if (auto done = helper::Install(label, uid); !done) {
    return std::unexpected(HelperFailure(
        done.error(),
        "run it with sudo, or turn on enhanced mode in the app (it asks for the administrator password)"));
  }
  tree::Tree out = tree::Tree::object();
  out["installed"] = true;
  out["label"] = label;
  out["owner_uid"] = uid;
  // Derived from the label in the same way as in HelperRun, so both name the same socket unless
  // --socket is used there.
  out["socket"] = helper::PathsFor(label).socket;
  return Value::Json(std::move(out));
}

api::Result<Value> HelperUninstall(const core::Context&, Env& env) {
  const std::string label = env.Str("label");
  if (auto done = helper::Uninstall(label); !done) {
    return std::unexpected(HelperFailure(done.error(), "run it with sudo"));
  }
  tree::Tree out = tree::Tree::object();
  out["installed"] = false;
  out["label"] = label;
  return Value::Json(std::move(out));
}

// Passing no client makes HelperStatus create one for the label.
api::Result<Value> HelperStatusRun(const core::Context& ctx, Env& env) {
  return Value::Json(HelperStatus(ctx, env.Str("label"), nullptr));
}

// Unlike HelperInstall, this sends a request to an API route and gets back an api::Status, which
// is why it is registered with the status renderer.
api::Result<Value> HelperUpdate(const core::Context& ctx, Env& env) {
  return Do<api::Status>(ctx, env, api::routes::kPostHelperInstall);
}

// The status row's renderer, found at run time: the handlers that own it
// are built on top of this package.
void HumanStatusOfTable(std::string& out, const Value& v) {
  for (const auto& c : Table()) {
    if (c.Name() == "status" && c.human) {
      c.human(out, v);
      return;
    }
  }
  // Reached when no status row with a renderer is registered. The value is then shown as JSON, or
  // nothing is added if it cannot be formatted.
  auto text = FormatJSON(v);
  if (text) out += *text;
}

api::Result<Value> VersionRun(const core::Context&, Env&) {
  tree::Tree out = tree::Tree::object();
  out["version"] = std::string(version::kVersion);
  return Value::Json(std::move(out));
}

using rows::Number;
using rows::Text;

// The default label depends on the build's flavour. Sharing this flag keeps the helper commands on
// the same default, so status looks at the service that install set up.
FlagSpec LabelFlag(std::string usage) {
  return Text("label", std::move(usage), std::string(HelperLabelFor(version::kFlavour)));
}

// Describes the commands only; handlers are attached in RegisterHelperCommands under noun and verb
// joined by a space, so renaming a row here means changing the string there.
std::vector<Command> HelperRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "helper",
      .verb = "run",
      .summary = "run the Ostrel Helper (as root): the core for enhanced mode, served to one user on a local socket",
      .flags =
          {
              LabelFlag("service label; sets the socket and folder"),
              Number("owner-uid", "the user allowed to connect (default: the user who ran sudo)", "-1"),
              Text("socket", "override the socket path"),
              Text("dir", "override the helper's folder"),
              Text("owner-home", "override the owner's home folder (config files must be inside it)"),
          },
      .local = true,
  });
  r.push_back({
      .noun = "helper",
      .verb = "install",
      .summary = "install the Ostrel Helper as a system service for enhanced mode (needs systemd and sudo); "
                 "installing again upgrades it",
      .flags =
          {
              LabelFlag("service label (the preview app uses dev.ostrel.helper.preview)"),
              Number("owner-uid", "the user allowed to use it (default: the user who ran sudo)", "-1"),
          },
      .example = "sudo ostrel helper install",
      .local = true,
  });
  r.push_back({
      .noun = "helper",
      .verb = "uninstall",
      .summary = "remove the Ostrel Helper service (needs sudo); enhanced mode stops working until it is installed "
                 "again",
      .flags = {LabelFlag("service label")},
      .local = true,
  });
  r.push_back({
      .noun = "helper",
      .verb = "status",
      .summary = "is the Ostrel Helper installed and answering?",
      .flags = {LabelFlag("service label")},
      .local = true,
  });
  r.push_back({
      .noun = "helper",
      .verb = "update",
      .summary = "have the Ostrel app install or update the Ostrel Helper (the system asks for the administrator "
                 "password), then start the core in it again when enhanced mode is on; for when `ostrel status` says "
                 "the helper is outdated",
  });
  r.push_back({
      .noun = "version",
      .summary = "print the Ostrel version",
      .local = true,
  });
  return r;
}

}  // namespace

failure::Result<std::string> UserHome(int uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // Returns the error number itself instead of setting errno, so rc is what goes to strerror. An
  // entry too large for the buffer comes back as such an error.
  int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return failure::Fail(std::strerror(rc));
  // An unknown uid is not an error to getpwuid_r: it returns 0 and leaves the result null.
  if (found == nullptr) return failure::Fail("user: unknown userid " + std::to_string(uid));
  // The field pw_dir points into buf, so the text must be copied before buf is destroyed.
  return std::string(pw.pw_dir);
}

// A helper that does not answer is a result here and not a failure: answering is false and `error`
// holds the reason. The keys core_running and version appear only after a successful ping.
tree::Tree HelperStatus(const core::Context& ctx, std::string_view label,
                        std::shared_ptr<remote::Client> helper_client) {
  const auto paths = helper::PathsFor(label);
  if (helper_client == nullptr) helper_client = PlatformRemote(nullptr, label);
  // The ping and the version request share this two-second limit, so a silent helper cannot hold
  // up the command for long.
  auto limited = ctx.WithTimeout(std::chrono::seconds(2));
  auto ping = helper_client->Ping(limited);
  tree::Tree out = tree::Tree::object();
  out["answering"] = ping.has_value();
  if (ping) {
    out["core_running"] = helper_client->Running();
  } else {
    out["error"] = ping.error().message;
  }
  // Checked apart from the ping, so an installed service that does not answer can be told from one
  // that is not there.
  out["installed"] = helper::Installed(label);
  out["label"] = std::string(label);
  out["socket"] = paths.socket;
  if (ping) {
    auto v = helper_client->OstrelVersionContext(limited);
    // If the ping worked but the version request fails, the key stays with an empty string.
    out["version"] = v ? *v : std::string();
  }
  return out;
}

// Adds the rows first and then ties each handler to its row by full name. Only update has its own
// renderer for people.
void RegisterHelperCommands() {
  RegisterRows(HelperRows());
  Register("helper run", HelperRun);
  Register("helper install", HelperInstall);
  Register("helper uninstall", HelperUninstall);
  Register("helper status", HelperStatusRun);
  Register("helper update", HelperUpdate, HumanStatusOfTable);
  Register("version", VersionRun);
}

}  // namespace ostrel::cli
