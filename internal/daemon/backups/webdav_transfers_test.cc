// The WebDAV transfers on a real service against rclone's WebDAV server
// over https (a test certificate trusted through SSL_CERT_FILE): the folder
// test, uploads with the pruning of this device's older ones, the listing,
// the fetch for a restore, and the failures and refusals that are recorded
// or sent nowhere.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/backups/backups.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/secretstore/secretstore.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::backups {
namespace {

namespace fs = std::filesystem;
namespace pt = proxycore::prototest;
using namespace std::chrono_literals;

// The device name the tests save in the settings; it becomes the "laptop" part of the backup
// names, which decides what pruning may remove and what the listing marks as this_device.
constexpr const char* kDevice = "laptop";

// Sorts because directory_iterator gives entries in no fixed order, while the tests compare
// against lists written in byte order. Throws if the folder does not exist.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the fields as UTC. At(2026, 12, 29, 10) is the moment the upload test expects to find as
// 20261229-100000 in the file name.
std::chrono::system_clock::time_point At(int y, unsigned m, unsigned d, int h) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(h);
}

// Gives each test its own server, served folder, home and service. Members are destroyed in
// reverse order, so the service goes first, then the server, and last the directory that holds the
// certificate, the log and the served files.
class WebDAVTransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so nothing touches svc_ while it is
    // still null.
    if (!pt::HasProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
    // SSL_CERT_FILE is process-wide and stays set after the test, so every SetUp that gets this
    // far points it at its own new certificate.
    cert_ = pt::MakeCert(dir_);
    ::setenv("SSL_CERT_FILE", cert_.cert_path.c_str(), 1);
    root_ = dir_.path() / "root";
    // The server serves root_, and URL() names the folder below it. It has to exist from the
    // start, since Names(Folder()) is also called in tests before anything was uploaded.
    fs::create_directories(root_ / "backups");
    port_ = pt::FreeTcpPort();
    // A directory cache time of 0s matters because Seed writes files behind the server's back;
    // with a cached listing the server could miss them.
    server_ = std::make_unique<pt::Child>(
        std::vector<std::string>{"rclone", "--config", (dir_.path() / "rclone.conf").string(), "serve", "webdav",
                                 "--addr", "127.0.0.1:" + std::to_string(port_), "--user", "me", "--pass", "right",
                                 "--dir-cache-time", "0s",
                                 "--cert", cert_.cert_path, "--key", cert_.key_path, root_.string()},
        (dir_.path() / "rclone.log").string());
    // Waits for the port, up to 30 seconds, since a request sent earlier would be refused. On
    // failure the server's own log is printed.
    ASSERT_TRUE(server_->WaitTcp(port_, 30000)) << server_->Log();

    // The node's password is a marker: the upload test searches the uploaded file for it to show
    // that a backup without secrets leaves it out.
    WriteFile(home_.path / "profile.yaml",
              strfmt::Sprintf("mode: rule\nlisten: %s\nproxies:\n  - {name: Osaka, type: shadowsocks, server: "
                              "127.0.0.1, port: 8388, method: aes-256-gcm, password: ss-secret-pw}\nrules:\n  - "
                              "MATCH,DIRECT\n",
                              FreeListen()));
    auto o = FakeOptions(home_.path, engine_);
    o.secrets = secretstore::FileStore(home_.path / "secrets");
    // Reads now_ at each call, so a test moves the service's time by assigning now_. The lambda
    // holds this, which works because svc_ is declared after now_ and destroyed before it.
    o.clock = [this] { return core::Instant(now_); };
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }

  Slice& B() { return svc_->BackupsSlice(); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/backups"; }
  fs::path Folder() const { return root_ / "backups"; }
  // Applies a patch: fields left out keep their saved values, so Set({.password = "right"})
  // changes the password alone. A failed ASSERT ends only this helper, not the test that called
  // it.
  void Set(api::WebDAVPatch p) {
    auto set = B().SetWebDAV(p);
    ASSERT_TRUE(set) << set.error().message;
  }
  // Writes straight to disk, past the service and the server. The temporary stream closes at the
  // end of the statement, so the file is complete before the next request.
  void Seed(const std::string& name, const std::string& text = "{}") {
    std::ofstream(Folder() / name) << text;
  }
  int Events(std::string_view code) {
    int n = 0;
    for (const auto& e : svc_->RecordsSlice().Events(300)) n += e.code == code;
    return n;
  }

  pt::TempDir dir_;
  pt::Cert cert_;
  fs::path root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<pt::Child> server_;
  TempHome home_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  // Later than every seeded "laptop" file, so an upload at this time sorts as the newest of the
  // device.
  std::chrono::system_clock::time_point now_ = At(2026, 12, 29, 10);
  std::unique_ptr<Service> svc_;
};

TEST_F(WebDAVTransfersTest, TestCountsTheOtherFilesAndRemovesItsProbe) {
  Set({.url = URL(), .username = "me", .password = "right"});
  for (const char* name : {"a.txt", "b.json", "c"}) Seed(name);
  auto t = B().TestWebDAV(core::Context(), {});
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(t->ok);
  // Three, not four: the probe is not counted. Any file counts, whether or not it looks like a
  // backup.
  EXPECT_EQ(t->files, 3);
  EXPECT_EQ(Names(Folder()), (std::vector<std::string>{"a.txt", "b.json", "c"})) << "the probe is gone";

  auto dry = B().TestWebDAV(core::Context(), {.dry_run = true});
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  // The call itself succeeds, but ok stays false because a dry run has proved nothing about the
  // folder.
  EXPECT_FALSE(dry->ok);
}

TEST_F(WebDAVTransfersTest, UploadsKeepThisDevicesNewestAndNeverTheNewOne) {
  Set({.url = URL(), .username = "me", .password = "right", .keep = 2, .device = kDevice});
  std::vector<std::string> old;
  for (int i = 0; i < 5; ++i) old.push_back(strfmt::Sprintf("ostrel-laptop-20260101-00000%d.ostrel-backup.json", i));
  for (const auto& n : old) Seed(n);
  // Older than every other backup here, so it would be the first to go if pruning did not look at
  // the device name.
  const std::string other = "ostrel-desk-20250101-000000.ostrel-backup.json";
  Seed(other);
  Seed("notes.txt");

  auto up = B().UploadWebDAV(core::Context(), {});
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->file, "ostrel-laptop-20261229-100000.ostrel-backup.json");
  EXPECT_FALSE(up->encrypted);
  // With the upload this device has six backups. keep = 2 leaves the new one and old[4], so the
  // other four go, while the desk backup and notes.txt do not count.
  EXPECT_EQ(up->removed, (std::vector<std::string>{old[3], old[2], old[1], old[0]})) << "newest first";
  EXPECT_EQ(Names(Folder()), (std::vector<std::string>{"notes.txt", other, old[4], up->file}));
  EXPECT_EQ(fs::file_size(Folder() / up->file), static_cast<std::uintmax_t>(up->size));
  const std::string uploaded = [&] {
    std::ifstream f(Folder() / up->file);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  // include_secrets was not set, so the node's password must not appear anywhere in the file.
  EXPECT_EQ(uploaded.find("ss-secret-pw"), std::string::npos) << "a public backup";
  const api::WebDAV view = B().WebDAV();
  EXPECT_EQ(view.last_file, up->file);
  EXPECT_EQ(view.failures, 0);

  // The clock went back: the new upload sorts last but stays.
  now_ = At(2020, 1, 1, 0);
  auto back = B().UploadWebDAV(core::Context(), {});
  ASSERT_TRUE(back) << back.error().message;
  // Newest first, this device now has 20261229, 20260101 and 20200101. Only the third is beyond
  // keep = 2, and it is the file just uploaded, so nothing is removed and three files stay.
  EXPECT_TRUE(back->removed.empty());
  EXPECT_TRUE(fs::exists(Folder() / back->file));
  EXPECT_TRUE(fs::exists(Folder() / old[4]));
}

TEST_F(WebDAVTransfersTest, SealedUploadListsAndRestores) {
  Set({.url = URL(), .username = "me", .password = "right", .include_secrets = true, .passphrase = "correct horse",
       .device = kDevice});
  // A dry run seals all the same, but sends and records nothing.
  auto dry = B().UploadWebDAV(core::Context(), {.dry_run = true});
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_TRUE(dry->encrypted);
  EXPECT_TRUE(dry->file.ends_with(".enc")) << dry->file;
  EXPECT_GT(dry->size, 0);
  EXPECT_TRUE(Names(Folder()).empty());
  EXPECT_FALSE(B().WebDAV().last_upload.has_value());

  auto up = B().UploadWebDAV(core::Context(), {});
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->encrypted);
  Seed("ostrel-desk-20261313-000000.ostrel-backup.json");  // month 13
  Seed("ostrel-desk-20261201-080000.ostrel-backup.json");
  Seed("other-program.enc");
  auto files = B().WebDAVFiles(core::Context());
  ASSERT_TRUE(files) << files.error().message;
  // The upload and the valid desk file. The name with month 13 has the right shape but no real
  // date, and other-program.enc does not fit the pattern.
  ASSERT_EQ(files->files.size(), 2u);
  EXPECT_EQ(files->files[0].name, up->file) << "newest first";
  EXPECT_TRUE(files->files[0].this_device);
  EXPECT_TRUE(files->files[0].encrypted);
  EXPECT_EQ(files->files[0].size, up->size);
  EXPECT_EQ(files->files[1].device, "desk");
  EXPECT_FALSE(files->files[1].this_device);

  // No passphrase is passed although the file is sealed: the one saved in the settings opens it.
  auto preview = B().PreviewRestore(core::Context(), {.webdav_file = up->file});
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_TRUE(preview->can_apply);
  EXPECT_TRUE(preview->includes_secrets);

  // A ".enc" that holds a plain document is damaged; a name outside the
  // pattern is refused before any request.
  Seed("ostrel-desk-20261202-080000.ostrel-backup.enc", "{\"format\":\"ostrel-backup\"}");
  auto damaged = B().PreviewRestore(core::Context(), {.webdav_file = "ostrel-desk-20261202-080000.ostrel-backup.enc"});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().reason_code, "backup.damaged");
  // The first name is that of the file just seeded with "../" put before it, so the path part
  // alone must be enough to refuse it.
  for (const std::string name : {"../ostrel-desk-20261202-080000.ostrel-backup.enc", "notes.txt"}) {
    auto refused = B().PreviewRestore(core::Context(), {.webdav_file = name});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, strfmt::Sprintf("not a Ostrel backup: %q", name));
  }
}

TEST_F(WebDAVTransfersTest, FailuresAreRecordedAndTheThirdRaisesOneEvent) {
  // No address: the failure is recorded all the same.
  auto none = B().UploadWebDAV(core::Context(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "WebDAV is not set up");
  EXPECT_EQ(B().WebDAV().failures, 1);

  Set({.url = URL(), .username = "me", .password = "wrong"});
  // The failure without an address already counts as one, so these three bring the run to four.
  // The message names MKCOL because that is the request the server turns down.
  for (int i = 0; i < 3; ++i) {
    auto up = B().UploadWebDAV(core::Context(), {});
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().Is(api::kUnauthorized)) << up.error().message;
    EXPECT_EQ(up.error().message, "WebDAV MKCOL: 401 Unauthorized");
    EXPECT_EQ(up.error().suggestion, "check the WebDAV user name and password");
  }
  EXPECT_EQ(B().WebDAV().failures, 4);
  EXPECT_EQ(B().WebDAV().last_error, "WebDAV MKCOL: 401 Unauthorized");
  EXPECT_EQ(Events("backup.upload_failed"), 1) << "once per run of failures";

  // Only the password changes. One success ends the run: the count returns to 0 and the last error
  // is cleared.
  Set({.password = "right"});
  ASSERT_TRUE(B().UploadWebDAV(core::Context(), {}));
  EXPECT_EQ(B().WebDAV().failures, 0);
  EXPECT_TRUE(B().WebDAV().last_error.empty());

  // A refused connection is the network's, worth a retry.
  server_.reset();
  auto gone = B().WebDAVFiles(core::Context());
  ASSERT_FALSE(gone);
  // Unlike the 401 above, which is an unauthorized error, a server that cannot be reached is
  // reported as unavailable.
  EXPECT_TRUE(gone.error().Is(api::kUnavailable));
  EXPECT_TRUE(gone.error().retryable);
  EXPECT_EQ(gone.error().suggestion, "check the address and the network");
}

TEST_F(WebDAVTransfersTest, ThroughOstrelNeedsItOnAndNeverPlainHttp) {
  Set({.url = URL(), .username = "me", .password = "right", .via_proxy = true});
  // Nothing in this test turns Ostrel on, so a transfer set to go through it has no way out. The
  // error is retryable, and the listing is refused in the same way.
  auto off = B().TestWebDAV(core::Context(), {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "uploading through Ostrel needs Ostrel on");
  EXPECT_TRUE(off.error().retryable);
  auto listed = B().WebDAVFiles(core::Context());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "uploading through Ostrel needs Ostrel on");

  // Plain http to this computer is taken directly, never through a node.
  Set({.url = "http://127.0.0.1:" + std::to_string(port_) + "/backups"});
  // Ostrel is still off here, yet the message is about plain http, so the address is checked
  // before the state of the proxy. A dry run is refused just like a real one.
  for (bool dry : {true, false}) {
    auto plain = B().TestWebDAV(core::Context(), {.dry_run = dry});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "plain http through Ostrel would send the password in the clear");
    EXPECT_TRUE(plain.error().Is(api::kBadRequest));
  }
  Set({.via_proxy = false});
  // Only a dry run, since the server on this port speaks https and could not answer a real http
  // request.
  auto direct = B().TestWebDAV(core::Context(), {.dry_run = true});
  EXPECT_TRUE(direct) << direct.error().message;
  EXPECT_TRUE(Names(Folder()).empty()) << "nothing reached the server";
}

TEST_F(WebDAVTransfersTest, ABackupRunUploadsWhenSyncIsOnAndSurvivesAFailedUpload) {
  auto quiet = B().RunAutoBackup(false);
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_FALSE(quiet->upload.has_value()) << "sync is off";
  EXPECT_TRUE(Names(Folder()).empty());

  Set({.enabled = true, .url = URL(), .username = "me", .password = "right", .device = kDevice});
  auto synced = B().RunAutoBackup(false);
  ASSERT_TRUE(synced) << synced.error().message;
  ASSERT_TRUE(synced->upload.has_value());
  // Exactly one file: the backup made while sync was off is not sent later.
  EXPECT_EQ(Names(Folder()), std::vector<std::string>{synced->upload->file});

  Set({.password = "wrong"});
  // The clock stands still unless moved, so this gives the third run a time of its own.
  now_ += 1h;
  auto failed = B().RunAutoBackup(false);
  ASSERT_TRUE(failed) << failed.error().message;
  // The local backup is kept and the run counts as a success; the failed upload shows only in
  // upload_error and in the failure count.
  EXPECT_TRUE(failed->saved);
  EXPECT_EQ(failed->upload_error, "WebDAV MKCOL: 401 Unauthorized");
  EXPECT_EQ(B().WebDAV().failures, 1);
}

// Does without the fixture: no request is expected to leave, so it needs no server and also runs
// where rclone is missing.
TEST(WebDAVTransfers, AnAddressTheSettingsNeverTookIsRefusedBeforeAnyRequest) {
  // state.json written by hand: plain http to a host out on the network.
  TempHome other;
  // Written before the service is created, which reads it at the start. This way the address gets
  // past the check that SetWebDAV would make.
  WriteFile(other.path / "state.json", R"({"webdav":{"enabled":true,"url":"http://dav.example.com/b"}})");
  auto o = FakeOptions(other.path, std::make_shared<FakeEngine>());
  o.secrets = secretstore::FileStore(other.path / "secrets");
  auto svc = Service::New(std::move(o));
  ASSERT_TRUE(svc) << svc.error().message;
  Slice& b = (*svc)->BackupsSlice();
  auto up = b.UploadWebDAV(core::Context(), {});
  ASSERT_FALSE(up);
  // The message names the host alone, without the path. The listing below is refused as a bad
  // request too.
  EXPECT_EQ(up.error().message, "plain http to dav.example.com would send the password in the clear");
  EXPECT_EQ(b.WebDAV().failures, 1) << "a real upload's failure is recorded";
  auto listed = b.WebDAVFiles(core::Context());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(api::kBadRequest));
}

}  // namespace
}  // namespace ostrel::daemon::backups
