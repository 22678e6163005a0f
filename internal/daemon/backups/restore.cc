// The restore in two steps: the preview prepares, compares and validates a
// backup and keeps the result ten minutes; the apply installs it unless the
// configuration base changed in between.

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "internal/daemon/backups/backups.h"
#include "internal/daemon/backups/errors.h"
#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::backups {
namespace {

using namespace std::chrono_literals;

// Counted from the clock reading taken before any subscription is fetched, so slow fetches use up
// part of the ten minutes.
constexpr auto kPreviewLife = 10min;
// Each kept preview holds a whole profile and the subscriptions read for it, so their number is
// capped; past the cap a new preview is refused and no older one is evicted.
constexpr std::size_t kMaxPreviews = 10;
// One limit for all fetches of a preview together, not one per subscription.
constexpr auto kFetchLimit = 15s;

// These texts are both shown and compared: Messages finds a code by matching the full text, so
// sharing the constants keeps the two uses equal.
constexpr std::string_view kPreserve =
    "The system proxy, enhanced-mode state and helper handoff state will remain unchanged.";
constexpr std::string_view kTunKept = "The backup's enhanced-mode switch is not restored.";
constexpr std::string_view kMissingHint =
    "Missing credentials or URLs: re-export the source with Include credentials enabled.";
constexpr std::string_view kSubHint = "Required subscriptions could not be read. Check their availability and preview again.";
constexpr std::string_view kSubChecked =
    "Required subscriptions were read for validation; no cache files are saved until you apply.";
constexpr std::string_view kReloadFailed =
    "Configuration was saved, but the core could not reload. The recovery point is available.";

// An uploaded backup names addresses nobody has agreed to contact yet: the
// preview fetches only subscriptions on hosts the live profile already uses.
bool KnownHost(const profile::Profile& live, std::string_view url) {
  // Scheme and host name must both match a live subscription, while the path is not compared:
  // another path on a known host passes, but the same host over http does not when the live one
  // uses https. A URL that does not parse or has no host is never known.
  auto want = netaddr::ParseURLQuiet(url);
  if (!want || want->Hostname().empty()) return false;
  for (const auto& s : live.subscriptions) {
    auto have = netaddr::ParseURLQuiet(s.url);
    if (have && have->Hostname() == want->Hostname() && have->scheme == want->scheme) return true;
  }
  return false;
}

}  // namespace

// Gives each text a code that clients can act on without parsing English. The answer has the same
// length and order as the input, so entry i describes text i.
std::vector<api::BackupMessage> Slice::Messages(const std::vector<std::string>& texts) {
  // Whole-text matches. A text written out here must equal the one its producer emits to the
  // letter, or it falls through to the code "validation".
  static const std::pair<std::string_view, std::string_view> exact[] = {
      {kPreserve, "preserve"},
      {kTunKept, "preserve"},
      {kMissingHint, "missing_hint"},
      {kSubHint, "subscription_hint"},
      {kSubChecked, "subscription_checked"},
      {"Subscription cache could not be saved; refresh subscriptions before restarting.", "cache_failed"},
      {"The enabled system proxy could not be updated to the restored listener.", "proxy_failed"},
      {kReloadFailed, "reload_failed"},
      {"Module files could not be saved; check the data folder's permissions.", "module_files_failed"},
  };
  // The rest of the text after the prefix becomes the argument "name": "rule set: ads" gives code
  // rule_set with name "ads". The colon is part of each prefix, so "subscription: " does not catch
  // "subscription unavailable: x" and the order of the rows does not matter.
  static const std::pair<std::string_view, std::string_view> prefixes[] = {
      {"subscription: ", "subscription"},
      {"rule set: ", "rule_set"},
      {"setting: ", "setting"},
      {"subscription unavailable: ", "subscription_unavailable"},
      {"subscription has no usable nodes: ", "subscription_empty"},
      {"module restored without its address: ", "module_no_address"},
      {"node restored without credentials: ", "missing_credentials"},
  };
  std::vector<api::BackupMessage> out;
  for (const auto& t : texts) {
    api::BackupMessage m{"validation", {}};
    bool done = false;
    for (const auto& [text, code] : exact) {
      if (t == text) {
        m.code = code;
        done = true;
        break;
      }
    }
    for (const auto& [prefix, code] : prefixes) {
      if (done) break;
      if (t.starts_with(prefix)) {
        m = {std::string(code), {{"name", t.substr(prefix.size())}}};
        done = true;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Backup content that cannot be restored as it stands comes back as a normal answer with issues
// and no preview_id; errors are kept for bad requests, unreadable backups and a configuration that
// moved. A preview is stored, and can_apply set, at the very end, so an early return leaves
// nothing to apply.
api::Result<api::RestorePreview> Slice::PreviewRestore(const core::Context& ctx,
                                                       const api::RestorePreviewRequest& req) {
  std::string data = req.data;
  std::string_view expect_revision = req.expect_revision;
  if (!req.webdav_file.empty()) {
    if (!req.data.empty() || !req.backup_id.empty()) {
      return std::unexpected(api::NewError(api::kBadRequest, "one backup source is required",
                                           "provide data, backup_id or webdav_file, one of them"));
    }
    // The fetched text stands in for data, already opened.
    OSTREL_TRY_ASSIGN(data, WebDAVBackupData(ctx, req.webdav_file, req.passphrase));
    // A remote file is compared with whatever revision is live, so an expected revision sent along
    // with it is dropped.
    expect_revision = {};
  } else if (!data.empty() && IsEnvelope(data)) {
    OSTREL_TRY_ASSIGN(auto plain, Open(std::move(data), req.passphrase));
    data = std::move(plain);
  }
  // The two are equal when both sources are missing or both are given, and either is refused. The
  // test runs after opening, so an envelope that opens to empty text counts as no data.
  if (data.empty() == req.backup_id.empty()) {
    return std::unexpected(
        api::NewError(api::kBadRequest, "one backup source is required", "provide data or backup_id, not both"));
  }

  // What the preview compares against, copied under the lock. Reading the
  // backup, preparing it and comparing run without the lock; the base taken
  // here must still hold once it is taken again.
  profile::Profile live;
  std::vector<backup::Module> live_modules;
  backup::Selections live_selected;
  std::set<std::string> cached;  // live subscriptions whose caches have nodes
  std::string base;
  core::Instant now;
  {
    // Everything in this block is read under one lock, so the profile, modules, selections and
    // base describe the same moment.
    auto lock = kernel_.Lock();
    const std::string& rev = kernel_.RevisionLocked();
    if (!expect_revision.empty() && expect_revision != rev) {
      return std::unexpected(Reason(
          api::NewError(api::kConflict,
                        fmt::format("the profile changed after that change (revision is {}, expected {}); undoing "
                                    "it now would also undo the later changes",
                                    rev, expect_revision),
                        "open Backup & restore to see what restoring that point would undo"),
          "profile.conflict"));
    }
    live = kernel_.ProfileLocked();
    live_modules = modules_.BackupModulesLocked();
    live_selected = kernel_.PersonalSelectionsLocked();
    for (const auto& s : live.subscriptions) {
      if (kernel_.SubscriptionHasNodesLocked(s.name)) cached.insert(s.name);
    }
    base = BaseLocked();
    now = kernel_.Now();
  }
  const bool uploaded = req.backup_id.empty();
  // Starts as an error, so a failed Decode simply leaves it that way and both kinds of source
  // share the answer below.
  api::Result<backup::Document> doc = std::unexpected(api::Error{});
  if (!uploaded) {
    doc = ReadDoc(req.backup_id);
  } else if (auto d = backup::Decode(data)) {
    doc = std::move(*d);
  }
  if (!doc) {
    return std::unexpected(api::NewError(api::kBadRequest, "invalid or unavailable backup",
                                         "use a supported Ostrel backup file or a listed recovery point"));
  }
  auto prepared = backup::Prepare(*doc, live, live_modules);
  if (!prepared) {
    return std::unexpected(api::NewError(api::kInvalid, "backup contains inconsistent or invalid omission metadata",
                                         "re-export using Include credentials, or choose another recovery point"));
  }
  api::RestorePreview out;
  out.includes_secrets = doc->includes_secrets;
  out.expires_at = core::Instant(now.at + kPreviewLife);
  out.base_revision = base;
  out.issues = prepared->issues;
  out.warnings.push_back(std::string(kPreserve));
  // The coded details are derived from the final lists, so returns from here on go through finish,
  // and a text must be added before it is called.
  auto finish = [&]() -> api::Result<api::RestorePreview> {
    out.issue_details = Messages(out.issues);
    out.warning_details = Messages(out.warnings);
    return out;
  };
  profile::Profile& p = prepared->profile;
  // The difference has to be noted before the next line overwrites it. With the live value in
  // place, Diff does not report the switch as a change and the apply does not touch it.
  if (p.tun != live.tun) out.warnings.push_back(std::string(kTunKept));
  p.tun = live.tun;
  const backup::Selections selected = backup::SelectOnly(p, doc->selected.value_or(backup::Selections{}));
  auto changes = backup::Diff(live, p, live_selected, selected);
  if (!changes) {
    return std::unexpected(api::NewError(api::kInvalid, "backup contains inconsistent or invalid omission metadata",
                                         "re-export using Include credentials, or choose another recovery point"));
  }
  out.changes = std::move(*changes);
  // Remembers where the module changes start: with 3 profile changes and 5 entries after
  // ModuleDiff, 5 > 3 marks the modules as different.
  const std::size_t profile_changes = out.changes.size();
  for (auto& d : backup::ModuleDiff(live_modules, prepared->modules)) out.changes.push_back(std::move(d));
  const bool modules_differ = out.changes.size() > profile_changes;
  for (const auto& n : prepared->missing_credentials) out.warnings.push_back("node restored without credentials: " + n);
  for (const auto& n : prepared->modules_no_addr) out.warnings.push_back("module restored without its address: " + n);
  // With issues already known there is no point in contacting any server, so the comparison is
  // returned without a preview to apply.
  if (!out.issues.empty()) {
    out.warnings.push_back(std::string(kMissingHint));
    return finish();
  }

  // Subscriptions the live service lacks are read, one after the other.
  std::vector<std::pair<std::string, std::string>> need;
  // A live subscription can stand in when name and URL are both the same and its cache has nodes.
  // A renamed one, a changed URL or an empty cache means it must be read.
  for (const auto& s : p.subscriptions) {
    bool have = false;
    for (const auto& l : live.subscriptions) {
      if (l.name == s.name && l.url == s.url && cached.contains(s.name)) have = true;
    }
    if (have) continue;
    // Applies to uploaded and WebDAV backups alike, since both come without a backup_id. A listed
    // recovery point may fetch from any host it names.
    if (uploaded && !KnownHost(live, s.url)) {
      out.warnings.push_back("subscription not read before you apply: " + s.name);
      continue;
    }
    need.emplace_back(s.name, s.url);
  }
  std::map<std::string, SubCache> fetched;
  std::vector<std::string> failures;
  if (!need.empty()) {
    // The context is made once, before the loop: if the first fetch takes 12 of the 15 seconds,
    // the others share the remaining 3.
    const core::Context limited = ctx.WithTimeout(kFetchLimit);
    for (const auto& [name, url] : need) {
      auto got = kernel_.FetchSubscription(limited, url);
      // A failure does not stop the loop, so the answer names every subscription that could not be
      // used.
      if (!got) {
        failures.push_back("subscription unavailable: " + name);
      } else if (got->nodes.empty()) {
        failures.push_back("subscription has no usable nodes: " + name);
      } else {
        fetched[name] = std::move(*got);
      }
    }
  }
  auto lock = kernel_.Lock();
  // The comparison above was made against the copies, so a base that moved during the unlocked
  // work makes it stale. This comes before the failures are reported, so a conflict wins over
  // them.
  if (BaseLocked() != base) {
    return std::unexpected(api::NewError(api::kConflict,
                                         need.empty() ? "configuration changed while the backup was being compared"
                                                      : "configuration changed while subscriptions were being checked",
                                         "preview again"));
  }
  if (!failures.empty()) {
    out.issues.insert(out.issues.end(), failures.begin(), failures.end());
    out.warnings.push_back(std::string(kSubHint));
    return finish();
  }
  // The check runs on copies taken now, without the lock; what it checked
  // holds only while the base has not moved in the meantime.
  auto check = CheckTakenLocked(p, selected, fetched, prepared->modules);
  lock.unlock();
  // A check that could not even be built, for example because the modules were refused, is treated
  // like one that ran and failed.
  api::Result<void> valid = check ? (*check)() : api::Result<void>(std::unexpected(check.error()));
  lock.lock();
  if (BaseLocked() != base) {
    return std::unexpected(
        api::NewError(api::kConflict, "configuration changed while the backup was being checked", "preview again"));
  }
  if (!fetched.empty()) out.warnings.push_back(std::string(kSubChecked));
  // A failed validation becomes an issue next to the changes already found, so the user still sees
  // the comparison.
  if (!valid) {
    out.issues.push_back(valid.error().message);
    return finish();
  }
  // Expired previews are swept before the count, so they do not hold places under the cap.
  std::erase_if(previews_, [&](const auto& kv) { return kv.second.until < now; });
  if (previews_.size() >= kMaxPreviews) {
    return std::unexpected(
        api::NewError(api::kConflict, "too many pending previews", "wait for an earlier preview to expire", true));
  }
  const std::string id = backup::ID();
  // p refers into prepared, so this empties the prepared profile and modules as well as fetched;
  // none of them may be read afterwards. The entry keeps the fetched subscriptions, so the apply
  // does not read them again.
  previews_[id] = Preview{.profile = std::move(p),
                          .modules = std::move(prepared->modules),
                          .selected = selected,
                          .base = out.base_revision,
                          .until = out.expires_at,
                          .source = uploaded ? "before backup import" : "before rollback",
                          .fetched = std::move(fetched),
                          .unchanged = out.changes.empty(),
                          .modules_differ = modules_differ};
  out.preview_id = id;
  out.can_apply = true;
  return finish();
}

// Puts the backup's modules in place just long enough for the kernel to build its check against
// them, then takes them out. The lock must be held throughout, or others would see the borrowed
// modules. The preview runs the returned check unlocked, the apply runs it under the lock.
api::Result<kernel::RestoreCheck> Slice::CheckTakenLocked(const profile::Profile& p,
                                                           const backup::Selections& selected,
                                                           const std::map<std::string, SubCache>& fetched,
                                                           const std::optional<std::vector<backup::Module>>& modules) {
  std::optional<ModuleSwap> swap;
  // No modules value means the live modules stay as they are, which differs from an empty list,
  // which is passed on as a restore to no modules.
  if (modules) {
    OSTREL_TRY_ASSIGN(auto s, modules_.RestoreModulesLocked(*modules, false));
    swap = std::move(s);
  }
  kernel::RestoreCheck check = kernel_.RestoreCheckLocked(p, selected, fetched);
  if (swap) swap->undo();
  return check;
}

// Holds the lock from lookup to answer, so the base cannot move between its comparison and the
// apply. A preview is used up by a successful or unchanged restore and dropped when expired or out
// of date; a dry run or a failed check leaves it for another try.
api::Result<api::RestoreResult> Slice::RestoreBackup(std::string_view preview_id, bool dry_run) {
  auto lock = kernel_.Lock();
  auto it = previews_.find(std::string(preview_id));
  // A preview is still good at the exact moment of its expiry and gone right after it.
  if (it == previews_.end() || it->second.until < kernel_.Now()) {
    if (it != previews_.end()) previews_.erase(it);
    return std::unexpected(
        api::NewError(api::kConflict, "restore preview is missing or expired", "preview the backup again"));
  }
  Preview& pv = it->second;
  if (BaseLocked() != pv.base) {
    previews_.erase(it);
    return std::unexpected(api::NewError(api::kConflict, "configuration or group choices changed after preview",
                                         "preview the current configuration again"));
  }
  // The preview passed this check before, but it is repeated on the state being replaced, before
  // anything is written.
  OSTREL_TRY_ASSIGN(auto check, CheckTakenLocked(pv.profile, pv.selected, pv.fetched, pv.modules));
  OSTREL_RETURN_IF_ERROR(check());
  api::RestoreResult out;
  // Leaves before the recovery point is saved and before any module file is written.
  if (dry_run) {
    out.change.dry_run = true;
    out.change.changed = true;
    out.change.revision = kernel_.RevisionLocked();
    out.change.summary = "restore preview is valid";
    out.change.summary_code = "restore.valid";
    return out;
  }
  // The base is the preview's, so its comparison still holds; a preview
  // whose comparison failed was never kept.
  if (pv.unchanged) {
    previews_.erase(it);
    out.change.revision = kernel_.RevisionLocked();
    out.change.summary = "configuration unchanged";
    out.change.summary_code = "restore.unchanged";
    return out;
  }
  // Saved before the first change, so a failure here ends the restore with the configuration
  // untouched.
  OSTREL_TRY_ASSIGN(auto point, kernel_.SaveBackupLocked(pv.source));
  // The module files are written before state.json names them; the
  // transaction below lays and reloads once with them in place.
  std::optional<ModuleSwap> swap;
  if (pv.modules) {
    OSTREL_TRY_ASSIGN(auto s, modules_.RestoreModulesLocked(*pv.modules, true));
    swap = std::move(s);
  }
  std::vector<std::string> warnings;
  // The undo goes along so that the kernel can put the module files back as part of its own
  // rollback; without modules it is an empty function.
  kernel::ChangeAnswer applied = kernel_.ApplyRestoreLocked(pv.profile, pv.selected, pv.fetched, warnings,
                                                            swap ? swap->undo : std::function<void()>());
  if (!applied.change.applied) {
    // These two errors are recognised by their text, so rewording them where they are made would
    // turn them into the general answer below. They are passed on because they tell more than that
    // answer does.
    if (applied.error && applied.error->code == api::kInternal &&
        applied.error->message.starts_with("restore failed")) {
      return std::unexpected(*applied.error);
    }
    if (applied.error && applied.error->message == "could not save restored group choices") {
      return std::unexpected(*applied.error);
    }
    return std::unexpected(api::NewError(api::kUnavailable, "restore did not apply",
                                         "configuration was not replaced; recovery point is available", true));
  }
  // The new module files become final after the profile has been applied, not before.
  if (swap) swap->keep();
  // Copied out because pv refers into the map entry that the next line erases.
  const bool modules_differ = pv.modules_differ;
  previews_.erase(it);  // pv is gone from here on
  out.change = std::move(applied.change);
  // The kernel's answer covers the profile; a restore that differs in modules alone must still be
  // reported as a change.
  if (modules_differ) out.change.changed = true;
  out.change.backup_id = point.id;
  out.change.warnings.insert(out.change.warnings.end(), warnings.begin(), warnings.end());
  // An error on an applied change means the configuration is saved but not running. The call still
  // succeeds and carries the error in reload_error and the warnings.
  if (applied.error) {
    out.reload_error = std::string(kReloadFailed);
    out.change.warnings.push_back(out.reload_error);
  }
  out.warning_details = Messages(out.change.warnings);
  return out;
}

}  // namespace ostrel::daemon::backups
