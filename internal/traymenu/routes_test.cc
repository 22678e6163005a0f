/*
 * Checks the routes submenu from the outside: Build gets a hand-made Input, Routes picks the
 * submenu out of the finished Model, and labels, actions and check marks are compared. Base
 * supplies two groups and three located lines, to which tests add applications, categories, sites
 * or rule lists that carry a route. The submenu is found by its English label, so the inputs set
 * the language to "en". Nested entries are addressed by index, so adding or moving a choice shifts
 * the numbers used here.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/traymenu/traymenu.h"

namespace ostrel::traymenu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The pointer refers into the model's own items, so the Model has to be a named variable that
// outlives it; null means that no submenu was built.
const Item* Routes(const Model& m) {
  for (const auto& it : m.items) {
    if (it.kind == "submenu" && it.label == "Apps & Sites") return &it;
  }
  return nullptr;
}

// Looks at one level only and writes a separator as "-", so that a single list comparison also
// checks where the entries are split.
std::vector<std::string> LabelsOf(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.kind == "separator" ? "-" : it.label);
  return out;
}

core::GroupState Group(std::string name, std::vector<std::string> members, std::string type = "select") {
  core::GroupState g;
  g.name = std::move(name);
  g.type = std::move(type);
  g.members = std::move(members);
  return g;
}

api::AppInfo App(std::string name, std::string route, core::Instant seen = {}) {
  api::AppInfo a;
  a.name = std::move(name);
  a.route = std::move(route);
  a.last_seen = seen;
  return a;
}

// The Proxy members mix plain lines with DIRECT, REJECT and the group Auto, which must not turn up
// as lines. Country "hk" is lower case while the expected label reads HK.
Input Base() {
  Input in;
  in.language = "en";
  in.status.groups = {Group("Proxy", {"DIRECT", "hk-1", "Auto", "us-1", "REJECT", "us-2"}), Group("Auto", {"hk-1"}, "url-test")};
  in.regions["hk-1"].country = "hk";
  in.regions["us-1"].country = "US";
  in.regions["us-2"].country = "US";
  return in;
}

TEST(RoutesItemTest, NothingRoutedGivesNoSubmenu) {
  Input in = Base();
  // "follow" or an empty route for an application, "off" for a category and an unset route for a
  // rule list all count as not routed.
  in.apps = {App("curl", "follow"), App("wget", "")};
  in.sites = api::Sites{};
  in.sites->categories = {api::SiteCategory{.id = "ai", .route = "off"}};
  in.sites->lists = {api::RuleListInfo{.name = "unused"}};
  const Model m = Build(in);
  EXPECT_EQ(Routes(m), nullptr);
  EXPECT_EQ(m.Shape(), Build(Base()).Shape()) << "nor its separator";
}

TEST(RoutesItemTest, ApplicationsRecentFirstThenByNameIgnoringCase) {
  Input in = Base();
  const auto now = std::chrono::system_clock::now();
  in.apps_at = now;
  // Yak (9 minutes) and zed (1 minute) are recent and lead, sorted by name rather than by time. At
  // 11 minutes old counts with the rest, so the limit lies between those two ages. alpha and ALPHA
  // tie when case is ignored and keep their input order.
  in.apps = {App("zed", "direct", now - 1min), App("Beta", "auto"),       App("alpha", "direct"),
             App("ALPHA", "reject"),           App("Yak", "US", now - 9min), App("old", "auto", now - 11min),
             App("skip", "follow", now)};
  const Model m = Build(in);
  const Item* r = Routes(m);
  ASSERT_NE(r, nullptr);
  EXPECT_THAT(LabelsOf(r->items), ElementsAre("Yak: 🇺🇸 US", "zed: Direct", "alpha: Direct", "ALPHA: Block (don't open)",
                                             "Beta: Fastest", "old: Fastest"));
  // An application's choices: home is "follow", countries by line count,
  // lines without groups, DIRECT and REJECT, and no block entry.
  EXPECT_THAT(LabelsOf(r->items[0].items),
              ElementsAre("Home choice", "Fastest", "-", "Always leave from", "🇺🇸 US (2)", "🇭🇰 HK (1)", "-",
                          "Or always this line", "hk-1", "us-1", "us-2", "-", "Direct"));
  const Item& us = r->items[0].items[4];
  EXPECT_TRUE(us.checked);
  EXPECT_EQ(us.action, (Action{.kind = "route-app", .app = "Yak", .via = "US"}));
  EXPECT_EQ(r->items[0].items[0].action.via, "follow");
  // Index 8 is the first line after its heading; the route puts "node:" before the line's name.
  EXPECT_EQ(r->items[0].items[8].action.via, "node:hk-1");
}

TEST(RoutesItemTest, SitesCategoriesAndListsWithTheirChoices) {
  Input in = Base();
  in.status.nicknames = {{"hk-1", "Hong Kong fast"}};
  in.delays["us-1"] = api::NodeDelay{.ms = 120};
  in.sites = api::Sites{};
  // An id without a display name, such as mystery, is shown as it stands. Route "us" still finds
  // its flag, although the label keeps the lower case.
  in.sites->categories = {api::SiteCategory{.id = "ads", .route = "reject"},
                          api::SiteCategory{.id = "ai", .route = "node:hk-1"},
                          api::SiteCategory{.id = "mystery", .route = "custom"}};
  in.sites->sites = {api::SiteRule{.domain = "b.example", .exact = true, .route = "us"}};
  in.sites->lists = {api::RuleListInfo{.name = "my-list", .route = "proxy"}};
  const Model m = Build(in);
  const Item* r = Routes(m);
  ASSERT_NE(r, nullptr);
  EXPECT_THAT(LabelsOf(r->items), ElementsAre("Ads and trackers: Block (don't open)", "AI tools: Hong Kong fast",
                                             "mystery: Custom", "b.example: 🇺🇸 us", "my-list: Home choice"));
  EXPECT_THAT(LabelsOf(r->items[0].items), ElementsAre("Allow", "Block (don't open)"));
  EXPECT_TRUE(r->items[0].items[1].checked);
  EXPECT_EQ(r->items[0].items[0].action, (Action{.kind = "route-site", .category = "ads", .via = "off"}));
  const auto& ai = r->items[1].items;
  EXPECT_THAT(LabelsOf(ai), ElementsAre("Default", "Home choice", "Fastest", "-", "Always leave from", "🇺🇸 US (2)",
                                        "🇭🇰 HK (1)", "-", "Or always this line", "Hong Kong fast", "us-1  ·  120 ms",
                                        "us-2", "-", "Direct", "Block (don't open)"));
  EXPECT_TRUE(ai[9].checked);
  EXPECT_EQ(ai[9].action.via, "node:hk-1") << "the line's own name, not its nickname";
  const auto& site = r->items[3].items;
  EXPECT_EQ(site[0].label, "Home choice") << "a site has no default entry";
  EXPECT_EQ(site[0].action, (Action{.kind = "route-site", .domain = "b.example", .exact = true, .via = "proxy"}));
  const auto& list = r->items[4].items;
  EXPECT_TRUE(list[1].checked) << "the home entry is checked for \"proxy\"";
  EXPECT_EQ(list[1].action, (Action{.kind = "route-site", .list = "my-list", .via = "proxy"}));
}

TEST(RoutesItemTest, FifteenSitesShowTheFirstTenAndAMoreEntry) {
  Input in = Base();
  in.sites = api::Sites{};
  // Filled from 14 down to 0, so the ascending rows show that sorting happens before the cut to
  // ten; 15 - 10 leaves 5 for the More entry.
  for (int i = 14; i >= 0; --i) {
    in.sites->sites.push_back(api::SiteRule{.domain = fmt::format("S{:02}.example", i), .route = "direct"});
  }
  const Model m = Build(in);
  const Item* r = Routes(m);
  ASSERT_NE(r, nullptr);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(fmt::format("S{:02}.example: Direct", i));
  want.push_back("-");
  want.push_back("More (5)…");
  EXPECT_THAT(LabelsOf(r->items), ElementsAreArray(want));
  EXPECT_EQ(r->items.back().action, (Action{.kind = "open", .page = "sites"}));
}

TEST(RoutesItemTest, ManyAppsOpenTheAppsPageAndLinesWithoutPlacesHaveNoFastest) {
  Input in;
  in.language = "en";
  std::vector<std::string> nodes;
  for (int i = 0; i < 40; ++i) nodes.push_back(fmt::format("n{:02}", i));
  in.status.groups = {Group("Proxy", nodes)};
  for (int i = 0; i < 12; ++i) in.apps.push_back(App(fmt::format("app{:02}", i), "direct"));
  const Model m = Build(in);
  const Item* r = Routes(m);
  ASSERT_NE(r, nullptr);
  // Ten rows, a separator and the More entry make 12; 12 applications minus the ten shown give the
  // 2 in its label.
  ASSERT_EQ(r->items.size(), 12u);
  EXPECT_EQ(r->items.back().label, "More (2)…");
  EXPECT_EQ(r->items.back().action.page, "apps");
  const auto& choices = r->items[0].items;
  EXPECT_EQ(choices[1].label, "Fastest");
  EXPECT_TRUE(choices[1].disabled);
  EXPECT_EQ(choices[2].kind, "separator");
  EXPECT_EQ(choices[3].label, "Or always this line") << "no country part";
  // Indexes 0 to 3 hold two choices, a separator and the heading, so n00 to n29 fill 4 to 33 and
  // the entry for all 40 sits at 34.
  EXPECT_EQ(choices[4 + 29].label, "n29");
  EXPECT_EQ(choices[4 + 30].label, "All 40…");
  EXPECT_EQ(choices[4 + 30].action, (Action{.kind = "open", .page = "apps"}));
}

}  // namespace
}  // namespace ostrel::traymenu
