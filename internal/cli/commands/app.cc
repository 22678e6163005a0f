// `app route` and `sysproxy enable`/`disable`.

#include <string>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/app_listener.h"
#include "internal/cli/commands/commands.h"

namespace ostrel::cli::commands {

namespace {

api::Result<Value> RouteApp(const core::Context& ctx, Env& env) {
  api::AppRoute req;
  req.name = env.Str("name");
  req.via = env.Str("via");
  req.for_ = env.Str("for");
  req.until = env.Str("until");
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPostAppsRoute, req);
}

RunFunc SystemProxy(bool enabled) {
  return [enabled](const core::Context& ctx, Env& env) {
    api::SystemProxyRequest req;
    req.enabled = enabled;
    req.dry_run = DryRun(env);
    return Do<api::Change>(ctx, env, api::routes::kPostSystemProxy, req);
  };
}

}  // namespace

void RegisterApp() {
  Register("app route", RouteApp);
  Register("sysproxy enable", SystemProxy(true));
  Register("sysproxy disable", SystemProxy(false));
  RegisterListenerAdd();
}

}  // namespace ostrel::cli::commands
