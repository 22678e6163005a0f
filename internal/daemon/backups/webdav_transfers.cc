// The WebDAV transfers: the folder test, the upload of the configuration
// (sealed when it carries secrets) with the pruning of this device's older
// uploads, the listing of every device's backups and the fetch of one for
// a restore. Each copies the settings under the lock and lets go of it
// before any request; only a real upload writes back, to record how it
// went.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/daemon/backups/backups.h"
#include "internal/daemon/backups/errors.h"
#include "internal/daemon/backups/webdav_names.h"
#include "internal/failure/try.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::backups {

namespace {

api::Error Unsupported() { return api::NewError(api::kUnsupported, "backups are not synced here"); }

// A refused login is the user's to fix; everything else may pass.
api::Error WebDAVError(const webdav::Error& e) {
  // 401 and 403 are not marked retryable, since the same login would be refused again. Status 0
  // gets the network hint and other statuses, such as 404, the hint about the folder; both are
  // marked retryable.
  if (e.status == 401 || e.status == 403) {
    return api::NewError(api::kUnauthorized, e.Text(), "check the WebDAV user name and password");
  }
  if (e.status == 0) return api::NewError(api::kUnavailable, e.Text(), "check the address and the network", true);
  return api::NewError(api::kUnavailable, e.Text(), "check the folder's address", true);
}

// Six random bytes give 12 hex digits, "%02x" keeping the leading zero of a byte like 0a. The name
// does not parse as a backup, so a probe left behind is neither listed nor pruned as one.
std::string ProbeName() {
  std::array<std::uint8_t, 6> rnd{};
  proxycore::cipher::RandomBytes(rnd);
  std::string out = ".ostrel-probe-";
  for (std::uint8_t b : rnd) out += strfmt::Sprintf("%02x", static_cast<int>(b));
  return out;
}

}  // namespace

// Call it without the kernel lock, which RememberSecret takes itself. The value is remembered
// before it is returned, so the log hides it before the caller can use it. `name` is the key in
// the store; `label` is the wording for the user.
api::Result<std::string> Slice::ReadSecret(std::string_view name, std::string_view label) {
  auto got = kernel_.Secrets().Get(name);
  if (!got) {
    return std::unexpected(api::NewError(api::kInternal,
                                         strfmt::Sprintf("the %s can't be read from the secret store", label),
                                         strfmt::Sprintf("set the %s again", label)));
  }
  if (!got->found) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("the %s is missing", label),
                                         strfmt::Sprintf("set the %s again", label)));
  }
  kernel_.RememberSecret(got->value);
  return got->value;
}

void Slice::LoadWebDAVSecrets(const core::Context&) {
  if (!WebDAVSupported()) return;
  // The settings are copied out because ReadSecret must run without the lock.
  WebDAVState s;
  {
    auto lock = kernel_.Lock();
    s = WebDAVLocked();
  }
  // Each read remembers the value, so the log hides it from the start; a
  // failure here is left for the transfer that needs the secret.
  if (s.password_set) (void)ReadSecret(kPasswordSecret, "WebDAV password");
  if (s.passphrase_set) (void)ReadSecret(kPassphraseSecret, "passphrase");
}

// One copy of the settings and the proxy for a whole transfer, so a change made meanwhile does not
// mix old and new values. `proxy` stays empty when Ostrel gives no way through.
Slice::WebDAVSetup Slice::WebDAVSetupNow() {
  WebDAVSetup out;
  // The listener's client is asked first: it takes the lock itself.
  if (auto via = kernel_.ViaOstrel()) out.proxy = via->proxy;
  auto lock = kernel_.Lock();
  out.settings = WebDAVLocked();
  return out;
}

// Builds the client without sending a request. It may read the password through ReadSecret, so the
// kernel lock must not be held. The address and proxy checks come first, and a setup they refuse
// does not touch the store.
api::Result<webdav::Client> Slice::WebDAVClient(const WebDAVSetup& setup) {
  const WebDAVState& s = setup.settings;
  if (s.url.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, "WebDAV is not set up", "ostrel webdav set --url …"));
  }
  // Checked again: state.json may hold an address the settings never took.
  OSTREL_TRY_ASSIGN(auto address, CheckWebDAVURL(s.url));
  if (address.plain_http && s.via_proxy) {
    // Through the proxy the request leaves by a remote node, which would
    // read the Basic-auth password.
    return std::unexpected(api::NewError(api::kBadRequest,
                                         "plain http through Ostrel would send the password in the clear",
                                         "use https, or upload directly (via_proxy off)"));
  }
  webdav::Client c{.base = std::move(address.url), .username = s.username};
  if (s.via_proxy) {
    // Fails instead of going direct, since the user asked for the proxy; it is retryable because
    // turning Ostrel on is enough.
    if (setup.proxy.empty()) {
      return std::unexpected(api::NewError(api::kUnavailable, "uploading through Ostrel needs Ostrel on",
                                           "turn Ostrel on, or upload directly (via_proxy off)", true));
    }
    c.http.proxy = setup.proxy;
  }
  if (s.password_set) {
    // When the record says a password is set but the store has none, this fails instead of sending
    // a request without it.
    OSTREL_TRY_ASSIGN(c.password, ReadSecret(kPasswordSecret, "WebDAV password"));
  }
  return c;
}

// Goes through the steps an upload needs: create the folder, write, list, delete. The result is
// only returned, so a failed test does not count as a failed upload. A dry run stops once the
// client can be built, which includes reading the password.
api::Result<api::WebDAVTest> Slice::TestWebDAV(const core::Context& ctx, const api::WebDAVTestRequest& req) {
  if (!WebDAVSupported()) return std::unexpected(Unsupported());
  OSTREL_TRY_ASSIGN(const webdav::Client c, WebDAVClient(WebDAVSetupNow()));
  if (req.dry_run) return api::WebDAVTest{.dry_run = true};
  const std::string probe = ProbeName();
  if (auto made = c.Mkdir(ctx); !made) return std::unexpected(WebDAVError(made.error()));
  if (auto put = c.Put(ctx, probe, "ostrel"); !put) return std::unexpected(WebDAVError(put.error()));
  // The listing result is held back until the probe is deleted; returning on its error at once
  // would leave the file on the server.
  auto listed = c.List(ctx);
  (void)c.Delete(ctx, probe);  // whatever the listing said
  if (!listed) return std::unexpected(WebDAVError(listed.error()));
  const bool seen = std::any_of(listed->begin(), listed->end(), [&](const webdav::File& f) { return f.name == probe; });
  if (!seen) {
    return std::unexpected(api::NewError(api::kUnavailable, "the server took a file but did not list it",
                                         "check the folder's address", true));
  }
  // The probe was found in the listing, so it is taken off the count: 5 entries give 4 files, and
  // the result can't fall below 0.
  return api::WebDAVTest{.ok = true, .files = static_cast<std::int64_t>(listed->size()) - 1};
}

// Records a failed upload and hands the same error back for the caller to return. It takes the
// lock and reads the settings afresh, as they may have changed while the requests ran.
api::Error Slice::UploadFailed(api::Error e) {
  auto lock = kernel_.Lock();
  WebDAVState s = WebDAVLocked();
  CountFailureLocked(kernel_, s, e.message, "backup.upload_failed", "WebDAV uploads");
  PutWebDAVLocked(s);
  kernel_.SaveState();
  return e;
}

// Copies the settings, exports the configuration, seals it if it carries secrets, sends it, prunes
// old uploads and records the result. A real upload's failures before or during the Put go through
// `fail` to UploadFailed; WebDAVAfterBackup relies on the error recorded there.
api::Result<api::WebDAVUpload> Slice::UploadWebDAV(const core::Context& ctx, const api::WebDAVUploadRequest& req) {
  if (!WebDAVSupported()) return std::unexpected(Unsupported());
  const WebDAVSetup setup = WebDAVSetupNow();
  const WebDAVState& s = setup.settings;
  // Starts as an error and is replaced when the export works. The failure is reported further down
  // because `fail` takes the lock, which is still held in the block below.
  api::Result<backup::Document> doc = std::unexpected(api::Error{});
  core::Instant now;
  {
    auto lock = kernel_.Lock();
    // The profile, selections, modules and time are taken under one lock, so the backup shows a
    // single moment.
    auto made = backup::Export(kernel_.ProfileLocked(), kernel_.PersonalSelectionsLocked(),
                               modules_.BackupModulesLocked(), s.include_secrets);
    if (made) doc = std::move(*made);
    now = kernel_.Now();
  }
  // A dry run's failures are answered without being recorded.
  auto fail = [&](api::Error e) -> api::Result<api::WebDAVUpload> {
    return std::unexpected(req.dry_run ? std::move(e) : UploadFailed(std::move(e)));
  };
  auto client = WebDAVClient(setup);
  if (!client) return fail(client.error());
  if (!doc) {
    return fail(api::NewError(api::kInvalid, "cannot back up the current configuration", "check the current profile"));
  }
  std::string data = backup::Encode(*doc, 2);
  // include_secrets decides three things together: what is exported, whether it is sealed, and
  // whether the name ends in .enc. They must agree, or WebDAVBackupData would refuse the file as
  // damaged.
  if (s.include_secrets) {
    auto pass = ReadSecret(kPassphraseSecret, "passphrase");
    if (!pass) return fail(pass.error());
    auto sealed = backup::Encrypt(data, *pass);
    if (!sealed) return fail(api::NewError(api::kInternal, "cannot encrypt the backup"));
    data = std::move(*sealed);
  }
  // The size is that of the bytes sent, after sealing, and is taken before `data` is moved into
  // Put. The time is cut to whole seconds: 07:05:09.8 is named 070509.
  api::WebDAVUpload out{
      .dry_run = req.dry_run,
      .file = WebDAVName(s.Device(), std::chrono::floor<std::chrono::seconds>(now.at), s.include_secrets),
      .size = static_cast<std::int64_t>(data.size()),
      .encrypted = s.include_secrets};
  // By now a dry run has read the secrets, exported and sealed, so it finds those problems without
  // a request to the server.
  if (req.dry_run) return out;
  if (auto made = client->Mkdir(ctx); !made) return fail(WebDAVError(made.error()));
  if (auto put = client->Put(ctx, out.file, std::move(data)); !put) return fail(WebDAVError(put.error()));

  // Retention never fails the upload: an unreadable listing or a refused
  // delete leaves the old files for the next time.
  if (auto listed = client->List(ctx)) {
    std::vector<std::string> own;
    for (const auto& f : *listed) {
      // The folder may be shared, so other devices' backups and unrelated files are left out of
      // the pruning.
      if (OwnFile(s.Device(), f.name)) own.push_back(f.name);
    }
    // Sorting through reverse iterators puts the largest name first. Names of one device share
    // their start and go on with a fixed-width time, so that is newest first. With keep 2 and
    // uploads of the 25th to the 28th, the 28th and 27th stay and the rest go.
    std::sort(own.rbegin(), own.rend());
    for (std::size_t i = static_cast<std::size_t>(s.Keep()); i < own.size(); ++i) {
      // If the clock was set back, the file just sent can sort among the old ones; it must not be
      // deleted.
      if (own[i] == out.file) continue;
      if (client->Delete(ctx, own[i])) out.removed.push_back(own[i]);
    }
  }
  auto lock = kernel_.Lock();
  // Read again instead of writing back `setup.settings`, which would undo a settings change made
  // during the requests. Clearing last_error also ends the retries in WebDAVAfterBackup.
  WebDAVState done = WebDAVLocked();
  done.last_upload = now;
  done.last_file = out.file;
  done.last_error.clear();
  done.failures = 0;
  done.notified = false;
  PutWebDAVLocked(done);
  kernel_.SaveState();
  return out;
}

// An empty optional means that no upload was due, while an error means that one was tried and
// failed.
api::Result<std::optional<api::WebDAVUpload>> Slice::WebDAVAfterBackup(const core::Context& ctx, bool made) {
  WebDAVState s;
  {
    auto lock = kernel_.Lock();
    s = WebDAVLocked();
  }
  if (!s.enabled || s.url.empty()) return std::optional<api::WebDAVUpload>();
  // Without a new backup, an upload is due only to make up for a failed one, which last_error
  // tells.
  if (!made && s.last_error.empty()) return std::optional<api::WebDAVUpload>();
  OSTREL_TRY_ASSIGN(auto up, UploadWebDAV(ctx, {}));
  return std::optional<api::WebDAVUpload>(std::move(up));
}

// Files whose names don't parse are skipped, so other content in the folder does not show up.
// Device and time come from the name, not from what the server says about the file.
api::Result<api::WebDAVFiles> Slice::WebDAVFiles(const core::Context& ctx) {
  if (!WebDAVSupported()) return std::unexpected(Unsupported());
  const WebDAVSetup setup = WebDAVSetupNow();
  OSTREL_TRY_ASSIGN(const webdav::Client c, WebDAVClient(setup));
  auto listed = c.List(ctx);
  if (!listed) return std::unexpected(WebDAVError(listed.error()));
  const std::string device = setup.settings.Device();
  api::WebDAVFiles out;
  for (const auto& f : *listed) {
    auto parsed = ParseBackupName(f.name);
    if (!parsed) continue;
    out.files.push_back({.name = f.name,
                         .device = parsed->device,
                         .created_at = core::Instant(parsed->created),
                         .size = f.size,
                         .encrypted = parsed->encrypted,
                         .this_device = parsed->device == device});
  }
  // Newest first, hence the swapped operands. Backups of the same second keep the order of the
  // server's listing.
  std::stable_sort(out.files.begin(), out.files.end(), [](const api::WebDAVFile& a, const api::WebDAVFile& b) {
    return b.created_at.at < a.created_at.at;
  });
  return out;
}

api::Result<std::string> Slice::WebDAVBackupData(const core::Context& ctx, std::string_view name,
                                                 std::string_view passphrase) {
  // Checked before any request, so a name such as "../x" or one with a slash in the device is
  // refused and not asked of the server.
  if (!ParseBackupName(name)) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("not a Ostrel backup: %q", name),
                                         "choose a file from GET /v1/backups/webdav/files"));
  }
  OSTREL_TRY_ASSIGN(const webdav::Client c, WebDAVClient(WebDAVSetupNow()));
  auto got = c.Get(ctx, name);
  if (!got) return std::unexpected(WebDAVError(got.error()));
  // The ending promises a sealed file. Without this check, plain content under an .enc name would
  // go on to Open.
  if (name.ends_with(".enc") && !IsEnvelope(*got)) return std::unexpected(Damaged());
  return Open(std::move(*got), passphrase);
}

}  // namespace ostrel::daemon::backups
