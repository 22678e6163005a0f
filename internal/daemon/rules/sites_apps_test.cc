// App routes on a real Service over a temporary folder with a recording
// engine, and the app group's members.

#include "internal/daemon/rules/apps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"

namespace ostrel::daemon::rules {

// Checks how an app gets its own group and PROCESS-NAME rule, and when a new route can be switched
// without a reload. The group's member list is tested as a pure function; the rest runs RouteApp
// on a real Service whose FakeEngine records the configs and selections it is given. Rig builds
// that service from a profile text in a temporary folder, and SitesPeer calls the slice's
// AppRoutesThrough with the service lock held. Together the cases cover rebuild, in-place switch,
// return to following, refusals, temporary layers and the match test itself.
struct SitesPeer {
  static bool Through(Service& s, const std::vector<std::string>& matches, std::string_view group) {
    auto lock = s.Lock();
    return s.RulesSlice().AppRoutesThrough(matches, group);
  }
};

namespace {

using Lines = std::vector<std::string>;

// The member order is compared as well as the content. In the first case "Other" is left out
// because a plain select group counts only once, as the main group; in the second "Proxy" moves
// ahead of "Auto" although it is declared later.
TEST(AppGroupForTest, MainGroupRightAfterDirectThenAutomaticGroups) {
  struct Case {
    std::string name;
    std::vector<profile::Group> groups;
    Lines want;
  } cases[] = {
      {"main group first",
       {profile::Group{.name = "Proxy", .type = "select"},
        profile::Group{.name = "Auto", .type = "smart", .include_all = true},
        profile::Group{.name = "Auto US", .type = "url-test", .country = "US"},
        profile::Group{.name = "Other", .type = "select"}},
       {"DIRECT", "Proxy", "Auto", "Auto US"}},
      {"an automatic group before the main group",
       {profile::Group{.name = "Auto", .type = "smart", .include_all = true},
        profile::Group{.name = "Proxy", .type = "select"},
        profile::Group{.name = "Fast", .type = "select", .include_all = true, .pick = "speed"}},
       {"DIRECT", "Proxy", "Auto", "Fast"}},
      {"a main group picking by speed is still the main group",
       {profile::Group{.name = "Main", .type = "select", .pick = "speed"},
        profile::Group{.name = "Auto", .type = "smart", .include_all = true}},
       {"DIRECT", "Main", "Auto"}},
      {"app groups and a smart group over no nodes are left out",
       {profile::Group{.name = "App: other", .type = "select", .include_all = true},
        profile::Group{.name = "Proxy", .type = "select"},
        profile::Group{.name = "Sites", .type = "smart"},
        profile::Group{.name = "App: curl", .type = "select", .include_all = true}},
       {"DIRECT", "Proxy"}},
      {"no groups", {}, {"DIRECT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Profile p;
    p.groups = c.groups;
    // The last group case already holds a group of this very name, so it also shows that an app
    // group does not become a member of itself.
    const profile::Group g = AppGroupFor(p, "App: curl");
    EXPECT_EQ(g.name, "App: curl");
    EXPECT_EQ(g.type, "select");
    EXPECT_TRUE(g.include_all);
    EXPECT_EQ(g.proxies, c.want);
  }
}

// Each rule has a part in the tests: the device rule marks where the app rule must go, "Curl" in
// another case must be replaced by a rule for "curl", and the domain rule must stay behind both.
// There is no "Auto" group, so the first route to "auto" has to create one.
constexpr const char* kProfile = R"(mode: rule
listen: 127.0.0.1:1
proxies:
  - {name: HK 01, type: socks, server: 127.0.0.1, port: 1}
  - {name: JP 01, type: socks, server: 127.0.0.1, port: 2}
groups:
  - {name: Proxy, type: select, proxies: [HK 01, DIRECT]}
rules:
  - SRC-IP-CIDR,192.168.1.20/32,DIRECT
  - DOMAIN,a.example,Proxy
  - PROCESS-NAME,Curl,Proxy
  - MATCH,DIRECT
)";

struct Rig {
  // Declared first, so it is destroyed last: the folder outlives the service that works in it.
  TempHome home;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Service> svc;

  explicit Rig(const std::string& yaml = kProfile) {
    WriteFile(home.path / "profile.yaml", yaml);
    auto s = Service::New(FakeOptions(home.path, engine));
    if (!s) {
      // A constructor cannot use the ASSERT macros, so a failure is recorded and `svc` stays null.
      // That is why each test begins by asserting `rig.svc`, and why the destructor tests it.
      ADD_FAILURE() << s.error().message;
      return;
    }
    svc = std::move(*s);
  }
  ~Rig() {
    if (svc) svc->Shutdown();
  }
  api::Result<api::Change> Route(std::string via, std::string extra_for = "", bool dry_run = false) {
    api::AppRoute req;
    req.name = "curl";
    req.via = std::move(via);
    req.for_ = std::move(extra_for);
    req.dry_run = dry_run;
    return svc->RulesSlice().RouteApp(req);
  }
  std::string Selected(const std::string& group) {
    auto st = svc->StateCopy();
    auto it = st.selected.find(group);
    return it == st.selected.end() ? "" : it->second;
  }
  std::vector<std::string> Selects() {
    // The engine's list is copied under its own mutex, so the caller can look at it without
    // holding the lock.
    std::lock_guard lock(engine->mu);
    return engine->selects;
  }
};

// One service goes through the whole life of an app route, and each stage builds on the state the
// last one left.
TEST(RouteAppTest, RebuildThenSwitchInPlaceThenFollow) {
  Rig rig;
  ASSERT_TRUE(rig.svc);
  ASSERT_TRUE(rig.svc->Start(false, false));

  auto first = rig.Route("auto");
  ASSERT_TRUE(first) << first.error().message;
  // The summary names the added group, which is the reason this first route needs a reload.
  EXPECT_EQ(first->summary, R"(curl goes through Auto (new group "Auto"))");
  EXPECT_TRUE(first->reloaded);
  profile::Profile p = rig.svc->CurrentProfile();
  // The hand-made rule for the same process is replaced; the app's rule
  // comes right after the device rule.
  EXPECT_EQ(p.rules, (Lines{"SRC-IP-CIDR,192.168.1.20/32,DIRECT", "PROCESS-NAME,curl,App: curl",
                            "DOMAIN,a.example,Proxy", "MATCH,DIRECT"}));
  const profile::Group* app = nullptr;
  for (const auto& g : p.groups) {
    if (g.name == "App: curl") app = &g;
  }
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->proxies, (Lines{"DIRECT", "Proxy", "Auto"}));
  EXPECT_EQ(rig.Selected("App: curl"), "Auto");
  EXPECT_EQ(rig.Selects().back(), "App: curl=Auto");

  // Every node and the main group are members now: later words switch in place.
  const std::string rev = rig.svc->CurrentRevision();
  // Taken after the rebuild: if the count is the same after the three switches, no new config
  // reached the engine.
  const std::size_t configs = rig.engine->configs.size();
  // The dry run reports a change, yet the selection read afterwards must still be "Auto".
  auto dry = rig.Route("node:JP 01", "", true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_TRUE(dry->changed);
  EXPECT_EQ(rig.Selected("App: curl"), "Auto");
  // "direct" comes last on purpose; the checks after the loop expect DIRECT as the final
  // selection.
  for (const std::string word : {"node:JP 01", "proxy", "direct"}) {
    SCOPED_TRACE(word);
    auto c = rig.Route(word);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_FALSE(c->reloaded);
    EXPECT_TRUE(c->applied);
    EXPECT_EQ(c->revision, rev);
  }
  EXPECT_EQ(rig.svc->CurrentRevision(), rev);
  EXPECT_EQ(rig.engine->configs.size(), configs);
  EXPECT_EQ(rig.Selected("App: curl"), "DIRECT");
  EXPECT_EQ(rig.Selects().back(), "App: curl=DIRECT");
  // The event text is the visible trace of an in-place switch, so one match among the latest 50
  // events is enough.
  bool in_place = false;
  for (const auto& e : rig.svc->RecordsSlice().Events(50)) {
    in_place = in_place || e.text.find("(switched in place, no reload)") != std::string::npos;
  }
  EXPECT_TRUE(in_place);

  // Blanks and capitals around the word must not matter. Following removes both the rule and the
  // group, and the hand-made "Curl" rule replaced earlier does not come back.
  auto follow = rig.Route(" Follow ");
  ASSERT_TRUE(follow) << follow.error().message;
  EXPECT_EQ(follow->summary_code, "app.follow");
  p = rig.svc->CurrentProfile();
  EXPECT_EQ(p.rules, (Lines{"SRC-IP-CIDR,192.168.1.20/32,DIRECT", "DOMAIN,a.example,Proxy", "MATCH,DIRECT"}));
  for (const auto& g : p.groups) EXPECT_NE(g.name, "App: curl");
}

// The transaction copies the engine's choices into the selections; the one
// the route set must survive that.
TEST(RouteAppTest, RebuildKeepsItsSelectionOverTheEnginesOldChoice) {
  Rig rig;
  ASSERT_TRUE(rig.svc);
  ASSERT_TRUE(rig.svc->Start(false, false));
  // Creates the app group with DIRECT selected, so that there is an old choice for the engine to
  // report.
  ASSERT_TRUE(rig.Route("direct"));
  {
    std::lock_guard lock(rig.engine->mu);
    core::GroupState g;
    g.name = "App: curl";
    g.type = "select";
    g.selected = "DIRECT";
    // From here on the fake engine reports DIRECT as the group's live choice. If that were copied
    // over the new selection during the rebuild, the checks below would find DIRECT and not "Auto
    // JP".
    rig.engine->groups = {g};
  }
  // A new automatic group means a rebuild.
  auto c = rig.Route("JP");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->reloaded);
  EXPECT_EQ(rig.Selected("App: curl"), "Auto JP");
  EXPECT_EQ(rig.Selects().back(), "App: curl=Auto JP");
}

// The word is trimmed and compared without case before it is judged, as the two forms of "reject"
// show. An unknown word is a bad request, while a well-formed "node:" word with no such node is
// "not_found".
TEST(RouteAppTest, Refusals) {
  Rig rig;
  ASSERT_TRUE(rig.svc);
  const std::string rev = rig.svc->CurrentRevision();
  struct Case {
    api::AppRoute req;
    std::string code;
    std::string message;
  } cases[] = {
      {{.name = "", .via = "auto"}, "bad_request", "no app given"},
      {{.name = "curl", .via = " Reject "}, "bad_request", "an app cannot be blocked here"},
      {{.name = "curl", .via = "REJECT"}, "bad_request", "an app cannot be blocked here"},
      {{.name = "curl", .via = "nowhere"}, "bad_request", "unknown route \"nowhere\""},
      {{.name = "curl", .via = "node:XX 09"}, "not_found", "no node \"XX 09\""},
      {{.name = "curl", .via = "follow", .for_ = "1h"}, "bad_request",
       "following the home page choice cannot be temporary"},
  };
  for (const Case& c : cases) {
    auto got = rig.svc->RulesSlice().RouteApp(c.req);
    ASSERT_FALSE(got) << c.req.via;
    EXPECT_EQ(got.error().code, c.code) << c.req.via;
    EXPECT_EQ(got.error().message, c.message) << c.req.via;
  }
  // The same revision and an empty selection map show that none of the refused requests left
  // anything behind.
  EXPECT_EQ(rig.svc->CurrentRevision(), rev);
  EXPECT_TRUE(rig.svc->StateCopy().selected.empty());
}

TEST(RouteAppTest, TemporaryRouteIsALayer) {
  Rig rig;
  ASSERT_TRUE(rig.svc);
  const std::string rev = rig.svc->CurrentRevision();
  api::AppRoute req{.name = "curl", .matches = {"curl", "curl-real"}, .via = "us", .for_ = "1m"};
  auto c = rig.svc->RulesSlice().RouteApp(req);
  ASSERT_TRUE(c) << c.error().message;
  // The revision stays the same because a temporary route lives in the state's layers and not in
  // the saved profile.
  EXPECT_EQ(rig.svc->CurrentRevision(), rev);
  ASSERT_TRUE(c->temporary.has_value());
  const tree::Tree layers = rig.svc->StateCopy().layers;
  ASSERT_EQ(layers.size(), 1u) << layers.dump();
  EXPECT_EQ(layers[0].value("subject", ""), "app:curl");
  // Each process name turns into a match of its own, without a policy; the target stands once in
  // "via".
  EXPECT_EQ(layers[0]["matches"], tree::Tree::array({"PROCESS-NAME,curl", "PROCESS-NAME,curl-real"}));
  EXPECT_EQ(layers[0].value("via", ""), "Auto US");
  // The profile has no "Auto US" group, so the layer has to bring its definition along.
  EXPECT_EQ(layers[0]["groups"][0].value("name", ""), "Auto US");
}

TEST(AppRoutesThroughTest, Table) {
  // The rules with "App: a" are quoted because a colon followed by a blank would otherwise start a
  // mapping in YAML. "B" is upper case here and "b" in the table, so the second case passes only
  // if case is ignored.
  Rig rig(R"(mode: rule
listen: 127.0.0.1:1
groups:
  - {name: "App: a", type: select, include_all: true, proxies: [DIRECT]}
  - {name: Proxy, type: select, proxies: [DIRECT]}
rules:
  - "PROCESS-NAME,a,App: a"
  - "PROCESS-NAME,B,App: a"
  - PROCESS-NAME,c,Proxy
  - MATCH,DIRECT
)");
  ASSERT_TRUE(rig.svc);
  struct Case {
    Lines matches;
    bool want;
  } cases[] = {
      {{"a"}, true},
      {{"a", "b"}, true},
      {{"a", "c"}, false},   // c goes elsewhere
      {{"a", "d"}, false},   // d has no rule
      {{"a", "A"}, false},   // one process twice
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SitesPeer::Through(*rig.svc, c.matches, "App: a"), c.want) << testing::PrintToString(c.matches);
  }
}

}  // namespace
}  // namespace ostrel::daemon::rules
