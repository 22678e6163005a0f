// `profile get`, `set`, `check` and `compile`: the profile as one document;
// `profile import-clash` and `import-surge`: another client's configuration
// in place of its routing.

#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/client/client.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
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

// The local settings named by --override: every comma-separated piece of
// every value, trimmed, empty ones left out.
std::vector<std::string> Overrides(const Env& env) {
  std::vector<std::string> out;
  for (const std::string& value : env.Strs("override")) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string piece(text::TrimSpace(std::string_view(value).substr(start, end - start)));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = end + 1;
    }
  }
  return out;
}

// A configuration file as the import sends it: refused, never cut, when
// the service could not take it whole.
api::Result<std::string> ImportFile(Env& env) {
  OSTREL_TRY_ASSIGN(auto text, ReadInput(env, "file"));
  // The service reads a body of up to 32 MiB; the JSON around the text and
  // its escapes need room too.
  constexpr std::size_t kMax = std::size_t{31} << 20;
  if (text.size() > kMax) {
    return std::unexpected(BadRequest(strfmt::Sprintf("the file has %d bytes; an import takes at most %d", text.size(), kMax),
                                      "split off what is not needed (comments, unused proxies) and try again"));
  }
  return text;
}

api::Result<Value> ImportClash(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(auto yaml, ImportFile(env));
  api::ClashImport req{.yaml = std::move(yaml), .dry_run = DryRun(env), .override_ = Overrides(env)};
  return Do<api::ClashImportResult>(ctx, env, api::routes::kPostProfileImportClash, req);
}

api::Result<Value> ImportSurge(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(auto conf, ImportFile(env));
  api::SurgeImport req{.conf = std::move(conf), .dry_run = DryRun(env), .override_ = Overrides(env)};
  return Do<api::ClashImportResult>(ctx, env, api::routes::kPostProfileImportSurge, req);
}

void HumanImportSettings(std::string& out, const std::vector<profile::LocalSetting>& settings) {
  for (const profile::LocalSetting& s : settings) {
    if (s.overridden) {
      out += strfmt::Sprintf("setting %s: took the config's %s (was %s)\n", s.key, s.imported, s.current);
    } else {
      out += strfmt::Sprintf("setting %s: kept %s (config has %s; --override %s to take it)\n", s.key, s.current,
                             s.imported, s.key);
    }
  }
}

// The change, the counts, what was dropped and what happened to this
// computer's settings.
void HumanImport(std::string& out, const Value& v) {
  HumanChange(out, v);
  auto r = v.As<api::ClashImportResult>();
  if (!r) return;
  out += strfmt::Sprintf("%d proxies, %d groups, %d rules\n", r->proxies, r->groups, r->rules);
  for (const profile::ImportWarning& w : r->dropped) out += strfmt::Sprintf("dropped %s: %s\n", w.item, w.reason);
  HumanImportSettings(out, r->settings);
}

}  // namespace

void RegisterProfile() {
  Register("profile get", GetProfile, HumanProfile);
  Register("profile set", SetProfile);
  Register("profile check", CheckProfile);
  Register("profile compile", CompileProfile);
  Register("profile import-surge", ImportSurge, HumanImport);
  Register("profile import-clash", ImportClash, HumanImport);
}

}  // namespace ostrel::cli::commands
