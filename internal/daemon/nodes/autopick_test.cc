// The automatic pick after a change, on a real service over a temporary
// data folder.

#include "internal/daemon/nodes/autopick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {

// Gives the tests direct access to the service's private state. AutoPick works through the
// kernel's "Locked" accessors, so the peer takes mu_ before calling it.
struct NodesPeer {
  static std::optional<api::Selection> AutoPick(Service& s, const profile::Profile& before, std::string_view cause) {
    std::lock_guard lock(s.mu_);
    return s.NodesSlice().AutoPick(before, cause);
  }
  // Replaces the live profile and the remembered selections under one lock. Nothing is saved and
  // the engine is not told, so a test that needs the engine to follow must go through
  // ChangeProfileWithBackup.
  static void SetLive(Service& s, profile::Profile p, std::map<std::string, std::string> selected) {
    std::lock_guard lock(s.mu_);
    s.prof_ = std::make_unique<profile::Profile>(std::move(p));
    s.st_.selected = std::move(selected);
  }
};

namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using nodes::Lines;
using nodes::NotePick;
using testing::ElementsAre;

// A profile with the socks nodes a, b and c, the groups of `groups` (YAML
// list items) and a catch-all to the first group.
profile::Profile Make(const std::string& groups, const std::string& listen = "127.0.0.1:1") {
  const std::string yaml = strfmt::Sprintf(R"(mode: rule
listen: %s
dns:
  direct: [127.0.0.1]
proxies:
  - {name: a, type: socks, server: 127.0.0.1, port: 1}
  - {name: b, type: socks, server: 127.0.0.1, port: 2}
  - {name: c, type: socks, server: 127.0.0.1, port: 3}
groups:
%s
rules:
  - MATCH,DIRECT
)",
                                           listen, groups);
  // Parsing does not check that group members exist: the table's "ghost" member gets through here
  // and fails later, when the groups are resolved.
  auto p = profile::Parse(yaml);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. On failure the test goes on with an empty profile.
  EXPECT_TRUE(p) << p.error().message << "\n" << yaml;
  return p ? *p : profile::Profile{};
}

// Each test gets its own folder and a service on the in-process engine, which stays off until the
// test calls Start. The starting profile has no nodes and no groups, so a test brings its own
// through SetLive, an import or a profile change.
class AutoPickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown deletes home_ with all its contents, so it must never be the shared temporary
    // directory itself.
    ASSERT_NE(home_, fs::temp_directory_path());
    listen_ = FreeListen();
    std::ofstream(home_ / "profile.yaml") << strfmt::Sprintf(
        "mode: rule\nlisten: %s\nbrowser_listen: %s\ndns:\n  direct: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n", listen_,
        FreeListen());
    auto s = Service::New(FakeOptions(home_, std::make_shared<core::inproc::Core>()));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, so svc_ may be null here. A running engine is stopped
    // and the service destroyed before the folder they use is removed.
    if (svc_ && svc_->Engine()->Running()) (void)svc_->Stop();
    svc_.reset();
    if (home_ != fs::temp_directory_path()) fs::remove_all(home_);
  }

  fs::path home_ = testenv::TempDir();
  // Kept because one test uses the engine's own listening address as a proxy that answers.
  std::string listen_;
  std::unique_ptr<Service> svc_;
};

// Walks AutoPick through its outcomes with the engine off, so neither an engine switch nor the
// background recheck can alter a result. In the url-test case the lines are a, Fast and b: a is
// the first choice, but Fast tests its own members and replaces it.
TEST_F(AutoPickTest, Table) {
  const std::string on_direct = "  - {name: Proxy, type: select, proxies: [DIRECT]}";
  struct Case {
    const char* name;
    std::string before;
    std::string now;
    std::map<std::string, std::string> selected;
    // No value means that AutoPick must return nothing and leave the selections exactly as they
    // were.
    std::optional<std::string> pick;
  } cases[] = {
      {"first line", on_direct, "  - {name: Proxy, type: select, proxies: [DIRECT, a, b]}", {}, "a"},
      {"DIRECT remembered counts as no choice", on_direct, "  - {name: Proxy, type: select, proxies: [DIRECT, a]}",
       {{"Proxy", "DIRECT"}}, "a"},
      {"a url-test member wins over the lines before it", on_direct,
       "  - {name: Proxy, type: select, proxies: [DIRECT, a, Fast, b]}\n"
       "  - {name: Fast, type: url-test, proxies: [b, c]}",
       {}, "Fast"},
      {"a select member is only a line", on_direct,
       "  - {name: Proxy, type: select, proxies: [Pick, a]}\n  - {name: Pick, type: select, proxies: [b]}", {},
       "Pick"},
      {"no select group before", "  - {name: Fast, type: url-test, proxies: [a]}",
       "  - {name: Proxy, type: select, proxies: [a]}\n  - {name: Fast, type: url-test, proxies: [a]}", {}, "a"},
      {"the group had a line before", "  - {name: Proxy, type: select, proxies: [DIRECT, a]}",
       "  - {name: Proxy, type: select, proxies: [DIRECT, a, b]}", {}, std::nullopt},
      {"a line chosen by hand", on_direct, "  - {name: Proxy, type: select, proxies: [DIRECT, a]}",
       {{"Proxy", "b"}}, std::nullopt},
      {"only built-in members", on_direct, "  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}", {},
       std::nullopt},
      {"no select group now", on_direct, "  - {name: Fast, type: url-test, proxies: [a]}", {}, std::nullopt},
      {"the profile before does not resolve", "  - {name: Proxy, type: select, proxies: [ghost]}",
       "  - {name: Proxy, type: select, proxies: [a]}", {}, std::nullopt},
      {"the live profile does not resolve", on_direct, "  - {name: Proxy, type: select, proxies: [a, ghost]}", {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // One service serves all cases; setting both the profile and the selections each time keeps a
    // pick from one case out of the next.
    NodesPeer::SetLive(*svc_, Make(c.now), c.selected);
    auto got = NodesPeer::AutoPick(*svc_, Make(c.before), "lines imported");
    if (!c.pick) {
      EXPECT_FALSE(got) << c.name << ": " << got->member;
      EXPECT_EQ(svc_->StateCopy().selected, c.selected) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    const std::string group = got->group;
    EXPECT_EQ(group, "Proxy") << c.name;
    EXPECT_EQ(got->member, *c.pick) << c.name;
    EXPECT_EQ(svc_->StateCopy().selected.at("Proxy"), *c.pick) << c.name;
  }
}

// With the engine off, the pick must still reach the state file and the event log, since the saved
// selection is what a later start can go by.
TEST_F(AutoPickTest, EngineOffSavesAndRecords) {
  NodesPeer::SetLive(*svc_, Make("  - {name: Proxy, type: select, proxies: [DIRECT, b]}"), {});
  auto got =
      NodesPeer::AutoPick(*svc_, Make("  - {name: Proxy, type: select, proxies: [DIRECT]}"), "subscription added");
  ASSERT_TRUE(got);
  EXPECT_THAT(testenv::ReadFile(home_ / "state.json"), testing::HasSubstr(R"("Proxy": "b")"));
  const auto events = svc_->RecordsSlice().Events(10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "select");
  // The cause passed to AutoPick appears word for word in the event text.
  EXPECT_EQ(events.back().text,
            "Proxy → b (picked automatically: subscription added; it was on DIRECT with no lines)");
}

TEST_F(AutoPickTest, RunningEngineSwitches) {
  ASSERT_TRUE(svc_->Start(false, false));
  // The import is the real caller: the engine runs the new profile and the
  // group moves off DIRECT in it.
  auto r = svc_->NodesSlice().ImportNodes("socks://127.0.0.1:1#a\nsocks://127.0.0.1:2#b", false);
  ASSERT_TRUE(r) << r.error().message;
  // No select group in this profile: nothing to pick.
  EXPECT_FALSE(r->change.selected);

  // Taken after the first import, so the copy already contains a and b.
  auto p = svc_->CurrentProfile();
  // a and b joined no group; the main group is on DIRECT.
  p.groups = {profile::Group{.name = "Proxy", .type = "select", .proxies = {"DIRECT"}}};
  p.rules = {"MATCH,Proxy"};
  auto put = svc_->ChangeProfileWithBackup(Summary{}, false, [&](profile::Profile& q) -> api::Result<void> {
    q = p;
    return {};
  });
  ASSERT_TRUE(put) << put.error().message;
  // Here c is the group's single line, so AutoPick starts no background recheck, and the closed
  // port behind c cannot move the pick away before the checks below.
  auto r2 = svc_->NodesSlice().ImportNodes("socks://127.0.0.1:3#c", false);
  ASSERT_TRUE(r2) << r2.error().message;
  ASSERT_TRUE(r2->change.selected);
  EXPECT_EQ(r2->change.selected->member, "c");
  EXPECT_EQ(r2->change.summary, "imported 1 node(s); Proxy now uses c");
  // Asks the engine itself, because the service's state would show c even if the switch had not
  // reached the engine.
  auto groups = svc_->Engine()->Groups();
  ASSERT_TRUE(groups) << groups.error().message;
  // Without this flag the test would pass when the engine has no group called Proxy, as the loop
  // would then check nothing.
  bool seen = false;
  for (const auto& g : *groups) {
    if (g.name != "Proxy") continue;
    seen = true;
    EXPECT_EQ(g.selected, "c");
  }
  EXPECT_TRUE(seen);
}

// Covers RecheckPick: the import returns with the first line picked, then a background test finds
// it dead and moves the group to the first line that answered. It needs a running engine and at
// least two lines, none of them a url-test group.
TEST_F(AutoPickTest, APickThatFailsItsFirstTestMovesToOneThatAnswers) {
  testenv::HttpServer web;
  ASSERT_TRUE(svc_->Start(false, false));
  auto put = svc_->ChangeProfileWithBackup(Summary{}, false, [&](profile::Profile& q) -> api::Result<void> {
    // The test address is a local server, so the outcome does not depend on the internet.
    q.test_url = "http://127.0.0.1:" + std::to_string(web.port()) + "/bytes/1";
    q.groups = {profile::Group{.name = "Proxy", .type = "select", .proxies = {"DIRECT"}}};
    q.rules = {"MATCH,DIRECT"};
    return {};
  });
  ASSERT_TRUE(put) << put.error().message;
  // The provider's plan entry points nowhere; the second line is the
  // engine's own mixed port, which answers.
  auto r = svc_->NodesSlice().ImportNodes("socks://127.0.0.1:1#plan: 150 GB left\nsocks://" + listen_ + "#live", false);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->change.selected);
  // This is the value in the import's answer, fixed before the background test can correct it, so
  // it stays the first line whatever happens later.
  EXPECT_EQ(r->change.selected->member, "plan: 150 GB left");
  std::string now;
  // Polls for up to 200 × 50 ms, about 10 seconds, and stops as soon as the recheck has changed
  // the selection.
  for (int i = 0; i < 200 && now != "live"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = svc_->StateCopy().selected["Proxy"];
  }
  EXPECT_EQ(now, "live");
  const auto events = svc_->RecordsSlice().Events(10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().text, "Proxy → live (picked automatically: plan: 150 GB left failed its first test)");
}

// The match is exact and case-sensitive: lower-case "direct" counts as an ordinary line.
TEST(Lines, LeavesOutTheBuiltInPolicies) {
  profile::ResolvedGroup g;
  g.members = {"DIRECT", "a", "REJECT", "Fast", "direct"};
  EXPECT_THAT(Lines(g), ElementsAre("a", "Fast", "direct"));
}

TEST(NotePick, AppendsToTheSummary) {
  api::Change c;
  c.summary = "imported 2 node(s)";
  NotePick(c, std::nullopt);
  // No pick must leave both the summary and the selected field untouched.
  EXPECT_EQ(c.summary, "imported 2 node(s)");
  EXPECT_FALSE(c.selected);
  NotePick(c, api::Selection{.group = "Proxy", .member = "Fast"});
  EXPECT_EQ(c.summary, "imported 2 node(s); Proxy now uses Fast");
  EXPECT_EQ(c.selected, (api::Selection{.group = "Proxy", .member = "Fast"}));
}

}  // namespace
}  // namespace ostrel::daemon
