// Site categories, typed domains, the line edits of site routes, and the
// Sites view and site routes on a real Service over a temporary folder.

#include "internal/daemon/rules/sites.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/daemon/rules/rulesets.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"

namespace ostrel::daemon::rules {
namespace {

using Lines = std::vector<std::string>;

TEST(NormalizeDomainTest, Table) {
  struct Case {
    std::string typed;
    std::string want;   // empty: refused
    std::string error;  // the refusal's message
  } cases[] = {
      {"https://WWW.Example.TEST:8443/x?y", "example.test", ""},
      {"  *.Example.com. ", "example.com", ""},
      {"+.a.b.example", "a.b.example", ""},
      {".foo.org", "foo.org", ""},
      {"www.www.site.org", "www.site.org", ""},
      {"example.com:8080/path?q=1", "example.com", ""},
      {"example.com#top", "example.com", ""},
      {"http://[2001:db8::1]:80/", "", R"("http://[2001:db8::1]:80/" is not a site name)"},
      {"[::ffff:10.0.0.1]:80", "", R"("[::ffff:10.0.0.1]:80" is not a site name)"},
      {"1.2.3.4:80", "", R"("1.2.3.4:80" is not a site name)"},
      {"localhost", "", R"("localhost" is not a site name)"},
      {"a b.com", "", R"("a b.com" is not a site name)"},
      {"a,b.com", "", R"("a,b.com" is not a site name)"},
      {"*.*.x.com", "", R"("*.*.x.com" is not a site name)"},
      {"   ", "", R"("   " is not a site name)"},
      {"https://", "", R"(cannot read "https://")"},
      {"http://:80/x", "", R"(cannot read "http://:80/x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = NormalizeDomain(c.typed);
    // An empty `want` selects the refusal branch. Both branches open with ASSERT because a Result
    // may be read only on the side it holds, so a wrong outcome ends the test at that row.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().code, api::kBadRequest);
      EXPECT_EQ(got.error().message, c.error);
      // The wording of the suggestion is left open; it just has to be there.
      EXPECT_FALSE(got.error().suggestion.empty());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The groups give the route words a target: Proxy, Auto, a smart group for one country, and Other,
// which has no word of its own. There is no group for JP, so tests that route via "jp" exercise
// the making of a new group. The single MATCH line lets them compare the whole rule list after an
// edit.
constexpr const char* kViewProfile = R"(mode: rule
listen: 127.0.0.1:1
proxies:
  - {name: HK 01, type: socks, server: 127.0.0.1, port: 1}
groups:
  - {name: Proxy, type: select, proxies: [HK 01, DIRECT]}
  - {name: Auto, type: smart, include_all: true}
  - {name: Auto US, type: smart, country: US}
  - {name: Other, type: select, proxies: [DIRECT]}
rules: ["MATCH,Proxy"]
)";

// Writes the YAML as profile.yaml in the temporary folder before the Service starts on it. Declare
// `home` before the service in a test, so that the folder outlives the service. The default engine
// is made anew at every call, so two services do not share one unless a test passes it in.
std::unique_ptr<Service> NewService(const TempHome& home, const std::string& yaml,
                                    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>()) {
  WriteFile(home.path / "profile.yaml", yaml);
  auto s = Service::New(FakeOptions(home.path, std::move(engine)));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  // ASSERT cannot be used in a function that returns a value, so a failed start is recorded above
  // and reported as null. Callers have to check the pointer before using it.
  return s ? std::move(*s) : nullptr;
}

// Maps the policy of a rule line to the word the view shows. Built-in policies and the known
// groups have a word, a country group gives its country ("Auto US" becomes "US"), and a node is
// written as "node:" plus its name. What fits none of these, whether a plain group such as Other
// or a name the profile lacks, becomes "custom".
TEST(RouteNameTest, Table) {
  TempHome home;
  auto svc = NewService(home, kViewProfile);
  ASSERT_TRUE(svc);
  const profile::Profile p = svc->CurrentProfile();
  // RouteName asks this function whether a name is a node, so "HK 01" is one here and "Missing"
  // falls through to "custom".
  const NodeTest is_node = [](std::string_view n) { return n == "HK 01"; };
  const std::pair<std::string, std::string> cases[] = {
      {"", "off"},         {"REJECT", "reject"}, {"DIRECT", "direct"},        {"Proxy", "proxy"},
      {"Auto", "auto"},    {"Auto US", "US"},    {"Other", "custom"},         {"App: curl", "custom"},
      {"HK 01", "node:HK 01"}, {"Missing", "custom"},
  };
  for (const auto& [policy, word] : cases) EXPECT_EQ(RouteName(p, policy, is_node), word) << policy;
}

// A category entry is a rule line without its policy. CatEntry splits it into type, value and a
// no-resolve flag, and CatLine turns it into a full line.
TEST(SiteCategoryTest, SpecsLinesAndKeys) {
  EXPECT_EQ(CatEntry("IP-CIDR,91.108.0.0/16,no-resolve"), (CatEntryParts{"IP-CIDR", "91.108.0.0/16", true}));
  EXPECT_EQ(CatEntry("GEOSITE,category-ai-!cn"), (CatEntryParts{"GEOSITE", "category-ai-!cn", false}));
  // The policy goes between the value and no-resolve, so it cannot simply be appended to the
  // entry.
  EXPECT_EQ(CatLine("IP-CIDR,91.108.0.0/16,no-resolve", "Proxy"), "IP-CIDR,91.108.0.0/16,Proxy,no-resolve");
  EXPECT_EQ(CatLine("GEOSITE,cn", "DIRECT"), "GEOSITE,cn,DIRECT");

  // Every entry of every row has its own key, so a line belongs to one row.
  const auto keys = CategoryOf();
  std::size_t entries = 0;
  for (const auto& row : SiteCategoryTable()) entries += row.rules.size();
  // Two entries with the same key would fold into one in the map, and its size would fall below
  // the sum. Keys leave out no-resolve, which is why the telegram range below is looked up by type
  // and value alone.
  EXPECT_EQ(keys.size(), entries);
  EXPECT_EQ(keys.at("GEOSITE,youtube"), "streaming");
  EXPECT_EQ(keys.at("IP-CIDR,2001:b28:f23d::/48"), "telegram");
  EXPECT_EQ(keys.at("GEOIP,cn"), "cn");
  ASSERT_NE(FindSiteCategory("ads"), nullptr);
  // Ids are compared with case: "ai" is a row of the table, "AI" is not.
  EXPECT_EQ(FindSiteCategory("AI"), nullptr);
}

// Two paths of SetCategory are covered. If the list already has lines of the category, the full
// set takes the place of the first and the others go. If it has none, the place depends on rank:
// ads come before other categories although their row is next to last in the table, and cn comes
// after the last category line.
TEST(SetCategoryTest, PlacesByRankAndReplacesInPlace) {
  // The full streaming set in table order, with policy X. The scattered row starts with just two
  // of these lines and still has to end with all six.
  const Lines streaming = {"GEOSITE,youtube,X",    "GEOSITE,netflix,X", "GEOSITE,disney,X",
                           "GEOSITE,hbo,X",        "GEOSITE,primevideo,X", "GEOSITE,spotify,X"};
  // Joins three parts into one expected list; `head` is taken by value because it is extended and
  // returned.
  auto with = [](Lines head, const Lines& mid, const Lines& tail) {
    head.insert(head.end(), mid.begin(), mid.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string name;
    std::string id;
    // An empty policy means off: the category's lines are removed and nothing is put in.
    std::string policy;
    Lines in;
    Lines want;
  } cases[] = {
      {"ads before every category, after the zone", "ads", "X",
       {"DOMAIN,a.com,P", "GEOSITE,google,P", "MATCH,P"},
       {"DOMAIN,a.com,P", "GEOSITE,category-ads-all,X", "GEOSITE,google,P", "MATCH,P"}},
      {"cn after the last category line", "cn", "X",
       {"GEOSITE,google,P", "IP-CIDR,1.0.0.0/8,DIRECT", "GEOSITE,youtube,P", "MATCH,P"},
       {"GEOSITE,google,P", "IP-CIDR,1.0.0.0/8,DIRECT", "GEOSITE,youtube,P", "GEOSITE,cn,X", "GEOIP,cn,X",
        "MATCH,P"}},
      {"google between ai and streaming", "google", "X",
       {"GEOSITE,category-ai-!cn,P", "GEOSITE,youtube,P", "MATCH,P"},
       {"GEOSITE,category-ai-!cn,P", "GEOSITE,google,X", "GEOSITE,youtube,P", "MATCH,P"}},
      {"no category lines: right after the zone", "github", "X",
       {"SRC-IP-CIDR,192.168.1.20/32,DIRECT", "PROCESS-NAME,curl,DIRECT", "DOMAIN-SUFFIX,a.com,P",
        "IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,P"},
       {"SRC-IP-CIDR,192.168.1.20/32,DIRECT", "PROCESS-NAME,curl,DIRECT", "DOMAIN-SUFFIX,a.com,P",
        "GEOSITE,github,X", "IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,P"}},
      {"only a MATCH line: before it", "apple", "X", {"MATCH,P"}, {"GEOSITE,apple,X", "MATCH,P"}},
      {"scattered lines with other policies: all of them at the first one's place", "streaming", "X",
       {"DOMAIN,x.com,DIRECT", "geosite,YouTube,A", "IP-CIDR,10.0.0.0/8,DIRECT", "GEOSITE,spotify,B", "MATCH,P"},
       with({"DOMAIN,x.com,DIRECT"}, streaming, {"IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,P"})},
      {"off removes the lines only", "cn", "", {"GEOSITE,cn,P", "GEOIP,cn,P", "MATCH,P"}, {"MATCH,P"}},
      {"telegram keeps no-resolve after the policy", "telegram", "X", {},
       {"GEOSITE,telegram,X", "IP-CIDR,91.108.0.0/16,X,no-resolve", "IP-CIDR,149.154.160.0/20,X,no-resolve",
        "IP-CIDR,95.161.64.0/20,X,no-resolve", "IP-CIDR,185.76.151.0/24,X,no-resolve",
        "IP-CIDR,2001:b28:f23d::/48,X,no-resolve", "IP-CIDR,2001:b28:f23f::/48,X,no-resolve",
        "IP-CIDR,2001:67c:4e8::/48,X,no-resolve"}},
      {"a telegram line without no-resolve counts as the category's", "telegram", "",
       {"IP-CIDR,91.108.0.0/16,Proxy", "MATCH,P"}, {"MATCH,P"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const route::SiteCategory* row = FindSiteCategory(c.id);
    ASSERT_NE(row, nullptr);
    // The entries come from the real table, so a change to the streaming, telegram or cn rows
    // there also changes what is expected here.
    EXPECT_EQ(SetCategory(c.in, c.id, row->rules, c.policy), c.want);
  }
}

// Shows where SetSite, SetList and SetFinal put a new line and what counts as an existing one. A
// new site goes above older sites, so it is reached first. Site names match without case, so
// "DOMAIN,Example.COM,A" is replaced by the DOMAIN-SUFFIX line, type included. List names match
// with case: setting "L" leaves "RULE-SET,l,A" alone.
TEST(SetSiteListFinalTest, Table) {
  struct Case {
    std::string name;
    // Each row wraps its call in a lambda, so edits with different parameters fit one table.
    std::function<Lines(const Lines&)> edit;
    Lines in;
    Lines want;
  } cases[] = {
      {"a new site goes after devices and process lines, before older sites",
       [](const Lines& l) { return SetSite(l, "DOMAIN-SUFFIX", "new.com", "X"); },
       {"SRC-IP-CIDR,192.168.1.20/32,DIRECT", "PROCESS-NAME,curl,DIRECT", "DOMAIN,old.com,P", "MATCH,P"},
       {"SRC-IP-CIDR,192.168.1.20/32,DIRECT", "PROCESS-NAME,curl,DIRECT", "DOMAIN-SUFFIX,new.com,X",
        "DOMAIN,old.com,P", "MATCH,P"}},
      {"a DOMAIN line of the site in another case is replaced in place",
       [](const Lines& l) { return SetSite(l, "DOMAIN-SUFFIX", "example.com", "X"); },
       {"GEOSITE,cn,P", "DOMAIN,Example.COM,A", "MATCH,P"},
       {"GEOSITE,cn,P", "DOMAIN-SUFFIX,example.com,X", "MATCH,P"}},
      {"off for a site without a rule changes nothing",
       [](const Lines& l) { return SetSite(l, "DOMAIN", "none.com", ""); },
       {"DOMAIN,a.com,P", "MATCH,P"}, {"DOMAIN,a.com,P", "MATCH,P"}},
      {"a new list goes right after the leading zone",
       [](const Lines& l) { return SetList(l, "L", "X"); },
       {"DOMAIN,a.com,P", "DOMAIN-KEYWORD,goo,P", "GEOSITE,cn,P", "MATCH,P"},
       {"DOMAIN,a.com,P", "DOMAIN-KEYWORD,goo,P", "RULE-SET,L,X", "GEOSITE,cn,P", "MATCH,P"}},
      {"a list's line is replaced in place; another name's line stays",
       [](const Lines& l) { return SetList(l, "L", "X"); },
       {"GEOSITE,cn,P", "RULE-SET,l,A", "RULE-SET,L,A", "MATCH,P"},
       {"GEOSITE,cn,P", "RULE-SET,l,A", "RULE-SET,L,X", "MATCH,P"}},
      {"final replaces the MATCH line that decides, the first",
       [](const Lines& l) { return SetFinal(l, "X"); },
       {"MATCH,A", "DOMAIN,a.com,P", "MATCH,B"}, {"MATCH,X", "DOMAIN,a.com,P", "MATCH,B"}},
      {"final replaces a last MATCH line", [](const Lines& l) { return SetFinal(l, "X"); },
       {"DOMAIN,a.com,P", "MATCH,A"}, {"DOMAIN,a.com,P", "MATCH,X"}},
      {"final without a MATCH line appends one", [](const Lines& l) { return SetFinal(l, "X"); },
       {"DOMAIN,a.com,P"}, {"DOMAIN,a.com,P", "MATCH,X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.edit(c.in), c.want);
  }
}

// The view of a profile with every kind of entry, through the route table.
TEST(SitesViewTest, EveryKindOfEntry) {
  TempHome home;
  // The rules cover the cases the view has to tell apart: streaming complete with one policy,
  // social with two of its six lines, cn complete but split between two policies, one domain
  // listed twice, and one list with two RULE-SET lines. The list Never has no rule line at all.
  auto svc = NewService(home, R"(mode: rule
listen: 127.0.0.1:1
proxies:
  - {name: HK 01, type: socks, server: 127.0.0.1, port: 1}
groups:
  - {name: Proxy, type: select, proxies: [HK 01, DIRECT]}
  - {name: Auto US, type: smart, country: US}
rule_sets:
  - {name: Ads, url: "https://user:pw@lists.example/ads.txt?token=s3cret", format: list, interval: 24h}
  - {name: Never, url: "https://lists.example/never.txt", format: list}
rules:
  - GEOSITE,youtube,Proxy
  - GEOSITE,netflix,Proxy
  - GEOSITE,disney,Proxy
  - GEOSITE,hbo,Proxy
  - GEOSITE,primevideo,Proxy
  - GEOSITE,spotify,Proxy
  - GEOSITE,twitter,Proxy
  - GEOSITE,facebook,Proxy
  - GEOSITE,category-ads-all,REJECT
  - GEOSITE,cn,DIRECT
  - GEOIP,cn,Auto US
  - GEOSITE,github,HK 01
  - DOMAIN,Exact.Example.com,DIRECT
  - DOMAIN-SUFFIX,example.org,Auto US
  - DOMAIN-SUFFIX,example.org,Proxy
  - RULE-SET,Ads,REJECT
  - RULE-SET,Ads,DIRECT
  - MATCH,Proxy
)");
  ASSERT_TRUE(svc);
  // Ads alone gets a metadata file, so the two lists show the view with and without one.
  RuleListMeta meta{.kind = "surge", .format = "binary", .rules = 120, .skipped = 2};
  meta.updated_at = *core::ParseInstant("2026-12-01T10:00:00Z");
  // The service is already up when the file is written, so the view has to pick it up after the
  // start.
  WriteFile(home.path / "rulesets" / (RuleSetStem("Ads") + ".meta.json"), EncodeRuleListMeta(meta));

  auto [status, view] = ServeRoute(*svc, "GET", "/v1/sites");
  ASSERT_EQ(status, 200) << view.dump();
  // Gathered into a map so that one comparison covers the whole set and a failure prints both
  // sides.
  std::map<std::string, std::pair<std::string, std::string>> cats;
  for (const auto& c : view["categories"]) {
    cats[c.value("id", "")] = {c.value("route", ""), c.value("policy", "")};
  }
  // A map would hide a repeated id, so the number of rows is checked on the array itself.
  ASSERT_EQ(view["categories"].size(), SiteCategoryTable().size());
  EXPECT_EQ(view["categories"][0].value("id", ""), "ai");
  EXPECT_EQ(view["categories"][2]["rules"].size(), 6u);
  // A route needs the complete set under one policy; otherwise the word is "custom". The policy is
  // still filled in then: for cn it is DIRECT, from the first of its two lines.
  const std::map<std::string, std::pair<std::string, std::string>> want_cats = {
      {"ai", {"off", ""}},         {"google", {"off", ""}},
      {"streaming", {"proxy", "Proxy"}},
      {"social", {"custom", "Proxy"}},  // two of six
      {"telegram", {"off", ""}},   {"github", {"node:HK 01", "HK 01"}},
      {"microsoft", {"off", ""}},  {"apple", {"off", ""}},
      {"games", {"off", ""}},      {"ads", {"reject", "REJECT"}},
      {"cn", {"custom", "DIRECT"}},  // two policies
  };
  EXPECT_EQ(cats, want_cats);

  // The view lists site lines one by one without merging: both example.org lines appear, first
  // "US", then "proxy".
  ASSERT_EQ(view["sites"].size(), 3u);
  // The domain is shown as the profile spells it, not in lower case.
  EXPECT_EQ(view["sites"][0].value("domain", ""), "Exact.Example.com");
  EXPECT_TRUE(view["sites"][0].value("exact", false));
  EXPECT_EQ(view["sites"][0].value("route", ""), "direct");
  // For a DOMAIN-SUFFIX line the key is left out rather than written as false.
  EXPECT_FALSE(view["sites"][1].contains("exact"));
  EXPECT_EQ(view["sites"][1].value("route", ""), "US");
  EXPECT_EQ(view["sites"][2].value("route", ""), "proxy");

  ASSERT_EQ(view["lists"].size(), 2u);
  const tree::Tree& ads = view["lists"][0];
  // The user, password, file name and query in the profile's URL must not reach the view; scheme
  // and host are what remains.
  EXPECT_EQ(ads.value("url", ""), "https://lists.example/…");
  EXPECT_EQ(ads.value("route", ""), "reject");  // the first RULE-SET line counts
  EXPECT_EQ(ads.value("kind", ""), "surge");
  EXPECT_EQ(ads.value("rules", 0), 120);
  EXPECT_EQ(ads.value("skipped", 0), 2);
  EXPECT_EQ(ads.value("interval", ""), "24h");
  EXPECT_EQ(ads.value("updated_at", ""), "2026-12-01T10:00:00Z");
  const tree::Tree& never = view["lists"][1];
  EXPECT_EQ(never.value("route", ""), "off");
  EXPECT_FALSE(never.contains("policy"));
  EXPECT_FALSE(never.contains("kind"));
  // Without metadata the time is still written, as the zero instant, so it is parsed and tested
  // with IsZero instead of being expected to be absent.
  auto never_at = core::ParseInstant(never.value("updated_at", ""));
  ASSERT_TRUE(never_at) << never.dump();
  EXPECT_TRUE(never_at->IsZero());
  EXPECT_EQ(view["final"].value("route", ""), "proxy");
  EXPECT_EQ(view["final"].value("policy", ""), "Proxy");
}

// With nothing configured the lists are still written as empty arrays, not null, so a reader can
// loop over them without a check.
TEST(SitesViewTest, EmptyProfileWritesEmptyLists) {
  TempHome home;
  auto svc = NewService(home, "mode: rule\nlisten: 127.0.0.1:1\n");
  ASSERT_TRUE(svc);
  auto [status, view] = ServeRoute(*svc, "GET", "/v1/sites");
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(view["sites"].is_array()) << view.dump();
  EXPECT_TRUE(view["sites"].empty());
  ASSERT_TRUE(view["lists"].is_array()) << view.dump();
  // The default "x" tells a missing field from an empty one: without a MATCH line the route has to
  // be present and empty.
  EXPECT_EQ(view["final"].value("route", "x"), "");
  for (const auto& c : view["categories"]) EXPECT_EQ(c.value("route", ""), "off");
}

// Posts and checks the status with EXPECT, then returns the answer whatever it was, so the
// caller's own checks still run and show more of a failure.
tree::Tree Post(Service& svc, const std::string& path, const std::string& body, int want_status) {
  auto [status, answer] = ServeRoute(svc, "POST", path, "", body);
  EXPECT_EQ(status, want_status) << body << " -> " << answer.dump();
  return answer;
}

// Rows with two faults fix which one is reported. "localhost" with an unknown route is refused for
// the domain, and a final route that is both off and temporary is refused for being off. The " OFF
// " row also shows that `via` is trimmed and read without case, and that it means the same as an
// empty one.
TEST(RouteSiteTest, RefusalsInCheckOrder) {
  TempHome home;
  auto svc = NewService(home, kViewProfile);
  ASSERT_TRUE(svc);
  // Kept to show at the end that no refusal changed the profile.
  const std::string rev = svc->CurrentRevision();
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {R"({"via":"proxy"})", "bad_request", "say what to route"},
      {R"({"category":"ai","domain":"a.com","via":"proxy"})", "bad_request", "say what to route"},
      {R"({"final":true,"via":" OFF ","for":"1h"})", "bad_request", "everything else has to go somewhere"},
      {R"({"final":true,"via":""})", "bad_request", "everything else has to go somewhere"},
      {R"({"domain":"localhost","via":"nowhere"})", "bad_request", R"("localhost" is not a site name)"},
      {R"({"domain":"a.com","via":"nowhere"})", "bad_request", R"(unknown route "nowhere")"},
      {R"({"final":true,"via":"proxy","for":"1h"})", "bad_request", "everything else cannot be temporary"},
      {R"({"domain":"a.com","via":"off","for":"1h"})", "bad_request",
       "turning a site's own rule off cannot be temporary"},
      {R"({"category":"AI","via":"proxy"})", "not_found", R"(no category "AI")"},
      {R"({"list":"nope","via":"proxy"})", "not_found", R"(no rule list "nope")"},
  };
  for (const Case& c : cases) {
    auto [status, e] = ServeRoute(*svc, "POST", "/v1/sites/route", "", c.body);
    EXPECT_NE(status, 200) << c.body;
    EXPECT_EQ(e.value("error", ""), c.code) << c.body;
    EXPECT_EQ(e.value("message", ""), c.message) << c.body;
  }
  auto [status, e] = ServeRoute(*svc, "POST", "/v1/sites/route", "", R"({"category":"x","via":"proxy"})");
  // The ids come in table order, the same order in which the view lists its categories.
  EXPECT_EQ(e.value("suggestion", ""),
            "categories: ai, google, streaming, social, telegram, github, microsoft, apple, games, ads, cn");
  EXPECT_EQ(svc->CurrentRevision(), rev);
  // Null and an empty list both mean that no temporary rule was stored.
  EXPECT_TRUE(svc->StateCopy().layers.is_null() || svc->StateCopy().layers.empty());
}

// The steps build on each other in one service: a dry run, the real change, the same change again,
// then off. Changing their order changes what the later ones find.
TEST(RouteSiteTest, CategoryWithNewGroupThenOffAndDryRun) {
  TempHome home;
  auto svc = NewService(home, kViewProfile);
  ASSERT_TRUE(svc);
  const std::string rev = svc->CurrentRevision();
  tree::Tree dry = Post(*svc, "/v1/sites/route", R"({"category":"streaming","via":"jp","dry_run":true})", 200);
  EXPECT_TRUE(dry.value("dry_run", false));
  // The dry run has to plan the new group as well, yet leave the profile at the same revision.
  EXPECT_EQ(svc->CurrentRevision(), rev);

  tree::Tree c = Post(*svc, "/v1/sites/route", R"({"category":"streaming","via":"jp"})", 200);
  EXPECT_EQ(c.value("summary", ""), R"(category streaming goes through Auto JP (new group "Auto JP"))");
  EXPECT_EQ(c.value("summary_code", ""), "site.category");
  EXPECT_EQ(c["summary_args"].value("new_group", ""), "Auto JP");
  EXPECT_EQ(c["summary_args"].value("via", ""), "Auto JP");
  const profile::Profile p = svc->CurrentProfile();
  // The six lines go in above MATCH, since a line below it would not be reached.
  EXPECT_EQ(p.rules, (Lines{"GEOSITE,youtube,Auto JP", "GEOSITE,netflix,Auto JP", "GEOSITE,disney,Auto JP",
                            "GEOSITE,hbo,Auto JP", "GEOSITE,primevideo,Auto JP", "GEOSITE,spotify,Auto JP",
                            "MATCH,Proxy"}));
  auto view = svc->RulesSlice().Sites();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->categories[2].route, "JP");

  // "JP" and "jp" are the same route. The group now exists and the lines already point at it, so
  // nothing changes and no new group is named. The default `true` makes a missing "changed" fail
  // the check.
  tree::Tree again = Post(*svc, "/v1/sites/route", R"({"category":"streaming","via":"JP"})", 200);
  EXPECT_FALSE(again.value("changed", true));
  EXPECT_EQ(again["summary_args"].value("new_group", ""), "");

  tree::Tree off = Post(*svc, "/v1/sites/route", R"({"category":"streaming","via":"Off"})", 200);
  EXPECT_EQ(off.value("summary_code", ""), "site.category_clear");
  EXPECT_EQ(svc->CurrentProfile().rules, Lines{"MATCH,Proxy"});
}

// Three posts to one service, each editing the profile that the one before left; the rule list is
// compared once, after the last.
TEST(RouteSiteTest, DomainListAndFinal) {
  TempHome home;
  auto svc = NewService(home, R"(mode: rule
listen: 127.0.0.1:1
groups:
  - {name: Proxy, type: select, proxies: [DIRECT]}
rule_sets:
  - {name: L, url: "https://lists.example/l.txt", format: list}
rules: ["DOMAIN,b.org,Proxy", "MATCH,DIRECT"]
)");
  ASSERT_TRUE(svc);
  tree::Tree d = Post(*svc, "/v1/sites/route", R"({"domain":"https://WWW.Example.TEST:8443/x?y","via":"direct"})",
                      200);
  EXPECT_EQ(d.value("summary", ""), "example.test goes through DIRECT");
  tree::Tree l = Post(*svc, "/v1/sites/route", R"({"list":"L","via":"reject"})", 200);
  EXPECT_EQ(l.value("summary", ""), "rule list L goes through REJECT");
  tree::Tree f = Post(*svc, "/v1/sites/route", R"({"final":true,"via":"proxy"})", 200);
  EXPECT_EQ(f.value("summary", ""), "everything else goes through Proxy");
  // The typed URL was reduced to example.test and placed above the older b.org. The list line
  // follows the leading domain lines, and the MATCH line was replaced rather than joined by a
  // second.
  EXPECT_EQ(svc->CurrentProfile().rules,
            (Lines{"DOMAIN-SUFFIX,example.test,DIRECT", "DOMAIN,b.org,Proxy", "RULE-SET,L,REJECT", "MATCH,Proxy"}));
  auto view = svc->RulesSlice().Sites();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->final.route, "proxy");
  EXPECT_EQ(view->lists[0].route, "reject");
  bool routed = false;
  // The change also has to appear among the recent events, with the same text as the summary in
  // the answer.
  for (const auto& e : svc->RecordsSlice().Events(50)) routed = routed || (e.kind == "route" && e.text == f.value("summary", ""));
  EXPECT_TRUE(routed);
}

// A MATCH line above the last one decides: the view shows it and the final
// route replaces it rather than adding a line nothing reaches. The profile
// keeps failing its check until the user moves the lines after it.
TEST(RouteSiteTest, FinalWithAnEarlierMatchLine) {
  TempHome home;
  auto svc = NewService(home, R"(mode: rule
listen: 127.0.0.1:1
groups:
  - {name: Proxy, type: select, proxies: [DIRECT]}
rules: ["MATCH,DIRECT", "DOMAIN,b.org,Proxy", "MATCH,Proxy"]
)");
  ASSERT_TRUE(svc);
  auto view = svc->RulesSlice().Sites();
  ASSERT_TRUE(view);
  // The first MATCH line is the one shown, although the last one names Proxy.
  EXPECT_EQ(view->final.route, "direct");
  const std::string rev = svc->CurrentRevision();
  // The edit turns the first line into "MATCH,Proxy", but the DOMAIN line still follows it. The
  // check therefore refuses the result, and the revision stays as it was.
  auto [status, e] = ServeRoute(*svc, "POST", "/v1/sites/route", "", R"({"final":true,"via":"proxy"})");
  EXPECT_EQ(e.value("error", ""), "invalid") << e.dump();
  EXPECT_NE(e.dump().find("MATCH must be the last rule"), std::string::npos) << e.dump();
  EXPECT_EQ(svc->CurrentRevision(), rev);
}

// A route with an end is stored as a layer in the state; the profile and its revision are left
// alone.
TEST(RouteSiteTest, TemporaryRouteLeavesTheProfileAlone) {
  TempHome home;
  auto svc = NewService(home, kViewProfile);
  ASSERT_TRUE(svc);
  const std::string rev = svc->CurrentRevision();
  tree::Tree t = Post(*svc, "/v1/sites/route", R"({"domain":"video.example","via":"jp","for":"30m"})", 200);
  EXPECT_EQ(svc->CurrentRevision(), rev);
  // The summary goes on with " until " and a time that depends on the clock, so only its fixed
  // part is searched for.
  EXPECT_NE(t.value("summary", "").find("video.example goes through Auto JP"), std::string::npos) << t.dump();
  ASSERT_TRUE(t.contains("temporary")) << t.dump();
  const tree::Tree layers = svc->StateCopy().layers;
  ASSERT_EQ(layers.size(), 1u) << layers.dump();
  EXPECT_EQ(layers[0].value("subject", ""), "site:video.example");
  // A layer stores its matches without a policy; the target is kept once, in `via`.
  EXPECT_EQ(layers[0]["matches"][0].get<std::string>(), "DOMAIN-SUFFIX,video.example");
  EXPECT_EQ(layers[0].value("via", ""), "Auto JP");
  EXPECT_EQ(layers[0]["groups"][0].value("name", ""), "Auto JP");
  // The group travels in the layer, not in the profile.
  for (const auto& g : svc->CurrentProfile().groups) EXPECT_NE(g.name, "Auto JP");

  tree::Tree cat = Post(*svc, "/v1/sites/route", R"({"category":"telegram","via":"direct","for":"1h"})", 200);
  const tree::Tree after = svc->StateCopy().layers;
  ASSERT_EQ(after.size(), 2u);
  // Without this flag the loop would pass even if no telegram layer were found.
  bool telegram = false;
  for (const auto& l : after) {
    if (l.value("subject", "") != "category:telegram") continue;
    telegram = true;
    // One GEOSITE entry and seven address ranges.
    EXPECT_EQ(l["matches"].size(), 8u);
    EXPECT_EQ(l["matches"][1].get<std::string>(), "IP-CIDR,91.108.0.0/16,no-resolve");
  }
  EXPECT_TRUE(telegram);
  auto [status, e] = ServeRoute(*svc, "POST", "/v1/sites/route", "", R"({"category":"x","via":"direct","for":"1h"})");
  // The temporary path answers an unknown category with a pointer to the command, while the
  // permanent one lists the ids.
  EXPECT_EQ(e.value("suggestion", ""), "`ostrel site list` shows categories");
}

}  // namespace
}  // namespace ostrel::daemon::rules
