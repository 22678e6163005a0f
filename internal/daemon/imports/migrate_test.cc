// Migration previews on a real service over fixture client folders, with
// an injected clock: which preview an import accepts, the limit of
// pending previews, expiry, and what the answers hide.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/imports/imports.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::imports {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using testing::HasSubstr;

// Drives the detect and migrate routes over a service with a fake engine and two temporary
// folders, one for the service's own profile and one posing as the user's home with 18 client
// configurations. Tests pick a configuration through ids_, take previews with Preview, send raw
// requests with Migrate, and move now_ by hand to reach an expiry without waiting. The last test
// calls PrivateMigrationResult directly and needs no service.
std::string Clash(const std::string& node) {
  return "proxies:\n  - {name: " + node + ", type: socks5, server: 127.0.0.1, port: 2080}\n"
         "proxy-groups:\n  - {name: Main, type: select, proxies: [" + node + "]}\n"
         "rules:\n  - MATCH,Main\n";
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path party = user_ / ".config/mihomo-party";
    std::string index = "items:\n";
    // Eighteen is enough to fill the sixteen preview places and still have two configurations
    // without one, ids_[16] and ids_[17].
    for (int i = 0; i < 18; ++i) {
      const std::string id = "p" + std::to_string(i);
      // Starting at 100 keeps each number three digits long, so text order and number order agree:
      // "Config 102" comes before "Config 110". The tests count on ids_[3] being "Config 103".
      index += "  - {id: " + id + ", name: Config " + std::to_string(100 + i) + "}\n";
      WriteFile(party / "profiles" / (id + ".yaml"), Clash("node" + std::to_string(i)));
    }
    WriteFile(party / "profile.yaml", index);
    WriteFile(home_ / "profile.yaml", ProfileHead("rule") + "proxies: []\ngroups:\n"
                                                            "  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
                                                            "rules:\n  - MATCH,Proxy\n");
    ServiceOptions o = FakeOptions(home_, std::make_shared<FakeEngine>());
    o.migration = std::make_shared<const migration::Detector>(migration::New(user_.string()));
    // Reads now_ at each call, so a test that moves now_ moves the service's time at once. The
    // lambda holds `this`, so the service must not outlive the fixture.
    o.clock = [this] { return core::Instant(now_); };
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
    auto [status, body] = ServeRoute(*svc_, "GET", "/v1/profile/detect");
    ASSERT_EQ(status, 200);
    for (const tree::Tree& c : body["profiles"]) ids_.push_back(c["id"]);
    ASSERT_EQ(ids_.size(), 18u) << tree::WriteJSON(body);
  }
  void TearDown() override {
    // The service goes first, so nothing of it still uses the folders when they are deleted.
    svc_.reset();
    fs::remove_all(home_);
    fs::remove_all(user_);
  }

  std::pair<int, tree::Tree> Migrate(const tree::Tree& body) {
    return ServeRoute(*svc_, "POST", "/v1/profile/migrate", "", tree::WriteJSON(body));
  }
  std::string Preview(const std::string& id) {
    auto [status, body] = Migrate({{"id", id}, {"dry_run", true}});
    // A fatal ASSERT needs a function returning void, so a refusal is only noted here and the
    // answer is an empty ID. Callers catch that by checking for 32 characters.
    EXPECT_EQ(status, 200) << tree::WriteJSON(body);
    return body.value("preview_id", "");
  }
  std::string Saved() { return testenv::ReadFile(home_ / "profile.yaml"); }

  fs::path home_ = testenv::TempDir();
  fs::path user_ = testenv::TempDir();
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1);
  std::unique_ptr<Service> svc_;
  std::vector<std::string> ids_;
};

TEST_F(MigrateTest, OnlyTheLatestPreviewOfACandidateImports) {
  const std::string first = Preview(ids_[0]);
  // The second dry run of the same source erases the first preview, although the clock has not
  // moved and the first is far from expired.
  const std::string second = Preview(ids_[0]);
  ASSERT_NE(first, second);
  auto [refused, why] = Migrate({{"id", ids_[0]}, {"preview_id", first}});
  EXPECT_EQ(refused, 409);
  EXPECT_EQ(why["message"], "migration preview is missing or expired");
  EXPECT_EQ(why["suggestion"], "preview this configuration before importing");
  EXPECT_EQ(why["retryable"], false);
  // Another candidate's preview is refused and stays usable for its own.
  auto [other, other_why] = Migrate({{"id", ids_[1]}, {"preview_id", second}});
  EXPECT_EQ(other, 409);
  auto [ok, done] = Migrate({{"id", ids_[0]}, {"preview_id", second}});
  ASSERT_EQ(ok, 200) << tree::WriteJSON(done);
  EXPECT_EQ(done["applied"], true);
  EXPECT_EQ(done["source"]["id"], ids_[0]);
  EXPECT_THAT(Saved(), HasSubstr("node0"));
}

TEST_F(MigrateTest, PendingPreviewsAreLimitedAndExpire) {
  // Sixteen pending, the first a minute before the others.
  const std::string oldest = Preview(ids_[0]);
  ASSERT_EQ(oldest.size(), 32u);
  now_ += std::chrono::minutes(1);
  // These fifteen expire at 11 minutes from the start, the first one at 10, so one jump of the
  // clock can end the first alone.
  for (int i = 1; i < 16; ++i) ASSERT_EQ(Preview(ids_[i]).size(), 32u);
  auto [full, why] = Migrate({{"id", ids_[16]}, {"dry_run", true}});
  EXPECT_EQ(full, 409);
  EXPECT_EQ(why["message"], "too many pending migration previews");
  EXPECT_EQ(why["suggestion"], "wait for an earlier preview to expire");
  EXPECT_EQ(why["retryable"], true);
  // Ten minutes after the first, it has expired: a new one fits, and the
  // expired one imports no more even before a dry run clears it.
  now_ += std::chrono::minutes(9) + std::chrono::seconds(1);
  auto [late, late_why] = Migrate({{"id", ids_[0]}, {"preview_id", oldest}});
  EXPECT_EQ(late, 409);
  EXPECT_EQ(late_why["message"], "migration preview is missing or expired");
  // This dry run clears the expired preview, leaving fifteen, and takes the sixteenth place. The
  // others have 59 seconds left, so the next dry run is refused.
  const std::string fresh = Preview(ids_[16]);
  ASSERT_EQ(fresh.size(), 32u);
  auto [expiry_status, dry] = Migrate({{"id", ids_[17]}, {"dry_run", true}});
  EXPECT_EQ(expiry_status, 409) << "the sixteen are the fresh one and fifteen still pending";
  const std::string before = Saved();
  // Eleven minutes is past the ten-minute life of `fresh`, and no dry run has cleared it since, so
  // the import itself must notice the expiry. The saved profile has to stay as it was.
  now_ += std::chrono::minutes(11);
  auto [expired, expired_why] = Migrate({{"id", ids_[16]}, {"preview_id", fresh}});
  EXPECT_EQ(expired, 409);
  EXPECT_EQ(expired_why["message"], "migration preview is missing or expired");
  EXPECT_EQ(Saved(), before);
}

TEST_F(MigrateTest, PreviewAnswer) {
  auto [status, body] = Migrate({{"id", ids_[3]}, {"dry_run", true}, {"override", {"mode"}}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(body);
  EXPECT_EQ(body["dry_run"], true);
  EXPECT_EQ(body["proxies"], 1);
  EXPECT_EQ(body["source"]["name"], "Config 103");
  EXPECT_EQ(body["source"]["available"], true);
  auto expires = core::ParseInstant(body["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  // The clock did not move during the test, so the expiry is exactly now_ plus ten minutes. The
  // cast brings the system clock's own tick, which differs by platform, to the nanoseconds the
  // answer is compared in.
  EXPECT_EQ(expires->at, std::chrono::time_point_cast<std::chrono::nanoseconds>(now_ + std::chrono::minutes(10)));
}

TEST_F(MigrateTest, Refusals) {
  struct Case {
    tree::Tree body;
    int status;
    std::string error, message, suggestion;
  };
  // The cases follow the order of the checks in MigrateProfile: empty ID, unreadable source,
  // unknown override key, then the preview. The last one leaves out both dry_run and preview_id,
  // so it is a real import without a preview.
  const std::vector<Case> cases = {
      {{{"id", ""}}, 400, "bad_request", "configuration ID is required", "choose an ID from profile detect"},
      {{{"id", "source_0123"}, {"dry_run", true}}, 404, "not_found", "configuration is unavailable",
       "detect configurations again for their current status"},
      {{{"id", ids_[0]}, {"dry_run", true}, {"override", {"port"}}}, 400, "bad_request",
       "unknown setting \"port\" (use mode, test_url, dns.direct, dns.hosts, dns.policy, fake_ip_filter, listeners)",
       "override takes mode, test_url, dns.direct, dns.hosts, dns.policy, fake_ip_filter, listeners"},
      {{{"id", ids_[0]}}, 409, "conflict", "migration preview is missing or expired",
       "preview this configuration before importing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tree::WriteJSON(c.body));
    auto [status, body] = Migrate(c.body);
    EXPECT_EQ(status, c.status) << tree::WriteJSON(body);
    EXPECT_EQ(body["error"], c.error);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["suggestion"], c.suggestion);
  }
}

TEST(PrivateMigrationResultTest, HidesWhatTheSourceSaid) {
  api::ClashImportResult r;
  // The first two reasons hold nothing to hide and only move the interesting entries to positions
  // three and four. Those cover double quotes, single quotes and two address schemes, with the
  // comma and the bracket after an address expected to stay.
  r.dropped = {{"proxy a", "fine"},
               {"proxy b", "fine"},
               {"rule RULE-SET,x,DIRECT", "rule-provider \"x\" from https://lists.example.com/t?k=1, not imported"},
               {"proxy 'c'", "server 'secret.example.com' refused (see ss://key@host:1)"}};
  // The escaped quotes inside the name must not end the match early, or "HK" would show; the whole
  // name becomes one placeholder.
  r.change.warnings = {"group \"Media \\\"HK\\\"\" dropped", "plain"};
  r.proxies = 4;
  const api::ClashImportResult out = PrivateMigrationResult(r);
  ASSERT_EQ(out.dropped.size(), 4u);
  EXPECT_EQ(out.dropped[2].item, "entry 3");
  EXPECT_EQ(out.dropped[2].reason, "rule-provider [value hidden] from [address hidden], not imported");
  EXPECT_EQ(out.dropped[3].item, "entry 4");
  EXPECT_EQ(out.dropped[3].reason, "server [value hidden] refused (see [address hidden])");
  EXPECT_EQ(out.change.warnings, (std::vector<std::string>{"group [value hidden] dropped", "plain"}));
  EXPECT_EQ(out.proxies, 4);
}

}  // namespace
}  // namespace ostrel::daemon::imports
