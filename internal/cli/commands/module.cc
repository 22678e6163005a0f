// `module`: rule modules, their two-step add and update, and edits.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/modules.h"
#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// A preview and, when it was applied in the same run, the apply's change.
struct ModuleResult {
  api::ModulePreview preview;
  std::optional<api::Change> change;

  // "preview" is written in every case and "change" only when an apply ran. HumanModuleResult
  // looks for the "preview" key to tell this shape from a bare api::ModulePreview, so the key must
  // have the same name in both places.
  static constexpr auto kFields = std::tuple{
      tree::Always("preview", &ModuleResult::preview),
      tree::Omitempty("change", &ModuleResult::change),
  };
};

// The query is added only when the switch is on: --secrets requests /v1/modules?secrets=true, and
// a plain list requests the path alone.
api::Result<Value> ModuleList(const core::Context& ctx, Env& env) {
  return Do<api::ModuleList>(ctx, env, "GET",
                             api::routes::kGetModules.Target(env.Bool("secrets") ? "?secrets=true" : ""));
}

// The apply step of --yes: the preview with the change, or the apply's error.
api::Result<Value> ApplyAfter(const core::Context& ctx, Env& env, api::ModulePreview preview) {
  api::Change change;
  // The preview's id is copied into the request before the preview is moved into the result, so
  // the two steps cannot be swapped. With --yes --dry-run this is the step that runs dry. If it
  // fails, its error is returned in place of the preview.
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostModulesApply,
                              api::ModuleApply{.preview_id = preview.preview_id, .dry_run = DryRun(env)}, &change));
  return Value::Of(ModuleResult{std::move(preview), std::move(change)});
}

// Sends the source to be previewed, then either stops or, with --yes, goes on to ApplyAfter. The
// preview request carries no dry-run mark, so --dry-run has an effect here only together with
// --yes.
api::Result<Value> ModuleAdd(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(std::string url, URLInput(env, false));
  api::ModuleSource src{.url = url, .name = env.Str("name"), .via = env.Str("via"), .interval = env.Str("interval")};
  // The file is read only when the address is empty, so without this refusal a file given next to
  // an address would be ignored silently. The refusal comes before any request is sent.
  if (!url.empty() && !env.Str("file").empty()) {
    return std::unexpected(
        api::NewError(api::kBadRequest, "both an address and --file given", "pass --url (or --url-file) or --file"));
  }
  if (url.empty()) {
    OSTREL_TRY_ASSIGN(src.text, ReadInput(env, "file"));
  }
  api::ModulePreview preview;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostModulesPreview, src, &preview));
  // The preview goes out bare, not wrapped in a ModuleResult, so that HumanModuleResult ends it
  // with the apply line and its id.
  if (!env.Bool("yes")) return Value::Of(preview);
  return ApplyAfter(ctx, env, std::move(preview));
}

// The second step on its own, for an id printed by an earlier run. It sends the same request as
// ApplyAfter but returns just the change, which the row's HumanChange prints.
api::Result<Value> ModuleApplyRun(const core::Context& ctx, Env& env) {
  return Do<api::Change>(ctx, env, api::routes::kPostModulesApply,
                         api::ModuleApply{.preview_id = env.Str("preview"), .dry_run = DryRun(env)});
}

// The dry run falls on one of the two steps: --dry-run alone marks the check as dry, while
// --dry-run --yes sends a plain check and leaves the mark to ApplyAfter.
api::Result<Value> ModuleUpdate(const core::Context& ctx, Env& env) {
  const bool yes = env.Bool("yes");
  // The apply step needs the newer version kept, so --yes checks for real.
  const bool check_only = DryRun(env) && !yes;
  api::ModulePreview preview;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostModulesUpdate,
                              api::ModuleRef{.name = env.Str("name"), .dry_run = check_only}, &preview));
  // An empty id means there is nothing to apply. No apply request is sent then, and the preview
  // falls through to the last return, since check_only is false whenever --yes is set.
  if (yes && !preview.preview_id.empty()) return ApplyAfter(ctx, env, std::move(preview));
  // A check that kept nothing has no id to apply: it goes out as a result
  // without a change, whose text prints no apply line.
  if (check_only) return Value::Of(ModuleResult{std::move(preview), std::nullopt});
  return Value::Of(preview);
}

// Shared by enable, disable and remove, which send the same body and differ only in the route that
// RegisterModule binds.
api::Result<Value> ModuleToggle(const core::Context& ctx, Env& env, const api::Route& route) {
  return Do<api::Change>(ctx, env, route, api::ModuleRef{.name = env.Str("name"), .dry_run = DryRun(env)});
}

api::Result<Value> ModuleSetRun(const core::Context& ctx, Env& env) {
  api::ModuleSet req{.name = env.Str("name"), .via = env.Str("via"), .interval = env.Str("interval"),
                     .dry_run = DryRun(env)};
  // The flag defaults to -1, which stands for "not given" and leaves the field unset. Zero is a
  // real place, the first, so the test has to be >= 0: --position 0 sends "position":0, and no
  // flag sends no position.
  if (const std::int64_t pos = env.Int("position"); pos >= 0) req.position = pos;
  return Do<api::Change>(ctx, env, api::routes::kPostModulesSet, req);
}

void HumanModules(std::string& out, const Value& v) {
  Render<api::ModuleList>(out, v, [&](const api::ModuleList& l) {
    if (l.modules.empty()) {
      out += "no modules\n";
      return;
    }
    // The printed numbers start at 1 while --position starts at 0, so the module shown as "2." is
    // at position 1.
    int n = 0;
    for (const auto& m : l.modules) {
      out += strfmt::Sprintf("%d. %s [%s]  %d rules", ++n, m.name, m.enabled ? "on" : "off",
                             static_cast<std::int64_t>(m.rules.size()));
      // The sum decides for both counts together: 1 host and 0 DNS servers prints ", 1 hosts, 0
      // DNS servers", and two zeros print neither.
      if (m.hosts + m.dns_policy > 0) out += strfmt::Sprintf(", %d hosts, %d DNS servers", m.hosts, m.dns_policy);
      out += " · " + m.source;
      if (m.remote) out += " every " + m.interval;
      out += "\n";
      if (!m.left_out.empty()) {
        out += strfmt::Sprintf("   %d rules not used now (a rule list not subscribed?)\n",
                               static_cast<std::int64_t>(m.left_out.size()));
      }
      if (!m.last_error.empty()) out += strfmt::Sprintf("   error: %s\n", m.last_error);
      // The service already holds a preview for this newer version, so its id can go straight into
      // an apply command. %q puts the name in quotes, which keeps a name with a space as one
      // argument.
      if (m.update) {
        out += strfmt::Sprintf(
            "   newer version: +%d -%d rules; look: ostrel module update --name %q; apply: ostrel module apply "
            "--preview %s\n",
            static_cast<std::int64_t>(m.update->rules_added.size()),
            static_cast<std::int64_t>(m.update->rules_removed.size()), m.name, m.update->preview_id);
      }
    }
  });
}

// Prints the part that both result shapes have in common. It leaves out the apply line, because
// only HumanModuleResult knows whether the preview can still be applied.
void PreviewText(std::string& out, const api::ModulePreview& p) {
  // With no newer version the counts and changes are skipped, and this one line is the whole text.
  if (p.unchanged) {
    out += strfmt::Sprintf("%s: no newer version\n", p.name);
    return;
  }
  out += strfmt::Sprintf("%s (%s): %d rules, %d hosts, %d DNS servers\n", p.name, p.kind, p.rules, p.hosts,
                         p.dns_policy);
  if (!p.sites.empty()) {
    out += "routes: " + text::Join(p.sites, ", ");
    // sites holds only part of the list when sites_more is above zero: two sites and sites_more 30
    // print "a.example, b.example and 30 more".
    if (p.sites_more > 0) out += strfmt::Sprintf(" and %d more", p.sites_more);
    out += "\n";
  }
  if (!p.overrides.empty()) out += "decides instead of your routes for: " + text::Join(p.overrides, ", ") + "\n";
  for (const auto& l : p.rules_added) out += "+ " + l + "\n";
  for (const auto& l : p.rules_removed) out += "- " + l + "\n";
  if (!p.hosts_changed.empty()) out += "hosts changed: " + text::Join(p.hosts_changed, ", ") + "\n";
  if (!p.dns_changed.empty()) out += "DNS servers changed: " + text::Join(p.dns_changed, ", ") + "\n";
  for (const auto& s : p.skipped) {
    std::string label = "[" + s.section + "]";
    // An exact line number wins over a count of lines, and with neither the section stands alone.
    // Section MITM with no line and 3 lines gives "[MITM] (3 lines)".
    if (s.line > 0) {
      label += strfmt::Sprintf(" line %d", s.line);
    } else if (s.lines >= 1) {
      label += strfmt::Sprintf(" (%d lines)", s.lines);
    }
    out += strfmt::Sprintf("skipped %s: %s\n", label, s.reason);
  }
}

// Renders both shapes that ModuleAdd and ModuleUpdate return. A value that does not parse as the
// expected shape prints nothing.
void HumanModuleResult(std::string& out, const Value& v) {
  if (v.empty()) return;
  // The wrapped shape never gets an apply line: either its change has already been made or tried,
  // or it came from a dry check that kept nothing.
  if (v.json().is_object() && v.json().contains("preview")) {
    auto r = v.As<ModuleResult>();
    if (!r) return;
    PreviewText(out, r->preview);
    if (r->change) HumanChange(out, Value::Of(*r->change));
    return;
  }
  auto p = v.As<api::ModulePreview>();
  if (!p) return;
  PreviewText(out, *p);
  // An empty id, as when there is no newer version to apply, leaves no command to suggest.
  if (!p->preview_id.empty()) out += strfmt::Sprintf("apply: ostrel module apply --preview %s\n", p->preview_id);
}

// --- the rows of these commands ---

using rows::Need;
using rows::Number;
using rows::Switch;
using rows::Text;
using rows::URLFileFlag;

// Noun and verb joined by a space must match the names used in RegisterModule. The list, add and
// update rows set no .human, as their renderers are passed to Register instead.
std::vector<Command> ModuleRows() {
  std::vector<Command> r;
  // The one row here without .dry_run, since listing changes nothing.
  r.push_back({
      .noun = "module",
      .verb = "list",
      .summary = "modules: rule sets switched on and off as a whole, in the order they apply (addresses masked "
                 "unless --secrets)",
      .flags = {Switch("secrets", "show the full addresses (they may carry a token)")},
  });
  // Neither url nor file is marked Need, because either one will do. ModuleAdd refuses the two
  // together.
  r.push_back({
      .noun = "module",
      .verb = "add",
      .summary = "read a module (a Surge .sgmodule or Ostrel's YAML) and show what it would do; it is added only "
                 "with --yes or `ostrel module apply`",
      .flags =
          {
              Text("url", "https address; checked for newer versions on --interval; - reads it from stdin"),
              URLFileFlag(),
              Text("file", "a module file (- for stdin)"),
              Text("name", "name it (default: the module's own)"),
              Text("via", "where rules with a policy Ostrel lacks go: proxy (default, the home page choice), auto, a "
                          "country code, node:<name>, direct"),
              Text("interval", "how often an address is checked (default 24h; at least 1h)"),
              Switch("yes", "add it right after showing the preview"),
          },
      .dry_run = true,
      .example = "ostrel module add --file block-ads.sgmodule",
  });
  r.push_back({
      .noun = "module",
      .verb = "apply",
      .summary = "add or update a module as previewed (`ostrel module add` or `ostrel module update` print the "
                 "preview id)",
      .flags = {Need(Text("preview", "the preview id"))},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "module",
      .verb = "update",
      .summary = "read a module's address now and show what a newer version changes; it is used only with --yes or "
                 "`ostrel module apply`",
      .flags =
          {
              Need(Text("name", "from `ostrel module list`")),
              Switch("yes", "apply the newer version right after showing what changes"),
          },
      .dry_run = true,
  });
  r.push_back({
      .noun = "module",
      .verb = "enable",
      .summary = "turn a module on",
      .flags = {Need(Text("name", "from `ostrel module list`"))},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "module",
      .verb = "disable",
      .summary = "turn a module off; its rules stop applying",
      .flags = {Need(Text("name", "from `ostrel module list`"))},
      .dry_run = true,
      .human = HumanChange,
  });
  // The "-1" default of position must stay negative, because ModuleSetRun takes any value from 0
  // up as a place to send.
  r.push_back({
      .noun = "module",
      .verb = "set",
      .summary = "change where a module's unknown policies go, how often it is checked, or its place in the list",
      .flags =
          {
              Need(Text("name", "from `ostrel module list`")),
              Text("via", "proxy, auto, a country code, node:<name>, direct"),
              Text("interval", "how often its address is checked (12h, 1d)"),
              Number("position", "its place, 0 = first (applies first)", "-1"),
          },
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "module",
      .verb = "remove",
      .summary = "remove a module and its rules",
      .flags = {Need(Text("name", "from `ostrel module list`"))},
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

}  // namespace

// The rows go in first, then each command name gets its function.
void RegisterModule() {
  RegisterRows(ModuleRows());
  Register("module list", ModuleList, HumanModules);
  Register("module add", ModuleAdd, HumanModuleResult);
  Register("module apply", ModuleApplyRun);
  Register("module update", ModuleUpdate, HumanModuleResult);
  // A command function takes only the context and the environment, so the lambda supplies the
  // route that ModuleToggle needs as its third argument.
  Register("module enable", [](const core::Context& ctx, Env& env) {
    return ModuleToggle(ctx, env, api::routes::kPostModulesEnable);
  });
  Register("module disable", [](const core::Context& ctx, Env& env) {
    return ModuleToggle(ctx, env, api::routes::kPostModulesDisable);
  });
  Register("module set", ModuleSetRun);
  Register("module remove", [](const core::Context& ctx, Env& env) {
    return ModuleToggle(ctx, env, api::routes::kPostModulesRemove);
  }, HumanChange);
}

}  // namespace ostrel::cli::commands
