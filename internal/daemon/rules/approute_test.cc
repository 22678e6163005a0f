// Route words on a real Service over a temporary data folder, and the
// pure helpers beside them.

#include "internal/daemon/rules/approute.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"

namespace ostrel::daemon::rules {

// Gives the tests the slice's node and policy calls with the service's lock held, since those
// calls read the live profile and take no lock themselves.
struct WordsPeer {
  static api::Result<RoutePolicy> PolicyFor(Service& s, profile::Profile& p, std::string_view word) {
    auto lock = s.Lock();
    return s.RulesSlice().PolicyFor(p, word);
  }
  static bool IsNode(Service& s, std::string_view name) {
    auto lock = s.Lock();
    return s.RulesSlice().IsNode(name);
  }
  // The lookup used the way a view uses it: every call under the lock.
  static NodeTest NodeLookup(Service& s) {
    // This lock ends when the function returns, so it cannot cover later calls; the returned
    // lambda takes its own each time. It also holds `s` by reference and must not outlive the
    // service.
    auto lock = s.Lock();
    NodeTest test = s.RulesSlice().NodeLookup();
    return [&s, test](std::string_view name) {
      auto inner = s.Lock();
      return test(name);
    };
  }
};

namespace {

// Nodes whose names collide with route words: "direct", "Auto", a comma.
constexpr const char* kProfile = R"(mode: rule
listen: 127.0.0.1:1
proxies:
  - {name: HK 01, type: socks, server: 127.0.0.1, port: 1}
  - {name: direct, type: socks, server: 127.0.0.1, port: 2}
  - {name: "a,b", type: socks, server: 127.0.0.1, port: 3}
  - {name: Auto, type: socks, server: 127.0.0.1, port: 4}
groups:
  - {name: Proxy, type: select, proxies: [HK 01, DIRECT]}
rules: ["MATCH,Proxy"]
)";

// A failed start is recorded with its message and gives null, so each test checks the pointer with
// ASSERT_TRUE before using it.
std::unique_ptr<Service> NewService(const TempHome& home, const std::string& yaml) {
  WriteFile(home.path / "profile.yaml", yaml);
  auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

profile::Group G(std::string name, std::string type, bool all = false, std::string country = "",
                 std::string pick = "") {
  profile::Group g;
  g.name = std::move(name);
  g.type = std::move(type);
  g.include_all = all;
  g.country = std::move(country);
  g.pick = std::move(pick);
  // A group with neither include_all nor a country gets a member, so that it is not empty.
  // Automatic groups keep an empty list, which MadeByOstrel requires.
  if (!all && g.country.empty()) g.proxies = {"DIRECT"};
  return g;
}

std::vector<std::string> Names(const profile::Profile& p) {
  std::vector<std::string> out;
  for (const auto& g : p.groups) out.push_back(g.name);
  return out;
}

// Runs each word through the whole path, from trimming and node lookup to the group it may add. A
// row gives either the expected policy or the expected error; fields it leaves out are empty
// strings.
TEST(PolicyForTest, Table) {
  TempHome home;
  auto s = NewService(home, kProfile);
  ASSERT_TRUE(s);
  struct Case {
    std::string word;
    std::vector<profile::Group> extra;  // groups appended to the edited clone
    std::string policy;
    // Empty when an existing policy must be reused; then the number of groups must stay the same.
    std::string added;
    // Empty means the word must succeed; otherwise it selects the error checks, and `policy` and
    // `added` are not looked at.
    std::string code;
    std::string message;
  } cases[] = {
      {"  us ", {}, "Auto US", "Auto US"},
      {"proxy", {}, "Proxy"},
      {"PROXY", {}, "Proxy"},
      {"Proxy", {}, "Proxy"},
      {"node:HK 01", {}, "HK 01"},
      {" HK 01 ", {}, "HK 01"},
      // A node named like a keyword wins; another case of it stays the keyword.
      {"direct", {}, "direct"},
      {"Direct", {}, "DIRECT"},
      {"reject", {}, "REJECT"},
      // The prefix is case-sensitive and the name after it is not trimmed.
      {"NODE:hk", {}, "", "", "bad_request", "unknown route \"NODE:hk\""},
      {"node:", {}, "", "", "not_found", "no node \"\""},
      {"node: HK 01", {}, "", "", "not_found", "no node \" HK 01\""},
      {"node:a,b", {}, "", "", "invalid", "node \"a,b\" has a comma in its name, which a rule cannot name"},
      {"a,b", {}, "", "", "invalid", "node \"a,b\" has a comma in its name, which a rule cannot name"},
      {"follow", {}, "", "", "bad_request", "unknown route \"follow\""},
      {"usa", {}, "", "", "bad_request", "unknown route \"usa\""},
      // Auto is a node of the profile's own proxies: the new group is Auto 2.
      {"auto", {}, "Auto 2", "Auto 2"},
      {"Auto", {}, "Auto"},  // the node itself
      {"auto", {G("Auto 2", "select")}, "Auto 3", "Auto 3"},
      {"auto", {G("Fast", "url-test", true)}, "Fast"},
      {"auto", {G("Quick", "select", true, "", "speed")}, "Quick"},
      // include_all with a country does not serve "auto".
      {"auto", {G("Both", "smart", true, "JP")}, "Auto 2", "Auto 2"},
      {"US", {G("Old US", "url-test", false, "us")}, "Old US"},
      {"US", {G("Auto US", "select")}, "Auto US 2", "Auto US 2"},
      {"xx", {}, "Auto XX", "Auto XX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("word " + c.word);
    // A fresh clone for each row keeps added groups apart. With a shared one, the "Auto US" made
    // for "  us " would answer the later "US" rows.
    profile::Profile p = s->CurrentProfile().Clone();
    for (const auto& g : c.extra) p.groups.push_back(g);
    // Counted after the extra groups are in, so a difference can only come from PolicyFor.
    const std::size_t before = p.groups.size();
    auto got = WordsPeer::PolicyFor(*s, p, c.word);
    if (!c.code.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_FALSE(got.error().suggestion.empty());
      EXPECT_FALSE(got.error().retryable);
      // A refused word must leave the profile as it was, with no half-made group behind.
      EXPECT_EQ(p.groups.size(), before);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->policy, c.policy);
    EXPECT_EQ(got->added, c.added);
    if (c.added.empty()) {
      EXPECT_EQ(p.groups.size(), before);
      continue;
    }
    ASSERT_EQ(p.groups.size(), before + 1);
    // EnsureAutoGroup appends, so the new group is the last one, after the row's extra groups.
    const profile::Group& made = p.groups.back();
    // "Auto", "Auto 2": over all nodes; "Auto US", "Auto US 2": that country.
    const bool country = c.added.size() >= 7 && std::isupper(static_cast<unsigned char>(c.added[5]));
    // The expected group is built from its name alone and compared as a whole, so an unexpected
    // value in another compared field fails too. "Auto US 2" has a capital at index 5 and is a
    // country group; "Auto 2" is too short to be one.
    profile::Group want;
    want.name = c.added;
    want.type = "smart";
    want.include_all = !country;
    // Two characters from index 5, just after "Auto ": "Auto US 2" gives "US", without the number.
    if (country) want.country = c.added.substr(5, 2);
    EXPECT_EQ(made, want);
  }
  // The live profile was never touched.
  EXPECT_EQ(Names(s->CurrentProfile()), std::vector<std::string>{"Proxy"});
}

// Both calls work on the same clone, so the second must find the group by its country. It returns
// the same policy with `added` empty, and the profile gains one group, not two.
TEST(PolicyForTest, ACountryWordFindsTheGroupItAddedBefore) {
  TempHome home;
  auto s = NewService(home, kProfile);
  ASSERT_TRUE(s);
  profile::Profile p = s->CurrentProfile().Clone();
  auto first = WordsPeer::PolicyFor(*s, p, " us ");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (RoutePolicy{"Auto US", "Auto US"}));
  auto again = WordsPeer::PolicyFor(*s, p, "US");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (RoutePolicy{"Auto US", ""}));
  EXPECT_EQ(Names(p), (std::vector<std::string>{"Proxy", "Auto US"}));
  // The live profile still lacks the group, so comparing it with the clone yields exactly what the
  // words added.
  const auto added = NewGroups(s->CurrentProfile(), p);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].name, "Auto US");
  EXPECT_TRUE(NewGroups(p, p.Clone()).empty());
}

TEST(PolicyForTest, NoMainGroup) {
  TempHome home;
  auto s = NewService(home, kProfile);
  ASSERT_TRUE(s);
  profile::Profile p = s->CurrentProfile().Clone();
  // The one group left is a url-test group, which does not count as the main group, so "proxy" has
  // nothing to stand for.
  p.groups = {G("Fast", "url-test", true)};
  auto got = WordsPeer::PolicyFor(*s, p, "proxy");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "invalid");
  EXPECT_EQ(got.error().message, "the profile has no main group");
}

TEST(NodeLookupTest, AnswersFromTheResolvedLiveProfile) {
  TempHome home;
  auto s = NewService(home, kProfile);
  ASSERT_TRUE(s);
  // The first non-empty name below resolves the profile; the later ones are answered from the same
  // set. Names match exactly, so "hk 01" is no node, and neither is the group "Proxy".
  NodeTest is_node = WordsPeer::NodeLookup(*s);
  EXPECT_TRUE(is_node("HK 01"));
  EXPECT_TRUE(is_node("a,b"));
  EXPECT_FALSE(is_node(""));
  EXPECT_FALSE(is_node("Proxy"));
  EXPECT_FALSE(is_node("hk 01"));
  // IsNode resolves the profile itself, without the set kept by the lookup, and must agree with
  // it.
  EXPECT_TRUE(WordsPeer::IsNode(*s, "direct"));
  EXPECT_FALSE(WordsPeer::IsNode(*s, ""));
}

// A live profile that does not resolve has no nodes: "node:" words fail
// and bare node names fall through to the keywords.
TEST(NodeLookupTest, AnUnresolvableProfileHasNoNodes) {
  TempHome home;
  std::string yaml = kProfile;
  // The replaced text is 11 characters long. The rule now names a policy that does not exist, so
  // resolving fails although the service still starts.
  yaml.replace(yaml.find("MATCH,Proxy"), 11, "MATCH,Nowhere");
  auto s = NewService(home, yaml);
  ASSERT_TRUE(s);
  EXPECT_FALSE(WordsPeer::NodeLookup(*s)("HK 01"));
  EXPECT_FALSE(WordsPeer::IsNode(*s, "HK 01"));
  profile::Profile p = s->CurrentProfile().Clone();
  auto node = WordsPeer::PolicyFor(*s, p, "node:HK 01");
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().code, "not_found");
  // The profile does have a proxy named "direct", which would win if the profile resolved. With no
  // nodes known, the word falls through to the keyword and gives "DIRECT".
  auto bare = WordsPeer::PolicyFor(*s, p, "direct");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->policy, "DIRECT");
}

TEST(RouteOfTest, Table) {
  profile::Profile p;
  // Main is the first select group and so the main group; Second, of the same type, must show as
  // "custom". The lower-case "jp" checks that a country is shown in capitals.
  p.groups = {G("Main", "select"), G("Second", "select"), G("Auto", "smart", true), G("Auto JP", "url-test", false, "jp"),
              G("Quick", "select", true, "", "speed"), G("Plain", "fallback"), G("App: Firefox", "select")};
  // Nodes come from this function alone, as RouteOf does not look at the profile's proxies for
  // them.
  const NodeTest is_node = [](std::string_view n) { return n == "HK 01" || n == "Main 2"; };
  struct Case {
    std::string policy;
    std::string want;
  } cases[] = {
      {"", "follow"},          {"HK 01", "node:HK 01"},   {"App: Firefox", "custom"}, {"DIRECT", "direct"},
      {"REJECT", "custom"},    {"Main", "proxy"},         {"Second", "custom"},       {"Auto", "auto"},
      {"Auto JP", "JP"},       {"Quick", "auto"},         {"Plain", "custom"},        {"Nothing", "custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteOf(p, c.policy, is_node), c.want) << c.policy;
  // Without a node test the name is looked for among the groups, where it is missing too.
  EXPECT_EQ(RouteOf(p, "HK 01", nullptr), "custom");
}

TEST(MigrateAutoGroupsTest, ConvertsInPlaceAndLeavesOthers) {
  profile::Profile p;
  // Has the right type and country, but the word after the country keeps its name from matching
  // the pattern.
  profile::Group fast = G("Auto US fast", "url-test", false, "US");
  profile::Group with_url = G("Auto US", "url-test", false, "US");
  // The name fits, yet a test address of its own marks the group as customised, so it must stay a
  // url-test group.
  with_url.url = "https://check.example/";
  p.groups = {G("Main", "select"), G("Auto US", "url-test", false, "US"), fast, with_url};
  p.groups[1].proxies.clear();
  ASSERT_TRUE(MigrateAutoGroups(p));
  EXPECT_EQ(p.groups[1].type, "smart");
  EXPECT_EQ(p.groups[1].country, "US");
  // Compared as a whole, to show that no field of a skipped group is touched.
  EXPECT_EQ(p.groups[2], fast);
  EXPECT_EQ(p.groups[3].type, "url-test");
  // The converted group is now "smart", which MadeByOstrel does not accept, so a second run finds
  // nothing to change.
  EXPECT_FALSE(MigrateAutoGroups(p));
}

}  // namespace
}  // namespace ostrel::daemon::rules
