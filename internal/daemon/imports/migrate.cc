// Taking another client's configuration over: the listing, the preview a
// dry run keeps, and the import that needs it.

#include <chrono>
#include <utility>

#include <re2/re2.h>

#include "internal/backup/backup.h"
#include "internal/daemon/base/startup.h"
#include "internal/daemon/imports/imports.h"
#include "internal/daemon/imports/keys.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::imports {

namespace {

// Turns another client's configuration into an import in two calls to MigrateProfile. A dry run
// converts the file, strips private text from the answer and keeps a preview holding the source
// ID, a fingerprint and an expiry. The real run must name that preview, uses it up, and goes on
// only if the file read again still gives the same fingerprint. The pending previews are shared
// between calls under migration_mu_.
constexpr std::size_t kMaxPreviews = 16;
constexpr auto kPreviewLife = std::chrono::seconds(600);
constexpr std::string_view kAgain = "detect configurations again for their current status";

api::Error Refuse(std::string_view code, std::string message, std::string_view suggestion, bool retryable = false) {
  return api::NewError(code, std::move(message), std::string(suggestion), retryable);
}

std::string Hide(std::string text) {
  // Each call replaces every match, and neither placeholder holds quotes, so the second pass
  // leaves the first one's result alone.
  RE2::GlobalReplace(&text, SchemeURLPattern(), "[address hidden]");
  RE2::GlobalReplace(&text, QuotedValuePattern(), "[value hidden]");
  return text;
}

}  // namespace

api::ClashImportResult PrivateMigrationResult(api::ClashImportResult r) {
  for (std::size_t i = 0; i < r.dropped.size(); ++i) {
    // The item text can carry names from the source file, so it gives way to its position counted
    // from one: index 2 becomes "entry 3".
    r.dropped[i].item = strfmt::Sprintf("entry %d", i + 1);
    r.dropped[i].reason = Hide(std::move(r.dropped[i].reason));
  }
  for (std::string& w : r.change.warnings) w = Hide(std::move(w));
  return r;
}

api::ProfileDetection Slice::DetectProfiles() { return {.profiles = finder_->Detect()}; }

api::Result<api::ProfileMigrationResult> Slice::MigrateProfile(const api::ProfileMigration& req) {
  if (req.id.empty()) return std::unexpected(Refuse(api::kBadRequest, "configuration ID is required", "choose an ID from profile detect"));
  auto found = finder_->Read(req.id);
  if (!found) {
    // Only a not-found error keeps its own code; any other read failure answers as invalid, and
    // the finder's message is not passed on.
    const bool gone = found.error().code == failure::kNotFound;
    return std::unexpected(Refuse(gone ? api::kNotFound : api::kInvalid, "configuration is unavailable", kAgain));
  }
  OSTREL_RETURN_IF_ERROR(CheckKeys(req.override_));
  const std::string fingerprint = migration::Fingerprint(found->bytes, found->candidate);

  api::ProfileMigrationResult out{.source = found->candidate};
  if (req.dry_run) {
    auto dry = ImportClash(found->bytes, true, req.override_);
    if (!dry) {
      return std::unexpected(Refuse(api::kInvalid, "configuration cannot be migrated",
                                  "check the source application's configuration and supported policies"));
    }
    out.import = PrivateMigrationResult(std::move(*dry));
    std::lock_guard lock(migration_mu_);
    const core::Instant now = kernel_.Now();
    // Dropping this source's earlier preview before the count lets a full table still take a new
    // preview of a configuration it already holds.
    std::erase_if(previews_, [&](const auto& kv) { return kv.second.expires < now || kv.second.source == req.id; });
    if (previews_.size() >= kMaxPreviews) {
      return std::unexpected(Refuse(api::kConflict, "too many pending migration previews",
                                  "wait for an earlier preview to expire", true));
    }
    out.preview_id = backup::ID();
    out.expires_at = core::Instant(now.at + kPreviewLife);
    previews_[out.preview_id] = Preview{.source = req.id, .fingerprint = fingerprint, .expires = out.expires_at};
    return out;
  }

  std::lock_guard lock(migration_mu_);
  auto it = previews_.find(req.preview_id);
  if (req.preview_id.empty() || it == previews_.end() || it->second.source != req.id ||
      it->second.expires < kernel_.Now()) {
    return std::unexpected(
        Refuse(api::kConflict, "migration preview is missing or expired", "preview this configuration before importing"));
  }
  const Preview seen = std::move(it->second);
  // Erased before the fingerprint check and the import, so a preview serves one attempt even when
  // that attempt fails.
  previews_.erase(it);
  if (seen.fingerprint != fingerprint) {
    return std::unexpected(Refuse(api::kConflict, "source configuration changed after preview",
                                "preview the updated source configuration again"));
  }
  // Imports the very bytes the fingerprint was taken from, with migration_mu_ still held.
  auto done = ImportClash(found->bytes, false, req.override_);
  if (!done) {
    return std::unexpected(Refuse(api::kInvalid, "configuration migration failed",
                                "check recovery points and the current configuration before retrying"));
  }
  out.import = PrivateMigrationResult(std::move(*done));
  return out;
}

}  // namespace ostrel::daemon::imports
