// Temporary rules: the list, extend and remove.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"

namespace ostrel::cli::commands {

namespace {

using api::TempChange;
using api::TempRule;
using api::TempRules;

api::Result<Value> TempExtendRun(const core::Context& ctx, Env& env) {
  TempChange req{.id = env.Str("id"), .dry_run = DryRun(env), .for_ = env.Str("for"), .until = env.Str("until")};
  return Do<api::Change>(ctx, env, api::routes::kPostTemporaryExtend, req);
}

api::Result<Value> TempRemoveRun(const core::Context& ctx, Env& env) {
  TempChange req{.id = env.Str("id"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostTemporaryRemove, req);
}

// "2h0m0s", "59m0s", "0s", "-5m0s": the time left rounded to whole
// minutes, halves away from zero.
std::string TimeLeft(std::chrono::nanoseconds left) {
  using namespace std::chrono;
  const std::int64_t ns = left.count();
  const std::int64_t minute = duration_cast<nanoseconds>(1min).count();
  std::int64_t minutes = std::llabs(ns) / minute;
  if (std::llabs(ns) % minute * 2 >= minute) ++minutes;
  if (minutes == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h";
  out += std::to_string(minutes % 60) + "m0s";
  return out;
}

void HumanTemp(std::string& out, const Value& v) {
  Render<TempRules>(out, v, [&](const TempRules& t) {
    if (t.rules.empty()) {
      out += "no temporary rules\n";
      return;
    }
    const core::Instant now(Now());
    for (const TempRule& r : t.rules) {
      out += r.id + "  " + r.text + "  ends " + LocalTime(r.expires, "%b %-d %H:%M") + " (in " +
             TimeLeft(r.expires.at - now.at) + ")\n";
    }
  });
}

}  // namespace

void RegisterTemp() {
  Register("temp list", nullptr, HumanTemp);
  Register("temp extend", TempExtendRun);
  Register("temp remove", TempRemoveRun);
}

}  // namespace ostrel::cli::commands
