/*
 * Prints the daemon's status as text and registers the `status`, `core` and `mode` commands.
 * StatusRows declares names, flags and help, and RegisterStatus ties each name to a function that
 * turns the flags into one service request. The typed HumanStatus appends the text piece by piece
 * to the caller's string; the Value overload reads the value as a status and hands it on. The
 * commands that change something get their renderer from their row, while `status` gets its own at
 * registration.
 */
#include "internal/cli/commands/status.h"

#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/profile/choices.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

constexpr std::string_view kHelperStale =
    "helper: outdated: the core runs in a Ostrel Helper from another Ostrel version, so this version's core "
    "changes (Auto choosing a line per site, among others) are not active; update it with `ostrel helper update` "
    "(the system asks for the administrator password)\n";

}  // namespace

void HumanStatus(std::string& out, const api::Status& s) {
  // Text is appended to out, never cleared first, so a caller can put its own lines before the
  // status.
  out += "ostrel " + s.version + " · " + s.core + " " + s.core_version + " · core " +
         (s.running ? "running" : "stopped") + "\n";
  out += strfmt::Sprintf("mode %s · proxy %s · %d nodes · revision %s\n", s.mode, s.listen, s.nodes, s.revision);
  // An absent system proxy prints no line at all, which differs from one that is present but
  // disabled: that prints "off".
  if (s.system_proxy) {
    out += "system proxy " + (s.system_proxy->enabled ? "on → " + s.system_proxy->server : std::string("off")) + "\n";
  }
  for (const core::GroupState& g : s.groups) {
    std::string choice = g.selected;
    // The arrow shows only when the group's current line differs from the selected entry:
    // selecting Auto while HK 01 is in use gives "Auto → HK 01". Equal values print once.
    if (!g.now.empty() && g.now != g.selected) choice += " → " + g.now;
    out += "  " + PadRight(g.name, 16) + " " + PadRight(g.type, 9) + " " + choice + "\n";
  }
  if (s.helper_stale) out += kHelperStale;
  // With nothing pending the line is left out, even if an error is still recorded.
  if (s.rule_data && !s.rule_data->pending.empty()) {
    const std::string names = text::Join(s.rule_data->pending, ", ");
    // Checked before the error, so a download in progress is reported as such and an error
    // recorded beside it stays hidden.
    if (s.rule_data->downloading) {
      out += "rule data: downloading " + names + " (rules that use it match nothing until it arrives)\n";
    } else if (!s.rule_data->error.empty()) {
      out += "rule data: " + names + " not downloaded yet: " + s.rule_data->error +
             " (retried every minute, directly then through Ostrel; `ostrel ruleset update` tries now)\n";
    } else {
      out += "rule data: waiting to download " + names + "\n";
    }
  }
  if (!s.last_error.empty()) out += "last error: " + s.last_error + "\n";
}

void HumanStatus(std::string& out, const Value& v) {
  Render<api::Status>(out, v, [&](const api::Status& s) { HumanStatus(out, s); });
}

namespace {

// --- the rows of these commands ---

using rows::Need;
using rows::OneOf;
using rows::Switch;
using rows::Text;

std::vector<Command> StatusRows() {
  std::vector<Command> r;
  // No verb, so this row's key is just "status"; the other rows use noun and verb.
  r.push_back({
      .noun = "status",
      .summary = "daemon, core, mode, system proxy and groups at a glance",
      .flags = {Switch("brief",
                       "leave out each group's member list (member_count says how many): small with thousands of "
                       "lines")},
  });
  r.push_back({
      .noun = "core",
      .verb = "start",
      .summary = "start (or restart) the proxy core",
      .flags = {Switch("system-proxy", "also point the OS proxy at Ostrel")},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "core",
      .verb = "stop",
      .summary = "stop the proxy core and restore the OS proxy if Ostrel set it",
      .dry_run = true,
      .human = HumanChange,
  });
  // The mode is both required and limited to profile::kModes, the shared list, so a new mode
  // belongs there and not in this row.
  r.push_back({
      .noun = "mode",
      .verb = "set",
      .summary = "switch outbound mode",
      .flags = {Need(OneOf(Text("mode", "rule, global or direct"), profile::kModes))},
      .dry_run = true,
      .example = "ostrel mode set --mode global",
      .human = HumanChange,
  });
  return r;
}

}  // namespace

void RegisterStatus() {
  RegisterRows(StatusRows());
  Register(
      "status",
      [](const core::Context& ctx, Env& env) {
        // Without --brief no query is added, so the plain request stays free of "brief=false".
        return Do<api::Status>(ctx, env, "GET", api::routes::kGetStatus.Target(env.Bool("brief") ? "?brief=true" : ""));
      },
      [](std::string& out, const Value& v) { HumanStatus(out, v); });
  // system_proxy is sent even when false, whereas dry_run shows up in the body only when set.
  Register("core start", [](const core::Context& ctx, Env& env) {
    api::StartRequest req{.system_proxy = env.Bool("system-proxy"), .dry_run = DryRun(env)};
    return Do<api::Change>(ctx, env, api::routes::kPostCoreStart, req);
  });
  Register("core stop", [](const core::Context& ctx, Env& env) {
    api::StopRequest req{.dry_run = DryRun(env)};
    return Do<api::Change>(ctx, env, api::routes::kPostCoreStop, req);
  });
  Register("mode set", [](const core::Context& ctx, Env& env) {
    api::ModeRequest req{.mode = env.Str("mode"), .dry_run = DryRun(env)};
    return Do<api::Change>(ctx, env, api::routes::kPostMode, req);
  });
}

}  // namespace ostrel::cli::commands
