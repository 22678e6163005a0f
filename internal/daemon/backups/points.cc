// Recovery points, the configuration base and the export of the
// configuration or of a point.

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>

#include "internal/daemon/backups/backups.h"
#include "internal/daemon/backups/errors.h"
#include "internal/failure/try.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::backups {
namespace fs = std::filesystem;

// Recovery points live in two stores under the daemon's home, one for manual points and one for
// automatic ones, and lookups and listings cover both. An export first settles its passphrase,
// then builds the document from the live configuration or a stored point under the kernel's lock,
// and encrypts it after that lock is released. Opening runs the other way: text that is not an
// envelope passes through untouched, and an envelope is decrypted with the given passphrase or the
// saved one. An empty passphrase means "none" throughout.
constexpr std::string_view kPassphraseName = "backup-passphrase";
// 8 << 20 is 8,388,608 bytes; a document of exactly that size still passes.
constexpr std::size_t kMaxExport = 8 << 20;

backup::Store Slice::Manual() const { return backup::Store{.folder = fs::path(kernel_.Home()) / "backups"}; }

// The folder is nested in the manual store's folder, and points here carry the kind "auto".
backup::Store Slice::Auto(int keep) const {
  return backup::Store{.folder = fs::path(kernel_.Home()) / "backups" / "auto", .keep = keep, .kind = "auto"};
}

// A fingerprint of the live configuration: SHA-256 over the JSON of revision, selections and
// modules, in hex. Equal state must give equal text, so a change to the keys or the encoding
// changes every base. Caller holds the lock.
std::string Slice::BaseLocked() {
  // The record's keys in this order; map keys sort themselves.
  tree::Tree rec = tree::Tree::object();
  rec["Revision"] = kernel_.RevisionLocked();
  rec["Selected"] = tree::Encode(kernel_.PersonalSelectionsLocked(), tree::Form::kJSON);
  rec["Modules"] = tree::Tree::array();
  // Modules go into an array, so their order counts: the same modules reordered give another
  // digest.
  for (const backup::Module& m : modules_.BackupModulesLocked()) rec["Modules"].push_back(tree::Encode(m, tree::Form::kJSON));
  const std::string text = tree::WriteJSON(rec);
  std::array<std::uint8_t, 32> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum.data());
  return proxycore::cipher::Hex(sum);
}

api::Result<backup::Info> Slice::Checkpoint(std::string_view reason) {
  std::string r(text::TrimSpace(reason));
  if (r.empty()) r = "saved on request";
  if (r.size() > 200) {
    // r[200] is the first byte to be dropped. If it continues a UTF-8 character, the cut moves
    // back to that character's lead byte: with a three-byte character at 199 to 201, cut becomes
    // 199 and the whole character goes.
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;  // no split character
    r.resize(cut);
  }
  auto lock = kernel_.Lock();
  return kernel_.SaveBackupLocked(r);
}

// The manual store is asked first, so it wins if both hold the ID. When neither reads, the answer
// carries the manual store's message.
api::Result<backup::Document> Slice::ReadDoc(std::string_view id) {
  auto first = Manual().Read(id);
  if (first) return std::move(first->document);
  auto second = Auto().Read(id);
  if (second) return std::move(second->document);
  return std::unexpected(api::NewError(api::kNotFound, first.error().message));
}

api::Result<api::BackupList> Slice::ListBackups() {
  auto lock = kernel_.Lock();
  auto a = Manual().Scan();
  // A failed first scan is copied into b, which skips the second scan and lets one test below
  // cover both.
  auto b = a ? Auto().Scan() : a;
  if (!a || !b)
    return std::unexpected(api::NewError(api::kInternal, "cannot list recovery points", "check the backup directory"));
  api::BackupList out;
  out.backups = a->points;
  out.backups.insert(out.backups.end(), b->points.begin(), b->points.end());
  // Latest first; being stable, the sort keeps manual points ahead of automatic ones with the same
  // time.
  std::stable_sort(out.backups.begin(), out.backups.end(),
                   [](const backup::Info& x, const backup::Info& y) { return x.created_at > y.created_at; });
  out.unreadable = a->damaged;
  out.unreadable.insert(out.unreadable.end(), b->damaged.begin(), b->damaged.end());
  return out;
}

// A failed read and an unsaved passphrase both come back empty; ExportPassphrase reads the store
// itself to tell them apart.
std::string Slice::Passphrase() {
  auto got = kernel_.Secrets().Get(kPassphraseName);
  if (!got || !got->found) return "";
  kernel_.RememberSecret(got->value);
  return got->value;
}

// An empty result is a success and means the export stays plain.
api::Result<std::string> Slice::ExportPassphrase(const api::BackupExportRequest& req) {
  if (!req.passphrase.empty() && req.use_saved_passphrase) {
    return std::unexpected(
        api::NewError(api::kBadRequest, "two passphrases", "give a passphrase or use the saved one, not both"));
  }
  if (!req.passphrase.empty()) {
    // Registered before the length check, so a refused passphrase is remembered too.
    kernel_.RememberSecret(req.passphrase);
    if (backup::Characters(req.passphrase) < 8) {
      return std::unexpected(
          Reason(api::NewError(api::kBadRequest, "the passphrase is too short", "use at least 8 characters"),
                 "backup.passphrase_short", "min", "8"));
    }
    return req.passphrase;
  }
  if (!req.use_saved_passphrase) return std::string();
  // The secret store is the one place that knows whether one is saved.
  auto got = kernel_.Secrets().Get(kPassphraseName);
  if (!got) {
    return std::unexpected(api::NewError(api::kInternal, "the passphrase can't be read from the secret store",
                                         "set the passphrase again"));
  }
  if (!got->found) {
    return std::unexpected(Reason(api::NewError(api::kBadRequest, "no backup passphrase is saved",
                                                "ostrel webdav set --passphrase-file …, or give a passphrase"),
                                  "backup.no_passphrase"));
  }
  kernel_.RememberSecret(got->value);
  return got->value;
}

namespace {

// UTC, so the name does not depend on the machine's time zone: 5 March 2024, 14:07:09 UTC gives
// 20240305-140709.
std::string FileStamp(const core::Instant& t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.at));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

api::Result<api::BackupExport> Slice::PlainExport(const api::BackupExportRequest& req) {
  // Held for the whole build, so profile, selections and modules come from one state.
  auto lock = kernel_.Lock();
  profile::Profile p;
  backup::Selections sel;
  std::vector<backup::Module> modules;
  if (req.backup_id.empty()) {
    p = kernel_.ProfileLocked();
    sel = kernel_.PersonalSelectionsLocked();
    modules = modules_.BackupModulesLocked();
  } else {
    auto doc = ReadDoc(req.backup_id);
    if (!doc) {
      return std::unexpected(
          api::NewError(api::kNotFound, "cannot read recovery point", "choose an ID from profile list-backups"));
    }
    p = std::move(doc->profile);
    // Needs p already filled, since the selections are worked out against that profile. A point
    // that recorded none counts as an empty set.
    sel = backup::SelectOnly(p, doc->selected.value_or(backup::Selections{}));
    modules = std::move(doc->modules);
  }
  auto doc = backup::Export(p, sel, modules, req.include_secrets);
  if (!doc) return std::unexpected(api::NewError(api::kInvalid, "cannot export configuration", "check the profile"));
  api::BackupExport out;
  out.data = backup::Encode(*doc, 2);
  // Measured on the plain text, before any encryption.
  if (out.data.size() > kMaxExport) {
    return std::unexpected(
        api::NewError(api::kInvalid, "backup cannot be encoded within 8 MiB", "reduce configuration size"));
  }
  out.filename = "ostrel-" + FileStamp(doc->created_at) + ".ostrel-backup.json";
  out.includes_secrets = req.include_secrets;
  return out;
}

api::Result<api::BackupExport> Slice::ExportBackup(const api::BackupExportRequest& req) {
  // Settled first, so a bad passphrase request fails before anything is built.
  OSTREL_TRY_ASSIGN(auto pass, ExportPassphrase(req));
  auto out = PlainExport(req);
  // Hands back a failed export and a finished plain one alike.
  if (!out || pass.empty()) return out;
  auto sealed = backup::Encrypt(out->data, pass);
  if (!sealed) return std::unexpected(api::NewError(api::kInternal, "cannot encrypt the backup", "try again"));
  out->data = std::move(*sealed);
  out->encrypted = true;
  // Drops the five characters of ".json", so "x.ostrel-backup.json" becomes "x.ostrel-backup.enc".
  if (out->filename.ends_with(".json")) out->filename.resize(out->filename.size() - 5);
  out->filename += ".enc";
  return out;
}

// Text that is not JSON, not an object or has no string "format" gives false rather than an error.
bool IsEnvelope(std::string_view data) {
  auto t = tree::ReadJSON(data);
  if (!t || !t->is_object()) return false;
  auto f = t->find("format");
  return f != t->end() && f->is_string() && *f == "ostrel-backup-encrypted";
}

api::Error Damaged() {
  return Reason(api::NewError(api::kInvalid, std::string(backup::kErrDamaged), "choose another backup"),
                "backup.damaged");
}

api::Result<std::string> Slice::Open(std::string data, std::string_view passphrase) {
  if (!IsEnvelope(data)) return data;
  std::string pass(passphrase);
  // A given passphrase takes precedence; if it is wrong, the saved one is not tried.
  if (!pass.empty()) {
    kernel_.RememberSecret(pass);
  } else {
    pass = Passphrase();
  }
  const std::string_view hint = "give the passphrase the backup was encrypted with";
  if (pass.empty()) {
    return std::unexpected(
        Reason(api::NewError(api::kUnauthorized, "this backup is encrypted", std::string(hint)), "backup.encrypted"));
  }
  auto plain = backup::Decrypt(data, pass);
  if (plain) return std::move(*plain);
  // The two failures are told apart by message text, so kErrWrongPassphrase must stay exactly what
  // Decrypt reports; any other message is answered as damage.
  if (plain.error().message == backup::kErrWrongPassphrase) {
    return std::unexpected(
        Reason(api::NewError(api::kUnauthorized, "wrong backup passphrase", std::string(hint)), "backup.passphrase"));
  }
  return std::unexpected(Damaged());
}

}  // namespace ostrel::daemon::backups
