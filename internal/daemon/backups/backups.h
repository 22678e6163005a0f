#ifndef OSTREL_INTERNAL_DAEMON_BACKUPS_BACKUPS_H_
#define OSTREL_INTERNAL_DAEMON_BACKUPS_BACKUPS_H_

// The backups slice: recovery points and their listing, the export of the
// configuration or a point (public or full, plain or sealed), the restore
// in two steps (a preview kept ten minutes, then the apply), and the
// scheduled backups with their background loop. The routes call it through
// `Operations`; it reaches the profile through the kernel and the rule
// modules through `Modules`.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/backups.h"
#include "internal/api/webdav.h"
#include "internal/backup/backup.h"
#include "internal/daemon/backups/modules.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/webdav/webdav.h"

namespace ostrel::daemon::backups {

class Operations {
 public:
  virtual ~Operations() = default;
  virtual api::Result<backup::Info> Checkpoint(std::string_view reason) = 0;
  virtual api::Result<api::BackupList> ListBackups() = 0;
  virtual api::Result<api::BackupExport> ExportBackup(const api::BackupExportRequest& req) = 0;
  virtual api::Result<api::RestorePreview> PreviewRestore(const core::Context& ctx,
                                                          const api::RestorePreviewRequest& req) = 0;
  virtual api::Result<api::RestoreResult> RestoreBackup(std::string_view preview_id, bool dry_run) = 0;
  virtual api::AutoBackup AutoBackup() = 0;
  virtual api::Result<api::AutoBackup> SetAutoBackup(const api::AutoBackupPatch& patch) = 0;
  virtual api::Result<api::AutoBackupResult> RunAutoBackup(bool dry_run) = 0;
  virtual api::WebDAV WebDAV() = 0;
  virtual api::Result<api::WebDAV> SetWebDAV(const api::WebDAVPatch& patch) = 0;
  virtual api::Result<api::WebDAVTest> TestWebDAV(const core::Context& ctx, const api::WebDAVTestRequest& req) = 0;
  virtual api::Result<api::WebDAVUpload> UploadWebDAV(const core::Context& ctx,
                                                      const api::WebDAVUploadRequest& req) = 0;
  virtual api::Result<api::WebDAVFiles> WebDAVFiles(const core::Context& ctx) = 0;
};

// The settings of scheduled backups in state.json under "auto_backup".
struct Schedule {
  bool enabled = false;
  std::string interval;
  std::int64_t keep = 0;
  std::optional<bool> only_when_changed;
  std::optional<core::Instant> last_run;
  std::optional<core::Instant> last_check;
  std::string last_base;
  std::string last_error;
  std::int64_t failures = 0;
  bool notified = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("enabled", &Schedule::enabled),
      tree::Omitempty("interval", &Schedule::interval),
      tree::Omitempty("keep", &Schedule::keep),
      tree::Omitempty("only_when_changed", &Schedule::only_when_changed),
      tree::Omitempty("last_run", &Schedule::last_run),
      tree::Omitempty("last_check", &Schedule::last_check),
      tree::Omitempty("last_base", &Schedule::last_base),
      tree::Omitempty("last_error", &Schedule::last_error),
      tree::Omitempty("failures", &Schedule::failures),
      tree::Omitempty("notified", &Schedule::notified)};

  // The effective interval text and length, keep count and flag.
  struct Effective {
    std::string interval;
    std::chrono::nanoseconds every;
    int keep;
    bool only_when_changed;
  };
  Effective Settings() const;
};

// The WebDAV sync settings in state.json under "webdav"; the password and
// the passphrase themselves are in the secret store.
struct WebDAVState {
  bool enabled = false;
  std::string url;
  std::string username;
  bool password_set = false;
  bool include_secrets = false;
  bool passphrase_set = false;
  std::int64_t keep = 0;
  bool via_proxy = false;
  std::string device;
  std::optional<core::Instant> last_upload;
  std::string last_file;
  std::string last_error;
  std::int64_t failures = 0;
  bool notified = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("enabled", &WebDAVState::enabled),
      tree::Omitempty("url", &WebDAVState::url),
      tree::Omitempty("username", &WebDAVState::username),
      tree::Omitempty("password_set", &WebDAVState::password_set),
      tree::Omitempty("include_secrets", &WebDAVState::include_secrets),
      tree::Omitempty("passphrase_set", &WebDAVState::passphrase_set),
      tree::Omitempty("keep", &WebDAVState::keep),
      tree::Omitempty("via_proxy", &WebDAVState::via_proxy),
      tree::Omitempty("device", &WebDAVState::device),
      tree::Omitempty("last_upload", &WebDAVState::last_upload),
      tree::Omitempty("last_file", &WebDAVState::last_file),
      tree::Omitempty("last_error", &WebDAVState::last_error),
      tree::Omitempty("failures", &WebDAVState::failures),
      tree::Omitempty("notified", &WebDAVState::notified)};

  // How many of this device's uploads stay: keep when 1 to 100, else 30.
  std::int64_t Keep() const;
  // The device name, the computer's own when none is set.
  std::string Device() const;
};

class Slice final : public Operations {
 public:
  Slice(kernel::Kernel& kernel, Modules& modules) : kernel_(kernel), modules_(modules) {}
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // --- recovery points and export ---
  // A recovery point now: the trimmed reason cut to 200 bytes, "saved on
  // request" when empty. Takes the lock.
  api::Result<backup::Info> Checkpoint(std::string_view reason) override;
  // Both folders' points, newest first, and the unreadable ones. Takes the lock.
  api::Result<api::BackupList> ListBackups() override;
  // The live configuration or a point as a new document, sealed when a
  // passphrase is given or the saved one asked for. Takes the lock only
  // while it reads; scrypt runs without it.
  api::Result<api::BackupExport> ExportBackup(const api::BackupExportRequest& req) override;

  // --- restore ---
  // Opens, prepares, compares and validates a backup; stores it for ten
  // minutes when nothing stands in the way. Takes the lock to copy the live
  // configuration, then again to validate and store; reads, prepares,
  // compares and downloads subscriptions without it.
  api::Result<api::RestorePreview> PreviewRestore(const core::Context& ctx,
                                                  const api::RestorePreviewRequest& req) override;
  // Installs a stored preview unless the configuration base changed; saves
  // a recovery point first. Takes the lock.
  api::Result<api::RestoreResult> RestoreBackup(std::string_view preview_id, bool dry_run) override;

  // --- scheduled backups ---
  api::AutoBackup AutoBackup() override;
  api::Result<api::AutoBackup> SetAutoBackup(const api::AutoBackupPatch& patch) override;
  api::Result<api::AutoBackupResult> RunAutoBackup(bool dry_run) override;
  // The background task: after two minutes, once a minute, a scheduled
  // backup when one is due. Returns when `ctx` ends.
  void Loop(const core::Context& ctx);
  // The background task run once at start: reads the saved WebDAV password
  // and passphrase, so that the log hides them before any transfer.
  void LoadWebDAVSecrets(const core::Context& ctx);
  // One pass of the loop: a scheduled backup when due, then the WebDAV
  // upload after it.
  void LoopPass(const core::Context& ctx = core::Context());

  // --- WebDAV sync settings ---
  // Only a service with a data folder syncs; elsewhere the view is all zero.
  api::WebDAV WebDAV() override;
  // Checks the whole patch before anything is stored; a dry run stores
  // nothing. Takes the lock through the secret-store writes and the save.
  api::Result<api::WebDAV> SetWebDAV(const api::WebDAVPatch& patch) override;

  // --- WebDAV transfers ---
  // Each copies the settings under the lock and lets go of it before any
  // request; every request is bounded by the client's time limits and ends
  // with `ctx`.
  // Makes or finds the folder, writes a probe, lists it and deletes it.
  api::Result<api::WebDAVTest> TestWebDAV(const core::Context& ctx, const api::WebDAVTestRequest& req) override;
  // Uploads the configuration (sealed when it carries secrets) and keeps
  // only this device's newest `keep`; a real run records its outcome.
  api::Result<api::WebDAVUpload> UploadWebDAV(const core::Context& ctx, const api::WebDAVUploadRequest& req) override;
  // The backup files of every device in the folder, newest first.
  api::Result<api::WebDAVFiles> WebDAVFiles(const core::Context& ctx) override;

  // The configuration base: SHA-256 over the revision, the personal
  // selections and the modules. Caller holds the lock.
  std::string BaseLocked();

  // Texts for people as codes.
  static std::vector<api::BackupMessage> Messages(const std::vector<std::string>& texts);

 private:
  struct Preview {
    profile::Profile profile;
    std::optional<std::vector<backup::Module>> modules;
    backup::Selections selected;
    std::string base;
    core::Instant until;
    std::string source;
    std::map<std::string, SubCache> fetched;
    bool unchanged = false;       // the comparison found no difference
    bool modules_differ = false;  // it found one in the modules
  };

  backup::Store Manual() const;
  backup::Store Auto(int keep = 0) const;
  std::string Passphrase();  // the saved passphrase, empty when none; without the lock
  api::Result<std::string> ExportPassphrase(const api::BackupExportRequest& req);
  api::Result<api::BackupExport> PlainExport(const api::BackupExportRequest& req);
  // The plain document bytes of `data`, opened when it is an envelope.
  api::Result<std::string> Open(std::string data, std::string_view passphrase);
  // A recovery point of either folder. Needs no lock: points are written
  // by rename, so a read sees a whole point or none.
  api::Result<backup::Document> ReadDoc(std::string_view id);
  Schedule ScheduleLocked();
  void PutScheduleLocked(const Schedule& s);
  std::optional<core::Instant> NextLocked(const Schedule& s);
  int AutoCount();
  api::AutoBackup ViewLocked(int count, const Schedule& s);
  WebDAVState WebDAVLocked();
  void PutWebDAVLocked(const WebDAVState& s);
  bool WebDAVSupported() const;
  api::WebDAV WebDAVViewLocked(const secretstore::Info& store, const WebDAVState& s) const;
  // What a transfer needs, copied under the lock.
  struct WebDAVSetup {
    WebDAVState settings;
    std::string proxy;  // the main listener as host:port while the engine runs, else empty
  };
  WebDAVSetup WebDAVSetupNow();
  api::Result<webdav::Client> WebDAVClient(const WebDAVSetup& setup);
  // A secret from the store, hidden from the log; "label" names it for people.
  api::Result<std::string> ReadSecret(std::string_view name, std::string_view label);
  // Records a failed real upload (an event at the third in a row); answers `e`.
  api::Error UploadFailed(api::Error e);
  // The upload after a scheduled backup: when sync is on and there is
  // something new (`made`) or a failed upload to retry. None when skipped.
  api::Result<std::optional<api::WebDAVUpload>> WebDAVAfterBackup(const core::Context& ctx, bool made);
  // The text of a backup file in the folder, opened with `passphrase` (or
  // the saved one) when sealed.
  api::Result<std::string> WebDAVBackupData(const core::Context& ctx, std::string_view name,
                                            std::string_view passphrase);
  // One scheduled-folder backup; none when skipped as unchanged.
  api::Result<std::optional<backup::Info>> Run(bool manual);
  // The validation a change would make, its input taken now with
  // `modules` (when given) standing in for the live ones meanwhile; the
  // answer runs it without the lock, while `p` stays. Caller holds the lock.
  api::Result<kernel::RestoreCheck> CheckTakenLocked(const profile::Profile& p, const backup::Selections& selected,
                                                     const std::map<std::string, SubCache>& fetched,
                                                     const std::optional<std::vector<backup::Module>>& modules);

  kernel::Kernel& kernel_;
  Modules& modules_;
  std::map<std::string, Preview> previews_;  // under the kernel's lock
  std::mutex run_mu_;                        // a scheduled run or a prune; before the kernel's lock
  core::Instant from_;                       // the first scheduled backup's earliest time; under the kernel's lock
};

// The rows of the route table this slice answers: "POST /v1/profile/checkpoint",
// "POST /v1/profile/backup", "GET /v1/profile/backups",
// "POST /v1/profile/restore/preview", "POST /v1/profile/restore",
// "GET /v1/backups/schedule", "PATCH /v1/backups/schedule",
// "POST /v1/backups/run", "GET /v1/backups/webdav", "PATCH /v1/backups/webdav",
// "GET /v1/backups/webdav/files", "POST /v1/backups/webdav/test" and
// "POST /v1/backups/webdav/upload".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::backups

#endif  // OSTREL_INTERNAL_DAEMON_BACKUPS_BACKUPS_H_
