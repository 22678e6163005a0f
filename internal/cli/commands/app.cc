// `app route` and `sysproxy enable`/`disable`.

#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/app_listener.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

// Copies the flags into the request as typed and leaves judging them to the service. The names
// must match those declared in the "app route" row, since Env aborts on any other; an optional
// flag that was not given is sent as its cell's text.
api::Result<Value> RouteApp(const core::Context& ctx, Env& env) {
  api::AppRoute req;
  req.name = env.Str("name");
  req.via = env.Str("via");
  req.for_ = env.Str("for");
  req.until = env.Str("until");
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPostAppsRoute, req);
}

// --- the rows of these commands ---

using rows::Need;
using rows::Text;

// Describes the commands only. Rows without `run` get their handler by name in RegisterApp, so a
// renamed noun or verb must be changed there too.
std::vector<Command> AppRows() {
  std::vector<Command> r;
  // A plain GET needs no handler of its own, so the row carries it. The answer is kept as a tree,
  // and without a renderer it is printed as JSON in text mode too.
  r.push_back({
      .noun = "app",
      .verb = "list",
      .summary = "apps that used the network recently, the route they took, and any per-app rule",
      .run = Get<tree::Tree>(api::routes::kGetApps),
  });
  // RouteApp reads the dry-run flag, so `dry_run` here and that read belong together.
  r.push_back({
      .noun = "app",
      .verb = "route",
      .summary = "choose how one app's traffic goes: follow (home page and rules), auto (fastest node), a country "
                 "code (fastest node exiting there), node:<name> (that node), proxy or direct",
      .flags =
          {
              Need(Text("name", "app name as `ostrel app list` shows it")),
              Need(Text("via", "follow, auto, proxy, direct, a country code such as US, or one node: node:<name>")),
              Text("for", "temporary: for how long (30m, 2h, 1d); undone by itself, without changing your rules"),
              Text("until", "temporary: until this time (RFC 3339, e.g. 2026-12-01T23:59:00+08:00)"),
          },
      .dry_run = true,
      .example = "ostrel app route --name ChatGPT --via US",
      .human = HumanChange,
  });
  // Takes no flag for the direction: enable and disable are separate rows, and the handler bound
  // to each name fixes it.
  r.push_back({
      .noun = "sysproxy",
      .verb = "enable",
      .summary = "point the desktop's HTTP/HTTPS/SOCKS proxy at Ostrel (GNOME or KDE Plasma)",
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "sysproxy",
      .verb = "disable",
      .summary = "turn the OS proxy off",
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

}  // namespace

// Must run before the command table is first built, because the table is made once and later
// registrations would come too late.
void RegisterApp() {
  RegisterRows(AppRows());
  Register("app route", RouteApp);
  // Both sysproxy commands post to the same route and differ only in the `enabled` value bound
  // into the handler; dry-run is read when the command runs.
  Register("sysproxy enable", SendSwitch<api::SystemProxyRequest>(api::routes::kPostSystemProxy, true));
  Register("sysproxy disable", SendSwitch<api::SystemProxyRequest>(api::routes::kPostSystemProxy, false));
  RegisterListenerAdd();
}

}  // namespace ostrel::cli::commands
