/*
 * Carries the sync settings, a patch for them, and the requests and answers of a test, an upload
 * and a file listing, as plain records without logic. In each record kFields ties JSON keys to
 * members; Always keys are written even when empty, Omitempty keys are then left out. Password and
 * passphrase values appear only in WebDAVPatch, while WebDAV answers with flags that tell whether
 * one is set. Keys of the answers must match web/src/types.ts, which a test compares.
 */
#ifndef OSTREL_INTERNAL_API_WEBDAV_H_
#define OSTREL_INTERNAL_API_WEBDAV_H_

// The WebDAV sync settings as the API shows and changes them.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/core/records.h"
#include "internal/tree/record.h"

namespace ostrel::api {

// Nested under secret_store in WebDAV. kind is written even when empty; note and note_code appear
// only when filled, so a reader must accept them missing.
struct SecretStoreInfo {
  std::string kind;
  std::string note;
  std::string note_code;
  static constexpr auto kFields =
      std::tuple{tree::Always("kind", &SecretStoreInfo::kind), tree::Omitempty("note", &SecretStoreInfo::note),
                 tree::Omitempty("note_code", &SecretStoreInfo::note_code)};
};

struct WebDAV {
  bool enabled = false;
  std::string url;
  std::string username;
  bool plain_http = false;
  // Written even when false, so a client learns that no password is set without the answer holding
  // the password itself.
  bool password_set = false;
  bool include_secrets = false;
  bool passphrase_set = false;
  std::int64_t keep = 0;
  bool via_proxy = false;
  std::string device;
  SecretStoreInfo secret_store;
  std::optional<core::Instant> last_upload;
  std::string last_file;
  std::string last_error;
  // Zero is omitted, so a missing failures key means 0; keep, in contrast, is written even when it
  // is 0.
  std::int64_t failures = 0;
  bool supported = false;
  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &WebDAV::enabled),
      tree::Omitempty("url", &WebDAV::url),
      tree::Omitempty("username", &WebDAV::username),
      tree::Omitempty("plain_http", &WebDAV::plain_http),
      tree::Always("password_set", &WebDAV::password_set),
      tree::Always("include_secrets", &WebDAV::include_secrets),
      tree::Always("passphrase_set", &WebDAV::passphrase_set),
      tree::Always("keep", &WebDAV::keep),
      tree::Always("via_proxy", &WebDAV::via_proxy),
      tree::Always("device", &WebDAV::device),
      tree::Always("secret_store", &WebDAV::secret_store),
      tree::Omitempty("last_upload", &WebDAV::last_upload),
      tree::Omitempty("last_file", &WebDAV::last_file),
      tree::Omitempty("last_error", &WebDAV::last_error),
      tree::Omitempty("failures", &WebDAV::failures),
      tree::Always("supported", &WebDAV::supported)};
};

// std::optional separates a key left out from one sent with an empty value: {"enabled":false}
// holds false, while {} leaves it unset. Omitempty drops the unset optional, but a false inside
// one is still written.
struct WebDAVPatch {
  std::optional<bool> enabled;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // A null password reads as unset, so it cannot ask for removal; this flag is the separate
  // request for that.
  bool clear_password = false;
  std::optional<bool> include_secrets;
  std::optional<std::string> passphrase;
  bool clear_passphrase = false;
  std::optional<std::int64_t> keep;
  std::optional<bool> via_proxy;
  std::optional<std::string> device;
  bool dry_run = false;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("enabled", &WebDAVPatch::enabled),
      tree::Omitempty("url", &WebDAVPatch::url),
      tree::Omitempty("username", &WebDAVPatch::username),
      tree::Omitempty("password", &WebDAVPatch::password),
      tree::Omitempty("clear_password", &WebDAVPatch::clear_password),
      tree::Omitempty("include_secrets", &WebDAVPatch::include_secrets),
      tree::Omitempty("passphrase", &WebDAVPatch::passphrase),
      tree::Omitempty("clear_passphrase", &WebDAVPatch::clear_passphrase),
      tree::Omitempty("keep", &WebDAVPatch::keep),
      tree::Omitempty("via_proxy", &WebDAVPatch::via_proxy),
      tree::Omitempty("device", &WebDAVPatch::device),
      tree::Omitempty("dry_run", &WebDAVPatch::dry_run)};
};

struct WebDAVTestRequest {
  bool dry_run = false;
  static constexpr auto kFields = std::tuple{tree::Omitempty("dry_run", &WebDAVTestRequest::dry_run)};
};

// dry_run is written only when true here, while WebDAVUpload writes it in both cases.
struct WebDAVTest {
  bool dry_run = false;
  bool ok = false;
  std::int64_t files = 0;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("dry_run", &WebDAVTest::dry_run), tree::Always("ok", &WebDAVTest::ok),
                 tree::Always("files", &WebDAVTest::files)};
};

struct WebDAVUploadRequest {
  bool dry_run = false;
  static constexpr auto kFields = std::tuple{tree::Omitempty("dry_run", &WebDAVUploadRequest::dry_run)};
};

struct WebDAVUpload {
  bool dry_run = false;
  std::string file;
  std::int64_t size = 0;
  bool encrypted = false;
  std::vector<std::string> removed;  // this device's older uploads deleted, newest first
  static constexpr auto kFields = std::tuple{
      tree::Always("dry_run", &WebDAVUpload::dry_run), tree::Always("file", &WebDAVUpload::file),
      tree::Always("size", &WebDAVUpload::size), tree::Always("encrypted", &WebDAVUpload::encrypted),
      tree::Always("removed", &WebDAVUpload::removed)};
};

// No key is left out: an unencrypted file from another device still carries encrypted and
// this_device as false.
struct WebDAVFile {
  std::string name;
  std::string device;
  core::Instant created_at;
  std::int64_t size = 0;
  bool encrypted = false;
  bool this_device = false;
  static constexpr auto kFields = std::tuple{
      tree::Always("name", &WebDAVFile::name),           tree::Always("device", &WebDAVFile::device),
      tree::Always("created_at", &WebDAVFile::created_at), tree::Always("size", &WebDAVFile::size),
      tree::Always("encrypted", &WebDAVFile::encrypted), tree::Always("this_device", &WebDAVFile::this_device)};
};

// The list sits in an object under one key, so further keys can be added without changing the
// top-level JSON type.
struct WebDAVFiles {
  std::vector<WebDAVFile> files;
  static constexpr auto kFields = std::tuple{tree::Always("files", &WebDAVFiles::files)};
};

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_WEBDAV_H_
