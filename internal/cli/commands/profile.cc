// `profile get`, `set`, `check` and `compile`: the profile as one document.

#include <string>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/client/client.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

// A YAML file that comments its revision first, so it can be edited and
// given back to `profile set`.
void HumanProfile(std::string& out, const Value& v) {
  auto p = v.As<api::Profile>();
  if (!p) return;
  out += strfmt::Sprintf("# revision %s\n", p->revision);
  if (p->secrets_hidden) out += "# secrets are hidden (***); profile set keeps the saved ones. --secrets shows them\n";
  out += p->yaml;
}

// The JSON answer of `profile get` reads as YAML too, as a profile with
// two unknown keys: sending it would replace the profile with an empty one.
bool IsProfileAnswer(const std::string& text) {
  auto t = tree::ReadJSON(text);
  return t && t->is_object() && t->contains("yaml") && t->contains("revision");
}

api::Result<Value> GetProfile(const core::Context& ctx, Env& env) {
  return Do<api::Profile>(ctx, env, "GET", api::routes::kGetProfile.Target(env.Bool("secrets") ? "?secrets=true" : ""));
}

api::Result<Value> SetProfile(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(auto yaml, ReadInput(env, "file"));
  if (IsProfileAnswer(yaml)) {
    return std::unexpected(
        BadRequest("--file holds the JSON answer of `profile get`, not a profile",
                   "save the text of `ostrel profile get` (without --json), edit it and pass that file"));
  }
  api::Profile req;
  req.yaml = std::move(yaml);
  req.revision = env.Str("revision");
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPutProfile, req);
}

api::Result<Value> CheckProfile(const core::Context& ctx, Env& env) {
  api::Profile req;
  if (!env.Str("file").empty()) {
    OSTREL_TRY_ASSIGN(auto yaml, ReadInput(env, "file"));
    req.yaml = std::move(yaml);
  }
  return Do<api::Change>(ctx, env, api::routes::kPostProfileCheck, req);
}

// Kept as the service wrote it: the front end re-indents it without
// passing numbers through a double.
api::Result<Value> CompileProfile(const core::Context& ctx, Env& env) {
  return Do<client::RawJSON>(ctx, env, "GET",
                             api::routes::kGetProfileCompiled.Target(env.Bool("secrets") ? "?secrets=true" : ""));
}

}  // namespace

void RegisterProfile() {
  Register("profile get", GetProfile, HumanProfile);
  Register("profile set", SetProfile);
  Register("profile check", CheckProfile);
  Register("profile compile", CompileProfile);
}

}  // namespace ostrel::cli::commands
