// `profile backup`, `list-backups`, `checkpoint` and `restore`, and the
// `autobackup` commands: backup files, recovery points, the two-step
// restore and the backup schedule.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/api/backups.h"
#include "internal/api/webdav.h"
#include "internal/backup/backup.h"
#include "internal/backup/intervals.h"
#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

// The limits for a file given to `profile restore`: 8 MiB (8,388,608 bytes) for a plain backup and
// 16 MiB (16,777,216 bytes) for an encrypted envelope.
constexpr std::size_t kPlainMax = 8 << 20, kSealedMax = 16 << 20;

// Recognises an encrypted backup by its "format" field alone. Data that is not JSON, or is not an
// object, gives false instead of an error. True says nothing about whether the passphrase fits or
// the contents are intact.
bool IsEnvelope(std::string_view data) {
  auto t = tree::ReadJSON(data);
  return t && t->is_object() && t->contains("format") && (*t)["format"] == "ostrel-backup-encrypted";
}

// Reads everything `fd` holds up to `limit` bytes.
failure::Result<std::string> ReadUpTo(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Asking for no more than the space left keeps the result within `limit`. With a limit of
    // 70,000 and a source that fills each read, the first takes 65,536 bytes and the second at
    // most 4,464.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    // A signal can interrupt read before any data arrives. That is not a failure, so the same read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure::Fail(std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Reached at end of input and also when the limit is hit, and the caller cannot tell which. A
  // caller that must detect oversized input passes one byte more than it accepts, as
  // RestoreProfileBackup does.
  return out;
}

// A secret from --<name> "-" (stdin, once per run) or --<name>-file; never
// the secret itself on the command line. None when neither is given.
api::Result<std::optional<std::string>> SecretInput(Env& env, const std::string& name, bool& stdin_used) {
  // Trimming comes first, so " - " still means stdin and a value of only spaces counts as not
  // given.
  const std::string value(text::TrimSpace(env.Str(name)));
  const std::string file(text::TrimSpace(env.Str(name + "-file")));
  if (!value.empty() && value != "-") {
    return std::unexpected(BadRequest("--" + name + " takes - (read it from stdin), not the secret itself",
                                      "echo it in: … --" + name + " -, or use --" + name +
                                          "-file <file>; a secret on the command line stays in ps and shell history"));
  }
  // From here one variable stands for the source. "-" as the file name also selects stdin, so it
  // falls under the same once-per-run rule.
  const std::string source = value == "-" ? value : file;
  // An empty optional means "no secret given", which callers treat differently from an error: an
  // export goes on without a passphrase, and `webdav set` leaves the saved secret alone.
  if (source.empty()) return std::optional<std::string>();
  failure::Result<std::string> read;
  if (source == "-") {
    // The flag belongs to the caller, which passes the same variable for every secret of one
    // command. ReadUpTo reads on past the first newline, up to end of input or 8,192 bytes, so a
    // second secret could not count on finding its line still there.
    if (stdin_used) {
      return std::unexpected(BadRequest("only one secret can come from stdin",
                                        "use --password-file or --passphrase-file for the other"));
    }
    stdin_used = true;
    read = ReadUpTo(env.stdin_fd(), 8192);
  } else {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The failed open is stored in the same result as a failed read, so both are reported by the
      // one check below.
      read = failure::Fail("open " + source + ": " + std::strerror(errno));
    } else {
      read = ReadUpTo(fd, std::size_t{1} << 20);
      ::close(fd);
    }
  }
  if (!read) {
    return std::unexpected(api::NewError(api::kNotFound, read.error().message));
  }
  // Without a newline, find returns npos and substr takes the whole text, so a file holding just
  // the secret works. "abc\r\nnote" gives "abc". Spaces within or around the secret are kept,
  // unlike those around the flag values.
  std::string line = read->substr(0, read->find('\n'));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  // A source that was named but has an empty first line is an error, not "none". Otherwise an
  // export meant to be encrypted would go on without its passphrase.
  if (line.empty()) return std::unexpected(BadRequest("no " + name + " given", "put it on the first line"));
  return std::optional<std::string>(std::move(line));
}

// Asks the daemon for the backup, checks that it is encrypted if that was requested, and only then
// writes the file. The value returned describes the file and never holds the backup data itself.
api::Result<Value> ExportProfileBackup(const core::Context& ctx, Env& env) {
  const std::string file = env.Str("file");
  // A path the user named is checked before the daemon is asked, so a bad one fails early. The
  // default name comes with the answer, which is why there is another check further down.
  if (!file.empty() && file != "-") OSTREL_RETURN_IF_ERROR(CheckOutputPath(file));
  api::BackupExportRequest req;
  req.include_secrets = env.Bool("include-secrets");
  req.backup_id = env.Str("backup");
  req.use_saved_passphrase = env.Bool("saved-passphrase");
  bool stdin_used = false;
  OSTREL_TRY_ASSIGN(auto pass, SecretInput(env, "passphrase", stdin_used));
  if (pass) req.passphrase = *pass;
  api::BackupExport got;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostProfileBackup, req, &got));
  // The daemon's word is not enough: the flag must be set and the data must look like an envelope.
  // This has to stay ahead of WriteFile, or a plain backup could land on disk although the user
  // asked for an encrypted one.
  if ((pass || req.use_saved_passphrase) && (!got.encrypted || !IsEnvelope(got.data))) {
    return std::unexpected(api::NewError(api::kInternal, "the daemon did not encrypt the backup; nothing was written",
                                         "restart Ostrel so the daemon is this version, then try again"));
  }
  const std::string target = file.empty() ? got.filename : file;
  if (target == "-") return std::unexpected(BadRequest("backup exports require a file, not stdout", "use --file <path>"));
  OSTREL_RETURN_IF_ERROR(CheckOutputPath(target));
  const bool dry = DryRun(env);
  // A dry run still fetches the export and passes all the checks above. Only the write is skipped,
  // so the reported file name and encryption state are those of a real answer.
  if (!dry && !backup::WriteFile(target, got.data)) {
    return std::unexpected(api::NewError(api::kInternal, "cannot write backup file",
                                         "choose a new writable path; existing files are never overwritten"));
  }
  tree::Tree out = tree::Tree::object();
  out["dry_run"] = dry;
  out["encrypted"] = got.encrypted;
  out["file"] = target;
  out["includes_secrets"] = got.includes_secrets;
  // Encryption is tested first, so an encrypted file with credentials gets the passphrase warning
  // and not the one about exposed credentials. A plain file without credentials gets no "warning"
  // key, and HumanExport then prints no second line.
  if (got.encrypted) {
    out["warning"] = "Encrypted with the passphrase: keep it, the file cannot be restored without it.";
  } else if (got.includes_secrets) {
    out["warning"] = "This unencrypted file contains credentials and subscription URLs.";
  }
  return Value::Json(std::move(out));
}

void HumanExport(std::string& out, const Value& v) {
  const tree::Tree& t = v.json();
  if (!t.is_object()) return AppendJSON(out, v);
  // A key that is missing or not a boolean is shown as "false", so an incomplete answer can still
  // be printed.
  auto flag = [&](const char* k) { return t.contains(k) && t[k].is_boolean() && t[k].get<bool>() ? "true" : "false"; };
  out += strfmt::Sprintf("backup file: %s (includes_secrets=%s, encrypted=%s, dry_run=%s)\n",
                         t.value("file", std::string()), flag("includes_secrets"), flag("encrypted"), flag("dry_run"));
  if (t.contains("warning")) out += t["warning"].get<std::string>() + "\n";
}

// The ID comes first on each line because it is what `profile restore --backup` takes. The time is
// shown with its UTC offset. An empty list prints nothing.
void HumanBackupList(std::string& out, const Value& v) {
  Render<api::BackupList>(out, v, [&](const api::BackupList& l) {
    for (const auto& b : l.backups) {
      out += strfmt::Sprintf("%s  %s  %s\n", b.id, LocalTime(b.created_at, "%Y-%m-%dT%H:%M:%S%z"), b.reason);
    }
  });
}

api::Result<Value> SaveCheckpoint(const core::Context& ctx, Env& env) {
  api::Checkpoint req;
  req.reason = env.Str("reason");
  return Do<backup::Info>(ctx, env, api::routes::kPostProfileCheckpoint, req);
}

// Restoring takes two runs. The first sends a file or a recovery-point ID and gets back a preview
// with its own ID; the second passes only that ID with --apply. The apply branch returns early, so
// nothing below it can change the configuration.
api::Result<Value> RestoreProfileBackup(const core::Context& ctx, Env& env) {
  const std::string file = env.Str("file"), id = env.Str("backup"), preview = env.Str("preview");
  if (env.Bool("apply")) {
    // What gets applied was fixed when the preview was made, so naming a source again is refused
    // instead of ignored: --apply --preview p1 --backup b1 is an error.
    if (preview.empty() || !file.empty() || !id.empty()) {
      return std::unexpected(BadRequest("apply requires only an existing --preview ID",
                                        "first run profile restore --file <path> or --backup <id>"));
    }
    // The values are matched to the fields by position, so reordering the fields of RestoreRequest
    // would affect this line.
    api::RestoreRequest req{preview, DryRun(env)};
    return Do<tree::Tree>(ctx, env, api::routes::kPostProfileRestore, req);
  }
  if (!preview.empty()) return std::unexpected(BadRequest("--preview is used with --apply"));
  // The passphrase is read only in the file branch below. Without this check, one given together
  // with --backup would be dropped without a word.
  if (file.empty() && (!env.Str("passphrase").empty() || !env.Str("passphrase-file").empty())) {
    return std::unexpected(BadRequest("--passphrase opens an encrypted --file; recovery points are not encrypted",
                                      "drop --passphrase, or use --file <path>"));
  }
  api::RestorePreviewRequest req;
  req.backup_id = id;
  req.expect_revision = env.Str("expect-revision");
  if (!file.empty()) {
    if (file == "-") return std::unexpected(BadRequest("restore expects a file path", "use --file <path>"));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(BadRequest("cannot open backup file"));
    // Reads one byte more than the largest accepted file. ReadUpTo stops quietly at its limit, so
    // with exactly kSealedMax a larger file would be cut and still look complete.
    auto data = ReadUpTo(fd, kSealedMax + 1);
    ::close(fd);
    // The order saves work: the JSON is parsed only for a file between the two limits. A 5 MiB
    // file passes here whatever it holds, a 10 MiB file passes only as an envelope, and a 17 MiB
    // file is refused by size alone.
    if (!data || data->size() > kSealedMax || (data->size() > kPlainMax && !IsEnvelope(*data))) {
      return std::unexpected(BadRequest("cannot read backup within 8 MiB"));
    }
    req.data = std::move(*data);
    bool stdin_used = false;
    // The passphrase is read only after the file was accepted, so a wrong path or size is reported
    // without consuming stdin. If no passphrase is given, the field stays as it was created.
    OSTREL_TRY_ASSIGN(auto pass, SecretInput(env, "passphrase", stdin_used));
    if (pass) req.passphrase = *pass;
  }
  return Do<api::RestorePreview>(ctx, env, api::routes::kPostProfileRestorePreview, req);
}

// Prints the answers of both steps. A preview is recognised by its "can_apply" key; an answer
// without it is treated as an applied change and goes to HumanChange. `webdav restore` uses this
// printer too, since it returns the same kind of preview.
void HumanRestore(std::string& out, const Value& v) {
  const tree::Tree& t = v.json();
  if (!t.is_object()) return;
  if (t.contains("can_apply")) {
    auto p = v.As<api::RestorePreview>();
    if (!p) return;
    out += strfmt::Sprintf("%d changes; can_apply=%s\n", p->changes.size(), p->can_apply ? "true" : "false");
    for (const auto& c : p->changes) {
      out += strfmt::Sprintf("%s  %s  %s\n", c.kind, c.section, c.name);
      if (!c.before.empty()) out += "  before: " + c.before + "\n";
      if (!c.after.empty()) out += "  after: " + c.after + "\n";
    }
    for (const auto& i : p->issues) out += "missing or invalid: " + i + "\n";
    for (const auto& w : p->warnings) out += "note: " + w + "\n";
    // The command for the second step is offered only when the preview can be applied. Otherwise
    // the listed issues are what the user has to act on.
    if (p->can_apply) out += strfmt::Sprintf("Apply after reviewing: ostrel profile restore --apply --preview %s\n", p->preview_id);
    return;
  }
  HumanChange(out, v);
  // The tests run left to right, so the text is fetched only once the key is known to exist and to
  // be a string. An empty ID prints no line.
  if (t.contains("backup_id") && t["backup_id"].is_string() && !t["backup_id"].get<std::string>().empty()) {
    out += "recovery point: " + t["backup_id"].get<std::string>() + "\n";
  }
}

void HumanAutoBackup(std::string& out, const Value& v) {
  Render<api::AutoBackup>(out, v, [&](const api::AutoBackup& a) {
    if (!a.supported) {
      out += "scheduled backups are not made here\n";
      return;
    }
    // The clause about changes brings its own comma, so the sentence reads correctly without it:
    // "scheduled backups: on, every 24h, keep 7 (3 kept now)".
    out += strfmt::Sprintf("scheduled backups: %s, every %s, keep %d%s (%d kept now)\n", a.enabled ? "on" : "off",
                           a.interval, a.keep, a.only_when_changed ? ", only when the configuration changed" : "",
                           a.backups);
    if (a.last_run) out += "last backup: " + LocalTime(*a.last_run, "%Y-%m-%d %H:%M") + "\n";
    if (a.next_run) out += "next: " + LocalTime(*a.next_run, "%Y-%m-%d %H:%M") + "\n";
    if (!a.last_error.empty()) out += strfmt::Sprintf("last attempt failed (%d in a row): %s\n", a.failures, a.last_error);
  });
}

// Turns a flag into three states: no value when it was not given, otherwise true or false. A patch
// needs the first state to leave a setting alone. Only the exact words pass, so "1" or "yes" is
// refused.
api::Result<std::optional<bool>> OnOffValue(Env& env, const std::string& flag) {
  const std::string& v = env.Str(flag);
  if (v.empty()) return std::optional<bool>();
  if (v == "true" || v == "false") return std::optional<bool>(v == "true");
  return std::unexpected(BadRequest("--" + flag + " must be true or false"));
}

api::Result<Value> SetAutoBackup(const core::Context& ctx, Env& env) {
  api::AutoBackupPatch req;
  req.dry_run = DryRun(env);
  OSTREL_TRY_ASSIGN(req.enabled, OnOffValue(env, "enabled"));
  OSTREL_TRY_ASSIGN(req.only_when_changed, OnOffValue(env, "only-changed"));
  // Has separates "not given" from a value, so a missing --interval or --keep stays unset in the
  // patch instead of being sent as an empty text or a number.
  if (env.Has("interval")) req.interval = env.Str("interval");
  if (env.Has("keep")) req.keep = env.Int("keep");
  // These tests ask whether a value is present, not whether it is true. --no-enabled holds false
  // and counts as a change, while --dry-run alone does not and is refused.
  if (!req.enabled && !req.only_when_changed && !req.interval && !req.keep) {
    return std::unexpected(
        BadRequest("say what to change", "e.g. --enabled --interval 24h; `ostrel autobackup show` shows the schedule"));
  }
  return Do<api::AutoBackup>(ctx, env, api::routes::kPatchBackupsSchedule, req);
}

api::Result<Value> RunAutoBackup(const core::Context& ctx, Env& env) {
  api::AutoBackupRun req{DryRun(env)};
  return Do<api::AutoBackupResult>(ctx, env, api::routes::kPostBackupsRun, req);
}

// The answer's own dry_run decides the wording. If it is not set and no backup came back, nothing
// is printed, so `backup` is never dereferenced while empty.
void HumanAutoBackupRun(std::string& out, const Value& v) {
  Render<api::AutoBackupResult>(out, v, [&](const api::AutoBackupResult& r) {
    if (r.dry_run) {
      out += "would save a scheduled backup now\n";
    } else if (r.backup) {
      out += strfmt::Sprintf("saved %s (%d bytes)\n", r.backup->id, r.backup->size);
    }
  });
}

api::Result<Value> SetWebDAV(const core::Context& ctx, Env& env) {
  api::WebDAVPatch req;
  req.dry_run = DryRun(env);
  // Forgetting a secret needs its own switch. SecretInput rejects an empty first line, so unlike
  // the text flags below, a secret cannot be cleared by supplying an empty one.
  req.clear_password = env.Bool("clear-password");
  req.clear_passphrase = env.Bool("clear-passphrase");
  OSTREL_TRY_ASSIGN(req.enabled, OnOffValue(env, "enabled"));
  OSTREL_TRY_ASSIGN(req.include_secrets, OnOffValue(env, "include-secrets"));
  OSTREL_TRY_ASSIGN(req.via_proxy, OnOffValue(env, "via-proxy"));
  // A text flag given empty clears its setting; one not given keeps it.
  if (env.Has("url")) req.url = env.Str("url");
  if (env.Has("username")) req.username = env.Str("username");
  if (env.Has("device")) req.device = env.Str("device");
  if (env.Has("keep")) req.keep = env.Int("keep");
  // One flag serves both secrets. With "-" for both, the password takes stdin and the passphrase
  // is refused; --password - together with --passphrase-file works. Two separate flags would let
  // the second call read a stream already consumed.
  bool stdin_used = false;
  OSTREL_TRY_ASSIGN(req.password, SecretInput(env, "password", stdin_used));
  OSTREL_TRY_ASSIGN(req.passphrase, SecretInput(env, "passphrase", stdin_used));
  return Do<api::WebDAV>(ctx, env, api::routes::kPatchBackupsWebdav, req);
}

// Used for both `webdav show` and `webdav set`. The two early returns leave out the details where
// they mean nothing: when syncing is not supported here, and when no folder has been set.
void HumanWebDAV(std::string& out, const Value& v) {
  Render<api::WebDAV>(out, v, [&](const api::WebDAV& w) {
    if (!w.supported) {
      out += "backups are not synced here\n";
      return;
    }
    if (w.url.empty()) {
      out += "WebDAV: not set up (ostrel webdav set --url https://… --username … --password -)\n";
      return;
    }
    out += strfmt::Sprintf("WebDAV: %s\nfolder: %s (user %q, password %s)\n",
                           w.enabled ? "on: uploads after each scheduled backup" : "off", w.url, w.username,
                           w.password_set ? "set" : "not set");
    if (w.plain_http) out += "warning: plain http: the password goes in the clear on the local network\n";
    // The passphrase state is mentioned only when credentials are included, because that is when
    // uploads are encrypted. A public upload is described without it.
    const std::string what =
        w.include_secrets ? strfmt::Sprintf("with credentials, encrypted with the passphrase (%s)",
                                            w.passphrase_set ? "set" : "not set")
                          : "without credentials (public)";
    out += strfmt::Sprintf("uploads %s, %s, as ostrel-%s-…, keeping %d\n", what,
                           w.via_proxy ? "through Ostrel" : "directly", w.device, w.keep);
    out += "secrets kept in: " + w.secret_store.kind;
    if (!w.secret_store.note.empty()) out += " (" + w.secret_store.note + ")";
    out += "\n";
    if (w.last_upload) {
      out += strfmt::Sprintf("last upload: %s %s\n", LocalTime(*w.last_upload, "%Y-%m-%d %H:%M"), w.last_file);
    }
    // Independent of the line above: after an earlier success followed by failures both are
    // printed, the last good upload and then the current error with its count.
    if (!w.last_error.empty()) {
      out += strfmt::Sprintf("last upload failed (%d in a row): %s\n", w.failures, w.last_error);
    }
  });
}

void HumanWebDAVFiles(std::string& out, const Value& v) {
  Render<api::WebDAVFiles>(out, v, [&](const api::WebDAVFiles& l) {
    if (l.files.empty()) {
      out += "no Ostrel backups in the folder\n";
      return;
    }
    // The file name gets a line of its own, since it is the exact text to pass to `webdav restore
    // --file`.
    for (const auto& f : l.files) {
      out += strfmt::Sprintf("%s  %s%s  %s, %d bytes\n  %s\n", LocalTime(f.created_at, "%Y-%m-%d %H:%M"), f.device,
                             f.this_device ? " (this computer)" : "",
                             f.encrypted ? "encrypted, with credentials" : "public", f.size, f.name);
    }
  });
}

// The preview only; the service fetches the named file from the folder.
api::Result<Value> RestoreFromWebDAV(const core::Context& ctx, Env& env) {
  bool stdin_used = false;
  // Read before the request is built, so a missing passphrase file or an empty line fails without
  // a call to the service.
  OSTREL_TRY_ASSIGN(auto pass, SecretInput(env, "passphrase", stdin_used));
  api::RestorePreviewRequest req;
  req.webdav_file = env.Str("file");
  if (pass) req.passphrase = *pass;
  // The answer is the same type that `profile restore` gets for a file, so HumanRestore prints the
  // changes and the `profile restore --apply` command that completes the restore.
  return Do<api::RestorePreview>(ctx, env, api::routes::kPostProfileRestorePreview, req);
}

api::Result<Value> TestWebDAV(const core::Context& ctx, Env& env) {
  api::WebDAVTestRequest req{DryRun(env)};
  return Do<api::WebDAVTest>(ctx, env, api::routes::kPostBackupsWebdavTest, req);
}

// The wording matters to the user: a dry run checks only the stored settings, so its message must
// not suggest that the server answered.
void HumanWebDAVTest(std::string& out, const Value& v) {
  Render<api::WebDAVTest>(out, v, [&](const api::WebDAVTest& t) {
    if (t.dry_run) {
      out += "the setting and password are in order; the server was not contacted\n";
    } else {
      out += strfmt::Sprintf("WebDAV works: %d other files in the folder\n", t.files);
    }
  });
}

api::Result<Value> UploadWebDAV(const core::Context& ctx, Env& env) {
  api::WebDAVUploadRequest req{DryRun(env)};
  return Do<api::WebDAVUpload>(ctx, env, api::routes::kPostBackupsWebdavUpload, req);
}

void HumanWebDAVUpload(std::string& out, const Value& v) {
  Render<api::WebDAVUpload>(out, v, [&](const api::WebDAVUpload& u) {
    out += strfmt::Sprintf("%s %s (%d bytes, %s)\n", u.dry_run ? "would upload" : "uploaded", u.file, u.size,
                           u.encrypted ? "encrypted, with credentials" : "without credentials");
    for (const auto& name : u.removed) out += "removed older " + name + "\n";
  });
}

// --- the rows of these commands ---

using rows::Need;
using rows::Number;
using rows::OnOff;
using rows::OneOf;
using rows::Switch;
using rows::Text;

// The commands that only read have a `.run` here, which fetches a route directly. The others have
// none and get their handler in RegisterBackup. `.dry_run` is set only on commands whose handler
// passes DryRun on.
std::vector<Command> BackupRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "profile",
      .verb = "backup",
      .summary = "export a configuration file (0600), without credentials or URLs unless explicitly included",
      .flags =
          {
              Text("file", "new export path (default: timestamped filename); never stdout"),
              Switch("include-secrets",
                     "include credentials and URLs (a sensitive file: encrypt it with a passphrase)"),
              Text("backup", "export a stored recovery point instead of current config"),
              Text("passphrase",
                   "- reads a passphrase from stdin (at least 8 characters) and encrypts the file with it "
                   "(.ostrel-backup.enc)"),
              Text("passphrase-file", "read the encryption passphrase from this file's first line"),
              Switch("saved-passphrase",
                     "encrypt with the saved backup passphrase (ostrel webdav set --passphrase-file)"),
          },
      .dry_run = true,
      .example = "ostrel profile backup --include-secrets --passphrase-file ~/.ostrel-pass",
  });
  r.push_back({
      .noun = "profile",
      .verb = "list-backups",
      .summary = "list the last ten local full recovery points; no credential contents",
      .run = Get<tree::Tree>(api::routes::kGetProfileBackups),
      .aliases = {"profile backups"},
  });
  // There is no `.dry_run` here, in line with SaveCheckpoint, which sends nothing but the reason.
  r.push_back({
      .noun = "profile",
      .verb = "checkpoint",
      .summary = "save a recovery point of the configuration now, before a change you may want to undo (Ostrel keeps "
                 "the latest ten)",
      .flags = {Text("reason", "why, shown in profile list-backups")},
      .example = "ostrel profile checkpoint --reason \"before routing ChatGPT through US\"",
  });
  // The flags of both restore steps are declared together, so the row itself cannot rule out wrong
  // combinations. RestoreProfileBackup enforces them.
  r.push_back({
      .noun = "profile",
      .verb = "restore",
      .summary = "preview a file or recovery point; apply only a previously reviewed preview",
      .flags =
          {
              Text("file", "backup file to preview"),
              Text("backup", "local recovery-point ID to preview"),
              Switch("apply", "apply the reviewed preview, saving a full recovery point first"),
              Text("preview", "preview ID from the first restore call; expires after ten minutes"),
              Text("expect-revision",
                   "with --backup: refuse unless the profile is still at this revision (undoing one change without "
                   "undoing later ones)"),
              Text("passphrase",
                   "with --file: - reads the passphrase of an encrypted backup from stdin (default: the saved one)"),
              Text("passphrase-file", "with --file: read the passphrase from this file's first line"),
          },
      .dry_run = true,
  });
  r.push_back({
      .noun = "autobackup",
      .verb = "show",
      .summary = "the backup schedule: on or off, how often, how many are kept, and what it last did",
      .run = Get<tree::Tree>(api::routes::kGetBackupsSchedule),
  });
  // The OnOff flags can be given as --enabled or --no-enabled and stay unset otherwise.
  // SetAutoBackup relies on this third state to send only what the user changed.
  r.push_back({
      .noun = "autobackup",
      .verb = "set",
      .summary = "schedule backups of the configuration on this computer (unset flags keep their value)",
      .flags =
          {
              OnOff("enabled", "make scheduled backups"),
              OneOf(Text("interval", "how often"), backup::kScheduleIntervals),
              Number("keep", "how many scheduled backups to keep, 1 to 100 (older ones are removed)"),
              OnOff("only-changed", "skip a backup when the configuration is as at the last one"),
          },
      .dry_run = true,
      .example = "ostrel autobackup set --enabled --interval 24h --keep 7",
      .examples = {"ostrel autobackup set --no-enabled", "ostrel autobackup set --keep 30 --no-only-changed"},
  });
  r.push_back({
      .noun = "autobackup",
      .verb = "run",
      .summary = "save a scheduled backup now, changed or not (restore it like a recovery point: `ostrel profile "
                 "list-backups`)",
      .dry_run = true,
  });
  r.push_back({
      .noun = "webdav",
      .verb = "show",
      .summary = "where backups are uploaded (WebDAV) and what the last upload did; passwords are never shown",
      .run = Get<tree::Tree>(api::routes::kGetBackupsWebdav),
  });
  // Two kinds of yes/no flag are mixed here on purpose: OnOff for settings that can be turned on,
  // turned off or left alone, and Switch for the one-way actions that forget a saved secret.
  r.push_back({
      .noun = "webdav",
      .verb = "set",
      .summary = "set up uploading backups to a WebDAV folder (unset flags keep their value)",
      .flags =
          {
              Text("url", "the folder: https, or http only on this computer or the local network (the password then "
                          "goes in the clear)"),
              Text("username", "the WebDAV user"),
              Text("password", "- reads the password from stdin (never on the command line)"),
              Text("password-file", "read the password from this file's first line"),
              Switch("clear-password", "forget the saved password"),
              OnOff("enabled", "upload after each scheduled backup"),
              OnOff("include-secrets",
                    "upload node credentials and subscription addresses too, encrypted with the passphrase"),
              Text("passphrase", "- reads the encryption passphrase from stdin (at least 8 characters)"),
              Text("passphrase-file", "read the passphrase from this file's first line"),
              Switch("clear-passphrase", "forget the saved passphrase"),
              Number("keep", "how many of this device's backups stay on the server, 1 to 100"),
              OnOff("via-proxy", "upload through Ostrel's own proxy (Ostrel must be on)"),
              Text("device", "this computer's name in the file names (a-z, 0-9, -)"),
          },
      .dry_run = true,
      .example = "printf '%s\\n' \"$WEBDAV_PASSWORD\" | ostrel webdav set --url https://dav.site.test/backups/ "
                 "--username me --password - --enabled",
      .examples = {"ostrel webdav set --include-secrets --passphrase-file ~/.ostrel-pass",
                   "ostrel webdav set --keep 60 --via-proxy --dry-run"},
  });
  r.push_back({
      .noun = "webdav",
      .verb = "list",
      .summary = "the Ostrel backups in the WebDAV folder, from every device, newest first",
      .run = Get<tree::Tree>(api::routes::kGetBackupsWebdavFiles),
  });
  // The file name is marked as needed here, and RestoreFromWebDAV uses it without a test of its
  // own. The command only makes a preview, so it offers no dry run.
  r.push_back({
      .noun = "webdav",
      .verb = "restore",
      .summary = "preview restoring a backup from the WebDAV folder; apply the reviewed preview with `ostrel profile "
                 "restore --apply --preview <id>`",
      .flags =
          {
              Need(Text("file", "the file's name from `ostrel webdav list`")),
              Text("passphrase",
                   "- reads the passphrase of an encrypted backup from stdin (default: the saved one)"),
              Text("passphrase-file", "read the passphrase from this file's first line"),
          },
      .example = "ostrel webdav restore --file ostrel-macbook-20261203-100000.ostrel-backup.json",
  });
  r.push_back({
      .noun = "webdav",
      .verb = "test",
      .summary = "check the WebDAV folder: make or find it, write a probe file, list and remove it",
      .dry_run = true,
  });
  r.push_back({
      .noun = "webdav",
      .verb = "upload",
      .summary = "upload a backup of the current configuration now (public, or encrypted with credentials)",
      .dry_run = true,
  });
  return r;
}

}  // namespace

// Connects rows and code by name: each string is a row's noun and verb joined by a space. nullptr
// stands where the row already has its `.run`, so that only the printer is added. A command
// registered without a printer here has none in its row either.
void RegisterBackup() {
  RegisterRows(BackupRows());
  Register("profile backup", ExportProfileBackup, HumanExport);
  Register("profile list-backups", nullptr, HumanBackupList);
  Register("profile checkpoint", SaveCheckpoint);
  Register("profile restore", RestoreProfileBackup, HumanRestore);
  Register("autobackup show", nullptr, HumanAutoBackup);
  Register("autobackup set", SetAutoBackup, HumanAutoBackup);
  Register("autobackup run", RunAutoBackup, HumanAutoBackupRun);
  Register("webdav show", nullptr, HumanWebDAV);
  Register("webdav set", SetWebDAV, HumanWebDAV);
  Register("webdav list", nullptr, HumanWebDAVFiles);
  Register("webdav restore", RestoreFromWebDAV, HumanRestore);
  Register("webdav test", TestWebDAV, HumanWebDAVTest);
  Register("webdav upload", UploadWebDAV, HumanWebDAVUpload);
}

}  // namespace ostrel::cli::commands
