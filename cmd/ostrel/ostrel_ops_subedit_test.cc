// Subscription edits end to end: `ostrel sub preview` and `ostrel sub set`
// against a running `daemon run` whose subscription cache is seeded on
// disk, with curl through the engine showing which peer carries traffic.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "internal/profile/profile.h"

namespace ostrel {
namespace {

using namespace opstest;

// A value that is not an array gives an empty list instead of an exception, so the caller's
// comparison fails with a readable message.
std::vector<std::string> Texts(const tree::Tree& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& t : list) out.push_back(t.get<std::string>());
  return out;
}

// Reads the output of `group list` in JSON. The marker at the end keeps a missing group apart from
// a group with nothing selected, which gives an empty string.
std::string SelectedIn(const Ran& groups, const std::string& group) {
  for (const auto& g : JSONOf(groups.out)) {
    if (g.value("name", "") == group) return g.value("selected", "");
  }
  return "<no group>";
}

// Subscription air delivers HK 01 (ss-server) and JP 01 (tinyproxy). HK 01
// is remembered in Proxy and named by a rule, a via entry and a nickname;
// JP 01 is only remembered in Backup.
class SubeditTest : public DaemonTest {
 protected:
  // Everything is written before a test starts the daemon, so the service finds the profile, the
  // cache and the remembered choices on its first read. A skip or a failed assertion here also
  // keeps the test body from running, so echo_ is not used while null.
  void SetUp() override {
    DaemonTest::SetUp();
    peers_ = std::make_unique<LoopbackPeers>(dir_.path());
    if (!peers_->problem.empty()) GTEST_SKIP() << peers_->problem;
    echo_ = std::make_unique<EchoServer>(dir_.path());
    ASSERT_TRUE(echo_->ok()) << echo_->Log();
    // No server is started for the subscription's address on port 9. The nodes come from the cache
    // written below, whose name has to match air.
    WriteProfile(ProfileHead() + "proxies:\n" + peers_->DanteNode() +
                 "subscriptions:\n  - {name: air, url: \"http://127.0.0.1:9/air\"}\n"
                 "groups:\n"
                 "  - {name: Proxy, type: select, proxies: [dante], use: [air]}\n"
                 "  - {name: Backup, type: select, proxies: [DIRECT], use: [air]}\n"
                 "rules:\n  - IP-CIDR,192.0.2.0/24,HK 01,no-resolve\n  - MATCH,Proxy\n"
                 "via: {dante: HK 01}\n"
                 "nicknames: {HK 01: Home line}\n");
    WriteSubscriptionCache("air", "nodes:\n" + peers_->SsNode("HK 01") + peers_->TinyNode("JP 01") +
                                      "format: uri-list\n");
    // Both choices differ from the first member of their group, dante and DIRECT, so a lost choice
    // can be noticed.
    WriteHomeFile("state.json", R"({"selected": {"Proxy": "HK 01", "Backup": "JP 01"}})");
  }

  std::unique_ptr<LoopbackPeers> peers_;
  std::unique_ptr<EchoServer> echo_;
};

// The same expression goes through preview and then set, so what preview announces can be compared
// with what set really changes.
TEST_F(SubeditTest, RenameIsPreviewedThenFollowedEverywhere) {
  StartDaemon();
  StartCore();
  ASSERT_EQ(Curl(echo_->URL()).out, "127.0.0.4");

  // The pattern stands before => and the replacement after it. Only the matched part changes: HK
  // 01 becomes Hong Kong 01, while JP 01 does not match, hence 2 in total and 1 renamed.
  auto preview = Ostrel({"--json", "sub", "preview", "--name", "air", "--rename", "^HK=>Hong Kong"});
  ASSERT_EQ(preview.code, 0) << preview.out << preview.err;
  const tree::Tree p = JSONOf(preview.out);
  EXPECT_EQ(p.value("total", 0), 2);
  EXPECT_EQ(p.value("renamed", 0), 1);
  ASSERT_TRUE(p.contains("follow")) << preview.out;
  // JP 01 is in use as well, by Backup, but it keeps its name and so has nothing to follow.
  ASSERT_EQ(p["follow"].size(), 1u) << preview.out;
  EXPECT_EQ(p["follow"][0].value("name", ""), "HK 01");
  EXPECT_EQ(p["follow"][0].value("new_name", ""), "Hong Kong 01");
  EXPECT_EQ(Texts(p["follow"][0]["where"]),
            (std::vector<std::string>{"rule IP-CIDR,192.0.2.0/24,HK 01,no-resolve", "nickname", "via of dante",
                                      "selected in Proxy"}));
  EXPECT_FALSE(p.contains("lost"));
  // Preview must leave the profile as it was.
  EXPECT_EQ(ReadHomeFile("profile.yaml").find("Hong Kong"), std::string::npos);

  auto set = Ostrel({"--json", "sub", "set", "--name", "air", "--rename", "^HK=>Hong Kong"});
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  const tree::Tree change = JSONOf(set.out);
  EXPECT_EQ(change.value("summary", ""), "subscription air changed; 1 node(s) renamed");
  EXPECT_TRUE(change.value("reloaded", false));

  // The whole via and nickname maps are compared, so an entry left under the old name would fail
  // too. In the rule only the target changes; the address range and no-resolve stay.
  auto saved = profile::Parse(ReadHomeFile("profile.yaml"));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved->rules.front(), "IP-CIDR,192.0.2.0/24,Hong Kong 01,no-resolve");
  EXPECT_EQ(saved->via, (std::map<std::string, std::string>{{"dante", "Hong Kong 01"}}));
  EXPECT_EQ(saved->nicknames, (std::map<std::string, std::string>{{"Hong Kong 01", "Home line"}}));
  EXPECT_EQ(ReadHomeJSON("state.json")["selected"].value("Proxy", ""), "Hong Kong 01");

  // The reloaded engine runs Proxy on the renamed node: still ss-server.
  auto groups = Ostrel({"--json", "group", "list"});
  ASSERT_EQ(groups.code, 0) << groups.err;
  EXPECT_EQ(SelectedIn(groups, "Proxy"), "Hong Kong 01") << groups.out;
  EXPECT_EQ(Curl(echo_->URL()).out, "127.0.0.4");

  // And so does a new service on the same folder.
  RestartDaemon();
  // The new service may already have started the engine by itself, so it is started here only when
  // status does not report it running.
  if (!JSONOf(Ostrel({"--json", "status"}).out).value("running", false)) StartCore();
  EXPECT_EQ(SelectedIn(Ostrel({"--json", "group", "list"}), "Proxy"), "Hong Kong 01");
  EXPECT_EQ(Curl(echo_->URL()).out, "127.0.0.4");
}

TEST_F(SubeditTest, DroppedNodeWarnsAndBadExpressionsExit2) {
  StartDaemon();
  StartCore();

  // Excluding ^JP keeps one node of two. JP 01 is reported as lost because Backup still remembers
  // it.
  auto preview = Ostrel({"--json", "sub", "preview", "--name", "air", "--exclude", "^JP"});
  ASSERT_EQ(preview.code, 0) << preview.out << preview.err;
  const tree::Tree p = JSONOf(preview.out);
  EXPECT_EQ(p.value("kept", 0), 1);
  ASSERT_TRUE(p.contains("lost")) << preview.out;
  EXPECT_EQ(p["lost"][0].value("name", ""), "JP 01");
  EXPECT_EQ(Texts(p["lost"][0]["where"]), std::vector<std::string>{"selected in Backup"});

  auto set = Ostrel({"--json", "sub", "set", "--name", "air", "--exclude", "^JP"});
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  const tree::Tree change = JSONOf(set.out);
  EXPECT_EQ(change.value("summary_code", ""), "sub.changed");
  const std::vector<std::string> warnings = Texts(change["warnings"]);
  ASSERT_FALSE(warnings.empty()) << set.out;
  // Only the last warning is compared, which leaves room for others before it.
  EXPECT_EQ(warnings.back(), "JP 01 is no longer in the subscription but is used by selected in Backup");
  // Dropping a node in use brings a warning and no refusal: the expression is saved, and Proxy
  // still runs on HK 01.
  EXPECT_NE(ReadHomeFile("profile.yaml").find("exclude: ^JP"), std::string::npos);
  EXPECT_EQ(Curl(echo_->URL()).out, "127.0.0.4");

  const std::string before = ReadHomeFile("profile.yaml");
  // Each expression has an unclosed bracket or parenthesis; for rename it is in the part before
  // =>. Preview and set must both refuse all three, six runs in total, with the same code and
  // suggestion.
  for (std::vector<std::string> args : {std::vector<std::string>{"--filter", "(HK"},
                                        std::vector<std::string>{"--exclude", "[a"},
                                        std::vector<std::string>{"--rename", "(=>x"}}) {
    for (const char* verb : {"preview", "set"}) {
      std::vector<std::string> argv = {"--json", "sub", verb, "--name", "air"};
      argv.insert(argv.end(), args.begin(), args.end());
      auto bad = Ostrel(argv);
      EXPECT_EQ(bad.code, 2) << verb << " " << args[1] << ": " << bad.out << bad.err;
      EXPECT_EQ(JSONOf(bad.err).value("suggestion", ""), "check the regular expression") << bad.err;
    }
  }
  // The text is compared whole, so a refused set may not even rewrite the file in another layout.
  EXPECT_EQ(ReadHomeFile("profile.yaml"), before);
}

}  // namespace
}  // namespace ostrel
