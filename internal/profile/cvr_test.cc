/*
 * Runs small YAML texts through CVRToOverride and compares what comes back: the override's
 * sections, the rule sets carried along and the warnings. Convert pins the name, the scope, the
 * known names and the known rule set, so a case varies just the text, the kind and the main group.
 * Lines turns warnings into plain strings, which puts their wording and their order under test.
 * Merge files, sequence files, refused files and a file that yields nothing have a test each.
 */
#include "internal/profile/cvr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::profile {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Keeps the order of the warnings, so an ElementsAre over the result also fails when two of them
// merely change places.
std::vector<std::string> Lines(const std::vector<ImportWarning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.item + " | " + w.reason);
  return out;
}

// The profile the file is aimed at: main group Proxy, a node HK, a rule set.
const NameExists kExists = [](std::string_view n) { return n == "Proxy" || n == "HK" || n == "Media"; };

// An empty `main` stands for a profile without a select group; kExists still knows "Proxy" then,
// as it does not look at `main`.
failure::Result<CVRImport> Convert(std::string_view data, std::string_view kind = "",
                                   std::string_view main = "Proxy") {
  return CVRToOverride(data, kind, "cvr", "all", main, kExists, {"have"});
}

// One file mixes accepted and refused entries, because names that refer from one section to
// another need the sections side by side.
TEST(CVRToOverride, MergeFile) {
  auto r = Convert(R"(
dns: {enable: true}
mode: rule
tun: {enable: true}
prepend-proxies:
  - {name: a, type: socks5, server: 10.0.0.1, port: 1080, dialer-proxy: HK}
  - {name: b, type: socks5, server: 10.0.0.2, port: 1080, dialer-proxy: direct}
  - {name: HK, type: socks5, server: 10.0.0.3, port: 1080}
  - {name: a, type: socks5, server: 10.0.0.4, port: 1080}
  - {name: c, type: socks5, server: 10.0.0.5, port: 1080, dialer-proxy: Later}
  - not a proxy
prepend-proxy-groups:
  - {name: Pick, type: url-test, proxies: [a, Gone, Later]}
  - {name: Main2, type: select, proxies: [DIRECT]}
append-proxy-groups:
  - {name: Later, type: select, proxies: [reject-drop, Pick, use-me], use: [p1]}
append-rules: "nope"
prepend-rules:
  - DOMAIN-SUFFIX,example.com,Pick
  - RULE-SET,ads,REJECT
  - RULE-SET,bin,REJECT
  - RULE-SET,have,DIRECT
  - RULE-SET,missing,DIRECT
  - DOMAIN,x.example.com,Nowhere
  - MATCH,DIRECT
  - 42
rule-providers:
  ads: {type: http, url: "https://lists.example.com/ads.txt"}
  bin: {type: http, url: "https://lists.example.com/x.mrs", format: mrs}
  unused: {type: http, url: "https://lists.example.com/u.txt"}
)");
  // A failure has to end the test here, since the lines below dereference the result.
  ASSERT_TRUE(r) << r.error().message;
  const Override& o = r->override_;
  EXPECT_EQ(o.name, "cvr");
  EXPECT_EQ(o.scope, "all");
  // An imported override arrives switched off.
  EXPECT_FALSE(o.enabled);
  ASSERT_TRUE(o.nodes && o.groups && o.rules);
  // Of six list items a, b and c remain: HK is taken by the profile, the second a repeats a name,
  // and the last item is plain text.
  ASSERT_EQ(o.nodes->add.size(), 3u);
  // Node c may dial through Later, a group the file itself adds further down. Node b has no entry,
  // since "direct" names no proxy, but the node itself is kept.
  EXPECT_EQ(o.nodes->via, (std::map<std::string, std::string>{{"a", "HK"}, {"c", "Later"}}));
  EXPECT_THAT(o.groups->members.at("Proxy").prepend, ElementsAre("a", "b", "c"));
  ASSERT_EQ(o.groups->prepend.size(), 1u);
  // Later is dropped here although c may dial through it: Pick stands before Later in the file.
  // The other way round works, so Later keeps its member Pick.
  EXPECT_THAT(o.groups->prepend[0].proxies, ElementsAre("a"));
  // Main2 is listed for prepending but lands in `append`: the main group is the profile's first
  // select group, and a select group put in front would take its place. Pick is a url-test group
  // and stays in front.
  ASSERT_EQ(o.groups->append.size(), 2u);
  EXPECT_EQ(o.groups->append[0].name, "Main2");
  // "reject-drop" is carried over as the built-in REJECT.
  EXPECT_THAT(o.groups->append[1].proxies, ElementsAre("REJECT", "Pick"));
  EXPECT_THAT(o.rules->prepend,
              ElementsAre("DOMAIN-SUFFIX,example.com,Pick", "RULE-SET,ads,REJECT", "RULE-SET,have,DIRECT"));
  // Of the providers just ads travels along: bin has an unsupported format and no added rule uses
  // the third. The set "have" is already in the profile, so its rule needs nothing.
  ASSERT_EQ(r->rule_sets.size(), 1u);
  EXPECT_EQ(r->rule_sets[0], (RuleSet{"ads", "https://lists.example.com/ads.txt", "list", ""}));
  // The order is fixed too: settings that are not imported, then nodes, groups, the malformed list
  // and the unused provider. The warning about b's dialer-proxy follows the groups, and those
  // about single rules come last.
  EXPECT_THAT(Lines(r->skipped),
              ElementsAre("dns | DNS settings are this computer's; set them in Ostrel's DNS settings",
                          "mode | the mode is chosen in the app", "tun | enhanced mode is switched on in the app",
                          "proxy HK | a node or group by this name is already in the profile",
                          "proxy a | duplicate name", "proxy | not a proxy",
                          "group Pick | member \"Gone\" dropped (not in this profile)",
                          "group Pick | member \"Later\" dropped (not in this profile)",
                          "group Main2 | added after the profile's groups rather than before them, so the main group "
                          "stays as it is",
                          "group Later | proxy-providers (use) are not imported; add them as subscriptions",
                          "group Later | member \"use-me\" dropped (not in this profile)",
                          "append-rules | not a list",
                          "rule-provider unused | no rule the file adds uses it",
                          "proxy b | dialer-proxy DIRECT is not a proxy; dropped",
                          HasSubstr("rule RULE-SET,bin,REJECT | rule-provider \"bin\": mrs lists are not supported"),
                          "rule RULE-SET,missing,DIRECT | rule set \"missing\" is not in this profile",
                          "rule DOMAIN,x.example.com,Nowhere | policy \"Nowhere\" is not in this profile",
                          "rule MATCH,DIRECT | the final MATCH rule stays the profile's own", "rule | not a rule line"));
}

TEST(CVRToOverride, SequenceFiles) {
  struct Case {
    std::string name, kind, data, main;
    std::vector<std::string> skipped;
  };
  // A mapping with a `name` passes as a group to delete, while the number 7 is refused as a proxy
  // name. The row with an empty `main` still succeeds: the missing select group costs a warning,
  // not the conversion.
  for (const Case& c : std::vector<Case>{
           {"rules guessed", "", "prepend: [\"DOMAIN,a.example.com,DIRECT\"]\ndelete: [\"DOMAIN,b.example.com,HK\"]\n",
            "Proxy", {}},
           {"proxies guessed", "", "prepend: [{name: n, type: socks5, server: 10.0.0.1, port: 1}]\ndelete: [HK, 7]\n",
            "Proxy", {"proxies delete | want a proxy name"}},
           {"groups deleting the main group", "proxy-groups", "delete: [Proxy, Media, {name: x}]\n", "Proxy",
            {"group Proxy | the main group cannot be deleted by an override; change its members instead"}},
           {"proxies without a main group", "proxies", "append: [{name: n, type: socks5, server: 10.0.0.1, port: 1}]\n",
            "", {"proxies | the profile has no select group to add them to (CVR adds them to the first one)"}},
           {"a list that is not one", "rules", "prepend: x\n", "Proxy", {"rules prepend | not a list"}},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Convert(c.data, c.kind, c.main);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Lines(r->skipped), c.skipped);
  }
  auto proxies = Convert("prepend: [{name: n, type: socks5, server: 10.0.0.1, port: 1}]\ndelete: [HK, 7]\n");
  // A node to delete becomes an anchored pattern, so "^HK$" does not also hit a name such as HK2.
  // The 7 leaves no trace here.
  EXPECT_THAT(proxies->override_.nodes->remove, ElementsAre("^HK$"));
  auto groups = Convert("delete: [Proxy, Media]\n", "groups");
  // Groups are deleted by plain name, and the main group Proxy is left out.
  EXPECT_THAT(groups->override_.groups->delete_, ElementsAre("Media"));
  auto rules = Convert("prepend: [\"DOMAIN,a.example.com,DIRECT\"]\ndelete: [\"DOMAIN,b.example.com,HK\"]\n");
  EXPECT_THAT(rules->override_.rules->delete_, ElementsAre("DOMAIN,b.example.com,HK"));
  EXPECT_THAT(rules->override_.rules->prepend, ElementsAre("DOMAIN,a.example.com,DIRECT"));
  // Sections the file does not touch stay unset rather than present and empty.
  EXPECT_FALSE(rules->override_.nodes);
  EXPECT_FALSE(rules->override_.groups);
}

TEST(CVRToOverride, FileFailures) {
  struct Case {
    std::string data, kind, message;
  };
  // Plain names such as a and b could be nodes or groups, so a file that holds just those needs an
  // explicit kind. An empty text and "{}" fail alike, although the second is valid YAML.
  for (const Case& c : std::vector<Case>{
           {"// a CVR script\n\nfunction main(config) { return config }\n", "",
            "this is a CVR Script; Ostrel does not run scripts"},
           {"\"use strict\";\nmodule.exports = 1\n", "", "this is a CVR Script; Ostrel does not run scripts"},
           {"a: [\n", "", "not a CVR override file: "},
           {"", "", "the file is empty"},
           {"{}", "", "the file is empty"},
           {"x: 1\n", "script", "kind \"script\": want rules, proxies, groups, merge"},
           {"delete: [a, b]\n", "", "cannot tell whether this sequence file is for rules, proxies or proxy groups; "
                                    "give the kind"},
           {"prepend: []\n", "merge", "this is a sequence file, not a Merge file; give its kind (rules, proxies or "
                                      "groups)"},
           {"prepend-rules: []\n", "rules", "a rules sequence file has only prepend, append and delete"},
       }) {
    SCOPED_TRACE(c.data);
    auto r = Convert(c.data, c.kind);
    ASSERT_FALSE(r);
    // Compares the beginning alone, because the YAML case ends in a parser message that this test
    // leaves open.
    EXPECT_THAT(r.error().message, testing::StartsWith(c.message));
  }
  // A YAML file that starts with "#" comments is no script.
  auto r = Convert("# my rules\nprepend-rules: [\"DOMAIN,a.example.com,DIRECT\"]\n");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->skipped, IsEmpty());
}

// A file whose keys are all refused still converts, to an override without sections, unlike "{}",
// which fails. The dns warning comes first even though the file starts with mode.
TEST(CVRToOverride, NothingCarriedOver) {
  auto r = Convert("mode: rule\ndns: {}\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->override_.nodes || r->override_.groups || r->override_.rules);
  EXPECT_THAT(Lines(r->skipped), ElementsAre(HasSubstr("dns |"), HasSubstr("mode |")));
}

}  // namespace
}  // namespace ostrel::profile
