// The rule noun (list, types, check, set, add, move, remove) and
// `route explain`.

#include <optional>
#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/failure/try.h"
#include "internal/route/route.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

// The request bodies and the answers are the service's own records.
using api::RuleAdd;
using api::RuleCheck;
using api::RuleCheckResult;
using api::RuleInfo;
using api::RuleList;
using api::RuleMove;
using api::RuleRemove;
using api::RuleTypes;
using api::RuleUpdate;

// Keeps the answer as a raw tree and decodes a typed copy only to read the verdict. The tree
// itself is what gets returned, so fields RuleCheckResult doesn't declare still reach the output.
api::Result<Value> RuleCheckRun(const core::Context& ctx, Env& env) {
  RuleCheck req{.rule = env.Str("rule")};
  // -1 is the row's default and stands for "not given": the request then has no index at all. 0 is
  // a real index and must be sent, so the test is >= 0 and not > 0.
  if (env.Int("index") >= 0) req.index = env.Int("index");
  tree::Tree answer;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostRulesCheck, req, &answer));
  auto result = tree::Decode<RuleCheckResult>(answer);
  // An answer that doesn't decode is reported as an internal error, apart from the bad request a
  // rejected rule gives below.
  if (!result) return std::unexpected(api::Internal(result.error()));
  // A rejected rule is a usage error of the command, whatever the service found.
  if (!result->ok) return std::unexpected(BadRequest(result->error, result->suggestion));
  // Moving the tree is fine here: result is a decoded record of its own and isn't read again.
  return Value::Json(std::move(answer));
}

// --index isn't marked Need in its row, so leaving it out arrives here as -1 and is refused before
// any request goes out. Index 0, the first rule, passes.
api::Result<Value> RuleSetRun(const core::Context& ctx, Env& env) {
  if (env.Int("index") < 0) return std::unexpected(BadRequest("pass --index", "`ostrel rule list` shows indexes"));
  RuleUpdate req{.index = env.Int("index"), .rule = env.Str("rule"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostRulesUpdate, req);
}

// Passes its values on without checking them: position may be -1 (just before MATCH), and ttl and
// until travel as the text the user typed. The field is for_ because `for` is a keyword; in the
// body its key is "for". Position 0 is sent too, though it is the default.
api::Result<Value> RuleAddRun(const core::Context& ctx, Env& env) {
  RuleAdd req{.rule = env.Str("rule"),
              .position = env.Int("position"),
              .dry_run = DryRun(env),
              .for_ = env.Str("ttl"),
              .until = env.Str("until")};
  return Do<api::Change>(ctx, env, api::routes::kPostRulesAdd, req);
}

// Does no check of its own: without flags it sends from -1 and to -1 and leaves the verdict to the
// service.
api::Result<Value> RuleMoveRun(const core::Context& ctx, Env& env) {
  RuleMove req{.from = env.Int("from"), .to = env.Int("to"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostRulesMove, req);
}

// Text or index is enough to name the rule, so neither flag is marked Need and only the lack of
// both is refused. When both are given, both are sent.
api::Result<Value> RuleRemoveRun(const core::Context& ctx, Env& env) {
  const std::int64_t index = env.Int("index");
  if (index < 0 && env.Str("rule").empty()) return std::unexpected(BadRequest("pass --rule or --index"));
  RuleRemove req{.rule = env.Str("rule"), .dry_run = DryRun(env)};
  // Set only for a real index, so that removing by text sends no index key instead of a -1.
  if (index >= 0) req.index = index;
  return Do<api::Change>(ctx, env, api::routes::kPostRulesRemove, req);
}

// Copies the flags one to one. Flags left out add nothing to the body: --host alone sends just
// {"host":...}. A repeated --ip collects into ips in the order given.
api::Result<Value> RouteExplainRun(const core::Context& ctx, Env& env) {
  api::ExplainRequest req;
  req.host = env.Str("host");
  req.port = env.Int("port");
  req.src_port = env.Int("src-port");
  req.protocol = env.Str("protocol");
  req.network = env.Str("network");
  req.process = env.Str("process");
  req.user = env.Str("user");
  req.listener = env.Str("listener");
  req.in_port = env.Int("in-port");
  req.ips = env.Strs("ip");
  req.resolve = env.Bool("resolve");
  req.verbose = env.Bool("verbose");
  return Do<tree::Tree>(ctx, env, api::routes::kPostRouteExplain, req);
}

// Merges two lists into one listing: the indexed rules, and the temporary lines, each placed by
// its `before`, the index of the rule it stands in front of.
void HumanRules(std::string& out, const Value& v) {
  Render<RuleList>(out, v, [&](const RuleList& list) {
    // Temporary rules have no index: they are no lines of the profile.
    auto temporary_before = [&](std::size_t i) {
      // The whole temporary list is scanned for each position, so it needs no sorting, and lines
      // with the same `before` keep their order.
      for (const api::TemporaryLine& t : list.temporary) {
        // The second half catches positions past the end, and only on the final call. With 2
        // rules, a line with before 5 matches no i of 0 to 2 by equality, but at i == 2 it is
        // printed after the last rule. Each line therefore appears exactly once.
        const bool here = static_cast<std::size_t>(t.before) == i ||
                          (i == list.rules.size() && static_cast<std::size_t>(t.before) > i);
        if (!here) continue;
        out += "  -  " + t.line + "  (temporary " + t.id;
        // A zero time means no end is known, and the "ends" part is left out.
        if (!t.expires.IsZero()) out += ", ends " + LocalTime(t.expires, "%b %-d %H:%M");
        out += ")\n";
      }
    };
    for (std::size_t i = 0; i < list.rules.size(); ++i) {
      // Must run before rule i is written, so that a temporary line appears above the rule it
      // comes ahead of.
      temporary_before(i);
      const RuleInfo& r = list.rules[i];
      // The index takes three columns, the same width as the "  -" of a temporary line, which
      // keeps the rule texts aligned. It is also the number that the --index, --from and --to
      // flags take.
      out += PadLeft(std::to_string(i), 3) + "  " + r.line;
      // An error wins over the device mark: a faulty device rule shows only its error.
      if (!r.error.empty()) {
        out += "  (error: " + r.error + ")";
      } else if (r.source == "device") {
        out += "  (device)";
      }
      out += "\n";
    }
    // One call past the last index picks up lines at or beyond the end. With no rules at all it is
    // the only call, and prints every temporary line.
    temporary_before(list.rules.size());
  });
}

// Type and kind are padded to 15 and 9 columns to line up the examples. The policies line is
// written even when no types came back; the rule sets line only when there are some.
void HumanRuleTypes(std::string& out, const Value& v) {
  Render<RuleTypes>(out, v, [&](const RuleTypes& t) {
    for (const profile::RuleTypeInfo& r : t.types) {
      out += PadRight(r.type, 15) + " " + PadRight(r.kind, 9) + " " + r.example + (r.no_resolve ? "  [no-resolve]" : "") +
             "\n";
    }
    out += "\npolicies:  " + text::Join(t.policies, ", ") + "\n";
    if (!t.rule_sets.empty()) out += "rule sets: " + text::Join(t.rule_sets, ", ") + "\n";
  });
}

// Sees accepted rules only, since RuleCheckRun turns a rejection into an error. The rule is
// optional in the answer; without it the line is just "ok" and its padding.
void HumanRuleCheck(std::string& out, const Value& v) {
  Render<RuleCheckResult>(out, v, [&](const RuleCheckResult& r) {
    out += "ok  " + (r.rule ? r.rule->line : std::string()) + "\n";
  });
}

// Writes the summary lines first, with labels filled to seven columns, then the single steps.
// Empty parts are skipped, except for the route line, which is always written.
void HumanExplain(std::string& out, const Value& v) {
  Render<route::Explanation>(out, v, [&](const route::Explanation& e) {
    if (!e.listener.empty()) out += "in     listener " + e.listener + "\n";
    // No rule means the mode alone decided, as in global mode, so the mode is shown in place of a
    // rule.
    if (e.rule.empty()) {
      out += "mode   " + e.mode + "\n";
    } else if (!e.sub_rule.empty()) {
      out += "rule   " + e.rule + " (sub-rule table " + e.sub_rule + ")\n";
    } else {
      out += "rule   " + e.rule + "\n";
    }
    if (!e.note.empty()) out += "note   " + e.note + "\n";
    out += "route  " + text::Join(e.chain, " → ") + "\n";
    // e.via holds only the hops before the node, so the node is added at the end: via HK, JP with
    // node US reads "HK → JP → US".
    if (!e.via.empty()) out += "via    " + text::Join(e.via, " → ") + " → " + e.node + "\n";
    // Rules that couldn't be judged are listed ahead of the steps, because one of them might have
    // changed the result. %q quotes the rule and escapes quotes inside it.
    for (const route::Step& s : e.uncertain) {
      out += strfmt::Sprintf("note   rule %d %q not evaluated: %s\n", s.index, s.rule, s.note);
    }
    for (const route::Step& s : e.steps) {
      // A step from a sub-rule table carries the table's name in front, since its index counts
      // within some table and would be unclear alone: "T: DOMAIN,a,T".
      std::string step = s.table.empty() ? s.rule : s.table + ": " + s.rule;
      if (!s.note.empty()) step += "  (" + s.note + ")";
      out += "  " + PadLeft(std::to_string(s.index), 3) + " " + PadRight(s.result, 9) + " " + step + "\n";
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

// Describes the flags and help of each command. list and types only fetch, so they carry their
// .run here; the others get a handler in RegisterRule. The "-1" defaults matter to those handlers,
// which read a negative index as not given.
std::vector<Command> RuleRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "rule",
      .verb = "list",
      .summary = "list rules in match order",
      .run = Get<tree::Tree>(api::routes::kGetRules),
  });
  r.push_back({
      .noun = "rule",
      .verb = "types",
      .summary = "list rule types, and the policies and rule sets rules can name",
      .run = Get<tree::Tree>(api::routes::kGetRulesTypes),
  });
  // Has no dry_run, as a check saves nothing. The default of --index must stay negative, or each
  // plain check would count as a replacement for some rule.
  r.push_back({
      .noun = "rule",
      .verb = "check",
      .summary = "check a rule's syntax, policy and rule sets without saving it",
      .flags =
          {
              Need(Text("rule", "rule text, e.g. DOMAIN-SUFFIX,site.test,Proxy")),
              Number("index", "check it as a replacement for this rule", "-1"),
          },
      .example = "ostrel rule check --rule 'AND,((DOMAIN-SUFFIX,site.test),(NETWORK,udp)),REJECT'",
  });
  r.push_back({
      .noun = "rule",
      .verb = "set",
      .summary = "replace the rule at an index (the final MATCH rule can change its policy)",
      .flags =
          {
              Number("index", "rule index from `ostrel rule list`", "-1"),
              Need(Text("rule", "new rule text")),
          },
      .dry_run = true,
      .example = "ostrel rule set --index 3 --rule DOMAIN-SUFFIX,site.test,US",
      .human = HumanChange,
  });
  // Position 0 puts the rule first among the user's own, which makes it win because rules match in
  // order.
  r.push_back({
      .noun = "rule",
      .verb = "add",
      .summary = "insert a rule (default: top, after device rules, so it wins)",
      .flags =
          {
              Need(Text("rule", "TYPE,VALUE,POLICY e.g. PROCESS-NAME,Cursor,US")),
              Number("position", "index to insert at; -1 = just before MATCH", "0"),
              Text("ttl", "temporary: for how long (30m, 2h, 1d); goes before your rules and is undone by itself"),
              Text("until", "temporary: until this time (RFC 3339)"),
          },
      .dry_run = true,
      .example = "ostrel rule add --rule DOMAIN-SUFFIX,site.test,US --ttl 2h",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "rule",
      .verb = "move",
      .summary = "reorder rules: earlier rules win",
      .flags =
          {
              Number("from", "current index (from `ostrel rule list`)", "-1"),
              Number("to", "new index", "-1"),
          },
      .dry_run = true,
      .example = "ostrel rule move --from 5 --to 0",
      .human = HumanChange,
  });
  // Neither flag can be marked Need, because each is optional when the other is given;
  // RuleRemoveRun enforces that one is there.
  r.push_back({
      .noun = "rule",
      .verb = "remove",
      .summary = "remove a rule by its text or index",
      .flags =
          {
              Text("rule", "exact rule text"),
              Number("index", "rule index from `ostrel rule list`", "-1"),
          },
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "route",
      .verb = "explain",
      .summary = "show which rule, group and node a request would use, and why",
      .flags =
          {
              Need(Text("host", "domain or IP")),
              Number("port", "destination port"),
              Number("src-port", "client source port"),
              Text("protocol", "sniffed HTTP, HTTPS (TLS) or QUIC"),
              OneOf(Text("network", "tcp or udp"), std::vector<std::string>{"tcp", "udp"}),
              Text("process", "process name or path"),
              Text("user", "browser-profile proxy username"),
              Text("listener", "the listener the request comes in on (default: the main port)"),
              Number("in-port", "the local port the request comes in on (a listener's or Ostrel's own)"),
              Texts("ip", "resolved IP of host (instead of --resolve)"),
              Switch("resolve", "resolve host with the system resolver for IP rules"),
              Switch("verbose", "show every rule checked"),
          },
      .example = "ostrel route explain --host api.site.test --process Cursor",
  });
  return r;
}

}  // namespace

// Adds the rows, then binds handlers and renderers by "noun verb", which must match a row's
// spelling exactly. list and types pass nullptr as handler because their rows bring one. Commands
// bound without a renderer here have HumanChange in their row.
void RegisterRule() {
  RegisterRows(RuleRows());
  Register("rule list", nullptr, HumanRules);
  Register("rule types", nullptr, HumanRuleTypes);
  Register("rule check", RuleCheckRun, HumanRuleCheck);
  Register("rule set", RuleSetRun);
  Register("rule add", RuleAddRun);
  Register("rule move", RuleMoveRun);
  Register("rule remove", RuleRemoveRun);
  Register("route explain", RouteExplainRun, HumanExplain);
}

}  // namespace ostrel::cli::commands
