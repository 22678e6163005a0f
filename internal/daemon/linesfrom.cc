/*
 * Switches the source that proxy lines are taken from: everything, the profile's own entries, or
 * one subscription. The new setting is tried on a clone of the profile, which must resolve before
 * anything changes. If the main group's remembered member is gone from the result, a replacement
 * is chosen from recent delays and recorded along with the applied configuration. The whole change
 * runs under the service lock.
 */
#include "internal/daemon/linesfrom.h"

#include <algorithm>
#include <mutex>

#include "internal/daemon/delays.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/service.h"
#include "internal/text/text.h"

namespace ostrel::daemon {

namespace {

constexpr std::string_view kSubPrefix = "subscription:";

Summary LinesSummary(const std::string& setting, const std::string& moved_to) {
  if (setting.empty()) return Sum(kLinesAll);
  if (setting == "profile") return moved_to.empty() ? Sum(kLinesManual) : Sum(kLinesManualMoved, "node", moved_to);
  // Relies on the caller having checked the prefix: "subscription:home" gives "home".
  const std::string name = setting.substr(kSubPrefix.size());
  return moved_to.empty() ? Sum(kLinesSub, "name", name) : Sum(kLinesSubMoved, "name", name, "node", moved_to);
}

}  // namespace

// Only members listed in `sources` count. With delays a=80, b=40 and c failed, the answer is b; on
// equal delays the earlier member stays. Without a usable delay the first listed member is
// returned, and without a listed member an empty string.
std::string FastestOf(const std::vector<std::string>& members, const std::map<std::string, std::string>& sources,
                      const std::map<std::string, api::NodeDelay>& recent) {
  std::string fallback;
  std::string best;
  std::int64_t best_ms = 0;
  for (const auto& m : members) {
    if (!sources.contains(m)) continue;
    if (fallback.empty()) fallback = m;
    auto it = recent.find(m);
    if (it == recent.end() || !it->second.error.empty() || it->second.ms < 1) continue;
    if (best.empty() || it->second.ms < best_ms) {
      best = m;
      best_ms = it->second.ms;
    }
  }
  return best.empty() ? fallback : best;
}

std::string Service::FastestLine(const std::vector<std::string>& members,
                                 const std::map<std::string, std::string>& sources) {
  return FastestOf(members, sources, delays_.Within(Now(), kRecentDelays));
}

api::Result<api::Change> Service::SetLinesFrom(std::string_view source, bool dry_run) {
  std::string setting(text::TrimSpace(source));
  // "all" is stored as the empty string, so both spellings skip the lookup below.
  if (setting == "all") setting.clear();

  std::lock_guard lock(mu_);
  if (!setting.empty() && setting != "profile") {
    const bool known = setting.starts_with(kSubPrefix) &&
                       std::any_of(prof_->subscriptions.begin(), prof_->subscriptions.end(),
                                   [&](const profile::Subscription& s) {
                                     return s.name == std::string_view(setting).substr(kSubPrefix.size());
                                   });
    if (!known) {
      return std::unexpected(Errorf(api::kNotFound,
                                    "use all, profile or subscription:<name> (`ostrel sub list` shows subscriptions)",
                                    "no source %q", source));
    }
  }

  profile::Profile p = prof_->Clone();
  p.lines_from = setting;
  auto resolved = Resolve(p);
  if (!resolved) return std::unexpected(api::NewError(api::kInvalid, resolved.error().message));

  // Move the main group only when its remembered member is no longer offered.
  const std::string main = p.MainGroup();
  std::string moved_to;
  const profile::ResolvedGroup* g = main.empty() ? nullptr : resolved->Group(main);
  auto remembered = st_.selected.find(main);
  if (g != nullptr && g->type == "select" && remembered != st_.selected.end() &&
      std::find(g->members.begin(), g->members.end(), remembered->second) == g->members.end()) {
    // This stays empty when no member has a source, and the change then goes on as if no move were
    // needed.
    moved_to = FastestLine(g->members, resolved->sources);
  }
  const Summary sum = LinesSummary(setting, moved_to);
  if (dry_run || moved_to.empty()) return ApplyConfig(std::move(p), dry_run, sum, "");

  // Copied because the next line overwrites the very entry the iterator points to.
  const std::string kept = remembered->second;
  st_.selected[main] = moved_to;
  ChangeAnswer a = ApplyConfigAnswer(std::move(p), false, sum, "");
  if (!a.change.applied) {
    // Nothing was applied, so the old profile still holds and needs its old selection.
    st_.selected[main] = kept;
    if (a.error) return std::unexpected(std::move(*a.error));
    return std::move(a.change);
  }
  // The reload copied the engine's old choice over ours: remember it again.
  st_.selected[main] = moved_to;
  SaveState();
  if (core_->Running()) (void)core_->Select(main, moved_to);
  // An error can accompany a change that was applied; the new selection is kept in that case.
  if (a.error) return std::unexpected(std::move(*a.error));
  return std::move(a.change);
}

}  // namespace ostrel::daemon
