// The backups slice on a real service over temporary data folders:
// recovery points, export, the restore into a fresh folder, tampering,
// conflicts and the schedule on an injected clock.

#include "internal/daemon/backups/backups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/secretstore/secretstore.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::backups {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using namespace std::chrono_literals;

std::string Listen() { return "127.0.0.1:" + std::to_string(testenv::FreePort()); }

std::string ProfileYAML() {
  return strfmt::Sprintf(R"(mode: rule
listen: %s
proxies:
  - {name: Tokyo, type: trojan, server: t.example, port: 443, password: trojan-secret-pw, tls: {enabled: true, sni: t.example}}
  - {name: Osaka, type: shadowsocks, server: 127.0.0.1, port: 8388, method: aes-256-gcm, password: ss-secret-pw}
groups:
  - {name: Proxy, type: select, proxies: [Tokyo, Osaka, DIRECT]}
rules:
  - DOMAIN-SUFFIX,example.org,Proxy
  - MATCH,DIRECT
)",
                         Listen());
}

class BackupsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> Make(const TempHome& home, bool with_profile = true) {
    if (with_profile) WriteFile(home.path / "profile.yaml", ProfileYAML());
    auto o = FakeOptions(home.path, std::make_shared<FakeEngine>());
    o.secrets = secretstore::FileStore(home.path / "secrets");
    o.clock = [this] { return core::Instant(now_); };
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  TempHome a_, b_;
};

TEST_F(BackupsTest, CheckpointReasonsAndTheListing) {
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  EXPECT_EQ(b.Checkpoint("   ")->reason, "saved on request");
  EXPECT_EQ(b.Checkpoint(std::string(300, 'r'))->reason.size(), 200u);
  auto run = b.RunAutoBackup(false);
  ASSERT_TRUE(run) << run.error().message;
  auto list = b.ListBackups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->backups.size(), 3u);
  int autos = 0;
  for (const auto& i : list->backups) autos += i.kind == "auto";
  EXPECT_EQ(autos, 1);
  // A recovery point of either folder exports by its identifier.
  for (const auto& i : list->backups) {
    auto e = b.ExportBackup({.backup_id = i.id});
    EXPECT_TRUE(e) << i.id;
  }
  auto missing = b.ExportBackup({.backup_id = std::string(32, 'a')});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, api::kNotFound);
}

TEST_F(BackupsTest, ExportsPublicFullAndSealed) {
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  auto pub = b.ExportBackup({});
  ASSERT_TRUE(pub) << pub.error().message;
  EXPECT_EQ(pub->data.find("trojan-secret-pw"), std::string::npos);
  EXPECT_TRUE(pub->filename.starts_with("ostrel-") && pub->filename.ends_with(".ostrel-backup.json")) << pub->filename;
  auto short_pass = b.ExportBackup({.passphrase = "seven77"});
  ASSERT_FALSE(short_pass);
  EXPECT_EQ(short_pass.error().reason_code, "backup.passphrase_short");
  EXPECT_EQ(b.ExportBackup({.use_saved_passphrase = true}).error().message, "no backup passphrase is saved");
  EXPECT_EQ(b.ExportBackup({.passphrase = "x", .use_saved_passphrase = true}).error().message, "two passphrases");
  auto sealed = b.ExportBackup({.include_secrets = true, .passphrase = "correct horse"});
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_TRUE(sealed->encrypted);
  EXPECT_TRUE(sealed->filename.ends_with(".ostrel-backup.enc")) << sealed->filename;
  EXPECT_EQ(sealed->data.find("trojan-secret-pw"), std::string::npos);
  EXPECT_EQ(backup::Decrypt(sealed->data, "correct horse")->find("trojan-secret-pw") == std::string::npos, false);
}

TEST_F(BackupsTest, RestoresIntoAFreshFolder) {
  auto from = Make(a_);
  ASSERT_TRUE(from->GroupsSlice().Select(api::SelectRequest{.group = "Proxy", .member = "Osaka"}));
  auto sealed = from->BackupsSlice().ExportBackup({.include_secrets = true, .passphrase = "correct horse"});
  ASSERT_TRUE(sealed);
  auto to = Make(b_, false);
  auto& b = to->BackupsSlice();
  auto locked = b.PreviewRestore(core::Context(), {.data = sealed->data});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "this backup is encrypted");
  EXPECT_EQ(b.PreviewRestore(core::Context(), {.data = sealed->data, .passphrase = "wrong horse"}).error().message,
            "wrong backup passphrase");
  auto preview = b.PreviewRestore(core::Context(), {.data = sealed->data, .passphrase = "correct horse"});
  ASSERT_TRUE(preview) << preview.error().message;
  ASSERT_TRUE(preview->can_apply) << ::testing::PrintToString(preview->issues);
  EXPECT_FALSE(preview->changes.empty());
  auto dry = b.RestoreBackup(preview->preview_id, true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(dry->change.summary_code, "restore.valid");
  auto done = b.RestoreBackup(preview->preview_id, false);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->change.applied);
  EXPECT_EQ(done->change.summary_code, "restore.done");
  EXPECT_FALSE(done->change.backup_id.empty());
  EXPECT_EQ(to->CurrentProfile().proxies, from->CurrentProfile().proxies);
  EXPECT_EQ(to->CurrentProfile().rules, from->CurrentProfile().rules);
  EXPECT_EQ(to->StateCopy().selected.at("Proxy"), "Osaka");
  // The preview was used up; the same configuration again changes nothing.
  EXPECT_EQ(b.RestoreBackup(preview->preview_id, false).error().message, "restore preview is missing or expired");
  auto same = b.PreviewRestore(core::Context(), {.data = sealed->data, .passphrase = "correct horse"});
  ASSERT_TRUE(same && same->can_apply);
  auto unchanged = b.RestoreBackup(same->preview_id, false);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->change.summary_code, "restore.unchanged");
}

TEST_F(BackupsTest, TamperedPublicBackupGetsNoSecret) {
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  auto pub = b.ExportBackup({});
  ASSERT_TRUE(pub);
  // Untouched, the public backup takes its secrets back from the live twin.
  auto clean = b.PreviewRestore(core::Context(), {.data = pub->data});
  ASSERT_TRUE(clean) << clean.error().message;
  EXPECT_TRUE(clean->can_apply) << ::testing::PrintToString(clean->issues);

  auto doc = tree::ReadJSON(pub->data);
  (*doc)["profile"]["proxies"][0]["tls"]["insecure"] = true;
  auto tampered = b.PreviewRestore(core::Context(), {.data = tree::WriteJSON(*doc)});
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message, "backup contains inconsistent or invalid omission metadata");
}

TEST_F(BackupsTest, StaleRevisionAndChangedBaseAreConflicts) {
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  auto point = b.Checkpoint("mark");
  ASSERT_TRUE(point);
  auto [status, body] = ServeRoute(*svc, "POST", "/v1/profile/restore/preview", "",
                                   R"({"backup_id":")" + point->id + R"(","expect_revision":"000000000000"})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["reason_code"], "profile.conflict");
  auto [ok, preview_body] =
      ServeRoute(*svc, "POST", "/v1/profile/restore/preview", "", R"({"backup_id":")" + point->id + R"("})");
  EXPECT_EQ(ok, 200);
  EXPECT_TRUE(preview_body["issues"].is_array()) << preview_body;

  ASSERT_TRUE(svc->GroupsSlice().Select(api::SelectRequest{.group = "Proxy", .member = "Osaka"}));
  auto preview = b.PreviewRestore(core::Context(), {.backup_id = point->id});
  ASSERT_TRUE(preview && preview->can_apply) << (preview ? "" : preview.error().message);
  ASSERT_TRUE(svc->GroupsSlice().Select(api::SelectRequest{.group = "Proxy", .member = "Tokyo"}));
  EXPECT_EQ(b.RestoreBackup(preview->preview_id, false).error().message,
            "configuration or group choices changed after preview");
}

TEST_F(BackupsTest, ScheduleOnTheServiceClock) {
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  EXPECT_EQ(b.SetAutoBackup({.interval = "8h"}).error().message, "interval \"8h\"");
  EXPECT_EQ(b.SetAutoBackup({.keep = 101}).error().message, "keep 101");
  auto view = b.SetAutoBackup({.enabled = true, .keep = 3});
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->interval, "24h");
  EXPECT_TRUE(view->only_when_changed);

  // The loop's first pass comes two minutes after its start.
  core::Context ctx = core::Context().WithCancel();
  std::thread loop([&] { b.Loop(ctx); });
  std::this_thread::sleep_for(100ms);
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(b.AutoBackup().backups, 0);
  now_ += 3min;
  b.LoopPass();
  EXPECT_EQ(b.AutoBackup().backups, 1);
  // Nothing changed: a due pass saves nothing, and the next is a day later.
  now_ += 25h;
  b.LoopPass();
  EXPECT_EQ(b.AutoBackup().backups, 1);
  ASSERT_TRUE(b.AutoBackup().next_run);
  EXPECT_GE(b.AutoBackup().next_run->at, (now_ + 23h));
  // A manual run saves anyway; keep 3 prunes the oldest.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.RunAutoBackup(false));
  EXPECT_EQ(b.AutoBackup().backups, 3);
  EXPECT_EQ(b.SetAutoBackup({.keep = 2})->backups, 2);
  auto dry = b.RunAutoBackup(true);
  ASSERT_TRUE(dry);
  EXPECT_FALSE(dry->saved);
}

// Failures in a row: each retried an hour later, one event at the third,
// cleared by the next success.
TEST_F(BackupsTest, ScheduledFailuresRaiseOneEvent) {
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  ASSERT_TRUE(b.SetAutoBackup({.enabled = true}));
  fs::create_directories(a_.path / "backups");
  WriteFile(a_.path / "backups" / "auto", "not a folder");
  for (int i = 0; i < 4; ++i) {
    now_ += 61min;
    b.LoopPass();
  }
  const api::AutoBackup view = b.AutoBackup();
  EXPECT_EQ(view.failures, 4);
  EXPECT_EQ(view.last_error, "cannot create backup directory");
  ASSERT_TRUE(view.next_run && view.last_check);
  EXPECT_EQ(view.next_run->at - view.last_check->at, std::chrono::nanoseconds(1h));
  int events = 0;
  for (const auto& e : svc->RecordsSlice().Events(300)) events += e.code == "backup.failed";
  EXPECT_EQ(events, 1);
  fs::remove(a_.path / "backups" / "auto");
  now_ += 61min;
  b.LoopPass();
  EXPECT_EQ(b.AutoBackup().failures, 0);
  EXPECT_EQ(b.AutoBackup().backups, 1);
}

}  // namespace
}  // namespace ostrel::daemon::backups
