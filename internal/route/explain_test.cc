/*
 * Runs requests through Explain against small profiles written as text and checks the reported
 * rule, policy, group chain, via hops and notes. Profile puts node definitions before the test's
 * own text, MustResolve turns the result into a resolved profile, and Req supplies a request that
 * a test then edits. Most cases share the one profile behind Main, so rule positions there are
 * part of what the tests assert. The last test skips the text and calls follow and hops on a
 * hand-built profile.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/route/route.h"
#include "internal/route/testing_test.h"

namespace ostrel::route {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kNodes;
using testing::MustResolve;

// The text in rest lands after the node list, so it has to start on a fresh top-level key such as
// mode.
std::string Profile(std::string_view rest) { return std::string(kNodes) + std::string(rest); }

// The main fixture: groups, a via chain, a sub-rule table and listeners.
const profile::Resolved& Main() {
  // Built on the first call and then shared by reference, so it stays const. Expected indexes
  // count from 0 in the rules list: GEOSITE is 0, SUB-RULE is 3 and MATCH is 6. Inserting or
  // moving a rule shifts the numbers in the tests below.
  static const profile::Resolved r = MustResolve(Profile(R"(mode: rule
listen: 127.0.0.1:7890
socks_listen: 127.0.0.1:7891
groups:
  - name: Proxy
    type: select
    proxies: [Auto, HK1, JP1]
  - name: Auto
    type: select
    proxies: [HK2, JP1]
  - name: Hop
    type: select
    proxies: [JP1]
via:
  US1: Hop
  JP1: HK1
rules:
  - GEOSITE,cn,DIRECT
  - DOMAIN-SUFFIX,google.com,Proxy
  - AND,((IP-ASN,13335),(DST-PORT,443)),REJECT
  - SUB-RULE,(DOMAIN-SUFFIX,example.com),web
  - IN-TYPE,socks,HK2
  - DOMAIN,us.example.org,US1
  - MATCH,Proxy
sub_rules:
  web:
    - DOMAIN,a.example.com,REJECT
    - DOMAIN-KEYWORD,shop,JP1
  office:
    - DOMAIN-SUFFIX,corp.example,DIRECT
listeners:
  - name: office
    type: socks
    listen: 127.0.0.1:7920
    rules: office
  - name: kiosk
    type: http
    listen: 127.0.0.1:7921
    policy: REJECT
)"));
  return r;
}

// Sets the host alone; the other fields keep their defaults, which several tests rely on Explain
// to handle.
Request Req(std::string host) {
  Request r;
  r.host = std::move(host);
  return r;
}

// Each row names the deciding rule and also the earlier rules that could not be settled. An
// uncertain rule does not stop the walk: it is recorded and the next rule is tried, which is why
// index 0, the GEOSITE rule, appears in every row.
TEST(ExplainTest, RuleModeCases) {
  struct Case {
    std::string name;
    Request req;
    std::string rule;
    std::optional<std::int64_t> rule_index;
    std::string policy;
    std::vector<std::string> chain;
    std::vector<std::string> via;
    // Positions in the main rules list of rules that came out unknown before the deciding one.
    std::vector<std::int64_t> uncertain;  // main-table indexes
  };
  // edit takes the request by reference and changes the local copy, so each table row stays a
  // single expression.
  auto with = [](std::string host, auto edit) {
    Request r = Req(std::move(host));
    edit(r);
    return r;
  };
  // Two rows show the group and via paths. With no selection given, a group yields its first
  // member, so Proxy leads to Auto and then HK2. For US1 the via entry is the group Hop, which
  // yields JP1, and JP1 itself goes via HK1; the expected list {HK1, JP1} therefore runs from the
  // farthest hop to the one next to the node.
  const std::vector<Case> cases = {
      {"geosite is uncertain, the suffix decides", Req("WWW.Google.COM."), "DOMAIN-SUFFIX,google.com,Proxy", 1,
       "Proxy", {"Proxy", "Auto", "HK2"}, {}, {0}},
      {"an AS list not cached leaves the AND uncertain even for an address",
       with("1.1.1.1", [](Request& r) { r.port = 443; }), "MATCH,Proxy", 6, "Proxy", {"Proxy", "Auto", "HK2"}, {},
       {0, 2}},
      {"cached AS list decides", with("1.1.1.1", [](Request& r) {
         r.port = 443;
         r.asn_prefixes["13335"] = {*netaddr::Prefix::Parse("1.1.1.0/24")};
       }),
       "AND,((IP-ASN,13335),(DST-PORT,443)),REJECT", 2, "REJECT", {"REJECT"}, {}, {0}},
      {"sub-rule table", Req("shop.example.com"), "DOMAIN-KEYWORD,shop,JP1", 3, "JP1", {"JP1"}, {"HK1"}, {0, 2}},
      {"arrives on the socks port", with("x.org", [](Request& r) { r.in_port = 7891; }), "IN-TYPE,socks,HK2", 4, "HK2",
       {"HK2"}, {}, {0, 2}},
      {"unknown port leaves IN-TYPE uncertain", with("x.org", [](Request& r) { r.in_port = 9999; }), "MATCH,Proxy", 6,
       "Proxy", {"Proxy", "Auto", "HK2"}, {}, {0, 2, 4}},
      {"via group then via node", Req("us.example.org"), "DOMAIN,us.example.org,US1", 5, "US1", {"US1"},
       {"HK1", "JP1"}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Explain(Main(), {}, false, c.req);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->mode, "rule");
    EXPECT_EQ(e->rule, c.rule);
    EXPECT_EQ(e->rule_index, c.rule_index);
    EXPECT_EQ(e->policy, c.policy);
    EXPECT_EQ(e->chain, c.chain);
    // The node is by definition the end of the chain, so the table needs no column for it.
    EXPECT_EQ(e->node, c.chain.back());
    EXPECT_EQ(e->via, c.via);
    std::vector<std::int64_t> uncertain;
    for (const Step& s : e->uncertain) uncertain.push_back(s.index);
    EXPECT_EQ(uncertain, c.uncertain);
    EXPECT_THAT(e->steps, IsEmpty()) << "steps only when verbose";
    // The same request is walked again with verbose set, because recording steps must not alter
    // the outcome.
    auto v = Explain(Main(), {}, true, c.req);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->uncertain, e->uncertain) << "a verbose walk finds the same uncertain rules";
    EXPECT_EQ(v->policy, e->policy);
  }
}

// The request names no port, yet the AND still counts as uncertain: a no-match from DST-PORT would
// have settled it as a plain no.
TEST(ExplainTest, UncertainNotes) {
  auto e = Explain(Main(), {}, false, Req("1.1.1.1"));
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->uncertain.size(), 2u);
  EXPECT_EQ(e->uncertain[0], (Step{0, "", "GEOSITE,cn,DIRECT", "unknown", "GEOSITE needs rule-set data"}));
  EXPECT_EQ(e->uncertain[1].note,
            "containing rule skipped until IP-ASN data is cached; run ostrel rulelist update");
}

// Steps come in walk order. Those of the main list carry an empty table name, while those inside
// the table carry "web" and start again at index 0.
TEST(ExplainTest, VerboseSubRuleSteps) {
  auto e = Explain(Main(), {}, true, Req("shop.example.com"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->sub_rule, "web");
  EXPECT_EQ(e->sub_index, 1);
  // The main index stays that of the SUB-RULE line, and sub_index gives the position inside the
  // table.
  EXPECT_EQ(e->rule_index, 3);
  EXPECT_THAT(e->steps,
              ElementsAre(Step{0, "", "GEOSITE,cn,DIRECT", "unknown", "GEOSITE needs rule-set data"},
                          Step{1, "", "DOMAIN-SUFFIX,google.com,Proxy", "no-match", ""},
                          Step{2, "", "AND,((IP-ASN,13335),(DST-PORT,443)),REJECT", "unknown",
                               "containing rule skipped until IP-ASN data is cached; run ostrel rulelist update"},
                          Step{3, "", "SUB-RULE,(DOMAIN-SUFFIX,example.com),web", "match",
                               "entering sub-rule table web"},
                          Step{0, "web", "DOMAIN,a.example.com,REJECT", "no-match", ""},
                          Step{1, "web", "DOMAIN-KEYWORD,shop,JP1", "match", ""}));

  // A table that decides nothing: back to the next main rule.
  auto back = Explain(Main(), {}, true, Req("z.example.com"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rule, "MATCH,Proxy");
  EXPECT_TRUE(back->sub_rule.empty());
  // Steps 0 to 3 are the main rules up to the entry into web, and 4 and 5 are web's two rules.
  // Step 6 is therefore a second entry for rule 3, now marked no-match because the table decided
  // nothing.
  EXPECT_EQ(back->steps[6],
            (Step{3, "", "SUB-RULE,(DOMAIN-SUFFIX,example.com),web", "no-match",
                  "no rule of sub-rule table web matched and it has no MATCH: back to the next rule"}));
}

// Covers a listener with its own table that decides, the same table falling back to the main
// rules, and a listener with a fixed policy.
TEST(ExplainTest, Listeners) {
  Request office = Req("x.corp.example");
  office.listener = "office";
  auto e = Explain(Main(), {}, false, office);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->listener, "office");
  EXPECT_EQ(e->sub_rule, "office");
  EXPECT_EQ(e->sub_index, 0);
  EXPECT_FALSE(e->rule_index.has_value()) << "listener-table rules have no main index";
  EXPECT_EQ(e->policy, "DIRECT");
  EXPECT_FALSE(e->fell_back);

  Request by_port = Req("www.google.com");
  // Only the port is given; 7920 belongs to office, so the listener is found from it.
  by_port.in_port = 7920;
  auto fell = Explain(Main(), {}, false, by_port);
  ASSERT_TRUE(fell.has_value());
  EXPECT_EQ(fell->listener, "office");
  EXPECT_TRUE(fell->fell_back);
  EXPECT_EQ(fell->note,
            "no rule of listener office's sub-rule table office matched and it has no MATCH: fell back to the main "
            "rules");
  EXPECT_EQ(fell->rule_index, 1);
  EXPECT_EQ(fell->rule, "DOMAIN-SUFFIX,google.com,Proxy");

  Request kiosk = Req("www.google.com");
  kiosk.listener = "kiosk";
  // Verbose is on to show that a fixed policy leaves no steps: no rule is walked at all.
  auto k = Explain(Main(), {}, true, kiosk);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->policy, "REJECT");
  EXPECT_EQ(k->note, "listener kiosk sends every connection to REJECT");
  EXPECT_THAT(k->steps, IsEmpty());
  EXPECT_TRUE(k->rule.empty());
}

// A bad request yields an error with an exact message instead of an explanation. Each row breaks
// one field of an otherwise plain request.
TEST(ExplainTest, RequestFailures) {
  struct Case {
    Request req;
    std::string error;
  };
  auto with = [](auto edit) {
    Request r = Req("a.com");
    edit(r);
    return r;
  };
  const std::vector<Case> cases = {
      {Req(""), "host is required"},
      {with([](Request& r) { r.src_port = 70000; }), "source port must be between 1 and 65535"},
      {with([](Request& r) { r.protocol = "ftp"; }), "protocol must be HTTP, HTTPS, TLS or QUIC"},
      {with([](Request& r) { r.network = "sctp"; }), "network must be tcp or udp"},
      {with([](Request& r) { r.in_port = -1; }), "in_port must be between 1 and 65535"},
      {with([](Request& r) { r.listener = "nope"; }), "unknown listener \"nope\""},
      {with([](Request& r) {
         r.listener = "office";
         // 7921 is the port of kiosk, so the named listener and the port contradict each other.
         r.in_port = 7921;
       }),
       "listener office listens on port 7920, not 7921"},
  };
  for (const Case& c : cases) {
    auto e = Explain(Main(), {}, false, c.req);
    ASSERT_FALSE(e.has_value()) << c.error;
    EXPECT_EQ(e.error().message, c.error);
  }
}

// The first rule is an AND over inbound type, port and network, so HK1 comes out only if all three
// defaults are filled in. Were one of them to miss, a plain request would end at MATCH with
// DIRECT.
TEST(ExplainTest, RequestDefaults) {
  const auto r = MustResolve(Profile(R"(mode: rule
listen: 127.0.0.1:7890
rules:
  - AND,((IN-TYPE,mixed),(IN-PORT,7890),(NETWORK,tcp)),HK1
  - IN-TYPE,socks,JP1
  - NETWORK,udp,HK2
  - MATCH,DIRECT
)"));
  auto plain = Explain(r, {}, false, Req("a.com"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->policy, "HK1") << "host only: tcp on the main port, a mixed inbound";

  Request quic = Req("a.com");
  quic.protocol = "QUIC";
  // No inbound has port 1234, so IN-TYPE is unknown. The AND is still a definite no, because
  // IN-PORT,7890 fails; only the IN-TYPE,socks rule stays uncertain, hence the count of 1 below.
  quic.in_port = 1234;
  auto q = Explain(r, {}, false, quic);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->policy, "HK2") << "QUIC is udp";
  ASSERT_EQ(q->uncertain.size(), 1u) << "the inbound type of an unknown port is not known";
}

// Outside rule mode the MATCH,HK2 rule must have no effect, and neither must the listener's REJECT
// policy; the note tells the user so.
TEST(ExplainTest, Modes) {
  const auto global = MustResolve(Profile(R"(mode: global
rules:
  - MATCH,HK2
listeners:
  - name: office
    type: socks
    listen: 127.0.0.1:7920
    policy: REJECT
)"));
  Request office = Req("a.com");
  office.listener = "office";
  auto g = Explain(global, {}, true, office);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->policy, "HK1") << "no global and no groups: the first node";
  EXPECT_EQ(g->note,
            "in global mode every connection follows the mode; listener office's rules or policy apply in rule mode "
            "only");
  EXPECT_THAT(g->steps, IsEmpty());

  const auto direct = MustResolve(Profile("mode: direct\nrules:\n  - MATCH,HK2\n"));
  auto d = Explain(direct, {}, false, Req("a.com"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->policy, "DIRECT");
  EXPECT_EQ(d->node, "DIRECT");
  EXPECT_TRUE(d->note.empty());
}

TEST(ExplainTest, SelectedMembers) {
  // An empty result means no choice is known for that group. Here Proxy yields JP1 instead of its
  // first member, Auto.
  Selected pick = [](std::string_view group) -> std::string { return group == "Proxy" ? "JP1" : ""; };
  auto e = Explain(Main(), pick, false, Req("nothing.test"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->chain, (std::vector<std::string>{"Proxy", "JP1"}));
  EXPECT_EQ(e->node, "JP1");
  EXPECT_EQ(e->via, (std::vector<std::string>{"HK1"}));
}

TEST(FollowTest, LoopsAndEmptyGroups) {
  profile::Resolved r;
  auto group = [](std::string name, std::vector<std::string> members) {
    profile::ResolvedGroup g;
    g.name = std::move(name);
    g.type = "select";
    g.members = std::move(members);
    return g;
  };
  // A and B contain each other, Empty has no members, and Outer leads into Empty.
  r.groups = {group("A", {"B"}), group("B", {"A"}), group("Empty", {}), group("Outer", {"Empty"})};
  auto [chain, end] = follow(r, "A", {});
  // The repeated name is added once more before the walk stops, so the chain shows where the loop
  // closes.
  EXPECT_EQ(chain, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(end, "A");
  auto [chain2, end2] = follow(r, "Outer", {});
  EXPECT_EQ(chain2, (std::vector<std::string>{"Outer", "Empty"}));
  // A group without members is its own end.
  EXPECT_EQ(end2, "Empty");
  auto [chain3, end3] = follow(r, "DIRECT", {});
  EXPECT_EQ(chain3, (std::vector<std::string>{"DIRECT"}));

  // Via hops that come back to a node already passed stop there.
  r.chains = {{"N1", "N2"}, {"N2", "N1"}};
  EXPECT_EQ(hops(r, "N1", {}), (std::vector<std::string>{"N2"}));
}

}  // namespace
}  // namespace ostrel::route
