// `profile get`, `set`, `check` and `compile`: the profile as one document;
// `profile import-clash` and `import-surge`: another client's configuration
// in place of its routing; `profile detect` and `migrate`: one found on
// this computer, named by its id only.

#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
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
  api::ClashImport req{.yaml = std::move(yaml), .dry_run = DryRun(env), .override_ = env.Strs("override")};
  return Do<api::ClashImportResult>(ctx, env, api::routes::kPostProfileImportClash, req);
}

api::Result<Value> ImportSurge(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(auto conf, ImportFile(env));
  api::SurgeImport req{.conf = std::move(conf), .dry_run = DryRun(env), .override_ = env.Strs("override")};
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

// One line per configuration found, "ready" for one that would import.
void HumanDetectedProfiles(std::string& out, const Value& v) {
  auto d = v.As<api::ProfileDetection>();
  if (!d) return;
  for (const migration::Candidate& c : d->profiles) {
    out += strfmt::Sprintf("%s  %s  %s  %d nodes  %d groups  %s\n", c.id, c.software, c.name, c.proxies, c.groups,
                           c.reason.empty() ? std::string("ready") : c.reason);
  }
}

void HumanMigratedProfile(std::string& out, const Value& v) {
  HumanChange(out, v);
  auto r = v.As<api::ProfileMigrationResult>();
  if (!r) return;
  out += strfmt::Sprintf("%d proxies, %d groups, %d rules\n", r->import.proxies, r->import.groups, r->import.rules);
  if (!r->preview_id.empty()) out += strfmt::Sprintf("preview: %s\n", r->preview_id);
  for (const profile::ImportWarning& w : r->import.dropped) {
    out += strfmt::Sprintf("skipped %s: %s\n", w.item, w.reason);
  }
  HumanImportSettings(out, r->import.settings);
}

// Without --preview (and not a dry run) a fresh preview is made first and
// its id used at once; with one, the reviewed preview is imported.
api::Result<Value> MigrateProfile(const core::Context& ctx, Env& env) {
  api::ProfileMigration req{
      .id = env.Str("from"), .dry_run = DryRun(env), .preview_id = env.Str("preview"), .override_ = env.Strs("override")};
  if (!req.dry_run && req.preview_id.empty()) {
    api::ProfileMigrationResult preview;
    OSTREL_RETURN_IF_ERROR(
        Call(ctx, env, api::routes::kPostProfileMigrate, api::ProfileMigration{.id = req.id, .dry_run = true}, &preview));
    req.preview_id = preview.preview_id;
  }
  return Do<api::ProfileMigrationResult>(ctx, env, api::routes::kPostProfileMigrate, req);
}

// --- the rows of these commands ---

using rows::ImportOverrideFlag;
using rows::Need;
using rows::Switch;
using rows::Text;

std::vector<Command> ProfileRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "profile",
      .verb = "get",
      .summary = "print the profile YAML and its revision (secrets hidden unless --secrets)",
      .flags = {Switch("secrets", "include node passwords, UUIDs, keys and subscription URLs")},
      .aliases = {"profile show"},
  });
  r.push_back({
      .noun = "profile",
      .verb = "detect",
      .summary = "find other proxy applications' local configurations (metadata only, read-only)",
      .run = Get<api::ProfileDetection>(api::routes::kGetProfileDetect),
  });
  r.push_back({
      .noun = "profile",
      .verb = "migrate",
      .summary = "import a detected configuration ID, saving a recovery point first",
      .flags =
          {
              Need(Text("from", "configuration ID from profile detect; paths are not accepted")),
              Text("preview", "optional preview ID from an earlier dry run; verifies the source has not changed"),
              ImportOverrideFlag(),
          },
      .dry_run = true,
  });
  r.push_back({
      .noun = "profile",
      .verb = "set",
      .summary = "replace the profile from a YAML file",
      .flags =
          {
              Need(Text("file", "profile YAML, - for stdin")),
              Text("revision", "fail unless the current revision matches (from `profile get`)"),
          },
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "profile",
      .verb = "check",
      .summary = "validate the current profile, or a YAML file",
      .flags = {Text("file", "profile YAML to check instead, - for stdin")},
      .human = HumanChange,
  });
  // The service masks the compiled document's secrets unless asked.
  r.push_back({
      .noun = "profile",
      .verb = "compile",
      .summary = "print the proxy core's configuration the profile compiles to (secrets masked unless --secrets); "
                 "load-balance groups use Ostrel's own outbound type \"ostrel-load-balance\", which only Ostrel's "
                 "built-in core runs",
      .flags = {Switch("secrets", "include the passwords, UUIDs and keys of nodes and other secrets")},
  });
  r.push_back({
      .noun = "profile",
      .verb = "import-surge",
      .summary = "replace proxies, groups and rules with a converted Surge config; this computer's settings (mode, "
                 "test URL, DNS, listen, ...) are kept unless --override names them",
      .flags =
          {
              Need(Text("file", "Surge .conf, - for stdin")),
              ImportOverrideFlag(),
          },
      .dry_run = true,
  });
  r.push_back({
      .noun = "profile",
      .verb = "import-clash",
      .summary = "replace proxies, groups and rules with a converted Clash/mihomo config; this computer's settings "
                 "(mode, test URL, DNS, listen, ...) are kept unless --override names them",
      .flags =
          {
              Need(Text("file", "Clash YAML, - for stdin")),
              ImportOverrideFlag(),
          },
      .dry_run = true,
  });
  return r;
}

}  // namespace

void RegisterProfile() {
  RegisterRows(ProfileRows());
  Register("profile get", GetProfile, HumanProfile);
  Register("profile set", SetProfile);
  Register("profile check", CheckProfile);
  Register("profile compile", CompileProfile);
  Register("profile import-surge", ImportSurge, HumanImport);
  Register("profile import-clash", ImportClash, HumanImport);
  Register("profile detect", nullptr, HumanDetectedProfiles);
  Register("profile migrate", MigrateProfile, HumanMigratedProfile);
}

}  // namespace ostrel::cli::commands
