/*
 * Checks the backup, restore, autobackup and webdav commands against a fake service, from both
 * ends. One table maps flags to the exact request they must produce, a second lists flag
 * combinations that must be refused without a request, and the last test feeds canned JSON answers
 * to the renderers and compares the printed text. FakeService objects live inside a single test or
 * table row, so no state passes from one test to the next. All texts are compared whole, so a
 * reworded message or layout has to be changed here too.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/cli/commands/fake_service_test.h"
#include "internal/cli/commands/format.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// A row holds the command, its flags, the expected method, path and body, and the answer to give
// back. Bodies carry only the flags that were given: autobackup set with keep 5 and interval 6h
// sends those two keys and no "enabled". Values go out as typed, so the spaces around " before a
// change " survive.
TEST(BackupCommands, FlagsBecomeRequests) {
  FakeService svc;
  // Restoring takes two steps: without --apply the command posts to the preview path, and with
  // --apply it posts the preview ID to /v1/profile/restore. In the webdav set row, keep 0 is still
  // sent, so a zero that was given differs from a flag left out.
  testing::ExpectCalls(svc, {
      {"profile checkpoint", {{"reason", " before a change "}}, "POST", "/v1/profile/checkpoint",
       R"({"reason":" before a change "})", R"({"id":"x","created_at":"2026-01-01T00:00:00Z","reason":"r"})"},
      {"profile restore", {{"backup", "abc"}, {"expect-revision", "r1"}}, "POST", "/v1/profile/restore/preview",
       R"({"backup_id":"abc","expect_revision":"r1"})", R"({"can_apply":false})"},
      {"profile restore", {{"apply", "true"}, {"preview", "p1"}, {"dry-run", "true"}}, "POST", "/v1/profile/restore",
       R"({"preview_id":"p1","dry_run":true})"},
      {"autobackup set", {{"enabled", "false"}}, "PATCH", "/v1/backups/schedule", R"({"enabled":false})",
       R"({"supported":true})"},
      {"autobackup set", {{"keep", "5"}, {"interval", "6h"}}, "PATCH", "/v1/backups/schedule",
       R"({"interval":"6h","keep":5})", R"({"supported":true})"},
      {"autobackup run", {{"dry-run", "true"}}, "POST", "/v1/backups/run", R"({"dry_run":true})",
       R"({"dry_run":true,"saved":false})"},
      // An empty text flag clears its setting; on-off flags go as booleans.
      {"webdav set", {{"url", "https://dav.site.test/b/"}, {"username", ""}, {"enabled", "false"}, {"keep", "0"}},
       "PATCH", "/v1/backups/webdav", R"({"enabled":false,"url":"https://dav.site.test/b/","username":"","keep":0})",
       R"({"supported":true})"},
      {"webdav set", {{"dry-run", "true"}}, "PATCH", "/v1/backups/webdav", R"({"dry_run":true})",
       R"({"supported":true})"},
      // The service fetches the file; only its name is sent.
      {"webdav restore", {{"file", "ostrel-pc-20261203-100000.ostrel-backup.json"}}, "POST",
       "/v1/profile/restore/preview", R"({"webdav_file":"ostrel-pc-20261203-100000.ostrel-backup.json"})",
       R"({"can_apply":false})"},
      {"webdav test", {{"dry-run", "true"}}, "POST", "/v1/backups/webdav/test", R"({"dry_run":true})",
       R"({"dry_run":true,"ok":false,"files":0})"},
      {"webdav upload", {}, "POST", "/v1/backups/webdav/upload", R"({})",
       R"({"dry_run":false,"file":"f","size":1,"encrypted":false,"removed":[]})"},
  });
}

// A dry-run flag alone is no change for autobackup set, so it is refused here, while webdav set
// with only dry-run is sent in the table above. Secrets are accepted only as "-", which is why a
// literal passphrase or password is refused.
TEST(BackupCommands, RefusalsBeforeAnyCall) {
  struct Case {
    std::string command;
    testing::Flags flags;
    std::string message;
  } cases[] = {
      {"autobackup set", {}, "say what to change"},
      {"autobackup set", {{"dry-run", "true"}}, "say what to change"},
      {"profile restore", {{"apply", "true"}, {"preview", "p"}, {"backup", "b"}},
       "apply requires only an existing --preview ID"},
      {"profile restore", {{"preview", "p"}}, "--preview is used with --apply"},
      {"profile restore", {{"backup", "b"}, {"passphrase", "-"}},
       "--passphrase opens an encrypted --file; recovery points are not encrypted"},
      {"profile restore", {{"file", "-"}}, "restore expects a file path"},
      {"profile backup", {{"passphrase", "hunter22"}}, "--passphrase takes - (read it from stdin), not the secret itself"},
      {"webdav set", {{"password", "hunter22"}}, "--password takes - (read it from stdin), not the secret itself"},
      {"webdav set", {{"enabled", "maybe"}}, "--enabled must be true or false"},
      {"webdav restore", {{"file", "f"}, {"passphrase", "hunter22"}},
       "--passphrase takes - (read it from stdin), not the secret itself"},
  };
  for (const auto& c : cases) {
    // A new service for each row makes Count() below cover that row alone.
    FakeService svc;
    auto v = svc.Run(c.command, c.flags);
    // ASSERT leaves the whole test, because error() must not be read from a result that holds a
    // value; rows after an unexpected success are therefore not run.
    ASSERT_FALSE(v) << c.command;
    EXPECT_EQ(v.error().message, c.message) << c.command;
    // The message alone could not tell a local refusal from an error the service returned; the
    // zero count does.
    EXPECT_EQ(svc.Count(), 0u) << c.command;
  }
}

TEST(BackupCommands, Renderers) {
  // The closing line is a command ready to paste, built from preview_id p1. Issues and warnings
  // get different prefixes, "missing or invalid" and "note".
  EXPECT_EQ(Human("profile restore",
                  R"({"changes":[{"section":"nodes","kind":"modified","name":"Tokyo","before":"a","after":"b"}],)"
                  R"("issues":["subscription: Work"],"warnings":["note one"],"can_apply":true,"preview_id":"p1"})"),
            "1 changes; can_apply=true\nmodified  nodes  Tokyo\n  before: a\n  after: b\n"
            "missing or invalid: subscription: Work\nnote: note one\n"
            "Apply after reviewing: ostrel profile restore --apply --preview p1\n");
  // With supported false, no other field is needed and one sentence is the whole output.
  EXPECT_EQ(Human("autobackup show", R"({"supported":false})"), "scheduled backups are not made here\n");
  // keep 7 is the limit and backups 2 is the number held now, so both appear. The second line
  // comes from last_error, with failures as the count in a row.
  EXPECT_EQ(Human("autobackup show",
                  R"({"supported":true,"enabled":true,"interval":"24h","keep":7,"only_when_changed":true,"backups":2,)"
                  R"("last_error":"disk full","failures":2})"),
            "scheduled backups: on, every 24h, keep 7, only when the configuration changed (2 kept now)\n"
            "last attempt failed (2 in a row): disk full\n");
  // dry_run decides the wording, so saved false does not read as a failure.
  EXPECT_EQ(Human("autobackup run", R"({"dry_run":true,"saved":false})"), "would save a scheduled backup now\n");
  // A missing url means not set up, even though keep and device are present.
  EXPECT_EQ(Human("webdav show", R"({"supported":true,"keep":30,"device":"pc"})"),
            "WebDAV: not set up (ostrel webdav set --url https://… --username … --password -)\n");
  // With a url but no "enabled" key the state is off, yet the settings are still listed. "without
  // credentials (public), directly" likewise stands for keys this answer leaves out.
  EXPECT_EQ(Human("webdav show", R"({"supported":true,"url":"http://192.168.1.2/dav/","username":"me","plain_http":true,)"
                                 R"("password_set":true,"keep":2,"device":"pc","secret_store":{"kind":"file"},)"
                                 R"("last_error":"WebDAV PUT: 507 Insufficient Storage","failures":3})"),
            "WebDAV: off\nfolder: http://192.168.1.2/dav/ (user \"me\", password set)\n"
            "warning: plain http: the password goes in the clear on the local network\n"
            "uploads without credentials (public), directly, as ostrel-pc-…, keeping 2\n"
            "secrets kept in: file\n"
            "last upload failed (3 in a row): WebDAV PUT: 507 Insufficient Storage\n");
  // upload_error does not alter this text, which reports the local save by ID and size.
  EXPECT_EQ(Human("autobackup run",
                  R"({"dry_run":false,"saved":true,"backup":{"id":"abc","created_at":"2026-01-01T00:00:00Z",)"
                  R"("reason":"saved on request","includes_secrets":true,"size":42},"upload_error":"x"})"),
            "saved abc (42 bytes)\n");
  EXPECT_EQ(Human("webdav list", R"({"files":[]})"), "no Ostrel backups in the folder\n");
  // Midnight UTC on 3 December 2026, the same instant as created_at in the answer below. It goes
  // through LocalTime instead of being written out, so the expected text does not hang on the time
  // zone of the machine running the test.
  const std::string at =
      LocalTime(core::Instant(std::chrono::sys_days(std::chrono::year(2026) / 12 / 3)), "%Y-%m-%d %H:%M");
  // The two files differ in both this_device and encrypted, so the "(this computer)" mark and the
  // two content wordings are each seen present and absent.
  EXPECT_EQ(Human("webdav list",
                  R"({"files":[{"name":"ostrel-pc-20261203-000000.ostrel-backup.enc","device":"pc",)"
                  R"("created_at":"2026-12-03T00:00:00Z","size":12,"encrypted":true,"this_device":true},)"
                  R"({"name":"ostrel-nas-20261203-000000.ostrel-backup.json","device":"nas",)"
                  R"("created_at":"2026-12-03T00:00:00Z","size":7,"encrypted":false,"this_device":false}]})"),
            at + "  pc (this computer)  encrypted, with credentials, 12 bytes\n"
                 "  ostrel-pc-20261203-000000.ostrel-backup.enc\n" +
                at + "  nas  public, 7 bytes\n  ostrel-nas-20261203-000000.ostrel-backup.json\n");
  // As with autobackup run, dry_run wins over ok false.
  EXPECT_EQ(Human("webdav test", R"({"dry_run":true,"ok":false,"files":0})"),
            "the setting and password are in order; the server was not contacted\n");
  EXPECT_EQ(Human("webdav test", R"({"ok":true,"files":3})"), "WebDAV works: 3 other files in the folder\n");
  // Removed files keep the order of the answer: old2 comes before old1, so the renderer must not
  // sort them.
  EXPECT_EQ(Human("webdav upload", R"({"dry_run":false,"file":"f.enc","size":12,"encrypted":true,)"
                                   R"("removed":["old2","old1"]})"),
            "uploaded f.enc (12 bytes, encrypted, with credentials)\nremoved older old2\nremoved older old1\n");
  EXPECT_EQ(Human("webdav upload", R"({"dry_run":true,"file":"f.json","size":5,"encrypted":false,"removed":[]})"),
            "would upload f.json (5 bytes, without credentials)\n");
  // The second line is the warning text from the answer, copied word for word.
  EXPECT_EQ(Human("profile backup", R"({"dry_run":true,"encrypted":false,"file":"f.json","includes_secrets":true,)"
                                    R"("warning":"This unencrypted file contains credentials and subscription URLs."})"),
            "backup file: f.json (includes_secrets=true, encrypted=false, dry_run=true)\n"
            "This unencrypted file contains credentials and subscription URLs.\n");
}

}  // namespace
}  // namespace ostrel::cli::commands
