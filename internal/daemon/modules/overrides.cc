// The override operations: the listing and the changes of the profile's
// "overrides" list, each answered with what it does to the resolved
// nodes, groups and rules.

#include <algorithm>
#include <set>
#include <utility>

#include "internal/daemon/base/masked.h"
#include "internal/daemon/base/summary.h"
#include "internal/daemon/modules/diff.h"
#include "internal/daemon/modules/modules.h"
#include "internal/failure/try.h"
#include "internal/profile/cvr.h"
#include "internal/profile/override.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::modules {

namespace {

// Changes to the override list share one path: the operation wraps its edit in a callback, and
// ChangeOverrides runs that callback on a clone of the profile under the kernel lock, resolves
// both the saved and the edited profile, and hands the clone to ApplyConfig. The listing takes the
// same lock and resolves the profile once to attach warnings to their overrides. A callback that
// returns an error ends the change before anything is compared or applied. Overrides are addressed
// by name, and saving one under an existing name keeps its place in the list.
constexpr std::size_t kOverrideLimit = std::size_t{1} << 20;

// A deep copy through a one-override profile.
profile::Override Copy(const profile::Override& o) {
  profile::Profile one;
  one.overrides.push_back(o);
  // The result is moved out of the temporary clone before that clone is destroyed, so the caller
  // owns it outright.
  return std::move(one.Clone().overrides.front());
}

api::Error NoOverride(std::string_view name) {
  return api::NewError(api::kNotFound, strfmt::Sprintf("no override %q", name), "`ostrel override list` shows them");
}

// The comparison is exact, with no trimming or case folding, and the first match wins. Edits that
// need an existing override pass the error on, while SetOverride and ImportCVR take it to mean
// that the override is new.
api::Result<std::size_t> FindOverride(const profile::Profile& p, std::string_view name) {
  for (std::size_t i = 0; i < p.overrides.size(); ++i) {
    if (p.overrides[i].name == name) return i;
  }
  return std::unexpected(NoOverride(name));
}

}  // namespace

api::Result<api::OverrideList> Slice::Overrides(bool secrets) {
  auto lock = kernel_.Lock();
  const profile::Profile& p = kernel_.ProfileLocked();
  api::OverrideList out;
  out.patch_fields = profile::PatchFields();
  // Sorted so that the listing gives the field names in the same order each time.
  std::sort(out.patch_fields.begin(), out.patch_fields.end());
  const State st = OverrideState(p, [this](const profile::Profile& q) { return kernel_.Resolve(q); });
  // The transparent comparator lets the lookup below take a string_view without building a string.
  std::set<std::string, std::less<>> subs;
  for (const auto& s : p.subscriptions) subs.insert(s.name);
  for (const auto& o : p.overrides) {
    api::OverrideInfo info;
    info.override_ = Copy(o);
    // Masking works on the copy in the reply, so the profile keeps the real values.
    if (!secrets) MaskOverride(info.override_);
    // An unset flag counts as on; only an explicit false switches an override off, whatever its
    // scope.
    if (o.enabled.has_value() && !*o.enabled) {
      info.active = false;
    } else if (o.scope == "all") {
      info.active = true;
    } else {
      std::string_view s = o.scope;
      // The 13 characters are the length of the prefix: "subscription:home" is looked up as
      // "home". A scope without the prefix is looked up as it stands, and an unknown name makes
      // the override inactive.
      if (s.starts_with("subscription:")) s.remove_prefix(13);
      info.active = subs.contains(s);
    }
    for (const auto& w : st.warnings) {
      if (w.override == o.name) info.warnings.push_back(w);
    }
    out.overrides.push_back(std::move(info));
  }
  return out;
}

api::Result<api::OverrideChange> Slice::ChangeOverrides(const Summary& sum, bool dry_run, std::string_view expect,
                                                        const OverrideEdit& edit) {
  // Held until the function returns, so the revision checked, the profile cloned and the profile
  // replaced are the same one. The edit callback therefore runs with the lock already taken.
  auto lock = kernel_.Lock();
  const std::string& rev = kernel_.RevisionLocked();
  // An empty expectation skips the check, so a caller that never previewed can still make the
  // change.
  if (!expect.empty() && expect != rev) {
    api::Error e = api::NewError(
        api::kConflict,
        strfmt::Sprintf("the profile changed since the preview (revision is %s, the preview was of %s)", rev, expect),
        "preview the change again");
    e.reason_code = "profile.conflict";
    return std::unexpected(std::move(e));
  }
  // The edit works on a clone, so a callback that fails halfway leaves the saved profile as it
  // was.
  profile::Profile clone = kernel_.ProfileLocked().Clone();
  OSTREL_RETURN_IF_ERROR(edit(clone));
  const Resolver resolve = [this](const profile::Profile& q) { return kernel_.Resolve(q); };
  const State saved = OverrideState(kernel_.ProfileLocked(), resolve);
  State edited = OverrideState(clone, resolve);
  api::OverrideDiff diff;
  // A diff needs both sides resolved. If only the edited profile resolves, a warning explains why
  // there is no diff; if the edited one does not, the diff stays empty apart from warnings and
  // ApplyConfig is still called.
  if (edited.resolved && saved.resolved) {
    diff = OverrideDiff(*saved.resolved, *edited.resolved, saved.rules, edited.rules);
  } else if (edited.resolved) {
    edited.warnings.push_back(
        {.override = "",
         .code = "override.no_diff",
         .text = "the profile as saved does not resolve, so the change cannot be compared with it: " + saved.error});
  }
  // Comes after the diff is assigned, since that assignment replaces the whole struct and would
  // drop warnings set earlier.
  diff.warnings = std::move(edited.warnings);
  // The clone is given away here, so whatever reads it has to come before this line.
  OSTREL_TRY_ASSIGN(api::Change change, kernel_.ApplyConfig(std::move(clone), dry_run, sum, sum.text));
  return api::OverrideChange{.change = std::move(change), .diff = std::move(diff)};
}

api::Result<api::OverrideChange> Slice::SetOverride(const api::OverrideSet& req) {
  profile::Override o = req.override_;
  // YAML made only of whitespace counts as absent, and the structured override in the request is
  // used instead.
  const bool from_yaml = !text::TrimSpace(req.yaml).empty();
  if (from_yaml) {
    // The size is checked before parsing, so an oversized text never reaches the YAML reader.
    // Exactly 1048576 bytes still passes.
    if (req.yaml.size() > kOverrideLimit) {
      api::Error e = api::NewError(api::kInvalid,
                                   strfmt::Sprintf("%s: the override is %d bytes, at most %d", "override.too_large",
                                                   static_cast<std::int64_t>(req.yaml.size()),
                                                   static_cast<std::int64_t>(kOverrideLimit)),
                                   "split it into smaller overrides");
      return std::unexpected(std::move(e));
    }
    auto docs = tree::ReadYAMLDocuments(req.yaml);
    if (!docs) {
      return std::unexpected(api::NewError(api::kBadRequest, "override YAML: " + docs.error().message,
                                           "give one override: name, scope, enabled, nodes, groups, rules"));
    }
    if (docs->size() != 1) {
      return std::unexpected(api::NewError(api::kBadRequest, "override YAML has more than one document",
                                           "give one override; remove the --- and what follows"));
    }
    // Strict decoding refuses keys an override does not have, so a misspelled field is reported
    // instead of being dropped.
    auto decoded = tree::Decode<profile::Override>(docs->front(), {.strict = true});
    if (!decoded) {
      return std::unexpected(api::NewError(api::kBadRequest, "override YAML: " + decoded.error().message,
                                           "give one override: name, scope, enabled, nodes, groups, rules"));
    }
    o = std::move(*decoded);
  }
  o = Copy(o);
  // Trimmed before the empty check and the lookup, so "  " is refused and " mine " replaces
  // "mine".
  o.name = std::string(text::TrimSpace(o.name));
  if (o.name.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, "an override needs a name", "give the override a name"));
  }
  // Filled in before the copy for the reply is made, so the caller sees the scope that is saved.
  if (o.scope.empty()) o.scope = "all";
  std::optional<profile::Override> shown;
  // The reply echoes the override only when it came as YAML. The copy is taken before the edit
  // merges in saved secrets, so it holds what the request gave, and the server keys of its patches
  // are left out.
  if (from_yaml) {
    shown = Copy(o);
    if (shown->nodes) {
      for (auto& patch : shown->nodes->patch) patch.servers.keys.reset();
    }
  }
  const Summary sum = Sum("override.set", "override %s saved", "name", o.name);
  auto change = ChangeOverrides(sum, req.dry_run, req.expect_revision, [&](profile::Profile& p) -> api::Result<void> {
    // Taken before the list is touched: both the secret merge and KeepSecrets need the profile as
    // it was before the edit.
    const profile::Profile saved = p.Clone();
    profile::Override mine = o;
    // Copied because mine is moved into the list before KeepSecrets is given the name.
    const std::string name = mine.name;
    OSTREL_TRY_ASSIGN(MergeResult merged, MergeOverrideSecrets(mine, saved.overrides));
    // Replacing in place keeps the override's position; a new name goes to the end.
    if (auto i = FindOverride(p, mine.name)) {
      p.overrides[*i] = std::move(mine);
    } else {
      p.overrides.push_back(std::move(mine));
    }
    return KeepSecrets(p, saved, merged.names, merged.patch_keys,
                       [this](const profile::Profile& q) { return kernel_.Resolve(q); }, &name);
  });
  if (!change) return change;
  change->override_ = std::move(shown);
  return change;
}

api::Result<api::OverrideChange> Slice::RemoveOverride(const api::OverrideName& req) {
  const Summary sum = Sum("override.removed", "override %s removed", "name", req.name);
  return ChangeOverrides(sum, req.dry_run, req.expect_revision, [&](profile::Profile& p) -> api::Result<void> {
    OSTREL_TRY_ASSIGN(std::size_t i, FindOverride(p, req.name));
    p.overrides.erase(p.overrides.begin() + static_cast<std::ptrdiff_t>(i));
    return {};
  });
}

api::Result<api::OverrideChange> Slice::EnableOverride(const api::OverrideEnable& req) {
  const Summary sum = req.enabled ? Sum("override.enabled", "override %s switched on", "name", req.name)
                                  : Sum("override.disabled", "override %s switched off", "name", req.name);
  return ChangeOverrides(sum, req.dry_run, req.expect_revision, [&](profile::Profile& p) -> api::Result<void> {
    OSTREL_TRY_ASSIGN(std::size_t i, FindOverride(p, req.name));
    if (req.enabled) {
      // On is stored as no value at all, which the listing reads as enabled.
      p.overrides[i].enabled.reset();
    } else {
      p.overrides[i].enabled = false;
    }
    return {};
  });
}

api::Result<api::OverrideChange> Slice::MoveOverride(const api::OverrideMove& req) {
  const Summary sum = Sum("override.moved", "override %s moved to %d", "name", req.name, "to", req.to);
  return ChangeOverrides(sum, req.dry_run, req.expect_revision, [&](profile::Profile& p) -> api::Result<void> {
    OSTREL_TRY_ASSIGN(std::size_t i, FindOverride(p, req.name));
    const auto n = static_cast<std::int64_t>(p.overrides.size());
    // The bound is the size before the removal, so n - 1 is the last position and means the end of
    // the list.
    if (req.to < 0 || req.to >= n) {
      return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("position %d is out of range", req.to),
                                           strfmt::Sprintf("give a position from 0 to %d", n - 1)));
    }
    // The position counts in the list without the moved item. In [a, b, c], moving a to 2 first
    // leaves [b, c], then inserts at index 2 and gives [b, c, a].
    profile::Override o = std::move(p.overrides[i]);
    p.overrides.erase(p.overrides.begin() + static_cast<std::ptrdiff_t>(i));
    p.overrides.insert(p.overrides.begin() + req.to, std::move(o));
    return {};
  });
}

api::Result<api::OverrideChange> Slice::ImportCVR(const api::OverrideImportCVR& req) {
  if (req.yaml.size() > kOverrideLimit) {
    return std::unexpected(api::NewError(
        api::kInvalid,
        strfmt::Sprintf("%s: the file is %d bytes, at most %d", "override.too_large",
                        static_cast<std::int64_t>(req.yaml.size()), static_cast<std::int64_t>(kOverrideLimit)),
        "split the file into smaller ones"));
  }
  std::string name(text::TrimSpace(req.name));
  if (name.empty()) name = "cvr";
  // Counts bytes after trimming, not characters, so a name in a multi-byte script reaches the
  // limit sooner.
  if (name.size() > 64) {
    return std::unexpected(api::NewError(api::kBadRequest,
                                         strfmt::Sprintf("override name of %d bytes, at most 64",
                                                         static_cast<std::int64_t>(name.size())),
                                         "give a shorter name (--name)"));
  }
  const std::string scope = req.scope.empty() ? "all" : req.scope;
  // Filled by the callback, which can only return success or an error; it is read after the change
  // has succeeded.
  profile::CVRImport got;
  const Summary sum = Sum("override.set", "override %s saved", "name", name);
  auto change = ChangeOverrides(sum, req.dry_run, req.expect_revision, [&](profile::Profile& p) -> api::Result<void> {
    // A new import goes to the end. One that replaces an override of the same name takes the index
    // the old one had.
    std::size_t at = p.overrides.size();
    if (auto i = FindOverride(p, name)) {
      at = *i;
      // Removed before the profile is resolved below, so names that only the old override
      // contributed are not offered to the converter as existing ones.
      p.overrides.erase(p.overrides.begin() + static_cast<std::ptrdiff_t>(*i));
    }
    const std::string kind = text::AsciiLower(text::TrimSpace(req.kind));
    // The first select group in profile order stands as the main group; with none, the name stays
    // empty.
    std::string main;
    for (const auto& g : p.groups) {
      if (g.type == "select") {
        main = g.name;
        break;
      }
    }
    std::vector<std::string> sets;
    for (const auto& rs : p.rule_sets) sets.push_back(rs.name);
    std::set<std::string, std::less<>> names;
    // If the profile does not resolve, the set stays empty and the converter finds no existing
    // names.
    if (State st = OverrideState(p, [this](const profile::Profile& q) { return kernel_.Resolve(q); }); st.resolved) {
      for (const auto& n : st.resolved->nodes) names.insert(n.name);
      for (const auto& g : st.resolved->groups) names.insert(g.name);
    }
    auto conv = profile::CVRToOverride(req.yaml, kind, name, scope, main,
                                       [&names](std::string_view n) { return names.contains(n); }, sets);
    if (!conv) {
      return std::unexpected(api::NewError(
          api::kBadRequest, conv.error().message,
          "export the override file from Clash Verge Rev as it is (a Script cannot be imported)"));
    }
    // Without nodes, groups or rules there is nothing to save, so the import fails and lists each
    // skipped item with its reason, joined as "item: reason; item: reason".
    if (!conv->override_.nodes && !conv->override_.groups && !conv->override_.rules) {
      std::string items;
      for (const auto& w : conv->skipped) {
        if (!items.empty()) items += "; ";
        items += w.item + ": " + w.reason;
      }
      return std::unexpected(
          api::NewError(api::kBadRequest, strfmt::Sprintf("nothing in the file can be imported (%s)", items),
                        "Ostrel imports the rules, proxies and proxy groups a CVR file adds or deletes"));
    }
    for (const auto& rs : conv->rule_sets) {
      // A rule set whose name is already in the profile is left alone; the imported one is not
      // merged into it.
      if (std::ranges::none_of(p.rule_sets, [&](const auto& have) { return have.name == rs.name; })) {
        p.rule_sets.push_back(rs);
      }
    }
    // Inserted as a copy, because the whole conversion is moved out on the next line for the
    // reply.
    p.overrides.insert(p.overrides.begin() + static_cast<std::ptrdiff_t>(at), conv->override_);
    got = std::move(*conv);
    return {};
  });
  if (!change) return change;
  profile::Override shown = Copy(got.override_);
  // The reply carries a masked copy; the inserted override keeps its values.
  MaskOverride(shown);
  change->override_ = std::move(shown);
  change->rule_sets = std::move(got.rule_sets);
  change->skipped = std::move(got.skipped);
  return change;
}

}  // namespace ostrel::daemon::modules
