/*
 * Limits the main group to the lines of one source and, if its remembered member drops out, moves
 * it to another line. SetLinesFrom holds the kernel lock throughout: it checks the source,
 * resolves a changed clone of the profile, picks a replacement with FastestLine and hands the
 * clone to the kernel to apply. The remembered choice is shared state, so it is written around the
 * apply in a fixed order and put back if the change is not applied.
 */
#include "internal/daemon/nodes/linesfrom.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "internal/daemon/base/http.h"
#include "internal/daemon/nodes/nodes.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::nodes {

namespace {

constexpr std::string_view kSubPrefix = "subscription:";

// A setting that is neither empty nor "profile" must start with kSubPrefix, as SetLinesFrom has
// checked: "subscription:S" gives the name "S".
Summary LinesSummary(const std::string& setting, const std::string& moved_to) {
  if (setting.empty()) return Sum(kLinesAll);
  if (setting == "profile") return moved_to.empty() ? Sum(kLinesManual) : Sum(kLinesManualMoved, "node", moved_to);
  const std::string name = setting.substr(kSubPrefix.size());
  return moved_to.empty() ? Sum(kLinesSub, "name", name) : Sum(kLinesSubMoved, "name", name, "node", moved_to);
}

}  // namespace

std::string FastestOf(const std::vector<std::string>& members, const std::map<std::string, std::string>& sources,
                      const std::map<std::string, api::NodeDelay>& recent) {
  std::string fallback;
  std::string best;
  std::int64_t best_ms = 0;
  for (const auto& m : members) {
    if (!sources.contains(m)) continue;
    if (fallback.empty()) fallback = m;
    auto it = recent.find(m);
    // A skipped member can still be the fallback, which was set above.
    if (it == recent.end() || !it->second.error.empty() || it->second.ms < 1) continue;
    // The strict comparison keeps the earlier member on a tie.
    if (best.empty() || it->second.ms < best_ms) {
      best = m;
      best_ms = it->second.ms;
    }
  }
  return best.empty() ? fallback : best;
}

std::string Slice::FastestLine(const std::vector<std::string>& members,
                               const std::map<std::string, std::string>& sources) {
  return FastestOf(members, sources, kernel_.RecentDelays());
}

api::Result<api::Change> Slice::SetLinesFrom(std::string_view source, bool dry_run) {
  std::string setting(text::TrimSpace(source));
  // "all" is stored as an empty lines_from.
  if (setting == "all") setting.clear();

  auto lock = kernel_.Lock();
  const profile::Profile& prof = kernel_.ProfileLocked();
  if (!setting.empty() && setting != "profile") {
    // The prefix test comes first: substr throws when a setting such as "S" is shorter than the
    // prefix.
    const bool known = setting.starts_with(kSubPrefix) &&
                       std::any_of(prof.subscriptions.begin(), prof.subscriptions.end(),
                                   [&](const profile::Subscription& s) {
                                     return s.name == std::string_view(setting).substr(kSubPrefix.size());
                                   });
    if (!known) {
      return std::unexpected(
          api::NewError(api::kNotFound, fmt::format("no source {}", strfmt::Quote(source)),
                        "use all, profile or subscription:<name> (`ostrel sub list` shows subscriptions)"));
    }
  }

  profile::Profile p = prof.Clone();
  p.lines_from = setting;
  // Resolving the clone gives the group's members under the new setting.
  auto resolved = kernel_.Resolve(p);
  if (!resolved) return std::unexpected(api::NewError(api::kInvalid, resolved.error().message));

  // Move the main group only when its remembered member is no longer offered.
  const std::string main = p.MainGroup();
  std::string moved_to;
  const profile::ResolvedGroup* g = main.empty() ? nullptr : resolved->Group(main);
  State& st = kernel_.StateLocked();
  auto remembered = st.selected.find(main);
  if (g != nullptr && g->type == "select" && remembered != st.selected.end() &&
      std::find(g->members.begin(), g->members.end(), remembered->second) == g->members.end()) {
    moved_to = FastestLine(g->members, resolved->sources);
  }
  const Summary sum = LinesSummary(setting, moved_to);
  // A dry run returns before the remembered choice is touched, yet its summary names the line it
  // would move to.
  if (dry_run || moved_to.empty()) return kernel_.ApplyConfig(std::move(p), dry_run, sum, "");

  // Copied because the next line overwrites the same map entry.
  const std::string kept = remembered->second;
  st.selected[main] = moved_to;
  kernel::ChangeAnswer a = kernel_.ApplyConfigAnswer(std::move(p), false, sum, "");
  if (!a.change.applied) {
    kernel_.StateLocked().selected[main] = kept;
    if (a.error) return std::unexpected(std::move(*a.error));
    return std::move(a.change);
  }
  // The reload copied the engine's old choice over ours: remember it again.
  kernel_.StateLocked().selected[main] = moved_to;
  kernel_.SaveState();
  // The select's result is dropped, as the choice is already saved.
  if (const auto engine = kernel_.Engine(); engine->Running()) (void)engine->Select(main, moved_to);
  // An applied change can still carry an error; the move stays.
  if (a.error) return std::unexpected(std::move(*a.error));
  return std::move(a.change);
}

}  // namespace ostrel::daemon::nodes
