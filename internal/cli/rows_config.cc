// The rows of the configuration: the profile, backups and recovery
// points, the backup schedule and the WebDAV folder.

#include <vector>

#include "internal/backup/intervals.h"
#include "internal/cli/call.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/tree/tree.h"

namespace ostrel::cli {

namespace rows {

namespace {

// A row that only fetches one route sets .run here through Get, and such rows take no flags. The
// others leave .run empty for the handler that registration binds. Their flags carry no defaults
// either; what an omitted flag means stands in the usage.
std::vector<Command> ProfileRows() {
  std::vector<Command> r;
  // The passphrase can come from stdin, from a file or from the saved one; --passphrase is given
  // "-" and not the secret, which would show up in the command line. --include-secrets is a plain
  // switch, since it holds for one run; webdav set stores the choice and so needs an on/off flag.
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
  r.push_back({
      .noun = "profile",
      .verb = "checkpoint",
      .summary = "save a recovery point of the configuration now, before a change you may want to undo (Ostrel keeps "
                 "the latest ten)",
      .flags = {Text("reason", "why, shown in profile list-backups")},
      .example = "ostrel profile checkpoint --reason \"before routing ChatGPT through US\"",
  });
  // Restoring takes two calls. The first, with --file or --backup, only makes a preview and gives
  // its ID; the second, with --apply --preview <id>, carries it out within ten minutes. No flag is
  // marked as needed, because which ones are depends on the step. HumanChange prints this very
  // command, with --backup, --expect-revision, --apply and --preview, as its undo line, so
  // renaming one of these flags means changing that text and its test.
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
  // The revision printed here is the value that profile set --revision compares.
  r.push_back({
      .noun = "profile",
      .verb = "get",
      .summary = "print the profile YAML and its revision (secrets hidden unless --secrets)",
      .flags = {Switch("secrets", "include node passwords, UUIDs, keys and subscription URLs")},
      .aliases = {"profile show"},
  });
  r.push_back({
      .noun = "profile",
      .verb = "detect",
      .summary = "find other proxy applications' local configurations (metadata only, read-only)",
      .run = Get<tree::Tree>(api::routes::kGetProfileDetect),
  });
  // --from takes an ID and no path, so profile detect has to come first. With --preview, the ID of
  // an earlier dry run ties the import to the source as it was then.
  r.push_back({
      .noun = "profile",
      .verb = "migrate",
      .summary = "import a detected configuration ID, saving a recovery point first",
      .flags =
          {
              Need(Text("from", "configuration ID from profile detect; paths are not accepted")),
              Text("preview", "optional preview ID from an earlier dry run; verifies the source has not changed"),
              ImportOverrideFlag(),
          },
      .dry_run = true,
  });
  // --revision guards against lost changes: read revision abc123 with profile get, edit the file,
  // and the set with --revision abc123 fails if the profile was changed in between. Without it the
  // file replaces whatever is there. HumanChange turns the answer into text.
  r.push_back({
      .noun = "profile",
      .verb = "set",
      .summary = "replace the profile from a YAML file",
      .flags =
          {
              Need(Text("file", "profile YAML, - for stdin")),
              Text("revision", "fail unless the current revision matches (from `profile get`)"),
          },
      .dry_run = true,
      .human = HumanChange,
  });
  // Only validates, so it offers no dry run. Without --file it looks at the current profile, which
  // is why the flag is not marked as needed here as it is in profile set.
  r.push_back({
      .noun = "profile",
      .verb = "check",
      .summary = "validate the current profile, or a YAML file",
      .flags = {Text("file", "profile YAML to check instead, - for stdin")},
      .human = HumanChange,
  });
  // The service masks the compiled document's secrets unless asked.
  r.push_back({
      .noun = "profile",
      .verb = "compile",
      .summary = "print the proxy core's configuration the profile compiles to (secrets masked unless --secrets); "
                 "load-balance groups use Ostrel's own outbound type \"ostrel-load-balance\", which only Ostrel's "
                 "built-in core runs",
      .flags = {Switch("secrets", "include the passwords, UUIDs and keys of nodes and other secrets")},
  });
  // Shares its flags with import-clash, and --override with profile migrate, so the three name the
  // local settings in the same way.
  r.push_back({
      .noun = "profile",
      .verb = "import-surge",
      .summary = "replace proxies, groups and rules with a converted Surge config; this computer's settings (mode, "
                 "test URL, DNS, listen, ...) are kept unless --override names them",
      .flags =
          {
              Need(Text("file", "Surge .conf, - for stdin")),
              ImportOverrideFlag(),
          },
      .dry_run = true,
  });
  r.push_back({
      .noun = "profile",
      .verb = "import-clash",
      .summary = "replace proxies, groups and rules with a converted Clash/mihomo config; this computer's settings "
                 "(mode, test URL, DNS, listen, ...) are kept unless --override names them",
      .flags =
          {
              Need(Text("file", "Clash YAML, - for stdin")),
              ImportOverrideFlag(),
          },
      .dry_run = true,
  });
  return r;
}

std::vector<Command> AutoBackupRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "autobackup",
      .verb = "show",
      .summary = "the backup schedule: on or off, how often, how many are kept, and what it last did",
      .run = Get<tree::Tree>(api::routes::kGetBackupsSchedule),
  });
  // An omitted flag leaves the stored setting alone, so no flag may get a default here: it would
  // overwrite the setting on each call. For example, --keep 30 --no-only-changed changes two
  // settings and leaves --enabled and --interval as they were. The range 1 to 100 stands only in
  // the usage, as Number records no limits, while the accepted intervals are part of the flag
  // record.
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
  // A run by hand saves even when the only-changed setting would skip the backup.
  r.push_back({
      .noun = "autobackup",
      .verb = "run",
      .summary = "save a scheduled backup now, changed or not (restore it like a recovery point: `ostrel profile "
                 "list-backups`)",
      .dry_run = true,
  });
  return r;
}

}  // namespace

// The order of the two groups does not reach the help: kTableOrder lists the autobackup rows
// before the profile ones. The webdav rows are not part of this list.
std::vector<Command> ConfigRows() {
  std::vector<Command> r = ProfileRows();
  Append(r, AutoBackupRows());
  return r;
}

}  // namespace rows

std::vector<Command> WebDAVCommands() {
  using namespace rows;
  std::vector<Command> r;
  r.push_back({
      .noun = "webdav",
      .verb = "show",
      .summary = "where backups are uploaded (WebDAV) and what the last upload did; passwords are never shown",
      .run = Get<tree::Tree>(api::routes::kGetBackupsWebdav),
  });
  // As in autobackup set, an omitted flag keeps the stored value. That is why forgetting a
  // password or passphrase needs a switch of its own: leaving --password out cannot mean it. In
  // the example printf writes one line, --password - reads it from stdin, and --enabled turns on
  // the upload after each scheduled backup.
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
  // Stops at the preview, so it has no --apply and no dry run; the second step is profile restore
  // --apply --preview with the ID of that preview. --file takes a name as webdav list gives it,
  // not a local path.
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
  // Offers a dry run although it is a check, since it may create the folder and writes and removes
  // a probe file.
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

}  // namespace ostrel::cli
