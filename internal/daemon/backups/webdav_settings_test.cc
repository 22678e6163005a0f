// The WebDAV sync settings on a real service: refusals that change
// nothing, the secrets kept out of state.json, and the password dropped
// when the address moves to another server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/daemon/backups/backups.h"
#include "internal/daemon/backups/webdav_names.h"
#include "internal/daemon/records/logring.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/secretstore/secretstore.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::backups {
namespace {

// A file that can't be opened reads as an empty string.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a real Service with a fake engine and a file-based secret store under a temporary home, so
// the tests can compare what the service answers with what lies on disk.
class WebDAVSettingsTest : public ::testing::Test {
 protected:
  // Also called by hand in the restart test, to start a second service on the same home folder.
  void SetUp() override {
    auto o = FakeOptions(home_.path, std::make_shared<FakeEngine>());
    o.secrets = secretstore::FileStore(home_.path / "secrets");
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  // Opens its own store on the folder the service writes to, so it sees what was really saved. A
  // missing secret and a failed read both give "".
  std::string Stored(std::string_view name) {
    auto got = secretstore::FileStore(home_.path / "secrets")->Get(name);
    return got && got->found ? got->value : "";
  }
  Slice& B() { return svc_->BackupsSlice(); }

  TempHome home_;
  // Declared after home_, so the service is destroyed before the home folder object.
  std::unique_ptr<Service> svc_;
};

TEST_F(WebDAVSettingsTest, StartsEmptyAndKeepsSecretsInTheStore) {
  api::WebDAV empty = B().WebDAV();
  EXPECT_TRUE(empty.supported);
  EXPECT_EQ(empty.keep, 30);
  EXPECT_FALSE(empty.device.empty());
  EXPECT_EQ(empty.secret_store.kind, "file");

  // The blanks around the address and the user name must be trimmed. include_secrets is accepted
  // here because the passphrase comes in the same patch.
  auto set = B().SetWebDAV({.enabled = true,
                            .url = " https://cloud.example.com/dav/ostrel ",
                            .username = "  me ",
                            .password = "webdav-pass-1",
                            .include_secrets = true,
                            .passphrase = "correct horse",
                            .keep = 2});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->url, "https://cloud.example.com/dav/ostrel");
  EXPECT_EQ(set->username, "me");
  EXPECT_TRUE(set->password_set);
  EXPECT_TRUE(set->passphrase_set);
  EXPECT_EQ(set->keep, 2);
  EXPECT_FALSE(set->plain_http);
  EXPECT_EQ(CleanDevice(set->device), set->device);
  EXPECT_EQ(Stored("webdav-password"), "webdav-pass-1");
  EXPECT_EQ(Stored("backup-passphrase"), "correct horse");
  const std::string state = Slurp(home_.path / "state.json");
  // The flag has to be in state.json while the two values must not be.
  EXPECT_NE(state.find("\"password_set\""), std::string::npos) << state;
  EXPECT_EQ(state.find("webdav-pass-1"), std::string::npos) << state;
  EXPECT_EQ(state.find("correct horse"), std::string::npos) << state;

  // Another path on the same server keeps the password; another server drops it.
  auto same = B().SetWebDAV({.url = "https://CLOUD.example.com/other"});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(same->password_set);
  EXPECT_EQ(same->device, set->device) << "the device keeps its name";
  auto moved = B().SetWebDAV({.url = "https://nas.example.net/dav"});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_FALSE(moved->password_set);
  // The move must delete the stored password, not just clear its flag. The passphrase is not tied
  // to a server and stays.
  EXPECT_EQ(Stored("webdav-password"), "");
  EXPECT_EQ(Stored("backup-passphrase"), "correct horse");
}

// A service started on a folder with saved WebDAV secrets hides them in
// its log once its start-up task has read them, before any transfer.
TEST_F(WebDAVSettingsTest, AStartHidesTheSavedSecretsInTheLog) {
  ASSERT_TRUE(B().SetWebDAV({.url = "https://cloud.example.com/dav",
                             .password = "dav-pw-4417",
                             .passphrase = "a long passphrase 9"}));
  // The old service goes first, so two services never share the home folder. The new one has not
  // seen the secrets, unlike the one that was given them through SetWebDAV.
  svc_.reset();
  SetUp();
  // Logs a line holding both secrets and returns the last line the log gives back, or "" when it
  // has none.
  auto logged = [&] {
    records::AddLogCut(svc_->LogRingRef(), svc_->LogStateRef(), "core", "error",
                       "auth dav-pw-4417 with a long passphrase 9", false, core::Instant{});
    const auto got = svc_->LogRingRef().Query(0, "trace", "", "", 1000);
    return got.lines.empty() ? std::string() : got.lines.back().text;
  };
  // Shows that the line really carries the password before the load, so its absence afterwards is
  // the work of LoadWebDAVSecrets.
  EXPECT_NE(logged().find("dav-pw-4417"), std::string::npos) << "not read yet";
  B().LoadWebDAVSecrets(core::Context());
  const std::string after = logged();
  EXPECT_EQ(after.find("dav-pw-4417"), std::string::npos) << after;
  EXPECT_EQ(after.find("a long passphrase 9"), std::string::npos) << after;
  // An empty result would pass the two checks above; finding "auth" proves that the line was
  // logged.
  EXPECT_NE(after.find("auth"), std::string::npos) << after;
}

TEST_F(WebDAVSettingsTest, RefusalsAndDryRunsChangeNothing) {
  ASSERT_TRUE(B().SetWebDAV({.url = "https://cloud.example.com/dav", .password = "pw-before"}));
  const std::string before = Slurp(home_.path / "state.json");
  struct Case {
    api::WebDAVPatch patch;
    std::string message;
  };
  // The sizes sit just past their limits: 1025 bytes against 1024, 7 characters against 8, 101
  // backups against 100. The first row also carries a password, which must not replace "pw-before"
  // when its address is refused. The last row clears the address while turning the sync on.
  const std::vector<Case> cases = {
      {{.url = "http://cloud.example.com/dav", .password = "pw-after"},
       "plain http to cloud.example.com would send the password in the clear"},
      {{.url = "https://me:pw@cloud.example.com/dav"}, "the WebDAV address must not hold a user or password"},
      {{.password = std::string(1025, 'p')}, "too long"},
      {{.passphrase = "seven77"}, "the passphrase is too short"},
      {{.keep = 101}, "keep 101"},
      {{.device = "!!!"}, "device name \"!!!\""},
      {{.include_secrets = true}, "credentials are uploaded only encrypted"},
      {{.enabled = true, .url = ""}, "WebDAV needs an address"},
  };
  for (const auto& c : cases) {
    auto got = B().SetWebDAV(c.patch);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_TRUE(got.error().Is(api::kBadRequest)) << c.message;
  }
  // A valid move to a local host with a new password: the view shows the result, but neither the
  // record nor the store may change.
  auto dry = B().SetWebDAV({.url = "http://192.168.1.20:5005/dav", .password = "pw-dry", .dry_run = true});
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_TRUE(dry->plain_http);
  // Compared after the refusals and the dry run, so one check covers them all.
  EXPECT_EQ(Slurp(home_.path / "state.json"), before);
  EXPECT_EQ(Stored("webdav-password"), "pw-before");
  EXPECT_EQ(B().WebDAV().url, "https://cloud.example.com/dav");
}

}  // namespace
}  // namespace ostrel::daemon::backups
