// Service checks: `node unlock` starts one (the service answers at once and
// the command follows the run until its answer is in), `unlock list`,
// `unlock cancel` and `unlock update`.

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/unlock.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// How often a running check is asked after, and for how long at most (the
// service ends a run after 10 minutes).
constexpr auto kPollEvery = std::chrono::milliseconds(500);
// One minute longer than the service's own limit, so a run that uses its full time can still be
// seen to end before the command gives up.
constexpr auto kPollFor = std::chrono::minutes(11);

// --- handlers ---

api::Result<Value> NodeUnlockRun(const core::Context& ctx, Env& env) {
  // The dry-run flag travels inside the request, so a real check and a dry run take the same path
  // up to the answer.
  api::UnlockCheckRequest req{.nodes = env.Strs("node"),
                              .group = env.Str("group"),
                              .targets = env.Strs("target"),
                              .force = env.Bool("force"),
                              .dry_run = DryRun(env)};
  api::UnlockCheck answer;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostUnlockCheck, req, &answer));
  // Nothing to follow: the answer is already complete, or it names no job. Without a job id the
  // loop below could not tell this run's `last_check` from another one's.
  if (!answer.running || answer.job.empty()) return Value::Of(answer);
  // The run goes on in the service; its answer shows up in the state.
  const auto until = std::chrono::steady_clock::now() + kPollFor;
  // The steady clock keeps the deadline right when the wall clock is set. Passing the deadline is
  // no error: the loop just ends and the kept results are merged below.
  while (std::chrono::steady_clock::now() < until) {
    // Looked at once per turn, so a stop is noticed only after the current request and sleep are
    // over. It ends the waiting, not the run in the service.
    if (ctx.Done()) return std::unexpected(api::NewError(api::kUnavailable, "stopped waiting for the check",
                                                         "the check goes on: `ostrel unlock list` shows the results "
                                                         "kept so far",
                                                         true));
    // Declared inside the loop so that each turn starts from an empty state and keeps nothing of
    // the previous answer.
    api::UnlockState st;
    OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetUnlock, nullptr, &st));
    // This must come before the test of `running`. When job 7 ends, the state can say `running:
    // false` and carry job 7 in `last_check` at once; testing `running` first would leave the loop
    // and miss the answer.
    if (st.last_check && st.last_check->job == answer.job) return Value::Of(*st.last_check);
    if (!st.running) break;  // a later run replaced the answer; show what is kept
    std::this_thread::sleep_for(kPollEvery);
  }
  // Reached after the deadline, or when nothing runs and `last_check` belongs to another job. The
  // state is read anew because the loop's copy is gone.
  api::UnlockState st;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetUnlock, nullptr, &st));
  // Still true if the deadline passed during a run; the text then ends with the hint to use
  // `ostrel unlock list`.
  answer.running = st.running;
  // Refreshes the cells the first answer already has and adds none. If it holds A with netflix and
  // the state holds A with netflix and claude, only netflix is overwritten. `r` is a reference
  // into `answer`, so the assignment changes what is returned.
  for (auto& [line, services] : answer.results) {
    for (auto& [id, r] : services) {
      if (auto l = st.results.find(line); l != st.results.end() && l->second.contains(id)) r = l->second.at(id);
    }
  }
  return Value::Of(answer);
}

// Works on the raw tree instead of a typed state, so the keys beside `results` come out as the
// service sent them. The filter by line is applied here; the request carries no body.
api::Result<Value> UnlockListRun(const core::Context& ctx, Env& env) {
  tree::Tree answer;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetUnlock, nullptr, &answer));
  const std::vector<std::string>& names = env.Strs("node");
  if (names.empty() || !answer.is_object()) return Value::Json(std::move(answer));
  // Starts as an empty object, not null, so `results` stays an object when no name matches or the
  // service sent none.
  tree::Tree some = tree::Tree::object();
  if (auto all = answer.find("results"); all != answer.end() && all->is_object()) {
    for (const std::string& name : names) {
      // A name without results is skipped silently, and a name given twice writes the same key
      // again. With B and Z asked for and only B known, the outcome holds just B.
      if (auto it = all->find(name); it != all->end()) some[name] = *it;
    }
  }
  // Replaced only after the loop, because `all` and `it` point into the old `results`.
  answer["results"] = std::move(some);
  return Value::Json(std::move(answer));
}

api::Result<Value> UnlockUpdateRun(const core::Context& ctx, Env& env) {
  // Without `--url` the body is an empty object, which leaves the choice of address to the
  // service.
  api::UnlockUpdateRequest req{.url = env.Str("url"), .dry_run = DryRun(env)};
  return Do<api::UnlockUpdate>(ctx, env, api::routes::kPostUnlockUpdate, req);
}

// --- renderers ---

// One line per line (proxy): its services' verdicts, marks and regions.
// Ids in `order` come first in its order, the rest by name.
void HumanUnlockResults(std::string& out, const api::UnlockResults& results, const std::vector<std::string>& order) {
  // An id missing from `order` gets `order.size()`, one past the last real place, so all such ids
  // tie behind the listed ones. With an empty `order` every id gets 0 and the name alone decides.
  const auto place = [&](const std::string& id) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), id) - order.begin());
  };
  for (const auto& [line, services] : results) {
    std::vector<std::string> ids;
    for (const auto& [id, r] : services) ids.push_back(id);
    // Place first, name on a tie. For the order netflix, claude, the ids zeta, claude, alpha,
    // netflix get 2, 1, 2, 0 and come out as netflix, claude, alpha, zeta.
    std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
      const std::size_t pa = place(a), pb = place(b);
      return pa != pb ? pa < pb : a < b;
    });
    std::vector<std::string> parts;
    for (const auto& id : ids) {
      const api::UnlockResult& r = services.at(id);
      std::string part = id;
      // An available service gets no mark, and neither does a status not named here: its id stands
      // alone, followed by the region if there is one.
      if (r.status == "error") {
        part += " ! " + r.error;
      } else if (r.status == "blocked") {
        part += " ✗";
      } else if (r.status == "partial") {
        part += " (own titles)";
      } else if (r.status == "unknown") {
        part += " ?";
      }
      // A region is left out for `error` and `unknown` even when the service sent one, since no
      // verdict goes with it. A blocked service keeps its region, as in `netflix ✗ JP`.
      if (r.status != "error" && r.status != "unknown" && !r.region.empty()) part += " " + r.region;
      parts.push_back(std::move(part));
    }
    out += strfmt::Sprintf("%s: %s\n", line, text::Join(parts, " · "));
  }
}

void HumanUnlockCheck(std::string& out, const Value& v) {
  Render<api::UnlockCheck>(out, v, [&](const api::UnlockCheck& c) {
    // A dry run reads `pending`, what would be asked, and a real check reads `results`. The notes
    // after this branch apply to both, so a dry run can also end with the count of reused results.
    if (c.dry_run) {
      for (const auto& [line, ids] : c.pending) out += strfmt::Sprintf("would check %s: %s\n", line, text::Join(ids, ", "));
      if (c.pending.empty()) out += "nothing to check: every result is recent\n";
    } else {
      if (c.results.empty()) out += "no lines checked\n";
      // No order is passed, so the services of a line are sorted by name.
      HumanUnlockResults(out, c.results, {});
    }
    if (c.canceled) out += "the check was stopped before the end; what it had not checked is not kept\n";
    if (c.running) out += "the check goes on in Ostrel: `ostrel unlock list` shows the results kept so far\n";
    // Counts services, not lines: `{"B":["c","d"]}` gives 2. The sum is 64 bits wide to fit the
    // `%d` of this formatter, as the casts elsewhere do.
    std::int64_t reused = 0;
    for (const auto& [line, ids] : c.skipped) reused += static_cast<std::int64_t>(ids.size());
    if (reused > 0) out += strfmt::Sprintf("%d results reused (checked recently; --force asks again)\n", reused);
    if (!c.rate_limited.empty()) {
      out += strfmt::Sprintf("asked to slow down: %s (try again later)\n", text::Join(c.rate_limited, ", "));
    }
  });
}

void HumanUnlockList(std::string& out, const Value& v) {
  Render<api::UnlockState>(out, v, [&](const api::UnlockState& st) {
    // Filled while the services are printed, so each line's results below follow the same order as
    // the list above them.
    std::vector<std::string> order;
    for (const auto& t : st.targets) {
      // Ids are padded to 16 columns and one space follows, so the names line up: `netflix` is
      // followed by ten spaces.
      out += strfmt::Sprintf("%s %s (%s)\n", PadRight(t.id, 16), t.name, t.category);
      order.push_back(t.id);
    }
    // A built-in list is named without a date; any other source is shown with the local time of
    // its last update.
    if (st.list.source == "builtin") {
      out += "list: built in\n";
    } else {
      out += strfmt::Sprintf("list: %s, %s\n", st.list.source, LocalTime(st.list.updated, "%Y-%m-%d %H:%M"));
    }
    // The blank line belongs to the results, so output without them ends right after the list's
    // source.
    if (!st.results.empty()) {
      out += "\n";
      HumanUnlockResults(out, st.results, order);
    }
  });
}

void HumanUnlockCancel(std::string& out, const Value& v) {
  Render<api::UnlockCancel>(out, v, [&](const api::UnlockCancel& c) {
    out += c.canceled ? "stopped the service check\n" : "no service check was running\n";
  });
}

void HumanUnlockUpdate(std::string& out, const Value& v) {
  Render<api::UnlockUpdate>(out, v, [&](const api::UnlockUpdate& u) {
    std::vector<std::string> ids;
    for (const auto& t : u.targets) ids.push_back(t.id);
    // `dry_run` is tested first, so `changed` decides the wording only for a real update. The
    // colon is part of `unchanged:` because that case reads as a remark before the list, not as a
    // verb.
    const char* verb = u.dry_run ? "would switch to" : u.changed ? "switched to" : "unchanged:";
    out += strfmt::Sprintf("%s the list from %s (%d services: %s)\n", verb, u.list.source,
                           static_cast<std::int64_t>(ids.size()), text::Join(ids, ", "));
  });
}

// --- the rows of these commands ---

using rows::Switch;
using rows::Text;
using rows::Texts;

// These rows leave `.human` unset; their renderers are handed over in `RegisterUnlock`.
std::vector<Command> UnlockRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "node",
      .verb = "unlock",
      .summary = "check whether services (Netflix, Disney+, YouTube Premium, ChatGPT, Claude, Gemini) work through "
                 "lines, and in which region: asks those services through each line, spaced out; results are reused "
                 "for 6 h. Needs Ostrel on; at most 100 lines and 10 minutes per check. The check goes on if this "
                 "command is stopped (`ostrel unlock cancel` stops it); --dry-run says what would be asked and what "
                 "comes from the cache, asking nothing",
      .flags =
          {
              Texts("node", "line to check (repeatable; default: every line)"),
              Text("group", "check this group's lines instead"),
              Texts("target",
                    "service id from `ostrel unlock list`, e.g. netflix (repeatable; default: every service)"),
              Switch("force", "ask again results younger than 6 h (not those of the last 10 minutes)"),
          },
      .dry_run = true,
      .example = "ostrel node unlock --node \"JP 01\" --target netflix",
  });
  r.push_back({
      .noun = "unlock",
      .verb = "list",
      .summary = "the services Ostrel can check, the list in use, and each line's last results (checks nothing; "
                 "node unlock checks)",
      .flags = {Texts("node", "only these lines' results (repeatable)")},
      .example = "ostrel unlock list --node \"JP 01\"",
  });
  r.push_back({
      .noun = "unlock",
      .verb = "cancel",
      .summary = "stop the service check under way (node unlock); what it has not checked yet is not kept",
  });
  r.push_back({
      .noun = "unlock",
      .verb = "update",
      .summary = "download a newer list of services to check (default: the address used last, else Ostrel's own "
                 "list on GitHub; https only); a list that breaks the limits is refused and the one in use stays",
      .flags = {Text("url", "https address of a list in Ostrel's format")},
      .dry_run = true,
      .example = "ostrel unlock update --dry-run",
  });
  return r;
}

}  // namespace

// Each name is a row's noun and verb joined by a space, and has to be kept in step with
// `UnlockRows`. Note that `node unlock` has the noun `node`, unlike the other three.
void RegisterUnlock() {
  RegisterRows(UnlockRows());
  Register("node unlock", NodeUnlockRun, HumanUnlockCheck);
  Register("unlock list", UnlockListRun, HumanUnlockList);
  // Cancelling takes no flags and sends no body, so a lambda does for the handler.
  Register(
      "unlock cancel",
      [](const core::Context& ctx, Env& env) { return Do<api::UnlockCancel>(ctx, env, api::routes::kPostUnlockCancel); },
      HumanUnlockCancel);
  Register("unlock update", UnlockUpdateRun, HumanUnlockUpdate);
}

}  // namespace ostrel::cli::commands
