// Group edits on a real Service over a temporary data folder, and the
// reference search a removal is refused by.

#include "internal/daemon/groups/groups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/safefile/safefile.h"

namespace ostrel::daemon::groups {
namespace {

namespace fs = std::filesystem;

// Extra is named twice, by Proxy and by the first rule, so it cannot be removed at once. Spare is
// named nowhere and can be. Added comes only from the override, so it is not among the profile's
// own groups.
constexpr const char* kProfile = R"(mode: rule
listen: 127.0.0.1:1
proxies:
  - {name: n1, type: socks, server: 127.0.0.1, port: 1}
  - {name: n2, type: socks, server: 127.0.0.1, port: 2}
groups:
  - {name: Proxy, type: select, proxies: [n1, Extra, DIRECT]}
  - {name: Extra, type: select, proxies: [n2]}
  - {name: Spare, type: fallback, proxies: [n1, n2]}
rules:
  - DOMAIN,used.example,Extra
  - MATCH,Proxy
overrides:
  - {name: more, scope: all, groups: {append: [{name: Added, type: select, proxies: [n1]}]}}
)";

// Members are destroyed in reverse order, so the service goes before the folder it works in.
struct Fixture {
  TempHome home;
  std::unique_ptr<Service> svc;

  // The profile must be on disk before the service starts. A constructor cannot use the ASSERT
  // macros, so a failed start leaves `svc` null and each test checks it first.
  explicit Fixture(const std::string& yaml = kProfile) {
    WriteFile(home.path / "profile.yaml", yaml);
    auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    if (s) svc = std::move(*s);
  }
  std::string Saved() const { return safefile::ReadFile(home.path / "profile.yaml").value_or(""); }
  // The error code keeps a missing backups folder from throwing; it counts as 0 backups.
  std::size_t Backups() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(home.path / "backups", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // Names in profile order, so the tests can also see where a group was placed.
  std::vector<std::string> Groups() {
    std::vector<std::string> out;
    for (const auto& g : svc->CurrentProfile().groups) out.push_back(g.name);
    return out;
  }
};

profile::Group Group(std::string name, std::string type, std::vector<std::string> proxies) {
  profile::Group g;
  g.name = std::move(name);
  g.type = std::move(type);
  g.proxies = std::move(proxies);
  return g;
}

TEST(SetGroupTest, Refusals) {
  Fixture f;
  ASSERT_TRUE(f.svc);
  // Takes the group by value, so each case changes a copy and `base` stays valid for the next one.
  auto with = [](profile::Group g, auto change) {
    change(g);
    return g;
  };
  const profile::Group base = Group("G", "select", {"n1"});
  struct Case {
    profile::Group group;
    std::string code;
    std::string message;
    std::string suggestion;
  } cases[] = {
      {with(base, [](auto& g) { g.name = "  "; }), "bad_request", "a group needs a name", "pass the group's name"},
      {with(base, [](auto& g) { g.name = "App: Firefox"; }), "invalid",
       "group names starting with \"App: \" are Ostrel's", "per-app groups are made by `ostrel app route`"},
      {with(base, [](auto& g) { g.type = "Select"; }), "bad_request", "unknown group type \"Select\"",
       "use select, url-test, fallback, load-balance, smart"},
      {with(base,
            [](auto& g) {
              // The filter is set while the member list is emptied, to show that a filter alone
              // does not give a group members.
              g.proxies.clear();
              g.filter = "HK";
            }),
       "bad_request", "group \"G\" has no members", "give proxies, use (subscriptions), include_all or country"},
      {with(base, [](auto& g) { g.proxies = {"n1", "G"}; }), "invalid", "group \"G\" cannot contain itself", ""},
      {with(base,
            [](auto& g) {
              // The type itself is valid and the members are fine, so only the strategy can be the
              // reason for the refusal.
              g.type = "smart";
              g.strategy = "round-robin";
            }),
       "bad_request", "group \"G\" is smart", "strategy is for load-balance groups"},
      {with(base,
            [](auto& g) {
              // The blanks show that the clash is looked for under the trimmed name. The members
              // change to n2 because with n1 left in, the group would contain itself and that
              // check would answer first.
              g.name = " n1 ";
              g.proxies = {"n2"};
            }),
       "invalid", "\"n1\" is a node", "pick another name"},
      // Left to the transaction's resolve.
      {with(base, [](auto& g) { g.proxies = {"nowhere"}; }), "invalid", "", ""},
  };
  const std::string saved = f.Saved();
  const std::string rev = f.svc->CurrentRevision();
  for (const auto& c : cases) {
    SCOPED_TRACE("group \"" + c.group.name + "\" " + c.group.type);
    // A dry run has to refuse exactly what the real call refuses, so each case goes through both.
    for (bool dry : {true, false}) {
      auto got = f.svc->GroupsSlice().SetGroup(api::GroupSet{.group = c.group, .dry_run = dry});
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.code);
      // An empty expected message marks the case whose error comes from the transaction, where
      // only the part naming the unknown member is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_EQ(got.error().suggestion, c.suggestion);
      } else {
        EXPECT_NE(got.error().message.find("unknown member \"nowhere\""), std::string::npos)
            << got.error().message;
      }
      EXPECT_FALSE(got.error().retryable);
    }
  }
  // After 16 refused calls, 8 of them real, the file, the revision and the backups must be as
  // before.
  EXPECT_EQ(f.Saved(), saved);
  EXPECT_EQ(f.svc->CurrentRevision(), rev);
  EXPECT_EQ(f.Backups(), 0u);
}

TEST(SetGroupTest, TrimmedNameReplacesInPlaceAndNewGroupsAppend) {
  Fixture f;
  ASSERT_TRUE(f.svc);
  const std::string rev = f.svc->CurrentRevision();

  profile::Group lb = Group("Balance", "load-balance", {"n1", "n2"});
  // A dry run reports that something would change but keeps the old revision and leaves the
  // profile alone.
  auto dry = f.svc->GroupsSlice().SetGroup({.group = lb, .dry_run = true});
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_TRUE(dry->changed);
  EXPECT_EQ(dry->revision, rev);
  EXPECT_EQ(f.Groups(), (std::vector<std::string>{"Proxy", "Extra", "Spare"}));

  auto added = f.svc->GroupsSlice().SetGroup({.group = lb});
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(added->summary, "group Balance set");
  EXPECT_EQ(added->summary_code, "group.set");
  EXPECT_EQ(added->summary_args, (api::Args{{"name", "Balance"}}));
  EXPECT_TRUE(added->applied);
  EXPECT_FALSE(added->backup_id.empty());

  profile::Group all;
  // The blanks must be trimmed before the lookup; otherwise this would append a second group
  // instead of replacing Proxy. It lists no proxies, and include_all alone is enough to pass the
  // member check.
  all.name = "  Proxy ";
  all.type = "select";
  all.include_all = true;
  auto replaced = f.svc->GroupsSlice().SetGroup({.group = all});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
  EXPECT_EQ(replaced->summary, "group Proxy set");
  const profile::Profile p = f.svc->CurrentProfile();
  // Proxy keeps the first place although it was set last, and Balance stays at the end where it
  // was appended.
  EXPECT_EQ(f.Groups(), (std::vector<std::string>{"Proxy", "Extra", "Spare", "Balance"}));
  EXPECT_TRUE(p.groups[0].include_all);
  // The new group replaces the old one whole: the former members are not merged in.
  EXPECT_TRUE(p.groups[0].proxies.empty());
  // A load-balance group set without a strategy is kept that way; no default is written into the
  // profile.
  EXPECT_EQ(p.groups[3].strategy, "");
  // Read again from disk, so the comparison shows that the file and the service's profile agree.
  auto saved = profile::Load(f.home.path / "profile.yaml");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->groups, p.groups);
  // One backup for each of the two real edits and none for the dry run.
  EXPECT_EQ(f.Backups(), 2u);
}

TEST(RemoveGroupTest, RefusalsThenRemoval) {
  Fixture f;
  ASSERT_TRUE(f.svc);
  const std::string saved = f.Saved();

  // Both names answer the same way, because a removal searches the profile's own groups and not
  // those an override adds.
  for (std::string name : {"Nope", "Added"}) {  // Added exists only through an override
    auto got = f.svc->GroupsSlice().RemoveGroup({.name = name});
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().code, "not_found");
    EXPECT_EQ(got.error().message, "no group \"" + name + "\"");
    EXPECT_EQ(got.error().suggestion, "`ostrel group list` shows groups");
    EXPECT_EQ(got.error().reason_code, "group.not_found");
    EXPECT_EQ(got.error().reason_args, (api::Args{{"name", name}}));
  }
  for (bool dry : {true, false}) {
    auto got = f.svc->GroupsSlice().RemoveGroup({.name = "Extra", .dry_run = dry});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "invalid");
    EXPECT_EQ(got.error().message, "group \"Extra\" is still in use (2 reference(s))");
    EXPECT_EQ(got.error().suggestion, "change or remove these first");
    // The details list the places themselves, groups before rules, so the user can see what to
    // change. "MATCH,Proxy" is not among them, since it reaches Extra only through Proxy.
    EXPECT_EQ(got.error().details, (std::vector<std::string>{"group Proxy", "rule DOMAIN,used.example,Extra"}));
    EXPECT_EQ(got.error().reason_code, "group.in_use");
    // The count goes in as a number and comes back as text.
    EXPECT_EQ(got.error().reason_args, (api::Args{{"count", "2"}, {"name", "Extra"}}));
  }
  EXPECT_EQ(f.Saved(), saved);

  // Spare has members of its own, but only references to a group block its removal, not what it
  // contains.
  auto dry = f.svc->GroupsSlice().RemoveGroup({.name = "Spare", .dry_run = true});
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_EQ(f.Groups(), (std::vector<std::string>{"Proxy", "Extra", "Spare"}));
  auto gone = f.svc->GroupsSlice().RemoveGroup({.name = "Spare"});
  ASSERT_TRUE(gone.has_value()) << gone.error().message;
  EXPECT_EQ(gone->summary, "group Spare removed");
  EXPECT_EQ(gone->summary_code, "group.removed");
  EXPECT_EQ(f.Groups(), (std::vector<std::string>{"Proxy", "Extra"}));

  // Once nothing names it, it goes.
  auto unhooked = f.svc->ChangeProfileWithBackup(Sum("test.edit", "unhook"), false, [](profile::Profile& p) {
    // The first rule is the one that names Extra, and the next line takes Extra out of Proxy. Both
    // have to go, as either one alone would still refuse the removal.
    p.rules.erase(p.rules.begin());
    p.groups[0].proxies = {"n1", "DIRECT"};
    return api::Result<void>{};
  });
  ASSERT_TRUE(unhooked.has_value()) << unhooked.error().message;
  auto removed = f.svc->GroupsSlice().RemoveGroup({.name = "Extra"});
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(f.Groups(), std::vector<std::string>{"Proxy"});
}

TEST(GroupRefsTest, Order) {
  // Names are written out of sorted order on purpose (zz before aa, t2 before t1) to tell sorted
  // results from those kept in profile order. Several entries mention G without referring to the
  // group: its own member list, the `use` of Other, the line that is no rule, and the cafe policy,
  // where G is the member selected and not the group.
  auto parsed = profile::Parse(R"(mode: rule
global: G
proxies:
  - {name: zz, type: socks, server: 127.0.0.1, port: 1}
  - {name: aa, type: socks, server: 127.0.0.1, port: 2}
groups:
  - {name: Main, type: select, proxies: [aa, G]}
  - {name: G, type: select, proxies: [G, zz]}
  - {name: Other, type: fallback, proxies: [zz], use: [G]}
  - {name: Last, type: select, proxies: [G]}
via: {zz: G, aa: G, mm: Other}
rules:
  - DOMAIN,a.example,G
  - DOMAIN,b.example,Main
  - NOT-A-RULE,G
  - MATCH,G
listeners:
  - {name: work, type: mixed, listen: 127.0.0.1:2, policy: G}
  - {name: home, type: mixed, listen: 127.0.0.1:3, policy: Main}
sub_rules:
  t2: ["DOMAIN,c.example,G"]
  t1: ["DOMAIN,d.example,G", "MATCH,DIRECT"]
network_policies:
  - {name: office, match: {ssid: [Office]}, select: {G: zz}}
  - {name: cafe, match: {ssid: [Cafe]}, select: {Main: G}}
  - {name: train, match: {ssid: [Train]}, select: {G: aa}}
)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // Groups, rules and network policies keep the profile's order, while via entries and sub-rule
  // tables come sorted by key. A changed order of the searches in GroupRefs shows up here, because
  // whole lists are compared.
  EXPECT_EQ(GroupRefs(*parsed, "G"), (std::vector<std::string>{
                                         "group Main",
                                         "group Last",
                                         "via: aa goes via it",
                                         "via: zz goes via it",
                                         "rule DOMAIN,a.example,G",
                                         "rule MATCH,G",
                                         "listener work",
                                         "sub-rule table t1: DOMAIN,d.example,G",
                                         "sub-rule table t2: DOMAIN,c.example,G",
                                         "global policy",
                                         "network policy office",
                                         "network policy train",
                                     }));
  // Main is also named by a rule and by the cafe policy, but this search covers only listeners and
  // sub-rule tables.
  EXPECT_EQ(ListenerRefs(*parsed, "Main"), std::vector<std::string>{"listener home"});
  // A name found nowhere gives an empty list, which is what lets RemoveGroup go on.
  EXPECT_TRUE(GroupRefs(*parsed, "Nothing").empty());
}

// A change that takes a group's last members away leaves it rejecting, and
// the answer says so.
TEST(GroupEditTest, AGroupThatLostAllItsMembersRejectsWithAWarning) {
  Fixture f;
  ASSERT_TRUE(f.svc);
  auto got = f.svc->ChangeProfileWithBackup(Sum("test.edit", "empty"), false, [](profile::Profile& p) {
    // Index 2 is Spare. The edit goes to the profile directly because SetGroup would refuse a
    // group without members.
    p.groups[2].proxies.clear();
    return api::Result<void>{};
  });
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The edit succeeds and is reported by a warning, not an error, so a caller has to read the
  // warnings to notice it.
  EXPECT_EQ(got->warnings,
            std::vector<std::string>{"group \"Spare\" lost all its members; it rejects until you add some"});
}

}  // namespace
}  // namespace ostrel::daemon::groups
