/*
 * Runs small YAML profiles through WithOverrideRoutes and compares the resulting rules and groups,
 * the owner record and the warnings, then checks the rule key and device rule helpers on tables of
 * lines. Warnings are flattened to strings by Texts, so one matcher covers their order and
 * wording. Expected positions come in two numberings: origin and removed hold indexes into the
 * input rules, while the keys of owner.rules index the result. The tests share no state and build
 * their own profiles.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/profile/override.h"
#include "internal/profile/profile.h"
#include "internal/profile/rule.h"

namespace ostrel::profile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A failed parse is recorded with its message and yields an empty Profile, so the bad result is
// never dereferenced.
Profile FromYAML(const std::string& yaml) {
  auto p = Parse(yaml);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return p ? *p : Profile{};
}

std::vector<std::string> Names(const std::vector<Group>& groups) {
  std::vector<std::string> out;
  for (const Group& g : groups) out.push_back(g.name);
  return out;
}

std::vector<std::string> Texts(const std::vector<OverrideWarning>& ws) {
  std::vector<std::string> out;
  for (const OverrideWarning& w : ws) out.push_back(w.override + " " + w.code + ": " + w.text);
  return out;
}

TEST(WithOverrideRoutesTest, NodeOnlyOverridesGiveAnEqualCopy) {
  // The override waits for a subscription the profile lacks, yet no warning is expected: without a
  // group or rule part the pass isn't run.
  const Profile p = FromYAML(R"(
groups: [{name: G, type: select, proxies: [DIRECT]}]
rules: ["MATCH,G"]
overrides:
    - {name: wait, scope: "subscription:T", nodes: {remove: [x]}}
)");
  OverrideRoutes r = WithOverrideRoutes(p);
  EXPECT_EQ(r.profile, p);
  EXPECT_EQ(r.owner, OverrideOwner{});
  EXPECT_THAT(r.warnings, IsEmpty());
  // The copy is the caller's own.
  r.profile.groups[0].proxies.push_back("REJECT");
  r.profile.overrides[0].nodes->remove.clear();
  EXPECT_THAT(p.groups[0].proxies, ElementsAre("DIRECT"));
  EXPECT_THAT(p.overrides[0].nodes->remove, ElementsAre("x"));
}

TEST(WithOverrideRoutesTest, RulesAroundDeviceRulesAndMatch) {
  const Profile p = FromYAML(R"(
rules:
    - SRC-IP-CIDR,192.168.1.20/32,DIRECT
    - SRC-IP-CIDR,fd00::20/128,REJECT
    - DOMAIN,x.example,DIRECT
    - MATCH,DIRECT
overrides:
    - {name: a, scope: all, rules: {prepend: ["DOMAIN,p.example,DIRECT"]}}
    - {name: b, scope: all, rules: {prepend: ["DOMAIN,q.example,DIRECT"], append: ["DOMAIN,a.example,REJECT"]}}
)");
  const OverrideRoutes r = WithOverrideRoutes(p);
  EXPECT_THAT(r.profile.rules,
              ElementsAre("SRC-IP-CIDR,192.168.1.20/32,DIRECT", "SRC-IP-CIDR,fd00::20/128,REJECT",
                          "DOMAIN,p.example,DIRECT", "DOMAIN,q.example,DIRECT",
                          "DOMAIN,x.example,DIRECT", "DOMAIN,a.example,REJECT", "MATCH,DIRECT"));
  // Own rules 0 and 1 are device rules and stay in front, then come both prepends in override
  // order, own rule 2, the append and the MATCH rule, own rule 3.
  EXPECT_THAT(r.owner.origin, ElementsAre(0, 1, -1, -1, 2, -1, 3));
  EXPECT_EQ(r.owner.rules,
            (std::map<std::int64_t, std::string>{{2, "a"}, {3, "b"}, {5, "b"}}));
  EXPECT_THAT(r.owner.removed, IsEmpty());
  // The copy keeps the node parts only.
  for (const Override& o : r.profile.overrides) {
    EXPECT_FALSE(o.rules.has_value());
    EXPECT_FALSE(o.groups.has_value());
  }
  EXPECT_TRUE(p.overrides[0].rules.has_value());
}

TEST(WithOverrideRoutesTest, OriginExample) {
  const Profile p = FromYAML(R"(
rules: ["SRC-IP-CIDR,10.0.0.1/32,DIRECT", "SRC-IP-CIDR,10.0.0.2/32,DIRECT", "DOMAIN,x,DIRECT", "MATCH,DIRECT"]
overrides:
    - {name: o, scope: all, rules: {prepend: ["DOMAIN,p,DIRECT"], append: ["DOMAIN,a,DIRECT"]}}
)");
  const OverrideRoutes r = WithOverrideRoutes(p);
  EXPECT_THAT(r.profile.rules,
              ElementsAre("SRC-IP-CIDR,10.0.0.1/32,DIRECT", "SRC-IP-CIDR,10.0.0.2/32,DIRECT",
                          "DOMAIN,p,DIRECT", "DOMAIN,x,DIRECT", "DOMAIN,a,DIRECT", "MATCH,DIRECT"));
  EXPECT_THAT(r.owner.origin, ElementsAre(0, 1, -1, 2, -1, 3));
  EXPECT_EQ(r.owner.rules, (std::map<std::int64_t, std::string>{{2, "o"}, {4, "o"}}));
}

TEST(WithOverrideRoutesTest, EndsWithoutMatchAndEmptyLists) {
  Profile p = FromYAML(R"(
rules: ["DOMAIN,x,DIRECT"]
overrides:
    - {name: o, scope: all, rules: {prepend: ["DOMAIN,p,DIRECT"], append: ["DOMAIN,a,DIRECT"]}}
)");
  EXPECT_THAT(WithOverrideRoutes(p).profile.rules,
              ElementsAre("DOMAIN,p,DIRECT", "DOMAIN,x,DIRECT", "DOMAIN,a,DIRECT"));
  // With no own rules the own ranges are empty and the added lines are the whole result.
  p.rules.clear();
  const OverrideRoutes r = WithOverrideRoutes(p);
  EXPECT_THAT(r.profile.rules, ElementsAre("DOMAIN,p,DIRECT", "DOMAIN,a,DIRECT"));
  EXPECT_THAT(r.owner.origin, ElementsAre(-1, -1));
  // Unchecked overrides: a prepended MATCH line ends an empty list.
  p.overrides[0].rules->prepend.push_back("MATCH,DIRECT");
  EXPECT_THAT(WithOverrideRoutes(p).profile.rules,
              ElementsAre("DOMAIN,p,DIRECT", "DOMAIN,a,DIRECT", "MATCH,DIRECT"));
}

TEST(WithOverrideRoutesTest, DeletesByKey) {
  // Own rules 0 and 2 differ in case and blanks but share a key, so one delete line takes both.
  // The GEOIP pair matches despite its case.
  const Profile p = FromYAML(R"(
rules:
    - DOMAIN-SUFFIX,a.example,DIRECT
    - GEOIP,CN,direct
    - domain-suffix , a.example ,  DIRECT
    - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
    - MATCH,DIRECT
overrides:
    - name: d
      scope: all
      rules:
          prepend: ["DOMAIN,added.example,DIRECT"]
          delete: ["DOMAIN-SUFFIX,a.example,DIRECT", "geoip,cn,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT"]
    - name: e
      scope: all
      rules:
          delete: ["DOMAIN,added.example,DIRECT", "DOMAIN-SUFFIX,a.example,DIRECT"]
)");
  const OverrideRoutes r = WithOverrideRoutes(p);
  EXPECT_THAT(r.profile.rules, ElementsAre("DOMAIN,added.example,DIRECT",
                                           "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,DIRECT"));
  EXPECT_THAT(r.owner.origin, ElementsAre(-1, 3, 4));
  // Override d is named for all three: it cleared the key's list before e asked for the same line.
  EXPECT_EQ(r.owner.removed,
            (std::map<std::int64_t, std::string>{{0, "d"}, {1, "d"}, {2, "d"}}));
  // The first delete fails for want of no-resolve, the second because an added line isn't an own
  // rule, the third because d has removed the lines already.
  EXPECT_THAT(Texts(r.warnings),
              ElementsAre("d override.no_match: rules.delete: no rule \"IP-CIDR,10.0.0.0/8,DIRECT\"",
                          "e override.no_match: rules.delete: no rule "
                          "\"DOMAIN,added.example,DIRECT\"",
                          "e override.no_match: rules.delete: no rule "
                          "\"DOMAIN-SUFFIX,a.example,DIRECT\""));

  // The parsed form handed back lines up with the returned rules.
  std::vector<std::optional<ParsedLine>> parsed;
  const OverrideRoutes again = WithOverrideRoutes(p, &parsed);
  ASSERT_EQ(parsed.size(), again.profile.rules.size());
  EXPECT_FALSE(parsed[0].has_value());  // added: not read
  ASSERT_TRUE(parsed[1].has_value());
  EXPECT_EQ(parsed[1]->rule.type, "IP-CIDR");
  EXPECT_TRUE(parsed[1]->rule.no_resolve);
}

TEST(WithOverrideRoutesTest, GroupPass) {
  // Override off would delete Main, but it is switched off and leaves no trace in the result or
  // the warnings.
  const Profile p = FromYAML(R"(
groups:
    - {name: Main, type: select, proxies: [a, b, a, c]}
    - {name: Old, type: url-test, proxies: [x]}
    - {name: Gone, type: url-test, proxies: [x]}
overrides:
    - name: A
      scope: all
      groups:
          append: [{name: G, type: url-test, proxies: [a]}]
          members: {Main: {prepend: [c], append: [z], delete: [a, q]}}
    - name: B
      scope: all
      groups:
          delete: [G, Old, Gone]
          prepend: [{name: G, type: fallback}, {name: Old, type: fallback, proxies: [n]}]
          members: {Gone: {prepend: [y]}, G: {prepend: [y]}}
    - name: off
      scope: all
      enabled: false
      groups: {delete: [Main]}
)");
  const OverrideRoutes r = WithOverrideRoutes(p);
  // B deletes the profile's Old and adds its own in front; G comes from A and goes to the back.
  EXPECT_THAT(Names(r.profile.groups), ElementsAre("Old", "Main", "G"));
  // From [a, b, a, c] one a is deleted, giving [b, a, c]; c goes in front and z behind. The second
  // c isn't merged with the first.
  EXPECT_THAT(r.profile.groups[1].proxies, ElementsAre("c", "b", "a", "c", "z"));
  EXPECT_THAT(r.profile.groups[0].proxies, ElementsAre("n"));
  EXPECT_EQ(r.owner.groups,
            (std::map<std::string, std::string>{{"G", "A"}, {"Old", "B"}}));
  EXPECT_THAT(Texts(r.owner.clashes),
              ElementsAre("B override.group_exists: group \"G\": a group by that name already "
                          "exists; delete it in the same override first"));
  // B doesn't find G because A's group is still pending, not yet in the profile, and doesn't find
  // Gone because it deleted that group just before. G comes ahead of Gone here though the YAML has
  // them the other way round.
  EXPECT_THAT(Texts(r.warnings),
              ElementsAre("A override.no_match: groups.members \"Main\": no member \"q\"",
                          "B override.no_match: groups.delete: no group \"G\"",
                          "B override.no_match: groups.members: no group \"G\"",
                          "B override.no_match: groups.members: no group \"Gone\""));
}

TEST(RuleKeyTest, Forms) {
  struct Case {
    std::string line, key;
  };
  // A line that parses gets the parser's spelling: final becomes MATCH, ip-cidr6 IP-CIDR,
  // reject-drop REJECT, and AS013335 loses its prefix and zero. The BOGUS line just has the blanks
  // around its parts trimmed.
  const std::vector<Case> cases = {
      {"MATCH,Proxy", "MATCH,Proxy"},
      {"final , direct", "MATCH,DIRECT"},
      {"ip-cidr6,2001:db8::/32,reject-drop,NO-RESOLVE", "IP-CIDR,2001:db8::/32,REJECT,no-resolve"},
      {"IP-ASN,AS013335,P", "IP-ASN,13335,P"},
      {"DOMAIN, x ,P", "DOMAIN,x,P"},
      {"BOGUS , a ,  b", "BOGUS,a,b"},
      {" AND,((DOMAIN,a),(NETWORK,UDP)),P ", "AND,((DOMAIN,a),(NETWORK,UDP)),P"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuleKey(c.line), c.key) << c.line;
}

TEST(DeviceRuleTest, FullWidthSourcesOnly) {
  struct Case {
    std::string line;
    bool device;
  };
  // The refused cases miss one condition each: a /24 is wider than one address, and IP-CIDR isn't
  // the source type.
  const std::vector<Case> cases = {
      {"SRC-IP-CIDR,192.168.1.20/32,DIRECT", true},
      {"SRC-IP-CIDR,fd00::1/128,DIRECT", true},
      {"SRC-IP-CIDR,192.168.1.0/24,DIRECT", false},
      {"IP-CIDR,192.168.1.20/32,DIRECT", false},
  };
  for (const Case& c : cases) {
    auto r = ParseRule(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(IsDeviceRule(*r), c.device) << c.line;
  }
  // Without a prefix length the value doesn't parse as a prefix, which has to mean no device
  // rather than full width.
  EXPECT_FALSE(IsDeviceRule(Rule{.type = "SRC-IP-CIDR", .value = "192.168.1.20"}));
  // The DOMAIN line ends the run at 2, so the device rule behind it isn't counted.
  EXPECT_EQ(DeviceRun({"SRC-IP-CIDR,10.0.0.1/32,DIRECT", "SRC-IP-CIDR,10.0.0.2/32,X",
                       "DOMAIN,a,DIRECT", "SRC-IP-CIDR,10.0.0.3/32,DIRECT"}),
            2u);
  EXPECT_EQ(DeviceRun({"nonsense", "SRC-IP-CIDR,10.0.0.1/32,DIRECT"}), 0u);
  // When the whole list is device rules the result is its size.
  EXPECT_EQ(DeviceRun({"SRC-IP-CIDR,10.0.0.1/32,DIRECT"}), 1u);
}

}  // namespace
}  // namespace ostrel::profile
