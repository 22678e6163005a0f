// The rule noun (list, types, check, set, add, move, remove) and
// `route explain`.

#include <optional>
#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/failure/try.h"
#include "internal/route/route.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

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

api::Result<Value> RuleCheckRun(const core::Context& ctx, Env& env) {
  RuleCheck req{.rule = env.Str("rule")};
  if (env.Int("index") >= 0) req.index = env.Int("index");
  tree::Tree answer;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostRulesCheck, req, &answer));
  auto result = tree::Decode<RuleCheckResult>(answer);
  if (!result) return std::unexpected(api::Internal(result.error()));
  // A rejected rule is a usage error of the command, whatever the service found.
  if (!result->ok) return std::unexpected(BadRequest(result->error, result->suggestion));
  return Value::Json(std::move(answer));
}

api::Result<Value> RuleSetRun(const core::Context& ctx, Env& env) {
  if (env.Int("index") < 0) return std::unexpected(BadRequest("pass --index", "`ostrel rule list` shows indexes"));
  RuleUpdate req{.index = env.Int("index"), .rule = env.Str("rule"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostRulesUpdate, req);
}

api::Result<Value> RuleAddRun(const core::Context& ctx, Env& env) {
  RuleAdd req{.rule = env.Str("rule"),
              .position = env.Int("position"),
              .dry_run = DryRun(env),
              .for_ = env.Str("ttl"),
              .until = env.Str("until")};
  return Do<api::Change>(ctx, env, api::routes::kPostRulesAdd, req);
}

api::Result<Value> RuleMoveRun(const core::Context& ctx, Env& env) {
  RuleMove req{.from = env.Int("from"), .to = env.Int("to"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostRulesMove, req);
}

api::Result<Value> RuleRemoveRun(const core::Context& ctx, Env& env) {
  const std::int64_t index = env.Int("index");
  if (index < 0 && env.Str("rule").empty()) return std::unexpected(BadRequest("pass --rule or --index"));
  RuleRemove req{.rule = env.Str("rule"), .dry_run = DryRun(env)};
  if (index >= 0) req.index = index;
  return Do<api::Change>(ctx, env, api::routes::kPostRulesRemove, req);
}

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

void HumanRules(std::string& out, const Value& v) {
  Render<RuleList>(out, v, [&](const RuleList& list) {
    for (std::size_t i = 0; i < list.rules.size(); ++i) {
      const RuleInfo& r = list.rules[i];
      out += PadLeft(std::to_string(i), 3) + "  " + r.line;
      if (!r.error.empty()) {
        out += "  (error: " + r.error + ")";
      } else if (r.source == "device") {
        out += "  (device)";
      }
      out += "\n";
    }
  });
}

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

void HumanRuleCheck(std::string& out, const Value& v) {
  Render<RuleCheckResult>(out, v, [&](const RuleCheckResult& r) {
    out += "ok  " + (r.rule ? r.rule->line : std::string()) + "\n";
  });
}

void HumanExplain(std::string& out, const Value& v) {
  Render<route::Explanation>(out, v, [&](const route::Explanation& e) {
    if (!e.listener.empty()) out += "in     listener " + e.listener + "\n";
    if (e.rule.empty()) {
      out += "mode   " + e.mode + "\n";
    } else if (!e.sub_rule.empty()) {
      out += "rule   " + e.rule + " (sub-rule table " + e.sub_rule + ")\n";
    } else {
      out += "rule   " + e.rule + "\n";
    }
    if (!e.note.empty()) out += "note   " + e.note + "\n";
    out += "route  " + text::Join(e.chain, " → ") + "\n";
    if (!e.via.empty()) out += "via    " + text::Join(e.via, " → ") + " → " + e.node + "\n";
    for (const route::Step& s : e.uncertain) {
      out += strfmt::Sprintf("note   rule %d %q not evaluated: %s\n", s.index, s.rule, s.note);
    }
    for (const route::Step& s : e.steps) {
      std::string step = s.table.empty() ? s.rule : s.table + ": " + s.rule;
      if (!s.note.empty()) step += "  (" + s.note + ")";
      out += "  " + PadLeft(std::to_string(s.index), 3) + " " + PadRight(s.result, 9) + " " + step + "\n";
    }
  });
}

}  // namespace

void RegisterRule() {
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
