// The change transaction: every edit of the profile ends here.

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/daemon/base/change_list.h"
#include "internal/daemon/service.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {
namespace {

constexpr std::string_view kReloadSuggestion =
    "the profile was saved; run `ostrel core start` after fixing the cause";
constexpr std::string_view kBulkRuleReason = "before bulk rule change";

// The warning of a switch-off edit that was saved although it does not build.
std::string UnbuiltWarning(const api::Error& e) {
  return strfmt::Sprintf(
      "saved, but the profile does not build (%v); fix it, then start Ostrel again (`ostrel profile check` shows "
      "every problem)",
      e.message);
}

api::Result<api::Change> ToResult(Service::ChangeAnswer a) {
  if (a.error) return std::unexpected(std::move(*a.error));
  return std::move(a.change);
}

// Whether the engine starts every select group of `r` on the same member
// under both sets of choices. A group starts on its "default" (a choice
// that names a member), else on its first member.
bool SameStart(const profile::Resolved& r, const std::map<std::string, std::string>& a,
               const std::map<std::string, std::string>& b) {
  for (const auto& g : r.groups) {
    if (g.type != "select" || g.members.empty()) continue;
    auto start = [&g](const std::map<std::string, std::string>& sel) -> const std::string& {
      if (auto it = sel.find(g.name); it != sel.end() && !it->second.empty() &&
                                      std::find(g.members.begin(), g.members.end(), it->second) != g.members.end()) {
        return it->second;
      }
      return g.members.front();
    };
    if (start(a) != start(b)) return false;
  }
  return true;
}

// Lets the engine keep what the check of a build made, for the reload of
// the same document, for as long as one transaction runs.
class KeepChecked {
 public:
  KeepChecked(std::shared_ptr<core::Core> engine, bool on)
      : rc_(on ? std::dynamic_pointer_cast<core::RuleChecker>(engine) : nullptr) {
    if (rc_) rc_->KeepChecked(true);
  }
  ~KeepChecked() {
    if (rc_) rc_->KeepChecked(false);
  }
  KeepChecked(const KeepChecked&) = delete;
  KeepChecked& operator=(const KeepChecked&) = delete;

 private:
  std::shared_ptr<core::RuleChecker> rc_;
};

// Runs its function when it goes out of scope.
template <typename F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  ~AtExit() { f_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F f_;
};

// What a change replaced or built and no longer needs once it answers.
struct Leftovers {
  std::unique_ptr<profile::Profile> replaced;
  api::Result<Built> built;
};

}  // namespace

bool SafeOff(const profile::Profile& current, const profile::Profile& next) {
  profile::Profile copy = next;
  bool off = false;
  if (current.tun && !next.tun) {
    copy.tun = true;
    off = true;
  }
  if (current.ipv6.value_or(true) && next.ipv6 == false) {
    copy.ipv6 = current.ipv6;
    off = true;
  }
  if (current.allow_lan && !next.allow_lan) {
    copy.allow_lan = true;
    off = true;
  }
  return off && Revision(copy) == Revision(current);
}

Service::ChangeAnswer Service::ChangeProfile(const Summary& sum, bool dry_run, const kernel::Edit& edit) {
  std::lock_guard lock(mu_);
  profile::Profile p = prof_->Clone();
  if (auto r = edit(p); !r) return ChangeAnswer{{}, std::move(r.error())};
  return ApplyConfigAnswer(std::move(p), dry_run, sum, sum.text);
}

api::Result<api::Change> Service::ChangeProfileWithBackup(const Summary& sum, bool dry_run,
                                                          const kernel::Edit& edit) {
  return ToResult(ChangeProfile(sum, dry_run, edit));
}

api::Result<api::Change> Service::ApplyConfig(profile::Profile p, bool dry_run, const Summary& sum,
                                              std::string_view backup_reason) {
  return ToResult(ApplyConfigAnswer(std::move(p), dry_run, sum, backup_reason));
}

Service::ChangeAnswer Service::ApplyConfigAnswer(profile::Profile p, bool dry_run, const Summary& sum,
                                                 std::string_view backup_reason) {
  ClearRestoredMarks(p);

  // The overlay the new profile builds under; net_ov_ keeps the current
  // one until the profile is saved, so an exit before that leaves it be.
  NetOverlay new_ov;
  {
    auto [snap, known] = Network();
    new_ov = OverlayFor(p, known, net_ov_, snap);
  }
  auto refuse = [](api::Error e) { return ChangeAnswer{{}, std::move(e)}; };

  const bool off = !dry_run && SafeOff(*prof_, p);

  // Only a real change of a running engine starts what it checked.
  const KeepChecked keep(core_, !dry_run && core_->Running());
  struct Described {
    failure::Result<std::string> yaml;
    std::string revision;
    std::vector<api::ChangeItem> changes;
  };
  // The saved form and the list of changes read only the two profiles;
  // made beside the build they would add their own peak to its peak. A dry
  // run keeps only the revision of the saved form: it takes that before the
  // build, while the heap is small. The rest comes after the build, in the
  // memory it freed, and before `p` moves.
  auto revision_of = [](const failure::Result<std::string>& yaml) {
    return RevisionOf(yaml ? *yaml : std::string());
  };
  std::string early_revision;
  if (dry_run) early_revision = revision_of(p.Marshal());
  auto built = Build(p, new_ov, dry_run ? BuildUse::kDryRun : BuildUse::kChange);
  if (!built) {
    if (off) {
      auto r = ApplyUnbuilt(std::move(p), sum, built.error());
      if (!r) return ChangeAnswer{{}, std::move(r.error())};
      return ChangeAnswer{std::move(*r), std::nullopt};
    }
    return ChangeAnswer{{}, std::move(built.error())};
  }

  api::Change change;
  change.dry_run = dry_run;
  change.warnings = built->result.warnings;
  // A stopped engine's change starts nothing with the build, which goes
  // before the saved form is made.
  if (!dry_run && !core_->Running()) *built = Built{};
  Described described{dry_run ? failure::Result<std::string>() : p.Marshal(), std::move(early_revision),
                      ProfileChanges(*prof_, p)};
  if (!dry_run) described.revision = revision_of(described.yaml);

  auto& yaml = described.yaml;
  const std::string new_rev = described.revision;
  change.revision = new_rev;
  SetChanges(change, std::move(described.changes));
  PutSummary(change, sum);
  change.changed = new_rev != rev_;

  if (dry_run) {
    change.revision = rev_;
    // What the check made is only freed, which takes a large profile tens
    // of milliseconds: the answer does not wait for it.
    auto made = std::make_shared<std::tuple<api::Result<Built>, profile::Profile, Described>>(
        std::move(built), std::move(p), std::move(described));
    GoBackground(core::Context(), [made = std::move(made)](const core::Context&) mutable { made.reset(); });
    return ChangeAnswer{std::move(change), std::nullopt};
  }

  if (!restoring_ && change.changed && (!backup_reason.empty() || backup::BulkRuleEdit(prof_->rules, p.rules))) {
    // The point keeps the configuration being replaced, overlay included.
    auto point = SaveBackupLocked(backup_reason.empty() ? kBulkRuleReason : backup_reason);
    if (!point) return refuse(std::move(point.error()));
    change.backup_id = point->id;
    change.backup_at = point->created_at;
  }

  if (!yaml) {
    return refuse(api::NewError(api::kInternal, "save profile: " + yaml.error().message));
  }
  // As profile::Profile::Save does, from the bytes the revision was taken of.
  auto saved = safefile::MakeDirs(home_, 0700);
  if (saved) saved = safefile::WriteFile(std::filesystem::path(home_) / "profile.yaml", *yaml);
  if (!saved) {
    return refuse(api::NewError(api::kInternal, "save profile: " + saved.error().message));
  }
  // Publishing the status below resolves the new profile: for a large one
  // that wants the memory of the text just written, handed back with the
  // rest the build and the saved form freed.
  std::string().swap(*yaml);
  if (p.proxies.size() + p.rules.size() >= kLargeBuild) malloc_trim(0);

  // The profile replaced here and the build are freed on a background task
  // once the change answers: for a large profile that takes tens of
  // milliseconds, which nobody should wait for under mu_.
  auto leftovers = std::make_shared<Leftovers>();
  const AtExit free_later([this, &leftovers] {
    GoBackground(core::Context(), [left = std::move(leftovers)](const core::Context&) mutable { left.reset(); });
  });
  leftovers->replaced = std::exchange(prof_, std::make_unique<profile::Profile>(std::move(p)));
  leftovers->built = std::move(built);
  api::Result<Built>& rebuilt = leftovers->built;
  rev_ = new_rev;
  const NetOverlay old_ov = std::exchange(net_ov_, std::move(new_ov));
  warnings_ = change.warnings;
  UpdateSecretsLocked();
  gateway_on_.store(prof_->gateway.has_value() && prof_->gateway->enabled);
  change.applied = true;
  // Committed: status readers see it while the reload below still runs.
  PublishStatusLocked();

  if (!core_->Running()) return ChangeAnswer{std::move(change), std::nullopt};

  if (!restoring_) {
    // Remember the live choices without those the old overlay forced.
    CaptureSelection(old_ov);
  }
  // The profile is the one just built, so its document is reused unless
  // the choices remembered since start a select group elsewhere; the
  // engine's start checks the document itself.
  std::vector<std::string> start_notes;
  std::map<std::string, std::string> sel = WantedSelections(rebuilt->resolved, net_ov_, &start_notes);
  if (SameStart(rebuilt->resolved, rebuilt->want_sel, sel)) {
    rebuilt->want_sel = std::move(sel);
    rebuilt->start_notes = std::move(start_notes);
  } else {
    rebuilt = Build(*prof_);
  }
  api::Result<void> picked = rebuilt ? PickCore(*prof_) : api::Result<void>(std::unexpected(rebuilt.error()));
  if (!picked) {
    if (off) return ChangeAnswer{std::move(*StopUnbuilt(picked.error(), std::move(change))), std::nullopt};
    return ChangeAnswer{std::move(change), std::move(picked.error())};
  }

  if (auto s = StartCore(*rebuilt); !s) {
    last_err_ = s.error().message;
    PublishStatusLocked();
    if (off) {
      const api::Error cause = api::NewError(api::kUnavailable, s.error().message);
      return ChangeAnswer{std::move(*StopUnbuilt(cause, std::move(change))), std::nullopt};
    }
    return ChangeAnswer{std::move(change), api::NewError(api::kUnavailable, "reload: " + s.error().message,
                                                         std::string(kReloadSuggestion))};
  }

  SelectWanted();
  RecordStartNotes(rebuilt->start_notes);
  usage_->MarkSpeedDirty();
  change.reloaded = true;
  Record("reload", "settings changed (%s); %s", sum.text, core::ReloadWords(*core_));
  LocateInBackground();
  return ChangeAnswer{std::move(change), std::nullopt};
}

api::Result<api::Change> Service::ApplyUnbuilt(profile::Profile p, const Summary& sum, const api::Error& build_err) {
  if (auto s = p.Save(std::filesystem::path(home_) / "profile.yaml"); !s) {
    return std::unexpected(api::NewError(api::kInternal, "save profile: " + s.error().message));
  }
  api::Change change;
  change.applied = true;
  change.revision = Revision(p);
  SetChanges(change, ProfileChanges(*prof_, p));
  PutSummary(change, sum);
  change.changed = change.revision != rev_;

  prof_ = std::make_unique<profile::Profile>(std::move(p));
  rev_ = change.revision;
  warnings_ = {UnbuiltWarning(build_err)};
  UpdateSecretsLocked();
  gateway_on_.store(prof_->gateway.has_value() && prof_->gateway->enabled);
  PublishStatusLocked();
  return StopUnbuilt(build_err, std::move(change));
}

api::Result<api::Change> Service::StopUnbuilt(const api::Error& build_err, api::Change change) {
  change.warnings.push_back(UnbuiltWarning(build_err));
  if (!core_->Running()) return change;
  Record("stop", "%s, although the profile does not build (%v): the core was stopped", change.summary,
         build_err.message);
  last_err_ = build_err.message;
  const StopOutcome out = StopCoreLocked();
  change.warnings.push_back("the core was stopped");
  if (out.proxy_off) change.warnings.push_back("the system proxy was turned off");
  if (out.proxy_error) change.warnings.push_back("system proxy: " + out.proxy_error->message);
  if (out.stop_error) change.warnings.push_back("stop: " + out.stop_error->message);
  return change;
}

std::map<std::string, std::string> Service::PersonalSelectionsLocked() {
  std::map<std::string, std::string> sel = SelectOnly(*prof_, st_.selected);
  if (!core_->Running()) return sel;
  auto groups = core_->Groups();
  if (!groups) return sel;
  for (const auto& g : *groups) {
    if (net_ov_.sel.contains(g.name) || g.type != "select" || g.selected.empty()) continue;
    sel[g.name] = g.selected;
  }
  return sel;
}

api::Result<backup::Info> Service::SaveBackupLocked(std::string_view reason) {
  auto doc = backup::ExportFull(*prof_, PersonalSelectionsLocked(), modules_->BackupModulesLocked());
  if (!doc) {
    api::Error e = api::NewError(api::kInvalid, "cannot snapshot current configuration", "check the current profile");
    e.details = {doc.error().message};
    return std::unexpected(std::move(e));
  }
  const backup::Store store{.folder = std::filesystem::path(home_) / "backups"};
  auto saved = store.Save(*doc, reason);
  if (!saved) {
    return std::unexpected(
        api::NewError(api::kInternal, saved.error().message,
                      "check free disk space and backup directory permissions; configuration was not replaced"));
  }
  if (saved->warning) Record("backup", "%s", saved->warning->message);
  return saved->info;
}

Service::ChangeAnswer Service::ApplyOwnMode(profile::Profile p, const Summary& sum) {
  // The chosen mode wins over a network policy's at once, so the build
  // runs without the policy's mode; it comes back when nothing was applied.
  const std::string policy = net_ov_.policy;
  const std::string policy_mode = net_ov_.mode;
  net_ov_.mode.clear();
  ChangeAnswer a = ApplyConfigAnswer(std::move(p), false, sum, "");
  if (!a.change.applied && net_ov_.policy == policy) net_ov_.mode = policy_mode;
  return a;
}

api::Result<void> Service::SaveProfileUnbuilt(profile::Profile p) {
  if (auto s = p.Save(std::filesystem::path(home_) / "profile.yaml"); !s) {
    return std::unexpected(api::NewError(api::kInternal, "save profile: " + s.error().message));
  }
  prof_ = std::make_unique<profile::Profile>(std::move(p));
  rev_ = Revision(*prof_);
  UpdateSecretsLocked();
  gateway_on_.store(prof_->gateway.has_value() && prof_->gateway->enabled);
  PublishStatusLocked();
  return {};
}

}  // namespace ostrel::daemon
