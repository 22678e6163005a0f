/*
 * Defines the records for listing, exporting, previewing and restoring backups and for their
 * schedule. Most describe themselves through a kFields tuple that pairs each key with a member,
 * and the tree code reads that tuple to convert them. RestoreResult instead builds its tree by
 * hand, because it merges another record's keys into its own. A restore takes two steps: a preview
 * yields a preview_id, and the restore request sends that id back.
 */
#ifndef OSTREL_INTERNAL_API_BACKUPS_H_
#define OSTREL_INTERNAL_API_BACKUPS_H_

// The records of backups, recovery points, restores and the backup
// schedule.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/change.h"
#include "internal/api/webdav.h"
#include "internal/backup/backup.h"
#include "internal/core/records.h"
#include "internal/tree/record.h"

namespace ostrel::api {

struct Checkpoint {
  std::string reason;
  // kFields has to follow the members it points to, because a static member's initializer sees
  // only what the class has declared so far. A member left out of the tuple is not part of the
  // record's tree form.
  static constexpr auto kFields = std::tuple{tree::Omitempty("reason", &Checkpoint::reason)};
};

// "backups" is written even when the list is empty, so a reader can rely on the key; "unreadable"
// appears only when it has entries.
struct BackupList {
  std::vector<backup::Info> backups;
  std::vector<std::string> unreadable;
  static constexpr auto kFields = std::tuple{tree::Always("backups", &BackupList::backups),
                                             tree::Omitempty("unreadable", &BackupList::unreadable)};
};

// Every key may be absent, and an absent one keeps the default here: no secrets, no saved
// passphrase, empty strings.
struct BackupExportRequest {
  bool include_secrets = false;
  std::string backup_id;
  std::string passphrase;
  bool use_saved_passphrase = false;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("include_secrets", &BackupExportRequest::include_secrets),
      tree::Omitempty("backup_id", &BackupExportRequest::backup_id),
      tree::Omitempty("passphrase", &BackupExportRequest::passphrase),
      tree::Omitempty("use_saved_passphrase", &BackupExportRequest::use_saved_passphrase)};
};

struct BackupExport {
  std::string data;
  std::string filename;
  // Written even when false, so the reader is told outright whether the export holds secrets,
  // while "encrypted" is left out when false.
  bool includes_secrets = false;
  bool encrypted = false;
  static constexpr auto kFields = std::tuple{
      tree::Always("data", &BackupExport::data), tree::Always("filename", &BackupExport::filename),
      tree::Always("includes_secrets", &BackupExport::includes_secrets),
      tree::Omitempty("encrypted", &BackupExport::encrypted)};
};

// The backup can be named in three ways: inline as data, by backup_id, or by webdav_file. The
// record does not enforce that just one is given; that is left to the code that reads it.
struct RestorePreviewRequest {
  std::string data;
  std::string backup_id;
  std::string expect_revision;
  std::string webdav_file;
  std::string passphrase;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("data", &RestorePreviewRequest::data),
      tree::Omitempty("backup_id", &RestorePreviewRequest::backup_id),
      tree::Omitempty("expect_revision", &RestorePreviewRequest::expect_revision),
      tree::Omitempty("webdav_file", &RestorePreviewRequest::webdav_file),
      tree::Omitempty("passphrase", &RestorePreviewRequest::passphrase)};
};

// A text for people as a code the web UI translates.
struct BackupMessage {
  std::string code;
  // Values for the message, keyed by name; the key is left out when there are none.
  std::map<std::string, std::string> params;
  static constexpr auto kFields = std::tuple{tree::Always("code", &BackupMessage::code),
                                             tree::Omitempty("params", &BackupMessage::params)};
  // Equal means the same code and the same params, names and values alike.
  friend bool operator==(const BackupMessage&, const BackupMessage&) = default;
};

// Problems come in two forms, plain strings in issues and warnings, and codes with params in the
// two _details lists. Code that adds to one form has to fill the other itself, as nothing here
// ties them together. Every key is written, empty lists included.
struct RestorePreview {
  std::vector<BackupMessage> issue_details;
  std::vector<BackupMessage> warning_details;
  bool includes_secrets = false;
  std::string preview_id;
  std::string base_revision;
  core::Instant expires_at;
  std::vector<backup::Difference> changes;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
  // Starts as false, so a preview counts as not applicable until the code that builds it says
  // otherwise.
  bool can_apply = false;
  static constexpr auto kFields = std::tuple{
      tree::Always("issue_details", &RestorePreview::issue_details),
      tree::Always("warning_details", &RestorePreview::warning_details),
      tree::Always("includes_secrets", &RestorePreview::includes_secrets),
      tree::Always("preview_id", &RestorePreview::preview_id),
      tree::Always("base_revision", &RestorePreview::base_revision),
      tree::Always("expires_at", &RestorePreview::expires_at),
      tree::Always("changes", &RestorePreview::changes),
      tree::Always("issues", &RestorePreview::issues),
      tree::Always("warnings", &RestorePreview::warnings),
      tree::Always("can_apply", &RestorePreview::can_apply)};
};

// Carries no backup data, only the id from RestorePreview. That key is written even when empty,
// whereas dry_run appears only when true.
struct RestoreRequest {
  std::string preview_id;
  bool dry_run = false;
  static constexpr auto kFields = std::tuple{tree::Always("preview_id", &RestoreRequest::preview_id),
                                             tree::Omitempty("dry_run", &RestoreRequest::dry_run)};
};

// "warning_details", the change's keys, then "backup_id" (the point saved
// before the restore, in place of the change's own) and "reload_error".
struct RestoreResult {
  std::vector<BackupMessage> warning_details;
  Change change;
  std::string reload_error;

  // Flattens the change into the top level instead of nesting it under a key. With a change
  // holding backup_id "a", the id is lifted out, the other keys are copied, and "backup_id": "a"
  // is set last.
  tree::Tree ToTree() const {
    tree::Tree out = tree::Tree::object();
    out["warning_details"] = tree::Encode(warning_details, tree::Form::kJSON);
    // A copy, since the method is const and the id is about to be taken out.
    Change c = change;
    const std::string id = std::move(c.backup_id);
    // A moved-from string has an unspecified value, so it is cleared to keep leftovers out of the
    // encoded change.
    c.backup_id.clear();
    const tree::Tree fields = tree::Encode(c, tree::Form::kJSON);
    // Assigns by key, so a key of the change that matches one already in `out` would replace it.
    for (auto& [k, v] : fields.items()) out[k] = v;
    if (!id.empty()) out["backup_id"] = id;
    if (!reload_error.empty()) out["reload_error"] = reload_error;
    return out;
  }
};

// Holds the settings of the schedule together with its state. Settings are always written, so
// false or 0 can be seen; with failures and backups both 0, only "backups": 0 appears.
struct AutoBackup {
  bool supported = false;
  bool enabled = false;
  std::string interval;
  std::int64_t keep = 0;
  bool only_when_changed = false;
  // Empty optionals keep a time that does not exist out of the answer, rather than showing a zero
  // date.
  std::optional<core::Instant> last_run;
  std::optional<core::Instant> last_check;
  std::optional<core::Instant> next_run;
  std::string last_error;
  std::int64_t failures = 0;
  std::int64_t backups = 0;
  static constexpr auto kFields = std::tuple{
      tree::Always("supported", &AutoBackup::supported),
      tree::Always("enabled", &AutoBackup::enabled),
      tree::Always("interval", &AutoBackup::interval),
      tree::Always("keep", &AutoBackup::keep),
      tree::Always("only_when_changed", &AutoBackup::only_when_changed),
      tree::Omitempty("last_run", &AutoBackup::last_run),
      tree::Omitempty("last_check", &AutoBackup::last_check),
      tree::Omitempty("next_run", &AutoBackup::next_run),
      tree::Omitempty("last_error", &AutoBackup::last_error),
      tree::Omitempty("failures", &AutoBackup::failures),
      tree::Always("backups", &AutoBackup::backups)};
};

// The optionals tell a setting that was not given from one given as false or 0: an empty `enabled`
// says nothing about the switch, while one holding false asks for off. dry_run is a plain bool
// because it is an option of the call, not a setting.
struct AutoBackupPatch {
  std::optional<bool> enabled;
  std::optional<std::string> interval;
  std::optional<std::int64_t> keep;
  std::optional<bool> only_when_changed;
  bool dry_run = false;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("enabled", &AutoBackupPatch::enabled),
      tree::Omitempty("interval", &AutoBackupPatch::interval),
      tree::Omitempty("keep", &AutoBackupPatch::keep),
      tree::Omitempty("only_when_changed", &AutoBackupPatch::only_when_changed),
      tree::Omitempty("dry_run", &AutoBackupPatch::dry_run)};
};

struct AutoBackupRun {
  bool dry_run = false;
  static constexpr auto kFields = std::tuple{tree::Omitempty("dry_run", &AutoBackupRun::dry_run)};
};

// dry_run and saved are always written, so a run that saved nothing still says so. The upload has
// its own error text, so a saved backup and a failed upload can be reported together.
struct AutoBackupResult {
  bool dry_run = false;
  bool saved = false;
  std::optional<backup::Info> backup;
  std::optional<WebDAVUpload> upload;  // the upload that followed, when one ran
  std::string upload_error;
  static constexpr auto kFields = std::tuple{
      tree::Always("dry_run", &AutoBackupResult::dry_run), tree::Always("saved", &AutoBackupResult::saved),
      tree::Omitempty("backup", &AutoBackupResult::backup), tree::Omitempty("upload", &AutoBackupResult::upload),
      tree::Omitempty("upload_error", &AutoBackupResult::upload_error)};
};

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_BACKUPS_H_
