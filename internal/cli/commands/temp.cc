// Temporary rules: the list, extend and remove.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/api/network.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

using api::TempChange;
using api::TempRule;
using api::TempRules;

// Passes the flags on as typed. Nothing here demands --for or --until or rejects both together;
// with neither, the request still goes out and carries the id.
api::Result<Value> TempExtendRun(const core::Context& ctx, Env& env) {
  TempChange req{.id = env.Str("id"), .dry_run = DryRun(env), .for_ = env.Str("for"), .until = env.Str("until")};
  return Do<api::Change>(ctx, env, api::routes::kPostTemporaryExtend, req);
}

// Uses the same request type as extend. for_ and until stay empty and do not appear in the body.
api::Result<Value> TempRemoveRun(const core::Context& ctx, Env& env) {
  TempChange req{.id = env.Str("id"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostTemporaryRemove, req);
}

// "2h0m0s", "59m0s", "0s", "-5m0s": the time left rounded to whole
// minutes, halves away from zero.
std::string TimeLeft(std::chrono::nanoseconds left) {
  using namespace std::chrono;
  // The count is signed. Rounding works on its absolute value, and the sign is put back when the
  // text is built.
  const std::int64_t ns = left.count();
  const std::int64_t minute = duration_cast<nanoseconds>(1min).count();
  std::int64_t minutes = std::llabs(ns) / minute;
  // Rounds up once the remainder is at least half a minute: 100 s is 1 minute with 40 s over, and
  // 80 >= 60 makes it 2. Exactly 30 s gives 1, and 20 s gives 0.
  if (std::llabs(ns) % minute * 2 >= minute) ++minutes;
  // Tests the rounded value, so 20 s past the end also gives "0s" and no lone minus sign appears.
  if (minutes == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // Hours are not folded into days: 1590 minutes become "26h30m0s". Under an hour this part is
  // left out.
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h";
  // Minutes are not zero-padded, and the seconds are a fixed "0s" because the value is already in
  // whole minutes.
  out += std::to_string(minutes % 60) + "m0s";
  return out;
}

// Prints one line per rule, in the order of the answer; nothing is sorted here.
void HumanTemp(std::string& out, const Value& v) {
  Render<TempRules>(out, v, [&](const TempRules& t) {
    if (t.rules.empty()) {
      out += "no temporary rules\n";
      return;
    }
    // Read once before the loop, so that all rows measure their time left from the same moment.
    const core::Instant now(Now());
    for (const TempRule& r : t.rules) {
      // The end time is shown in local time, but the time left is a difference of two instants and
      // does not depend on the zone. A rule whose end has passed shows a negative time, such as
      // "in -5m0s".
      out += r.id + "  " + r.text + "  ends " + LocalTime(r.expires, "%b %-d %H:%M") + " (in " +
             TimeLeft(r.expires.at - now.at) + ")\n";
    }
  });
}

// Builds the table's rules from two sources: the --rule values first, in order, then the lines of
// --file. If both are given they are sent together, so a MATCH given with --rule would stand
// before the file's lines.
api::Result<Value> SubRuleSetRun(const core::Context& ctx, Env& env) {
  api::SubRuleSet req{.name = env.Str("name"), .rules = env.Strs("rule"), .dry_run = DryRun(env)};
  if (!env.Str("file").empty()) {
    OSTREL_TRY_ASSIGN(std::string text, ReadInput(env, "file"));
    // CR LF counts as LF; every piece goes, empty ones too (the service drops them).
    const std::vector<std::string_view> lines = text::SplitLines(text);
    // The pieces are views into text, which must stay alive and unchanged until the loop ends.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      // The last piece has no line feed after it, so a CR at its end is not half of a CR LF and
      // stays. For example "a\r\nb\r" gives "a" and "b\r".
      if (i + 1 < lines.size() && line.ends_with('\r')) line.remove_suffix(1);
      req.rules.emplace_back(line);
    }
  }
  return Do<api::Change>(ctx, env, api::routes::kPostSubRulesSet, req);
}

// Whether the table is still in use is not checked here; the request carries the name and, if
// asked for, the dry run.
api::Result<Value> SubRuleRemoveRun(const core::Context& ctx, Env& env) {
  api::SubRuleRemove req{.name = env.Str("name"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostSubRulesRemove, req);
}

// Writes a heading with the users of each table, then its numbered rules, then a note if the last
// rule is not a MATCH.
void HumanSubRules(std::string& out, const Value& v) {
  Render<std::vector<api::SubRuleTable>>(out, v, [&](const std::vector<api::SubRuleTable>& tables) {
    if (tables.empty()) {
      out += "no sub-rule tables\n";
      return;
    }
    for (const api::SubRuleTable& t : tables) {
      // Listeners are named one by one, while SUB-RULE rules appear as a count. With neither, the
      // table is marked "unused".
      std::vector<std::string> users;
      for (const std::string& l : t.listeners) users.push_back("listener " + l);
      if (t.sub_rules > 0) users.push_back(strfmt::Sprintf("%d SUB-RULE rule(s)", t.sub_rules));
      if (users.empty()) users.push_back("unused");
      out += t.name + " (" + text::Join(users, ", ") + ")\n";
      // Numbering starts at 0 in a column three wide, so the rule text begins at the seventh
      // column. The note below is indented by six spaces to line up with it.
      for (std::size_t i = 0; i < t.rules.size(); ++i) out += strfmt::Sprintf("  %3d %s\n", i, t.rules[i]);
      // The empty test must come first, because back() on an empty vector is undefined. The
      // upper-casing lets "match,Proxy" count, and just the last rule is looked at, so a MATCH
      // higher up does not prevent the note.
      if (t.rules.empty() || !text::AsciiUpper(t.rules.back()).starts_with("MATCH,")) {
        out += "      (no MATCH: falls back to the main rules)\n";
      }
    }
  });
}

// --- the rows of these commands ---

using rows::Need;
using rows::Text;
using rows::Texts;

// Describes the commands as data. The two lists carry their own run, a plain read of a route; the
// commands that change something have none here and get their handler in RegisterTemp.
std::vector<Command> TempRows() {
  std::vector<Command> r;
  // The answer is held as a tree, and HumanTemp reads it as TempRules when text is wanted.
  r.push_back({
      .noun = "temp",
      .verb = "list",
      .summary = "temporary rules in force (made with `rule add --ttl` or `--until`), the soonest to end first",
      .run = Get<tree::Tree>(api::routes::kGetTemporary),
  });
  // Only the id is marked as needed; --for and --until are both optional on this row.
  r.push_back({
      .noun = "temp",
      .verb = "extend",
      .summary = "change when a temporary rule ends",
      .flags =
          {
              Need(Text("id", "from `ostrel temp list`")),
              Text("for", "from now: 30m, 2h, 1d"),
              Text("until", "or until this time (RFC 3339)"),
          },
      .dry_run = true,
      .example = "ostrel temp extend --id 3f2a9c01 --for 1h",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "temp",
      .verb = "remove",
      .summary = "end a temporary rule now",
      .flags = {Need(Text("id", "from `ostrel temp list`"))},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "subrule",
      .verb = "list",
      .summary = "list sub-rule tables (named rule tables that listeners and SUB-RULE rules use) with their rules "
                 "and users",
      .run = Get<tree::Tree>(api::routes::kGetSubRules),
  });
  // Neither --rule nor --file is marked as needed. With both missing, the handler sends an empty
  // list of rules.
  r.push_back({
      .noun = "subrule",
      .verb = "set",
      .summary = "add a sub-rule table or replace its rules (in the syntax of rules; without a final MATCH, what it "
                 "does not match falls back to the main rules); saves a recovery point first",
      .flags =
          {
              Need(Text("name", "table name (letters, digits, - or _)")),
              Texts("rule", "a rule line, in order (repeatable)"),
              Text("file", "rule lines, one per line (- for stdin); instead of --rule"),
          },
      .dry_run = true,
      .example = "ostrel subrule set --name work --rule DOMAIN-SUFFIX,corp.test,DIRECT --rule MATCH,Proxy --dry-run",
      .examples = {"ostrel subrule set --name work --file work-rules.txt"},
      .human = HumanChange,
  });
  r.push_back({
      .noun = "subrule",
      .verb = "remove",
      .summary = "remove a sub-rule table; refused, listing them, while listeners or SUB-RULE rules still use it",
      .flags = {Need(Text("name", "table name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

}  // namespace

// Joins the rows with their code by "noun verb", so a command renamed in TempRows must be renamed
// here too. nullptr stands where the row already has its run; the rows without a renderer here
// name HumanChange themselves.
void RegisterTemp() {
  RegisterRows(TempRows());
  Register("subrule list", nullptr, HumanSubRules);
  Register("subrule set", SubRuleSetRun);
  Register("subrule remove", SubRuleRemoveRun);
  Register("temp list", nullptr, HumanTemp);
  Register("temp extend", TempExtendRun);
  Register("temp remove", TempRemoveRun);
}

}  // namespace ostrel::cli::commands
