// The backups slice on a real service over temporary data folders:
// recovery points, export, the restore into a fresh folder (rule modules
// included), tampering, conflicts and the schedule on an injected clock.

#include "internal/daemon/backups/backups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/daemon/modules/modules.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/secretstore/secretstore.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::backups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The passwords are distinctive texts, so a test can search an export for them. The listen address
// is asked for anew on each call, so two services in one test do not share a fixed one.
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
                         FreeListen());
}

// Time in these tests is `now_`: a test moves it forward and calls a pass itself instead of
// waiting.
class BackupsTest : public ::testing::Test {
 protected:
  // Without the profile the folder is left as it is, which serves both as an empty target for a
  // restore and to reopen a folder without overwriting what was restored into it.
  std::unique_ptr<Service> Make(const TempHome& home, bool with_profile = true) {
    if (with_profile) WriteFile(home.path / "profile.yaml", ProfileYAML());
    // Each call replaces `engine_`, so a test that steers the engine through it must do so before
    // it makes another service.
    engine_ = std::make_shared<FakeEngine>();
    auto o = FakeOptions(home.path, engine_);
    o.secrets = secretstore::FileStore(home.path / "secrets");
    // The clock reads `now_` at every call through `this`, so the service must not outlive the
    // fixture. `now_` is a plain field: change it only while no other thread may be asking for the
    // time.
    o.clock = [this] { return core::Instant(now_); };
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  // Rule modules as the modules slice keeps them, written before the
  // service opens the folder: metadata in state.json, one file each.
  void PutModules(const TempHome& home, const std::vector<std::pair<modules::Meta, modules::File>>& mods) {
    std::vector<modules::Meta> metas;
    for (const auto& [meta, file] : mods) {
      metas.push_back(meta);
      // A failed ASSERT leaves only this helper; the calling test goes on.
      ASSERT_TRUE(modules::WriteModuleFile(modules::ModulePath(home.path.string(), meta.name), file));
    }
    tree::Tree state = tree::Tree::object();
    state["modules"] = modules::EncodeMetas(metas);
    // This replaces the whole state.json with one that holds just the modules, so anything else
    // saved there is lost.
    WriteFile(home.path / "state.json", tree::WriteJSON(state));
  }
  // The same name goes into the metadata and the file, since the file's path is built from the
  // metadata's name.
  static std::pair<modules::Meta, modules::File> Mod(std::string name, std::string rule) {
    return {modules::Meta{.name = name, .enabled = true},
            modules::File{.module = {.name = name, .rules = {std::move(rule)}}}};
  }
  // The live modules as a full export carries them.
  static tree::Tree ExportedModules(Service& svc) {
    // The full form is used because the public one leaves out the modules' addresses.
    auto full = svc.BackupsSlice().ExportBackup({.include_secrets = true});
    EXPECT_TRUE(full) << full.error().message;
    auto doc = tree::ReadJSON(full ? full->data : "{}");
    // An export without modules gives an empty tree, which still compares and has size 0.
    return doc->contains("modules") ? (*doc)["modules"] : tree::Tree();
  }
  // Each change becomes kind and name, such as "added Ads", limited to one section so that other
  // differences do not disturb the comparison.
  static std::vector<std::string> Changes(const api::RestorePreview& p, std::string_view section) {
    std::vector<std::string> out;
    for (const auto& d : p.changes) {
      if (d.section == section) out.push_back(d.kind + " " + d.name);
    }
    return out;
  }
  // Two modules: one fetched from an address, on; one pasted, off, routed
  // DIRECT and second in order.
  void TwoModules(const TempHome& home) {
    auto ads = Mod("Ads", "DOMAIN-SUFFIX,ads.example,REJECT");
    ads.first.url = "https://127.0.0.1:9/ads.yaml";
    ads.first.interval = "1d";
    // A check time is set here so that a restore elsewhere can be seen not to carry it over.
    ads.first.checked = core::Instant(now_);
    ads.second.skipped = {{.section = "Script", .code = "section", .reason = "scripts are not run"}};
    // The skipped parts are held in both the metadata and the file, so the two are kept equal.
    ads.first.skipped = ads.second.skipped;
    auto local = Mod("Local", "DOMAIN,l.example,DIRECT");
    // Off and routed DIRECT, unlike the first module, so that a round trip that loses either
    // setting shows up.
    local.first.enabled = false;
    local.first.via = "DIRECT";
    local.second.module.hosts["nas.example"] = profile::HostValue{};
    PutModules(home, {ads, local});
  }

  // A service on a_ with a recovery point taken before Osaka was selected,
  // so that restoring it changes something; the point's identifier.
  std::pair<std::unique_ptr<Service>, std::string> Marked() {
    // The order matters: the point is taken first, and the selection after it is the difference
    // that a restore has to undo.
    auto svc = Make(a_);
    auto point = svc->BackupsSlice().Checkpoint("mark");
    EXPECT_TRUE(point);
    EXPECT_TRUE(svc->GroupsSlice().Select(api::SelectRequest{.group = "Proxy", .member = "Osaka"}));
    return {std::move(svc), point ? point->id : ""};
  }
  // The hook is global and may hold a lambda over a test's local variables, so it must not reach
  // the next test.
  void TearDown() override { backup::internal::diff_step = nullptr; }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::shared_ptr<FakeEngine> engine_;  // the last service's
  TempHome a_, b_;
};

TEST_F(BackupsTest, CheckpointReasonsAndTheListing) {
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  // A reason of blanks is empty once trimmed and gets the default text.
  EXPECT_EQ(b.Checkpoint("   ")->reason, "saved on request");
  EXPECT_EQ(b.Checkpoint(std::string(300, 'r'))->reason.size(), 200u);
  auto run = b.RunAutoBackup(false);
  ASSERT_TRUE(run) << run.error().message;
  auto list = b.ListBackups();
  ASSERT_TRUE(list);
  // Two points saved on request and one from the scheduled run make three, listed together
  // although they lie in two folders.
  ASSERT_EQ(list->backups.size(), 3u);
  int autos = 0;
  for (const auto& i : list->backups) autos += i.kind == "auto";
  EXPECT_EQ(autos, 1);
  // A recovery point of either folder exports by its identifier.
  for (const auto& i : list->backups) {
    auto e = b.ExportBackup({.backup_id = i.id});
    EXPECT_TRUE(e) << i.id;
  }
  // No point has this identifier.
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
  // Seven characters are too few for a passphrase.
  auto short_pass = b.ExportBackup({.passphrase = "seven77"});
  ASSERT_FALSE(short_pass);
  EXPECT_EQ(short_pass.error().reason_code, "backup.passphrase_short");
  EXPECT_EQ(b.ExportBackup({.use_saved_passphrase = true}).error().message, "no backup passphrase is saved");
  // "x" is also too short, yet the error is about giving two, so that check comes first.
  EXPECT_EQ(b.ExportBackup({.passphrase = "x", .use_saved_passphrase = true}).error().message, "two passphrases");
  auto sealed = b.ExportBackup({.include_secrets = true, .passphrase = "correct horse"});
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_TRUE(sealed->encrypted);
  EXPECT_TRUE(sealed->filename.ends_with(".ostrel-backup.enc")) << sealed->filename;
  EXPECT_EQ(sealed->data.find("trojan-secret-pw"), std::string::npos);
  // Opening the envelope brings the password back, which shows that the check above passed because
  // of the sealing and not because the secret was left out.
  EXPECT_EQ(backup::Decrypt(sealed->data, "correct horse")->find("trojan-secret-pw") == std::string::npos, false);
}

TEST_F(BackupsTest, RestoresIntoAFreshFolder) {
  auto from = Make(a_);
  ASSERT_TRUE(from->GroupsSlice().Select(api::SelectRequest{.group = "Proxy", .member = "Osaka"}));
  auto sealed = from->BackupsSlice().ExportBackup({.include_secrets = true, .passphrase = "correct horse"});
  ASSERT_TRUE(sealed);
  // The target starts without a profile, so everything found there later came from the backup.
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
  // A dry run does not use up the preview: the real restore below takes the same identifier.
  auto dry = b.RestoreBackup(preview->preview_id, true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(dry->change.summary_code, "restore.valid");
  auto done = b.RestoreBackup(preview->preview_id, false);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->change.applied);
  EXPECT_EQ(done->change.summary_code, "restore.done");
  // A restore saves what it replaces first, and this names that recovery point.
  EXPECT_FALSE(done->change.backup_id.empty());
  EXPECT_EQ(to->CurrentProfile().proxies, from->CurrentProfile().proxies);
  EXPECT_EQ(to->CurrentProfile().rules, from->CurrentProfile().rules);
  // Group choices travel with the backup, not just the profile.
  EXPECT_EQ(to->StateCopy().selected.at("Proxy"), "Osaka");
  // The preview was used up; the same configuration again changes nothing.
  EXPECT_EQ(b.RestoreBackup(preview->preview_id, false).error().message, "restore preview is missing or expired");
  auto same = b.PreviewRestore(core::Context(), {.data = sealed->data, .passphrase = "correct horse"});
  ASSERT_TRUE(same && same->can_apply);
  // A restore that finds no difference succeeds and says so with its own code.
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

  // The edit changes a field beside the omitted password and leaves the notes on what was omitted
  // as they were. The two no longer agree.
  auto doc = tree::ReadJSON(pub->data);
  (*doc)["profile"]["proxies"][0]["tls"]["insecure"] = true;
  auto tampered = b.PreviewRestore(core::Context(), {.data = tree::WriteJSON(*doc)});
  // The preview itself fails, so no identifier exists that could be applied, and the live password
  // is not filled into the altered proxy.
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message, "backup contains inconsistent or invalid omission metadata");
}

TEST_F(BackupsTest, StaleRevisionAndChangedBaseAreConflicts) {
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  auto point = b.Checkpoint("mark");
  ASSERT_TRUE(point);
  // The revision sent with the request is not the live one, so the route answers 409 before there
  // is a preview.
  auto [status, body] = ServeRoute(*svc, "POST", "/v1/profile/restore/preview", "",
                                   R"({"backup_id":")" + point->id + R"(","expect_revision":"000000000000"})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["reason_code"], "profile.conflict");
  auto [ok, preview_body] =
      ServeRoute(*svc, "POST", "/v1/profile/restore/preview", "", R"({"backup_id":")" + point->id + R"("})");
  EXPECT_EQ(ok, 200);
  // The list of issues is an array even when there are none, never null.
  EXPECT_TRUE(preview_body["issues"].is_array()) << preview_body;

  // With Osaka chosen the live state differs from the point, so this preview has something to
  // restore.
  ASSERT_TRUE(svc->GroupsSlice().Select(api::SelectRequest{.group = "Proxy", .member = "Osaka"}));
  auto preview = b.PreviewRestore(core::Context(), {.backup_id = point->id});
  ASSERT_TRUE(preview && preview->can_apply) << (preview ? "" : preview.error().message);
  // No rule or proxy changes here. The choice of member alone is part of the configuration base,
  // so it is enough to make the preview stale.
  ASSERT_TRUE(svc->GroupsSlice().Select(api::SelectRequest{.group = "Proxy", .member = "Tokyo"}));
  EXPECT_EQ(b.RestoreBackup(preview->preview_id, false).error().message,
            "configuration or group choices changed after preview");
}

TEST_F(BackupsTest, AProfileChangeAfterThePreviewIsRefused) {
  auto [svc, id] = Marked();
  auto& b = svc->BackupsSlice();
  auto preview = b.PreviewRestore(core::Context(), {.backup_id = id});
  ASSERT_TRUE(preview && preview->can_apply) << (preview ? "" : preview.error().message);
  ASSERT_TRUE(svc->RulesSlice().AddRule({.rule = "DOMAIN,late.example,DIRECT", .position = 0}));
  // Taken after the edit, so the comparison below shows that the refused restore left the new rule
  // in place.
  const std::string rev = svc->CurrentRevision();
  auto refused = b.RestoreBackup(preview->preview_id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, api::kConflict);
  EXPECT_EQ(svc->CurrentRevision(), rev);
  EXPECT_EQ(svc->CurrentProfile().rules.front(), "DOMAIN,late.example,DIRECT");
}

// The comparison and the check of the backup's build run without the
// service lock: another thread can take it meanwhile, and a change it makes
// then is caught before the preview is kept.
TEST_F(BackupsTest, APreviewComparesAndChecksWithoutTheLock) {
  auto [svc, id] = Marked();
  auto& b = svc->BackupsSlice();
  struct Case {
    std::string name;
    bool check;  // the other thread runs during the engine's check, not the comparison
    bool edit;   // it adds a rule
    std::string conflict;
  };
  const Case cases[] = {
      {"reader during the comparison", false, false, ""},
      {"writer during the comparison", false, true, "configuration changed while the backup was being compared"},
      {"reader during the check", true, false, ""},
      {"writer during the check", true, true, "configuration changed while the backup was being checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ran = 0;
    bool free = false;
    // Runs in the middle of the preview, at the comparison or at the engine's check, and holds it
    // there until the other thread is done.
    auto step = [&] {
      ++ran;
      // The attempt needs a thread of its own: trying from the thread that may already hold the
      // lock would prove nothing.
      std::thread other([&] {
        std::unique_lock lock(ServicePeer::Mu(*svc), std::try_to_lock);
        free = lock.owns_lock();
        if (!free || !c.edit) return;
        // Released first, so that AddRule can take the lock itself.
        lock.unlock();
        // The four cases share one service. Each writer adds a different rule, so the second one
        // also makes a real change.
        const std::string rule = c.check ? "DOMAIN,checked.example,DIRECT" : "DOMAIN,compared.example,DIRECT";
        EXPECT_TRUE(svc->RulesSlice().AddRule({.rule = rule, .position = 0}));
      });
      // Joining makes sure the edit is complete before the preview goes on, and lets `free` be
      // read here without an atomic.
      other.join();
    };
    if (c.check) {
      // The engine's own mutex guards its hook, so the hook is set while holding it.
      std::lock_guard lock(engine_->mu);
      engine_->on_check = step;
    } else {
      backup::internal::diff_step = step;
    }
    auto preview = b.PreviewRestore(core::Context(), {.backup_id = id});
    backup::internal::diff_step = nullptr;
    // Exactly one run shows that the hook was reached; with none, `free` would say nothing.
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(free);
    if (c.conflict.empty()) {
      ASSERT_TRUE(preview && preview->can_apply) << (preview ? "" : preview.error().message);
      continue;
    }
    ASSERT_FALSE(preview);
    // The conflict comes from the preview call, so the caller need not attempt a restore to learn
    // of it.
    EXPECT_EQ(preview.error().code, api::kConflict);
    EXPECT_EQ(preview.error().message, c.conflict);
  }
}

TEST_F(BackupsTest, ScheduleOnTheServiceClock) {
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  // A refused patch names the value it was given. Eight hours is not an accepted interval, and 101
  // is above the limit for keep.
  EXPECT_EQ(b.SetAutoBackup({.interval = "8h"}).error().message, "interval \"8h\"");
  EXPECT_EQ(b.SetAutoBackup({.keep = 101}).error().message, "keep 101");
  auto view = b.SetAutoBackup({.enabled = true, .keep = 3});
  ASSERT_TRUE(view) << view.error().message;
  // The patch gave no interval and no flag, so the view shows the defaults in force: a day, and
  // only when something changed.
  EXPECT_EQ(view->interval, "24h");
  EXPECT_TRUE(view->only_when_changed);

  // The loop's first pass comes two minutes after its start.
  core::Context ctx = core::Context().WithCancel();
  // A real thread, to show that Loop returns when its context ends, even during its first wait.
  // The join would hang otherwise.
  std::thread loop([&] { b.Loop(ctx); });
  std::this_thread::sleep_for(100ms);
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(b.AutoBackup().backups, 0);
  // Changed only after the join, so no thread reads the clock meanwhile. LoopPass is then called
  // directly, with no real waiting.
  now_ += 3min;
  b.LoopPass();
  EXPECT_EQ(b.AutoBackup().backups, 1);
  // Nothing changed: a due pass saves nothing, and the next is a day later.
  now_ += 25h;
  // 25 hours is past the 24-hour interval, so the pass is due, but the configuration is as it was
  // and the count stays at 1.
  b.LoopPass();
  EXPECT_EQ(b.AutoBackup().backups, 1);
  ASSERT_TRUE(b.AutoBackup().next_run);
  // The skipped pass still counts as a check and moves the next run about 24 hours on; the bound
  // leaves an hour to spare. Otherwise every pass would be due again.
  EXPECT_GE(b.AutoBackup().next_run->at, (now_ + 23h));
  // A manual run saves anyway; keep 3 prunes the oldest.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.RunAutoBackup(false));
  // One scheduled and four manual backups make five, of which the newest three stay.
  EXPECT_EQ(b.AutoBackup().backups, 3);
  // Lowering the number prunes at once, without waiting for the next backup.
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
  // A plain file where the folder belongs makes each save fail, whatever rights the test runs
  // with.
  WriteFile(a_.path / "backups" / "auto", "not a folder");
  for (int i = 0; i < 4; ++i) {
    // One minute more than the hour between attempts, so each of the four passes is due.
    now_ += 61min;
    b.LoopPass();
  }
  const api::AutoBackup view = b.AutoBackup();
  EXPECT_EQ(view.failures, 4);
  EXPECT_EQ(view.last_error, "cannot create backup directory");
  ASSERT_TRUE(view.next_run && view.last_check);
  // After a failure the next attempt is an hour after the last check, not a whole interval.
  EXPECT_EQ(view.next_run->at - view.last_check->at, std::chrono::nanoseconds(1h));
  int events = 0;
  // Four failures in a row, yet a single event: the third raises it and the fourth stays quiet.
  for (const auto& e : svc->RecordsSlice().Events(300)) events += e.code == "backup.failed";
  EXPECT_EQ(events, 1);
  fs::remove(a_.path / "backups" / "auto");
  now_ += 61min;
  b.LoopPass();
  // A success resets the count, so a later series of failures starts from zero.
  EXPECT_EQ(b.AutoBackup().failures, 0);
  EXPECT_EQ(b.AutoBackup().backups, 1);
}

TEST_F(BackupsTest, ModulesRoundTripIntoAFreshFolder) {
  TwoModules(a_);
  auto from = Make(a_);
  // This full export is the yardstick: the target folder has to export the same tree after the
  // restore.
  const tree::Tree carried = ExportedModules(*from);
  ASSERT_EQ(carried.size(), 2u) << carried;
  EXPECT_EQ(carried[0]["url"], "https://127.0.0.1:9/ads.yaml");
  // The public form keeps the modules but not their addresses.
  auto pub = from->BackupsSlice().ExportBackup({});
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->data.find("127.0.0.1:9"), std::string::npos);
  EXPECT_NE(pub->data.find("ads.example"), std::string::npos);

  // At home the public form takes the address back from the live module.
  auto at_home = from->BackupsSlice().PreviewRestore(core::Context(), {.data = pub->data});
  ASSERT_TRUE(at_home && at_home->can_apply) << (at_home ? "" : at_home.error().message);
  // No change is listed, although the public form carries no address: the live module of that name
  // supplied it.
  EXPECT_THAT(Changes(*at_home, "modules"), ::testing::IsEmpty());

  // The new folder has a module of its own that the backup does not hold.
  PutModules(b_, {Mod("Old", "DOMAIN,old.example,DIRECT")});
  auto to = Make(b_, false);
  auto& b = to->BackupsSlice();
  auto sealed = from->BackupsSlice().ExportBackup({.include_secrets = true, .passphrase = "correct horse"});
  ASSERT_TRUE(sealed);
  // BaseLocked needs the caller to hold the lock. The lambda ends that hold before the preview,
  // which takes the lock itself.
  const std::string base = [&] {
    auto lock = to->Lock();
    return b.BaseLocked();
  }();
  auto preview = b.PreviewRestore(core::Context(), {.data = sealed->data, .passphrase = "correct horse"});
  ASSERT_TRUE(preview) << preview.error().message;
  ASSERT_TRUE(preview->can_apply) << ::testing::PrintToString(preview->issues);
  // A restore replaces the set of modules instead of merging, so the one that only this folder has
  // is listed as removed.
  EXPECT_THAT(Changes(*preview, "modules"), ::testing::UnorderedElementsAre("added Ads", "added Local", "removed Old"));
  for (const auto& w : preview->warnings) EXPECT_EQ(w.find("no rule modules"), std::string::npos) << w;
  // Elsewhere nothing holds that address.
  auto away = b.PreviewRestore(core::Context(), {.data = pub->data});
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_THAT(away->warnings, ::testing::Contains("module restored without its address: Ads"));
  // A preview leaves the live modules alone.
  EXPECT_EQ(ExportedModules(*to).size(), 1u);

  // This applies the first preview although another was made since, so a newer preview does not
  // displace an older one.
  auto done = b.RestoreBackup(preview->preview_id, false);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->change.applied);
  EXPECT_EQ(ExportedModules(*to), carried) << "content, enabled, via, order, address and interval";
  // The file of a removed module goes too, not just its metadata.
  EXPECT_FALSE(fs::exists(modules::ModulePath(b_.path.string(), "Old")));
  {
    // The block lets go of the lock before the calls below that need it.
    auto lock = to->Lock();
    EXPECT_NE(b.BaseLocked(), base) << "the modules are part of the configuration base";
  }
  // The recovery point taken before the restore holds the module it replaced.
  auto point = b.ExportBackup({.include_secrets = true, .backup_id = done->change.backup_id});
  ASSERT_TRUE(point);
  EXPECT_NE(point->data.find("old.example"), std::string::npos);
  // Checks here start afresh: this folder never looked at that address.
  auto listed = to->ModulesSlice().Modules(true);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->modules.size(), 2u);
  // The source had a check time; the zero here shows that it stayed behind.
  EXPECT_TRUE(listed->modules[0].checked.IsZero());
  EXPECT_EQ(listed->modules[0].source, "https://127.0.0.1:9/ads.yaml");

  // Files and state.json agree: a restart reads the same modules.
  to.reset();
  // Opened without writing the test profile, so the service reads exactly what the restore left on
  // disk.
  auto again = Make(b_, false);
  EXPECT_EQ(ExportedModules(*again), carried);
}

// A restore that stops after its module files were written, at one of
// them or at the profile, leaves the modules as they were, files included.
TEST_F(BackupsTest, ARestoreThatStopsLeavesTheOldModules) {
  TwoModules(a_);
  auto from = Make(a_);
  auto full = from->BackupsSlice().ExportBackup({.include_secrets = true});
  ASSERT_TRUE(full);
  struct Case {
    std::string what;
    std::string error;
    // Puts something in the way of one write and answers its path, so the test can remove it and
    // try again.
    std::function<fs::path(const fs::path&)> block;  // answers what to clear away
  };
  const std::vector<Case> cases = {
      {"a module file that cannot be written", "could not save the restored modules",
       [](const fs::path& home) {
         // A folder at the path of the second module makes its write fail when "Ads" has already
         // been replaced, so there is something to undo.
         const fs::path local = modules::ModulePath(home.string(), "Local");
         fs::create_directories(local);
         return local;
       }},
      {"a profile that cannot be saved", "restore did not apply",
       [](const fs::path& home) {
         // The real profile is moved aside and not lost; a folder of the same name then stops the
         // save, which comes after the module files.
         fs::rename(home / "profile.yaml", home / "profile.keep");
         fs::create_directories(home / "profile.yaml");
         return home / "profile.yaml";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    // "Ads" is here with other content, and is written first.
    PutModules(home, {Mod("Ads", "DOMAIN,mine.example,DIRECT")});
    const fs::path ads = modules::ModulePath(home.path.string(), "Ads");
    // The exact bytes are kept, so that a file rewritten with equal meaning but other text would
    // be noticed.
    const std::string ads_bytes = proxycore::testenv::ReadFile(ads);
    auto to = Make(home, false);
    auto& b = to->BackupsSlice();
    const tree::Tree before = ExportedModules(*to);
    const std::string rev = to->CurrentRevision();
    // Reads the file from disk at each call, so a later call sees what is saved then.
    auto state = [&] { return *tree::ReadJSON(proxycore::testenv::ReadFile(home.path / "state.json")); };
    const tree::Tree state_before = state();

    auto preview = b.PreviewRestore(core::Context(), {.data = full->data});
    ASSERT_TRUE(preview && preview->can_apply) << (preview ? "" : preview.error().message);
    EXPECT_THAT(Changes(*preview, "modules"), ::testing::UnorderedElementsAre("modified Ads", "added Local"));
    // Blocked only after the preview succeeded, so the failure happens during the restore.
    const fs::path obstacle = c.block(home.path);
    auto failed = b.RestoreBackup(preview->preview_id, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(proxycore::testenv::ReadFile(ads), ads_bytes);
    EXPECT_EQ(ExportedModules(*to), before);
    EXPECT_EQ(to->CurrentRevision(), rev);
    // A key that is missing reads as an empty tree on both sides, so a key that appears or
    // vanishes counts as a difference unless its value is empty.
    for (const char* key : {"modules", "selected"}) {
      EXPECT_EQ(state().value(key, tree::Tree()), state_before.value(key, tree::Tree())) << key;
    }
    // In the other case the obstacle itself stands at that path, so its presence there says
    // nothing.
    if (c.error != "could not save the restored modules") {
      EXPECT_FALSE(fs::exists(modules::ModulePath(home.path.string(), "Local")));
    }

    // The preview stays; with the obstacle gone it applies.
    fs::remove(obstacle);
    if (fs::exists(home.path / "profile.keep")) fs::rename(home.path / "profile.keep", home.path / "profile.yaml");
    // That this works shows that the failed attempt neither used up the preview nor moved the
    // configuration base.
    auto done = b.RestoreBackup(preview->preview_id, false);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(ExportedModules(*to), ExportedModules(*from));
  }
}

// Restoring a module this folder has, with the same address and content,
// keeps what its checks found; a waiting update does not survive.
TEST_F(BackupsTest, ARestoredNamesakeKeepsItsCheckTimes) {
  // Three different times, an hour apart, so that mixing up added, updated and checked would fail
  // the test.
  const core::Instant t0(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  const core::Instant t1(t0.at + 1h), t2(t0.at + 2h);
  auto ads = Mod("Ads", "DOMAIN-SUFFIX,ads.example,REJECT");
  ads.first.url = "https://127.0.0.1:9/ads.yaml";
  ads.first.added = t0;
  ads.first.updated = t1;
  ads.first.checked = t2;
  ads.first.last_error = "could not read the module: timeout";
  const modules::File next{.module = {.name = "Ads", .rules = {"DOMAIN,new.example,REJECT"}}};
  // A waiting update consists of this flag, the hash of the new content and the file written
  // below; all three are set up.
  ads.first.next = true;
  ads.first.next_hash = modules::ModuleHash(next.module);
  PutModules(a_, {ads});
  ASSERT_TRUE(modules::WriteModuleFile(modules::ModuleNextPath(a_.path.string(), "Ads"), next));
  auto svc = Make(a_);
  auto& b = svc->BackupsSlice();
  auto point = b.Checkpoint("mark");
  ASSERT_TRUE(point);
  // Turning the module off after the point gives the restore something to change while address and
  // content stay equal.
  ASSERT_TRUE(svc->ModulesSlice().SetModuleEnabled({.name = "Ads"}, false));

  auto preview = b.PreviewRestore(core::Context(), {.backup_id = point->id});
  ASSERT_TRUE(preview && preview->can_apply) << (preview ? "" : preview.error().message);
  EXPECT_THAT(Changes(*preview, "modules"), ::testing::ElementsAre("modified Ads"));
  ASSERT_TRUE(b.RestoreBackup(preview->preview_id, false));
  auto listed = svc->ModulesSlice().Modules(true);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->modules.size(), 1u);
  const api::ModuleInfo& m = listed->modules[0];
  // The switch comes from the backup, while the times and the last error below are those the
  // module already had here.
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.added, t0);
  EXPECT_EQ(m.updated, t1);
  EXPECT_EQ(m.checked, t2);
  EXPECT_EQ(m.last_error, "could not read the module: timeout");
  // The waiting update is dropped from the listing, and its file is deleted with it.
  EXPECT_FALSE(m.update);
  EXPECT_FALSE(fs::exists(modules::ModuleNextPath(a_.path.string(), "Ads")));
}

}  // namespace
}  // namespace ostrel::daemon::backups
