// The group noun: the list with member scores, set, probe, remove, select.

#include <cstdio>
#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/core/records.h"
#include "internal/profile/profile.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// Every occurrence split at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> Members(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string_view rest = v;
    for (;;) {
      const std::size_t comma = rest.find(',');
      // With no comma left, substr(0, npos) takes the whole rest, so the last piece goes through
      // the same trimming. " a, b" gives "a" and "b"; "c,," gives only "c".
      const std::string_view piece = text::TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      // Has to come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
      // loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Copies the flags into the request one to one, except proxies, which are split at commas. The
// values of use are taken whole, so a subscription named "Air,port" stays one name. Flags that
// were not given leave no field in the request body, as the first case in group_test.cc shows.
api::Result<Value> GroupSetRun(const core::Context& ctx, Env& env) {
  api::GroupSet req;
  req.group.name = env.Str("name");
  req.group.type = env.Str("type");
  req.group.proxies = Members(env.Strs("proxies"));
  req.group.use = env.Strs("use");
  req.group.filter = env.Str("filter");
  req.group.include_all = env.Bool("include-all");
  req.group.country = env.Str("country");
  req.group.strategy = env.Str("strategy");
  req.group.url = env.Str("url");
  req.group.interval = env.Str("interval");
  req.group.timeout = env.Int("timeout");
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPostGroupsSet, req);
}

// The answer is read as a core::GroupProbe, where set, remove and select expect an api::Change;
// that is why this command has a renderer of its own, HumanGroupProbe.
api::Result<Value> GroupProbeRun(const core::Context& ctx, Env& env) {
  api::GroupProbeRequest req{.group = env.Str("group"), .dest = env.Str("dest"), .dry_run = DryRun(env)};
  return Do<core::GroupProbe>(ctx, env, api::routes::kPostGroupsProbe, req);
}

api::Result<Value> GroupRemoveRun(const core::Context& ctx, Env& env) {
  api::GroupRemove req{.name = env.Str("name"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostGroupsRemove, req);
}

api::Result<Value> GroupSelectRun(const core::Context& ctx, Env& env) {
  api::SelectRequest req{.group = env.Str("group"), .member = env.Str("member"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostGroupsSelect, req);
}

// Describes one member by the first state that applies: untested, down, then healthy. A down
// member shows its score and the reason but no rate or latency. A healthy one with score 92,
// success rate 0.98 and 41 ms reads "92 (98%, 41 ms)".
std::string ScoreText(const core::GroupState& g, const std::string& member) {
  const auto it = g.scores.find(member);
  // An entry without samples is treated like no entry, so its score is not shown as if it had been
  // measured.
  if (it == g.scores.end() || it->second.samples == 0) return "(not tested)";
  const core::MemberScore& s = it->second;
  if (s.down) {
    if (s.down_reason == "failures") {
      return strfmt::Sprintf("%d, down: %d connection failures in a row", s.score, s.failures);
    }
    if (s.down_reason == "check") return strfmt::Sprintf("%d, down: health check failed", s.score);
    // Any other reason, including an empty one, still reports the member as down, just without a
    // cause.
    return strfmt::Sprintf("%d, down", s.score);
  }
  std::vector<std::string> parts;
  // With few results a percentage would say little, so "just started" takes its place.
  if (s.few) {
    parts.push_back("just started");
  } else {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.0f%%", s.success_rate * 100);
    parts.push_back(rate);
  }
  // Zero means there is no latency to show; the part is left out, as in "55 (just started)".
  if (s.latency_ms > 0) parts.push_back(std::to_string(s.latency_ms) + " ms");
  return strfmt::Sprintf("%d (%s)", s.score, text::Join(parts, ", "));
}

// Prints two lines per group, then up to two more for the last switch and the site moves. A value
// that is not a list of groups never reaches the lambda, because Render prints it as JSON instead.
void HumanGroups(std::string& out, const Value& v) {
  Render<std::vector<core::GroupState>>(out, v, [&](const std::vector<core::GroupState>& groups) {
    // The header mirrors a group's two lines.
    if (!groups.empty()) out += "GROUP (TYPE) → SELECTED\n    MEMBERS\n";
    for (const core::GroupState& g : groups) {
      std::vector<std::string> members;
      // A group without any scores lists bare names. Once at least one member has a score, the
      // ones without show "(not tested)", so an unscored member looks different in the two kinds
      // of group.
      for (const std::string& m : g.members) members.push_back(g.scores.empty() ? m : m + " " + ScoreText(g, m));
      out += g.name + " (" + g.type + ") → " + g.selected + "\n    " + text::Join(members, " · ") + "\n";
      if (g.last_switch) {
        const core::GroupSwitch& sw = *g.last_switch;
        const std::string at = LocalTime(sw.at, "%H:%M");
        // An empty from means there was no earlier choice, so the line says "first chose" instead
        // of showing an arrow that starts at nothing.
        if (sw.from.empty()) {
          out += "    first chose " + sw.to + " at " + at + ": " + sw.reason + "\n";
        } else {
          out += "    last switch " + at + ": " + sw.from + " → " + sw.to + ", " + sw.reason + "\n";
        }
      }
      if (g.site_moves > 0) {
        out += strfmt::Sprintf("    %d site(s) moved to a faster line for them in the last hour\n", g.site_moves);
      }
    }
  });
}

// Prints the destination, the member Auto uses and why, the fastest member, and then one row per
// member. A dry run leaves out the fastest line, and its rows carry scores without timings.
void HumanGroupProbe(std::string& out, const Value& v) {
  Render<core::GroupProbe>(out, v, [&](const core::GroupProbe& p) {
    out += std::string(p.dry_run ? "[dry-run] " : "") + p.dest + " through " + p.group + " (" + p.kind +
           ", scored as " + p.key + ")\n";
    if (!p.pick.empty()) {
      out += "Auto uses " + p.pick + ": " + p.pick_reason + "\n";
    } else {
      out += "Auto has no member for it yet: " + p.pick_reason + "\n";
    }
    if (!p.dry_run) {
      // Has to be tested before the comparison with the pick: when both are empty they are equal,
      // and the text would claim that Auto agrees.
      if (p.fastest.empty()) {
        out += "every member failed\n";
      } else if (p.fastest == p.pick) {
        out += "fastest: " + p.fastest + " (Auto agrees)\n";
      } else {
        out += "fastest: " + p.fastest + " (Auto uses " + p.pick + ")\n";
      }
    }
    for (const core::GroupProbeMember& m : p.members) {
      // Marks the row of the member in use. If the pick is empty or is no longer among the
      // members, no row gets the star.
      const std::string mark = !p.pick.empty() && m.member == p.pick ? "*" : " ";
      const std::string down = m.down ? "  down for it" : "";
      // The order matters: a dry run shows only scores even if the answer carries times or errors,
      // and a failed member shows its error in place of a time.
      if (p.dry_run) {
        out += mark + " " + PadRight(m.member, 28) + "  score " + PadLeft(std::to_string(m.score), 3) + down + "\n";
      } else if (!m.error.empty()) {
        out += mark + " " + PadRight(m.member, 28) + "  ✗ " + m.error + "  (score " + std::to_string(m.score) +
               down + ")\n";
      } else {
        // Names are padded to 28 code points and times to 5, so 40 and 1234 ms end in the same
        // column. Longer names are not cut and push their row to the right.
        out += mark + " " + PadRight(m.member, 28) + " " + PadLeft(std::to_string(m.ms), 5) + " ms  (score " +
               std::to_string(m.score) + down + ")\n";
      }
    }
  });
}

// --- the rows of these commands ---

using rows::Need;
using rows::Number;
using rows::OneOf;
using rows::Switch;
using rows::Text;
using rows::Texts;

std::vector<Command> GroupRows() {
  std::vector<Command> r;
  // The only row here that carries its own run function; the other verbs get their handlers by
  // name in RegisterGroup.
  r.push_back({
      .noun = "group",
      .verb = "list",
      .summary = "list policy groups with their members and current choice",
      .run = Get<api::List<core::GroupState>>(api::routes::kGetGroups),
  });
  // The allowed types and strategies are spelled out in the help text and again in the OneOf
  // lists, so a new value has to be added in both places.
  r.push_back({
      .noun = "group",
      .verb = "set",
      .summary = "add a policy group or replace the one with this name: select, url-test (fastest), fallback, "
                 "load-balance or smart (best recent results); saves a recovery point first",
      .flags =
          {
              Need(Text("name", "group name")),
              Need(OneOf(Text("type", "select, url-test, fallback, load-balance or smart"),
                         std::vector<std::string>{"select", "url-test", "fallback", "load-balance", "smart"})),
              Texts("proxies", "members: nodes, groups, DIRECT or REJECT (repeat or comma-separate)"),
              Texts("use", "add every node of these subscriptions"),
              Text("filter", "with --use: keep only nodes whose name matches this regex"),
              Switch("include-all", "add every node"),
              Text("country", "add every node that exits in this country (ISO code, as measured)"),
              OneOf(Text("strategy", "load-balance: round-robin (default) or consistent-hashing"),
                    std::vector<std::string>{"round-robin", "consistent-hashing"}),
              Text("url", "url-test, fallback, load-balance, smart: health check URL"),
              Text("interval", "health check interval, e.g. 5m"),
              Number("timeout", "fallback, smart: milliseconds one health check may take (default 5000)"),
          },
      .dry_run = true,
      .example = "ostrel group set --name Balance --type load-balance --proxies hk-01,jp-01 --strategy "
                 "consistent-hashing",
      .human = HumanChange,
  });
  // Has no human renderer in the row; RegisterGroup supplies it together with the handler.
  r.push_back({
      .noun = "group",
      .verb = "probe",
      .summary = "for one site, time a TLS handshake through every member of a smart (Auto) group, next to the "
                 "member Auto uses for it now and why; records nothing",
      .flags =
          {
              Need(Text("group", "a smart group")),
              Need(Text("dest", "host:port (port 80: an HTTP HEAD answer is timed instead)")),
          },
      .dry_run = true,
      .example = "ostrel group probe --group Auto --dest chat.site.test:443",
      .examples = {"ostrel group probe --group Auto --dest chat.site.test:443 --dry-run"},
  });
  r.push_back({
      .noun = "group",
      .verb = "remove",
      .summary = "remove a policy group; refused, listing them, while other groups, chains, rules or network "
                 "policies still use it",
      .flags = {Need(Text("name", "group name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "group",
      .verb = "select",
      .summary = "pick the member a select group uses (live, persisted)",
      .flags =
          {
              Need(Text("group", "group name")),
              Need(Text("member", "node, group or DIRECT")),
          },
      .dry_run = true,
      .example = "ostrel group select --group Proxy --member \"HK 01\"",
      .human = HumanChange,
  });
  return r;
}

}  // namespace

// The "noun verb" strings must match the rows above. List passes nullptr as its handler because
// its row already has one and only the renderer is added. Set, remove and select pass no renderer,
// since their rows name HumanChange.
void RegisterGroup() {
  RegisterRows(GroupRows());
  Register("group list", nullptr, HumanGroups);
  Register("group set", GroupSetRun);
  Register("group probe", GroupProbeRun, HumanGroupProbe);
  Register("group remove", GroupRemoveRun);
  Register("group select", GroupSelectRun);
}

}  // namespace ostrel::cli::commands
