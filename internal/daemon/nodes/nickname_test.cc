// Node nicknames: the text rules, and the save without a build or reload
// over a recording engine.

#include "internal/daemon/nodes/nickname.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::nodes {
namespace {

namespace fs = std::filesystem;

TEST(NicknameTextTest, Normalize) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  台湾   家宽  ", "台湾 家宽"},
      {"a\tb\n\nc", "a b c"},
      {"\xE3\x80\x80" "x\xC2\xA0" "y\xE3\x80\x80", "x y"},  // U+3000 and U+00A0 are white space
      {" \t ", ""},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeNickname(c.in), c.want) << c.in;
}

TEST(NicknameTextTest, CharCount) {
  std::string forty;
  // "家" takes three bytes in UTF-8, so this text has 120 bytes; a byte count would fail the check
  // for 40.
  for (int i = 0; i < 40; ++i) forty += "家";
  EXPECT_EQ(CharCount(forty), 40u);
  EXPECT_EQ(CharCount(std::string(41, 'a')), 41u);
  EXPECT_EQ(CharCount("\xFF" "a"), 2u);  // an invalid byte is one character
  EXPECT_EQ(CharCount(""), 0u);
}

constexpr const char* kProfile = R"(mode: rule
listen: 127.0.0.1:17890
proxies:
  - {name: "台湾HiNet[M][Trojan]", type: http, server: 127.0.0.1, port: 1001}
subscriptions: [{name: S, url: "https://sub.example/s"}]
groups:
  - {name: Proxy, type: select, proxies: ["台湾HiNet[M][Trojan]", Sub1]}
rules: ["MATCH,Proxy"]
)";
// Must stay equal to the proxy name in kProfile, since SetNickname looks the node up by its exact
// name.
constexpr const char* kNode = "台湾HiNet[M][Trojan]";

// Runs a Service in a temporary home over a fake engine. The engine is shared with the test so
// that its recorded configs can be counted. Members are destroyed in reverse order, so the service
// goes before the engine handle and the home folder it works with.
struct NicknameFixture : ::testing::Test {
  TempHome home;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Service> svc;

  // Writes the profile and the subscription's nodes before the service starts reading them. An
  // ASSERT in a helper only leaves the helper, so callers wrap this in ASSERT_NO_FATAL_FAILURE;
  // otherwise a test would go on with a null svc.
  void Open(const std::string& profile) {
    WriteFile(home.path / "profile.yaml", profile);
    // Supplies Sub1, which the Proxy group names but the profile's own proxies do not contain. The
    // file name has to go through SafeName with the subscription's name, "S".
    WriteFile(home.path / "subscriptions" / (SafeName("S") + ".yaml"),
              "nodes:\n  - {name: Sub1, type: http, server: 127.0.0.1, port: 2001}\n");
    auto s = Service::New(FakeOptions(home.path, engine));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    svc = std::move(*s);
  }
  // Reads the file on disk, not the service's copy, so it shows what was really saved. The load
  // result is dereferenced unchecked: profile.yaml must exist and parse when this is called.
  std::map<std::string, std::string> Saved() { return profile::Load(home.path / "profile.yaml")->nicknames; }
};

// Goes through a dry run, a real save and a repeat of the same nickname with the engine running,
// and checks the answer, the file and the live profile against each other.
TEST_F(NicknameFixture, SavesAndSwapsWithoutAReload) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  ASSERT_TRUE(svc->Start(false, false).has_value());
  // Taken after Start, so configs recorded by the start itself are already in the count; an equal
  // count at the end shows that the nickname gave the engine no new config.
  const std::size_t starts = engine->configs.size();
  const std::string rev = svc->CurrentRevision();

  auto dry = svc->NodesSlice().SetNickname(kNode, "台湾家宽", true);
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_FALSE(dry->applied);
  EXPECT_TRUE(dry->changed);
  // A dry run answers the revision from before the edit, and the file still holds no nickname.
  EXPECT_EQ(dry->revision, rev);
  EXPECT_TRUE(Saved().empty());

  auto r = svc->NodesSlice().SetNickname(kNode, "  台湾   家宽 ", false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->applied);
  EXPECT_TRUE(r->changed);
  EXPECT_FALSE(r->reloaded);
  EXPECT_TRUE(r->changes.empty());
  EXPECT_TRUE(r->backup_id.empty());
  EXPECT_EQ(r->summary_code, "node.nickname");
  EXPECT_EQ(r->summary, "\"台湾HiNet[M][Trojan]\" is shown as \"台湾 家宽\"");
  EXPECT_EQ(r->summary_args, (api::Args{{"name", kNode}, {"nickname", "台湾 家宽"}}));
  EXPECT_NE(r->revision, rev);
  EXPECT_EQ(r->revision, svc->CurrentRevision());
  // The answered revision must match one computed from the reloaded file as well as the live one,
  // so disk and memory agree.
  EXPECT_EQ(Revision(*profile::Load(home.path / "profile.yaml")), r->revision);
  EXPECT_EQ(Saved(), (std::map<std::string, std::string>{{kNode, "台湾 家宽"}}));
  EXPECT_EQ(svc->CurrentProfile().nicknames, Saved());
  EXPECT_EQ(engine->configs.size(), starts);
  EXPECT_TRUE(engine->Running());

  // The same nickname again changes nothing but still answers applied.
  auto same = svc->NodesSlice().SetNickname(kNode, "台湾 家宽", false);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->changed);
  EXPECT_TRUE(same->applied);
}

// Covers both ways to clear: the node's own name, which removes a stored entry, and an empty
// nickname where none is stored.
TEST_F(NicknameFixture, ClearsWithEmptyOrTheNameItself) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  ASSERT_TRUE(svc->NodesSlice().SetNickname("Sub1", "Fast one", false).has_value());  // a subscription node
  EXPECT_EQ(Saved(), (std::map<std::string, std::string>{{"Sub1", "Fast one"}}));

  // The blanks go first, so " Sub1 " equals the node's name and takes the clearing branch. It
  // counts as changed because "Fast one" was stored before.
  auto same = svc->NodesSlice().SetNickname("Sub1", " Sub1 ", false);
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(same->summary_code, "node.nickname_clear");
  EXPECT_EQ(same->summary, "\"Sub1\" is shown by its name");
  EXPECT_EQ(same->summary_args, (api::Args{{"name", "Sub1"}}));
  EXPECT_TRUE(same->changed);
  EXPECT_TRUE(Saved().empty());

  // Clearing what is not there: unchanged, yet saved and applied.
  fs::remove(home.path / "profile.yaml");
  auto none = svc->NodesSlice().SetNickname(kNode, "", false);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(none->summary_code, "node.nickname_clear");
  EXPECT_FALSE(none->changed);
  EXPECT_TRUE(none->applied);
  EXPECT_TRUE(fs::exists(home.path / "profile.yaml"));
}

TEST_F(NicknameFixture, Refusals) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  const std::string rev = svc->CurrentRevision();

  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "宽";
  // Forty characters is the last accepted length. The dry run keeps this accepted call from moving
  // the revision compared at the end.
  ASSERT_TRUE(svc->NodesSlice().SetNickname(kNode, forty, true).has_value());

  auto long_name = svc->NodesSlice().SetNickname(kNode, std::string(41, 'a'), false);
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().code, "bad_request");
  EXPECT_EQ(long_name.error().message, "nickname too long");
  EXPECT_EQ(long_name.error().suggestion, "use at most 40 characters");

  // Names that are no node: see the chaining tests, which cover both edits.
  EXPECT_EQ(svc->CurrentRevision(), rev);
}

// The edit is made on a clone, so when the save fails the error is returned and neither the live
// revision nor the live nicknames move.
TEST_F(NicknameFixture, AFailedSaveKeepsTheLiveProfile) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  const std::string rev = svc->CurrentRevision();
  // profile.yaml is renamed into place; a folder in its way stops that.
  fs::remove(home.path / "profile.yaml");
  // The inner folder makes profile.yaml a folder with content, which a file cannot be renamed
  // over.
  fs::create_directories(home.path / "profile.yaml" / "in-the-way");
  auto r = svc->NodesSlice().SetNickname(kNode, "n", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "internal");
  EXPECT_TRUE(r.error().message.starts_with("save profile: ")) << r.error().message;
  EXPECT_EQ(svc->CurrentRevision(), rev);
  EXPECT_TRUE(svc->CurrentProfile().nicknames.empty());
}

}  // namespace
}  // namespace ostrel::daemon::nodes
