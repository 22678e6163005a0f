// The Clash import, and the overrides an import keeps or switches off.

#include "internal/daemon/imports/imports.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/daemon/base/summary.h"
#include "internal/daemon/imports/keys.h"
#include "internal/failure/try.h"
#include "internal/profile/choices.h"
#include "internal/profile/clash.h"
#include "internal/profile/local.h"
#include "internal/profile/override.h"
#include "internal/profile/surge.h"
#include "internal/daemon/base/scrub.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::imports {

namespace {

constexpr std::string_view kClashHint = "pass a Clash or mihomo config with proxies and proxy-groups";
constexpr std::string_view kSurgeHint = "pass a Surge .conf with supported proxies or groups";
constexpr std::string_view kSwitchedOff = "switched off: it no longer fits the imported routing: ";

api::ClashReplaced Counts(const profile::Profile& p) {
  return {.proxies = static_cast<std::int64_t>(p.proxies.size()),
          .groups = static_cast<std::int64_t>(p.groups.size()),
          .rules = static_cast<std::int64_t>(p.rules.size())};
}

// The imported subscriptions after this computer's. One whose address this
// computer already subscribes to is that subscription; a name already
// taken gets " 2", " 3", ... The imported groups' "use" lists follow.
void JoinSubscriptions(profile::Profile& merged, std::vector<profile::Subscription> live,
                       std::vector<profile::Subscription> imported) {
  std::set<std::string, std::less<>> taken;
  for (const auto& s : live) taken.insert(s.name);
  std::map<std::string, std::string> renamed;
  for (auto& s : imported) {
    auto same = std::ranges::find(live, s.url, &profile::Subscription::url);
    if (same != live.end()) {
      if (same->name != s.name) renamed[s.name] = same->name;
      continue;
    }
    std::string name = s.name;
    for (int n = 2; taken.contains(name); ++n) name = strfmt::Sprintf("%s %d", s.name, n);
    if (name != s.name) renamed[s.name] = name;
    taken.insert(name);
    s.name = std::move(name);
    live.push_back(std::move(s));
  }
  merged.subscriptions = std::move(live);
  if (renamed.empty()) return;
  for (profile::Group& g : merged.groups) {
    for (std::string& u : g.use) {
      if (auto it = renamed.find(u); it != renamed.end()) u = it->second;
    }
  }
}

}  // namespace

api::Result<void> CheckKeys(const std::vector<std::string>& take) {
  if (auto s = profile::CheckLocalKeys(take); !s) {
    std::string hint = "override takes ";
    for (std::size_t i = 0; i < profile::kImportLocalSettings.size(); ++i) {
      if (i > 0) hint += ", ";
      hint += profile::kImportLocalSettings[i];
    }
    return std::unexpected(api::NewError(api::kBadRequest, s.error().message, std::move(hint)));
  }
  return {};
}

api::Result<api::ClashImportResult> Slice::ImportClash(std::string_view yaml, bool dry_run,
                                                       const std::vector<std::string>& take) {
  OSTREL_RETURN_IF_ERROR(CheckKeys(take));
  // Reading touches nothing of the service, so it runs before the lock.
  auto fresh = profile::ClashForImport(yaml);
  if (!fresh) return std::unexpected(api::NewError(api::kInvalid, fresh.error().message, std::string(kClashHint)));

  auto lock = kernel_.Lock();
  const profile::Profile before = kernel_.ProfileLocked().Clone();
  profile::LocalMerge merge = profile::ImportLocal(before, fresh->profile, take);
  profile::Profile& p = merge.profile;
  JoinSubscriptions(p, before.subscriptions, std::move(fresh->profile.subscriptions));
  // The merge holds the imported routing now; this copy would only add to
  // the transaction's peak.
  fresh->profile = profile::Profile{};

  api::ClashImportResult out;
  out.main_group = p.MainGroup();
  if (!out.main_group.empty()) {
    std::set<std::string, std::less<>> used;
    for (const profile::Group& g : p.groups) used.insert(g.use.begin(), g.use.end());
    for (profile::Group& g : p.groups) {
      if (g.name != out.main_group) continue;
      for (const profile::Subscription& s : p.subscriptions) {
        if (used.contains(s.name)) continue;
        g.use.push_back(s.name);
        out.subscriptions_join.push_back(s.name);
      }
      break;
    }
  }
  const std::map<std::string, std::string> reasons = FitOverrides(p);

  out.proxies = static_cast<std::int64_t>(p.proxies.size());
  out.groups = static_cast<std::int64_t>(p.groups.size());
  out.rules = static_cast<std::int64_t>(p.rules.size());
  for (const profile::ProxyEntry& e : p.proxies) {
    if (e.uri.empty() ? !e.node.name.empty() : static_cast<bool>(e.Resolve())) {
      out.proxy_names.push_back(e.uri.empty() ? e.node.name : e.Resolve()->name);
    }
  }
  for (const profile::Group& g : p.groups) out.group_names.push_back(g.name);
  out.replaces = Counts(before);
  out.dropped = std::move(fresh->warnings);
  out.settings = std::move(merge.settings);
  out.overrides = KeptOverrides(p, reasons);

  const Summary sum = Sum("profile.clash", "profile replaced from Clash config");
  OSTREL_TRY_ASSIGN(out.change, kernel_.ApplyConfig(std::move(p), dry_run, sum, "before Clash import"));
  if (out.change.applied && pick_) pick_(out.change, before, "Clash config imported");
  return out;
}

api::Result<api::ClashImportResult> Slice::ImportSurge(std::string_view conf, bool dry_run,
                                                       const std::vector<std::string>& take) {
  OSTREL_RETURN_IF_ERROR(CheckKeys(take));
  auto fresh = profile::SurgeForImport(conf);
  if (!fresh) return std::unexpected(api::NewError(api::kInvalid, fresh.error().message, std::string(kSurgeHint)));
  const profile::Profile before = kernel_.CurrentProfile();

  api::ClashImportResult out;
  std::map<std::string, std::string> reasons;
  profile::Profile kept;
  const Summary sum = Sum("profile.surge", "before Surge import");
  auto change = kernel_.ChangeProfileWithBackup(sum, dry_run, [&](profile::Profile& clone) -> api::Result<void> {
    profile::LocalMerge merge = profile::ImportLocal(clone, fresh->profile, take);
    out.settings = std::move(merge.settings);
    JoinSubscriptions(merge.profile, clone.subscriptions, fresh->profile.subscriptions);
    reasons = FitOverrides(merge.profile);
    kept = merge.profile.Clone();
    clone = std::move(merge.profile);
    return {};
  });
  if (!change) {
    api::Error e = api::NewError(api::kInvalid, "Surge import: " + ScrubURLs(change.error().message, {}),
                                 "review policy references and supported parameters");
    return std::unexpected(std::move(e));
  }
  out.change = std::move(*change);
  if (out.change.applied && pick_) {
    auto lock = kernel_.Lock();
    pick_(out.change, before, "Surge config imported");
  }
  out.proxies = static_cast<std::int64_t>(fresh->profile.proxies.size());
  out.groups = static_cast<std::int64_t>(fresh->profile.groups.size());
  out.rules = static_cast<std::int64_t>(fresh->profile.rules.size());
  out.dropped = std::move(fresh->warnings);
  out.replaces = Counts(before);
  auto lock = kernel_.Lock();
  out.overrides = KeptOverrides(kept, reasons);
  return out;
}

std::optional<std::string> Slice::BuildFails(const profile::Profile& p) {
  if (auto errs = profile::CheckOverrides(p); !errs.empty()) {
    std::string text;
    for (const auto& e : errs) {
      if (!text.empty()) text += "; ";
      text += e.Text();
    }
    return text;
  }
  profile::OverrideRoutes routes = profile::WithOverrideRoutes(p);
  if (!routes.owner.clashes.empty()) return routes.owner.clashes.front().text;
  if (auto r = kernel_.Resolve(p); !r) return std::string(ostrel::text::TrimSpace(r.error().message));
  return std::nullopt;
}

std::map<std::string, std::string> Slice::FitOverrides(profile::Profile& p) {
  std::map<std::string, std::string> reasons;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < p.overrides.size(); ++i) {
    if (profile::On(p.overrides[i])) candidates.push_back(i);
  }
  if (candidates.empty() || !BuildFails(p)) return reasons;
  profile::Profile trial = p.Clone();
  for (std::size_t i : candidates) trial.overrides[i].enabled = false;
  if (BuildFails(trial)) return reasons;
  for (std::size_t i : candidates) {
    trial.overrides[i].enabled.reset();
    if (auto why = BuildFails(trial)) {
      trial.overrides[i].enabled = false;
      p.overrides[i].enabled = false;
      reasons[p.overrides[i].name] = std::string(ostrel::text::TrimSpace(*why));
    }
  }
  return reasons;
}

std::vector<api::KeptOverride> Slice::KeptOverrides(const profile::Profile& p,
                                                    const std::map<std::string, std::string>& reasons) {
  std::vector<api::KeptOverride> out;
  if (p.overrides.empty()) return out;
  profile::OverrideRoutes routes = profile::WithOverrideRoutes(p);
  std::vector<profile::OverrideWarning> warnings = std::move(routes.warnings);
  warnings.insert(warnings.end(), routes.owner.clashes.begin(), routes.owner.clashes.end());
  if (auto r = kernel_.Resolve(p)) {
    warnings.insert(warnings.end(), r->override_warnings.begin(), r->override_warnings.end());
  }
  for (const profile::Override& o : p.overrides) {
    api::KeptOverride k{.name = o.name, .scope = o.scope, .enabled = profile::On(o)};
    auto add = [&](std::string text) {
      if (std::ranges::find(k.warnings, text) == k.warnings.end()) k.warnings.push_back(std::move(text));
    };
    if (auto it = reasons.find(o.name); it != reasons.end()) {
      k.switched_off = true;
      add(std::string(kSwitchedOff) + it->second);
    }
    for (const profile::OverrideWarning& w : warnings) {
      if (w.override != o.name) continue;
      add(w.node.empty() ? w.text : strfmt::Sprintf("node %q: %s", w.node, w.text));
    }
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace ostrel::daemon::imports
