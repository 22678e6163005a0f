/*
 * Builds profiles from short YAML texts, resolves them and compares the outcome with written-out
 * text, member lists or exact error lines. Nodes fetched for subscriptions are faked by a lookup
 * function over an in-memory cache, so nothing here touches the network. Tests that expect success
 * go through a helper that records a failure and yields an empty result, while tests of failures
 * call the resolver directly and read the error's code, message and details. Many expectations are
 * one text dump of the whole result, so a change in the order of nodes, rules or warnings shows up
 * as well as a change in content. The last two tests check that the other entry points agree with
 * the full, copying one.
 */
#include "internal/profile/resolve.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/node.h"
#include "internal/profile/profile.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and cannot be used in a
// function that returns one. A text that does not parse therefore marks the test failed and
// continues with an empty profile.
Profile FromYAML(const std::string& yaml) {
  auto p = Parse(yaml);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return p ? *p : Profile{};
}

// A node complete enough to pass validation: port, password and TLS are filled in, so tests vary
// just the name and, where it matters, the server.
node::Node Trojan(std::string name, std::string server = "t.example") {
  node::Node n{.name = std::move(name), .type = "trojan", .server = std::move(server), .port = 443,
               .password = "pw"};
  n.tls = node::TLS{.enabled = true};
  return n;
}

// Subscription nodes by name, the way the service hands them in from its
// caches.
SubscriptionNodes Subs(const std::map<std::string, std::vector<std::string>>& names) {
  // The lookup hands out spans into these vectors, and they must stay valid until the resolution
  // returns. Shared ownership ties the cache to the returned function and its copies, so it
  // outlives this call. The transparent comparator lets a string_view be looked up without
  // building a string.
  auto cache = std::make_shared<std::map<std::string, std::vector<node::Node>, std::less<>>>();
  for (const auto& [sub, list] : names) {
    for (const std::string& n : list) (*cache)[sub].push_back(Trojan(n, n + ".sub.example"));
  }
  // The return type is spelled out because the two returns differ: an empty brace list and a
  // vector, both of which convert to the span. A subscription that was never given, or given with
  // no names, has no cache entry and yields an empty span.
  return [cache](std::string_view sub) -> std::span<const node::Node> {
    auto it = cache->find(sub);
    if (it == cache->end()) return {};
    return it->second;
  };
}

// The default `subs` is an empty std::function, which is a different case from Subs({}), a
// callable lookup that finds nothing. On failure the error text is recorded and an empty Resolved
// comes back, so later checks still run.
Resolved MustResolve(const Profile& p, const SubscriptionNodes& subs = {},
                     const CountryOf& country = {}) {
  auto r = ResolveWith(p, subs, country);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Resolved{};
}

std::string Join(const std::vector<std::string>& items, std::string_view sep = ", ") {
  std::string out;
  for (const std::string& s : items) {
    // The separator depends on the text so far, not on the position: {"A", "B"} gives "A, B", but
    // an empty first item gets no separator after it.
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// A compact text of everything resolution decided.
std::string Summary(const Resolved& r) {
  std::string out;
  for (const node::Node& n : r.nodes) {
    // at() throws when a node has no entry in `sources`, so each summary also checks that every
    // resolved node has a recorded source.
    out += "node " + n.name + " (" + r.sources.at(n.name) + ")";
    if (auto c = r.chains.find(n.name); c != r.chains.end()) out += " via " + c->second;
    if (auto m = r.node_marks.find(n.name); m != r.node_marks.end()) {
      if (!m->second.added.empty()) out += " added by " + m->second.added;
      for (const NodeChange& c : m->second.changed) {
        out += " changed by " + c.override + " [" + Join(c.fields) + "]";
      }
    }
    out += "\n";
  }
  for (const ResolvedGroup& g : r.groups) {
    out += "group " + g.name + " " + g.type + ": " + Join(g.members) + "\n";
  }
  for (const Rule& rule : r.rules) out += "rule " + rule.line + "\n";
  // Maps are printed in key order, not in the order the profile wrote them, which keeps the
  // expected texts stable.
  for (const auto& [name, rules] : r.sub_rules) {
    for (const Rule& rule : rules) out += "sub " + name + " " + rule.line + "\n";
  }
  const OverrideOwner& o = r.override_owner;
  // Owner positions count in the final rule list, while the positions under "removed" count in the
  // profile's own lines. Both start at 0.
  for (const auto& [at, name] : o.rules) out += "owner rule " + std::to_string(at) + " " + name + "\n";
  for (const auto& [group, name] : o.groups) out += "owner group " + group + " " + name + "\n";
  for (const auto& [at, name] : o.removed) out += "removed " + std::to_string(at) + " " + name + "\n";
  // Printed only when filled, so the expected texts of tests without rule edits carry no origin
  // line.
  if (!o.origin.empty()) {
    out += "origin";
    for (std::int64_t i : o.origin) out += " " + std::to_string(i);
    out += "\n";
  }
  for (const OverrideWarning& w : r.override_warnings) {
    out += "warn " + w.override + " " + w.code + (w.node.empty() ? "" : " " + w.node) + ": " +
           w.text + "\n";
  }
  for (const std::string& w : r.warnings) out += "warning " + w + "\n";
  return out;
}

TEST(ResolveTest, SmallProfile) {
  const Profile p = FromYAML(R"(
proxies:
    - {name: A, type: trojan, server: a.example, port: 443, password: pw, tls: {enabled: true}}
    - {uri: "trojan://pw@r.example:443#Relay"}
subscriptions:
    - {name: S, url: "https://s.example/sub", rename: [{pattern: "^\\[S\\] ", replace: ""}]}
groups:
    - {name: Main, type: select, proxies: [Auto, A], use: [S]}
    - {name: Auto, type: url-test, use: [S], filter: HK}
rules:
    - SRC-IP-CIDR,192.168.1.9/32,DIRECT
    - DOMAIN,old.example,REJECT
    - DOMAIN-SUFFIX,example.org,Main
    - MATCH,Main
sub_rules:
    games: ["NETWORK,udp,Auto", "MATCH,DIRECT"]
via: {A: Relay}
overrides:
    - name: tidy
      scope: "subscription:S"
      nodes:
          remove: [Expire]
          patch: [{match: HK, set: {tls.sni: cdn.example}}]
          add: [{uri: "trojan://pw@x.example:443#Extra"}]
    - name: routes
      scope: all
      groups:
          append: [{name: Games, type: fallback, proxies: [A, Extra]}]
      rules:
          prepend: ["DOMAIN,new.example,Games", "SUB-RULE,(NETWORK,udp),games"]
          delete: ["domain, old.example, reject"]
)");
  // Kept to show at the end that resolving through the const reference leaves the caller's profile
  // unchanged.
  const Profile before = p;
  // The rename strips "[S] ", so "[S] HK 1" becomes "HK 1". "[S] A" becomes "A", which the
  // profile's proxy already has, and so ends up as "S/A". "[S] Expire soon" is removed by the
  // override's "Expire" pattern, which matches part of the name.
  const Resolved r = MustResolve(p, Subs({{"S", {"[S] HK 1", "[S] A", "[S] Expire soon"}}}));
  // Main lists its written members first, then the nodes of S, including Extra, which the override
  // scoped to S added. The two prepended rules land after the SRC-IP-CIDR line, not at the very
  // top. The delete entry matches despite its different case and spaces. In the origin line, -1
  // marks an added rule and the other numbers are positions in the profile's lines; 1 is absent
  // because that line was deleted.
  EXPECT_EQ(Summary(r), R"(node A (profile) via Relay
node Relay (profile)
node HK 1 (subscription:S) changed by tidy [tls.sni]
node S/A (subscription:S)
node Extra (subscription:S) added by tidy
group Main select: Auto, A, HK 1, S/A, Extra
group Auto url-test: HK 1
group Games fallback: A, Extra
rule SRC-IP-CIDR,192.168.1.9/32,DIRECT
rule DOMAIN,new.example,Games
rule SUB-RULE,(NETWORK,udp),games
rule DOMAIN-SUFFIX,example.org,Main
rule MATCH,Main
sub games NETWORK,udp,Auto
sub games MATCH,DIRECT
owner rule 1 routes
owner rule 2 routes
owner group Games routes
removed 1 routes
origin 0 -1 -1 2 3
)");
  EXPECT_EQ(r.Node("HK 1")->tls->sni, "cdn.example");
  // Lookup by name is exact, including case.
  EXPECT_EQ(r.Node("hk 1"), nullptr);
  EXPECT_EQ(r.Group("Games")->members.size(), 2u);
  EXPECT_EQ(GlobalPolicy(r), "Main");
  // The input is untouched and the result is a copy of the edited profile.
  EXPECT_EQ(p, before);
  EXPECT_EQ(r.profile.groups.back().name, "Games");
  // In the resolved copy the rule edits are already part of the rules and the override no longer
  // holds them, while the input still does.
  EXPECT_FALSE(r.profile.overrides[1].rules.has_value());
  EXPECT_TRUE(p.overrides[1].rules.has_value());
}

TEST(ResolveTest, OriginOfAddedLines) {
  const Profile p = FromYAML(R"(
rules:
    - SRC-IP-CIDR,192.168.1.20/32,DIRECT
    - SRC-IP-CIDR,192.168.1.21/32,REJECT
    - DOMAIN,x.example,DIRECT
    - MATCH,DIRECT
overrides:
    - {name: o, scope: all, rules: {prepend: ["DOMAIN,p.example,REJECT"], append: ["DOMAIN,a.example,REJECT"]}}
)");
  EXPECT_EQ(Summary(MustResolve(p)), R"(rule SRC-IP-CIDR,192.168.1.20/32,DIRECT
rule SRC-IP-CIDR,192.168.1.21/32,REJECT
rule DOMAIN,p.example,REJECT
rule DOMAIN,x.example,DIRECT
rule DOMAIN,a.example,REJECT
rule MATCH,DIRECT
owner rule 2 o
owner rule 4 o
origin 0 1 -1 2 -1 3
)");
}

// Each section of this profile is wrong in at least one way. No check may stop the ones after it,
// and none may report a follow-up of a problem already named elsewhere in a way that changes this
// list.
TEST(ResolveTest, EveryProblemAtOnce) {
  const Profile p = FromYAML(R"(
mode: Rule
gateway: {enabled: true, interfaces: ["br lan"]}
proxies:
    - {name: A, type: trojan, server: a.example, port: 443, password: pw, tls: {enabled: true}}
    - {name: A, type: trojan, server: b.example, port: 443, password: pw, tls: {enabled: true}}
    - {name: Bad, type: trojan, server: "", port: 443, password: pw}
subscriptions:
    - {name: "", url: "https://x.example"}
    - {name: V, url: "https://v.example", filter: "("}
groups:
    - {name: "", type: select}
    - {name: G, type: relay, strategy: round-robin, timeout: -5, pick: fast, proxies: [Nope, G]}
    - {name: L, type: load-balance, strategy: random, use: [Missing], filter: "["}
    - {name: A, type: select}
via: {A: DIRECT, G: A, Ghost: A}
global: Nobody
rule_sets:
    - {name: "__ostrel_ip_asn_1", url: "https://r.example"}
    - {name: "a/b", url: "", format: yaml, interval: "0s"}
rules:
    - DOMAIN,x
    - MATCH,DIRECT
    - AND,((RULE-SET,ads),(DOMAIN,a)),DIRECT
    - IN-NAME,nobody,DIRECT
    - SUB-RULE,(NETWORK,udp),none
    - DOMAIN,y,Ghost
sub_rules:
    "bad name": ["MATCH,DIRECT"]
    G: ["MATCH,DIRECT"]
    t: ["DOMAIN,z,Nope", "MATCH,DIRECT"]
dns: {remote: ["ftp://x.example"]}
listeners:
    - {name: l, type: tcp, listen: "127.0.0.1:7890"}
network_policies:
    - {name: "", match: {}}
android: {per_app: include}
overrides:
    - {name: o, scope: everything}
)");
  // The expected wording is taken from the validators themselves, so this test pins where their
  // messages appear and with what prefix, not their text. This node has the same gaps as the
  // profile's "Bad" proxy.
  node::Node bad{.name = "Bad", .type = "trojan", .port = 443, .password = "pw"};
  const std::string bad_node = bad.Validate().error().message;
  const std::string bad_dns = CheckDNSServer("ftp://x.example").error().message;
  auto r = ResolveWith(p, Subs({}), {});
  ASSERT_FALSE(r);
  // A single cycle, G containing itself, gives the whole failure the cycle code, even though
  // dozens of unrelated problems are reported with it.
  EXPECT_TRUE(IsCycle(r.error()));
  // The order is part of the expectation and follows the checks, not the YAML: the override's
  // scope is reported before any proxy. Sub-rule tables come in key order, so "G" precedes "bad
  // name" because capitals sort first. The `via` entry for Ghost, which names no node or group,
  // adds no line.
  EXPECT_THAT(
      r.error().details,
      ElementsAre(
          "mode \"Rule\": want rule, global or direct",
          "gateway interface \"br lan\": not an interface name",
          "override \"o\": scope \"everything\": want all or subscription:<name>",
          "proxy \"A\": name already used by proxy",
          "proxies[2]: " + bad_node,
          "subscription needs name and url",
          "subscription \"V\" filter: missing ): (",
          "group without a name",
          "group \"G\": type \"relay\", want select, url-test, fallback, load-balance or smart",
          "group \"G\": strategy is for load-balance groups",
          "group \"G\": timeout -5, want milliseconds (0 for the default)",
          "group \"G\": pick \"fast\", want speed or nothing",
          "group \"L\": strategy \"random\", want round-robin or consistent-hashing",
          "group \"A\": name already used by proxy",
          "group \"G\": unknown member \"Nope\"",
          "group \"G\" contains itself",
          "group \"L\" filter: missing ]: [",
          "group \"L\" uses unknown subscription \"Missing\"",
          "via \"A\": DIRECT is not a proxy; remove the entry to connect directly",
          "via \"G\": only nodes can go via another policy",
          "cycle: G -> G",
          "global policy \"Nobody\" is not a proxy or group",
          "rule set \"__ostrel_ip_asn_1\": name prefix __ostrel_ip_asn_ is reserved for IP-ASN",
          "rule set needs name and url",
          "rule set \"a/b\": format \"yaml\", want list, binary or source",
          "rule set \"a/b\": a name cannot hold a comma or slash",
          "rule set \"a/b\": interval \"0s\", want a duration such as 24h",
          "dns.remote: " + bad_dns,
          "rules[0] \"DOMAIN,x\": want TYPE,VALUE,POLICY",
          "rules[1] \"MATCH,DIRECT\": MATCH must be the last rule",
          "rules[2] \"AND,((RULE-SET,ads),(DOMAIN,a)),DIRECT\": unknown rule set \"ads\"",
          "rules[3] \"IN-NAME,nobody,DIRECT\": unknown listener \"nobody\"",
          "rules[4] \"SUB-RULE,(NETWORK,udp),none\": unknown sub-rule table \"none\"",
          "rules[5] \"DOMAIN,y,Ghost\": unknown policy \"Ghost\"",
          "sub_rules \"G\": name already used by group",
          "sub_rules \"bad name\": name must be 1-64 letters, digits, - or _, starting with a "
          "letter or digit",
          "sub_rules.t[0] \"DOMAIN,z,Nope\": unknown policy \"Nope\"",
          "listener \"l\": type \"tcp\", want mixed, socks or http",
          "listener \"l\": port 7890 is already used by listen",
          "network_policies[0]: needs a name",
          "network_policies[0]: match needs ssid, router, gateway, cidr or type",
          "network_policies[0]: set mode, select or both",
          "android.per_app include: list at least one app, or no app would use the VPN"));
  // The message holds nothing beyond the details, one per line.
  EXPECT_EQ(r.error().message, Join(r.error().details, "\n"));
}

TEST(ResolveTest, SubscriptionNodeNames) {
  const Profile p = FromYAML(R"(
proxies:
    - {name: A, type: trojan, server: a.example, port: 443, password: pw, tls: {enabled: true}}
subscriptions: [{name: S, url: "https://s.example"}]
groups: [{name: Main, type: select, use: [S]}]
rules: ["MATCH,Main"]
)");
  // The proxy holds "A", so the first "A" becomes "S/A" and the second finds both names used and
  // is left out. "DIRECT" is a built-in policy name and gets the prefix too. "S/B" arrives as a
  // literal name and is kept, which leaves the last "B" with neither "B" nor "S/B" free.
  const Resolved r = MustResolve(p, Subs({{"S", {"A", "B", "A", "DIRECT", "S/B", "B"}}}));
  EXPECT_EQ(Summary(r), R"(node A (profile)
node S/A (subscription:S)
node B (subscription:S)
node S/DIRECT (subscription:S)
node S/B (subscription:S)
group Main select: S/A, B, S/DIRECT, S/B
rule MATCH,Main
warning subscription "S": node "A" left out, the names "A" and "S/A" are already used
warning subscription "S": node "B" left out, the names "B" and "S/B" are already used
)");
}

TEST(ResolveTest, GroupMembers) {
  const Profile p = FromYAML(R"(
subscriptions: [{name: S, url: "https://s.example"}]
groups:
    - {name: None, type: url-test, use: [S], filter: nothing}
    - {name: Japan, type: url-test, country: jp}
    - {name: All, type: fallback, include_all: true, proxies: [B]}
    - {name: Fast, type: url-test, pick: speed, use: [S]}
    - {name: Empty, type: select}
)");
  // No country function is passed at first, so the group that selects by country finds no node.
  const SubscriptionNodes subs = Subs({{"S", {"A", "B", "JP 1"}}});
  const std::string summary = Summary(MustResolve(p, subs));
  // Cutting at the first "group" skips the node lines. None and Japan have a source that matched
  // nothing: they reject without a warning, unlike Empty, which has no source at all. All puts its
  // written member B first and does not repeat it among the included nodes. Fast becomes a select
  // group because its pick is "speed".
  EXPECT_EQ(summary.substr(summary.find("group")), R"(group None select: REJECT
group Japan select: REJECT
group All fallback: B, A, JP 1
group Fast select: A, B, JP 1
group Empty select: REJECT
warning group "Empty" lost all its members; it rejects until you add some
)");
  // Codes come back in capitals while the profile writes "jp", so the comparison must ignore case.
  // An empty string stands for a name without a known country.
  const CountryOf country = [](std::string_view name) {
    return name == "JP 1" ? std::string("JP") : std::string();
  };
  const Resolved r = MustResolve(p, subs, country);
  EXPECT_THAT(r.Group("Japan")->members, ElementsAre("JP 1"));
  // A group that finds a member keeps its written type; the change to select above came from
  // having none.
  EXPECT_EQ(r.Group("Japan")->type, "url-test");
}

TEST(ResolveTest, GroupFiltersSharingSubscriptions) {
  const Profile p = FromYAML(R"(
subscriptions: [{name: S, url: "https://s.example"}, {name: T, url: "https://t.example"}]
groups:
    - {name: HK, type: url-test, use: [S, T], filter: HK}
    - {name: JP, type: url-test, use: [S], filter: "(?i)jp"}
    - {name: Both, type: url-test, use: [T, S], filter: "HK|JP"}
    - {name: HK2, type: fallback, use: [T], filter: HK}
)");
  // Several groups filter the same subscriptions in different ways, and the result of one must not
  // leak into another: HK and HK2 use the same pattern, but only HK may see the nodes of S.
  const Resolved r = MustResolve(p, Subs({{"S", {"HK 1", "jp 2", "JP 3", "US 4"}},
                                          {"T", {"HK 5", "JP 6"}}}));
  const std::string summary = Summary(r);
  // Members follow the order in `use`, so Both lists the nodes of T before those of S. Its pattern
  // is case-sensitive and misses "jp 2", which JP catches with (?i).
  EXPECT_EQ(summary.substr(summary.find("group")), R"(group HK url-test: HK 1, HK 5
group JP url-test: jp 2, JP 3
group Both url-test: HK 5, JP 6, HK 1, JP 3
group HK2 fallback: HK 5
)");
}

// A group left with no member source rejects instead of going DIRECT,
// however it got there; include_all without nodes stays DIRECT.
TEST(ResolveTest, GroupThatLostAllMembersRejects) {
  const Profile p = FromYAML(R"(
proxies:
    - {name: A, type: trojan, server: a.example, port: 443, password: pw, tls: {enabled: true}}
groups:
    - {name: Main, type: select, proxies: [Fast, Kept]}
    - {name: Fast, type: url-test, proxies: [A]}
    - {name: Kept, type: fallback, proxies: [A]}
    - {name: All, type: select, include_all: true}
rules: ["MATCH,Main"]
overrides:
    - name: drop
      scope: all
      groups:
          members: {Fast: {delete: [A]}}
)");
  // The override takes away the one member Fast had. Kept uses the same node and must not be
  // affected.
  const Resolved r = MustResolve(p);
  const ResolvedGroup* fast = r.Group("Fast");
  ASSERT_NE(fast, nullptr);
  EXPECT_THAT(fast->members, ElementsAre("REJECT"));
  EXPECT_EQ(fast->type, "select");
  EXPECT_THAT(r.Group("Kept")->members, ElementsAre("A"));
  EXPECT_THAT(r.Group("All")->members, ElementsAre("A"));
  // One warning, for Fast alone: Main still lists Fast as a member, since a rejecting group is a
  // valid target.
  EXPECT_THAT(r.warnings,
              ElementsAre("group \"Fast\" lost all its members; it rejects until you add some"));

  // With include_all the group does have a source, one that is merely empty for now, so it is not
  // reported as having lost its members.
  Profile bare = FromYAML("groups: [{name: All, type: select, include_all: true}]\n");
  EXPECT_TRUE(MustResolve(bare).warnings.empty());
}

TEST(ResolveTest, IncludeAllWithoutNodes) {
  const Profile p = FromYAML("groups: [{name: All, type: select, include_all: true}]\n");
  const Resolved r = MustResolve(p);
  EXPECT_THAT(r.Group("All")->members, ElementsAre("DIRECT"));
  EXPECT_EQ(GlobalPolicy(r), "All");
}

TEST(ResolveTest, LinesFrom) {
  // Not const, because the same profile is resolved three times with a different `lines_from`.
  Profile p = FromYAML(R"(
lines_from: profile
proxies:
    - {name: Own, type: trojan, server: o.example, port: 443, password: pw, tls: {enabled: true}}
subscriptions: [{name: S, url: "https://s.example"}]
groups:
    - {name: Main, type: select, proxies: [Sub1, Own, DIRECT, Auto, Subs]}
    - {name: Auto, type: url-test, use: [S]}
    - {name: Subs, type: fallback, use: [S]}
)");
  const SubscriptionNodes subs = Subs({{"S", {"Sub1", "Sub2"}}});
  Resolved r = MustResolve(p, subs);
  // Sub1 comes from the subscription and is dropped. DIRECT and the nested groups are not nodes
  // and stay, whatever the source.
  EXPECT_THAT(r.Group("Main")->members, ElementsAre("Own", "DIRECT", "Auto", "Subs"));
  // Auto holds nodes of S only, so narrowing it to the profile's own nodes empties it. It then
  // rejects and turns into a select group, as a group that found no node does.
  EXPECT_THAT(r.Group("Auto")->members, ElementsAre("REJECT"));
  EXPECT_EQ(r.Group("Auto")->type, "select");
  EXPECT_THAT(r.Group("Subs")->members, ElementsAre("Sub1", "Sub2"));  // not a url-test group

  p.lines_from = "subscription:S";
  r = MustResolve(p, subs);
  // The other way round: Own is the profile's node and goes, and Auto keeps both of its members
  // again.
  EXPECT_THAT(r.Group("Main")->members, ElementsAre("Sub1", "DIRECT", "Auto", "Subs"));
  EXPECT_THAT(r.Group("Auto")->members, ElementsAre("Sub1", "Sub2"));

  // No subscription T is declared, so there is nothing to narrow to and Main keeps every member,
  // rather than being emptied.
  p.lines_from = "subscription:T";
  r = MustResolve(p, subs);
  EXPECT_THAT(r.Group("Main")->members, ElementsAre("Sub1", "Own", "DIRECT", "Auto", "Subs"));
}

TEST(ResolveTest, ChainsAndCycles) {
  Profile p = FromYAML(R"(
proxies:
    - {name: N, type: trojan, server: n.example, port: 443, password: pw, tls: {enabled: true}}
    - {name: M, type: trojan, server: m.example, port: 443, password: pw, tls: {enabled: true}}
groups: [{name: G, type: select, proxies: [N]}]
via: {N: G, M: ""}
)");
  // G contains N and N connects through G, so the loop only shows when group members and node
  // chains are searched as one graph. The path starts at G, the group, not at the node.
  auto r = ResolveWith(p, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cycle: G -> N -> G");
  EXPECT_EQ(r.error().code, kCycleCode);

  // M going via itself is reported by the check of the `via` entries and not a second time as a
  // cycle, hence the code "invalid". X names no node and is passed over in silence.
  p.via = {{"N", "M"}, {"M", "M"}, {"X", "N"}};
  r = ResolveWith(p, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "via \"M\": a node cannot go via itself");
  EXPECT_EQ(r.error().code, "invalid");

  p.via = {{"N", "Nowhere"}};
  r = ResolveWith(p, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "via \"N\": unknown node or group \"Nowhere\"");

  p.via = {{"N", "M"}};
  EXPECT_EQ(MustResolve(p).chains, (std::map<std::string, std::string>{{"N", "M"}}));
}

TEST(ResolveTest, GroupCycle) {
  const Profile p = FromYAML(R"(
groups:
    - {name: A, type: select, proxies: [B]}
    - {name: B, type: select, proxies: [A]}
)");
  auto r = ResolveWith(p, {}, {});
  ASSERT_FALSE(r);
  // Both groups lie on the loop, yet it is reported once, starting from the group written first.
  EXPECT_EQ(r.error().message, "cycle: A -> B -> A");
}

TEST(ResolveTest, NodesAddedByOverrides) {
  const Profile p = FromYAML(R"(
proxies:
    - {name: Taken, type: trojan, server: t.example, port: 443, password: pw, tls: {enabled: true}}
subscriptions: [{name: S, url: "https://s.example"}, {name: T, url: "https://t.example"}]
groups:
    - {name: Main, type: select, use: [T, S]}
overrides:
    - name: everywhere
      scope: all
      nodes:
          add:
              - {uri: "trojan://pw@e.example:443#Everywhere"}
              - {uri: "trojan://pw@t2.example:443#Taken"}
          via: {Everywhere: Main}
    - name: for-s
      scope: "subscription:S"
      nodes:
          add:
              - {uri: "trojan://pw@f.example:443#ForS"}
              - {uri: "trojan://pw@f.example:443#S1"}
          remove: [never]
    - name: for-t
      scope: "subscription:T"
      nodes: {add: [{uri: "trojan://pw@g.example:443#ForT"}]}
)");
  // Nodes added for a subscription count as its own, so ForT and ForS enter Main through `use`.
  // Everywhere, scoped to all, counts as the profile's node and stays out of Main, which is why
  // going via Main makes no cycle. The node list follows the declared subscriptions, S then T,
  // while Main follows its own `use`, T then S. An added node whose name is taken is left out with
  // a warning instead of failing.
  const Resolved r = MustResolve(p, Subs({{"S", {"S1"}}, {"T", {"T1"}}}));
  EXPECT_EQ(Summary(r), R"(node Taken (profile)
node S1 (subscription:S)
node T1 (subscription:T)
node ForS (subscription:S) added by for-s
node ForT (subscription:T) added by for-t
node Everywhere (profile) via Main added by everywhere
group Main select: T1, ForT, S1, ForS
warn for-s override.name_taken S1: nodes.add "S1": left out, the name is used by subscription S
warn everywhere override.name_taken Taken: nodes.add "Taken": left out, the name is used by proxy
warn for-s override.no_match: nodes.remove "never": matches no node
)");
  // Without subscription nodes nothing is said about unmatched patterns.
  const Resolved bare = MustResolve(p);
  EXPECT_THAT(Summary(bare), ::testing::Not(::testing::HasSubstr("matches no node")));
}

TEST(ResolveTest, AddedNodeKindsInMessages) {
  const Profile p = FromYAML(R"(
subscriptions: [{name: S, url: "https://s.example"}]
groups: [{name: X, type: select}]
overrides:
    - name: o
      scope: "subscription:S"
      nodes: {add: [{uri: "trojan://pw@f.example:443#X"}, {name: Broken, type: trojan}]}
)");
  // Broken fails validation, but X from the same override is still added and takes its name before
  // the groups are checked.
  auto r = ResolveWith(p, Subs({}), {});
  ASSERT_FALSE(r);
  // Stops here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(r.error().details.size(), 2u);
  EXPECT_THAT(r.error().details[0], StartsWith("override \"o\": nodes.add: "));
  // The clash names both the subscription the node counts towards and the override that brought it
  // in, because the name is found in neither the profile's proxies nor the fetched nodes.
  EXPECT_EQ(r.error().details[1],
            "group \"X\": name already used by subscription S (override o)");
}

TEST(ResolveTest, OverrideGroupClashes) {
  const Profile p = FromYAML(R"(
proxies:
    - {name: N, type: trojan, server: n.example, port: 443, password: pw, tls: {enabled: true}}
groups: [{name: Main, type: select, proxies: [N]}]
overrides:
    - {name: a, scope: all, groups: {append: [{name: N, type: fallback, proxies: [N]}]}}
    - {name: b, scope: all, groups: {append: [{name: Main, type: fallback, proxies: [N]}]}}
)");
  auto r = ResolveWith(p, {}, {});
  ASSERT_FALSE(r);
  // The clash between two groups is found while the edits are applied, so "b" is reported before
  // "a", whose clash with a proxy only shows when names are checked. Group N is still looked at
  // afterwards: its member "N" now means the group itself, which adds the last two lines.
  EXPECT_THAT(r.error().details,
              ElementsAre("override \"b\": group \"Main\": a group by that name already exists; "
                          "delete it in the same override first",
                          "override \"a\": group \"N\": name already used by proxy; delete it in "
                          "the same override first",
                          "group \"N\" contains itself", "cycle: N -> N"));
}

TEST(ResolveTest, InvalidOverridesAreNotApplied) {
  const Profile p = FromYAML(R"(
proxies:
    - {name: N, type: trojan, server: n.example, port: 443, password: pw, tls: {enabled: true}}
groups: [{name: Main, type: select, proxies: [N]}]
rules: ["MATCH,Main"]
overrides:
    - {name: bad, scope: all, nodes: {remove: ["("]}, rules: {append: ["DOMAIN,a,Nowhere"]}}
)");
  auto r = ResolveWith(p, {}, {});
  ASSERT_FALSE(r);
  // The rest resolves as if there were no override: nothing else is wrong.
  EXPECT_THAT(r.error().details,
              ElementsAre("override \"bad\": nodes.remove \"(\": missing ): ("));
}

TEST(ResolveTest, WarningsAreKeptOnce) {
  const Profile p = FromYAML(R"(
groups: [{name: Main, type: select}]
overrides:
    - {name: wait, scope: "subscription:T", rules: {append: ["DOMAIN,a,DIRECT"]}}
)");
  const Resolved r = MustResolve(p, Subs({}));
  EXPECT_EQ(Summary(r), R"(group Main select: REJECT
warn wait override.scope_missing: no subscription "T": the override waits until there is one
warning group "Main" lost all its members; it rejects until you add some
)");
  // The override's scope names a subscription that is not declared, so its rule must not be
  // applied, not merely warned about.
  EXPECT_THAT(r.rules, IsEmpty());
}

TEST(ResolveTest, ModesAndGlobalPolicy) {
  Profile p = FromYAML("mode: global\n");
  // Follows the fallbacks one at a time: with neither groups nor nodes the answer is DIRECT, and
  // one node is enough to replace it.
  EXPECT_EQ(GlobalPolicy(MustResolve(p)), "DIRECT");
  p.proxies.push_back(ProxyEntry{.node = Trojan("First")});
  EXPECT_EQ(GlobalPolicy(MustResolve(p)), "First");
  // With `global` set, the group added next does not win; without it, that group would come before
  // the node.
  p.global = "First";
  p.groups.push_back(Group{.name = "G", .type = "select"});
  EXPECT_EQ(GlobalPolicy(MustResolve(p)), "First");
  p.mode = "";
  auto r = Resolve(p, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mode \"\": want rule, global or direct");
}

TEST(FindCycleTest, FollowsOnlyNamesWithEdges) {
  // "x" and "y" have no edge list, so the search treats them as ends. A true status means no
  // cycle.
  EXPECT_TRUE(FindCycle({"a"}, {{"a", {"x", "b"}}, {"b", {"y"}}}));
  // "b" is reached twice, first from "a" and then from "d". Meeting a finished name again is not a
  // cycle; only "c", still on the current path when "d" leads back to it, is one.
  auto s = FindCycle({"a", "c"}, {{"a", {"b"}}, {"b", {}}, {"c", {"d"}}, {"d", {"b", "c"}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "cycle: c -> d -> c");
}

// A profile given up to the resolution resolves as its copy does: without
// overrides, with route overrides, and with an override that fails.
TEST(ResolveTest, GivenUpProfileResolvesAsACopy) {
  const std::string head = R"(
proxies:
    - {name: A, type: trojan, server: a.example, port: 443, password: pw, tls: {enabled: true}}
groups:
    - {name: Main, type: select, proxies: [A]}
rules:
    - DOMAIN,old.example,REJECT
    - MATCH,Main
)";
  for (const std::string& overrides : {
           std::string(),
           std::string("overrides:\n    - {name: r, scope: all, rules: {prepend: [\"DOMAIN,new.example,A\"], "
                       "delete: [\"DOMAIN,old.example,REJECT\"]}}\n"),
           std::string("overrides:\n    - {name: bad, scope: all, nodes: {remove: [\"(\"]}}\n"),
       }) {
    SCOPED_TRACE(overrides);
    const Profile p = FromYAML(head + overrides);
    const auto kept = Resolve(p, {});
    // The move leaves its argument unusable, so a clone is given up and `p` stays intact for the
    // runs below.
    Profile given = p.Clone();
    const auto moved = Resolve(std::move(given), {});
    // Guards the comparison itself: only the case named "bad" may fail, so two equal but
    // unexpected failures do not pass.
    EXPECT_EQ(kept.has_value(), overrides.find("bad") == std::string::npos);
    // If the two disagree, exactly one of them failed, and the message is read from that one.
    ASSERT_EQ(kept.has_value(), moved.has_value()) << (kept ? moved.error().message : kept.error().message);
    if (kept) {
      // Compares the full result field by field, including owners, origins and warnings, not just
      // the rules.
      EXPECT_EQ(*kept, *moved);
    } else {
      EXPECT_EQ(kept.error().message, moved.error().message);
    }
    // With the lines read beforehand, in step or out of step with the
    // profile's (an extra line first matches none of them).
    for (bool extra : {false, true}) {
      std::vector<Rule> read;
      // Shifts every pre-read rule one place away from its line. Pairing them by position alone
      // would attach the wrong rule, so a resolution equal to `kept` shows that each is matched
      // with its line's text.
      if (extra) read.push_back(*ParseRule("DOMAIN,other.example,REJECT"));
      for (const std::string& line : p.rules) read.push_back(*ParseRule(line));
      const auto pre = Resolve(p.Clone(), std::move(read), {});
      ASSERT_EQ(kept.has_value(), pre.has_value());
      if (kept) {
        EXPECT_EQ(*kept, *pre);
      } else {
        EXPECT_EQ(kept.error().message, pre.error().message);
      }
    }
  }
}

// The status's resolution: the same nodes, sources and groups, failing
// where the whole one fails, without rules or, unless an override edits
// the routing, the profile.
TEST(ResolveTest, GroupsOnlyResolutionMatchesTheWholeOne) {
  // Ends inside the `rules` list so that each tail can add rules first and then, if it wants, open
  // a new top-level key.
  const std::string head = R"(
lines_from: "subscription:S"
proxies:
    - {name: A, type: trojan, server: a.example, port: 443, password: pw, tls: {enabled: true}}
subscriptions: [{name: S, url: "https://s.example"}]
groups:
    - {name: Main, type: select, proxies: [A, Auto]}
    - {name: Auto, type: url-test, use: [S], filter: "^HK"}
    - {name: LB, type: load-balance, proxies: [A], use: [S]}
sub_rules:
    t: ["DOMAIN,x.example,A", "MATCH,Main"]
rules:
    - DOMAIN,old.example,REJECT
    - SUB-RULE,(DOMAIN-SUFFIX,example),t
)";
  const SubscriptionNodes subs = Subs({{"S", {"HK 1", "JP 1", "HK 2"}}});
  // The three tails cover a profile without overrides, one whose override edits a group, and one
  // with a rule to an unknown policy.
  for (const std::string& tail : {
           std::string("    - MATCH,Main\n"),
           std::string("    - MATCH,Main\noverrides:\n    - {name: g, scope: all, groups: {members: {LB: "
                       "{prepend: [DIRECT]}}}}\n"),
           std::string("    - DOMAIN,bad.example,Nowhere\n    - MATCH,Main\n"),
       }) {
    SCOPED_TRACE(tail);
    const Profile p = FromYAML(head + tail);
    const auto whole = ResolveWith(p, subs, {});
    const auto groups = ResolveGroupsWith(p, subs, {});
    EXPECT_EQ(whole.has_value(), tail.find("Nowhere") == std::string::npos)
        << (whole ? "" : whole.error().message);
    ASSERT_EQ(whole.has_value(), groups.has_value());
    if (!whole) {
      // The groups-only resolution keeps no rules but must still check them, or the two would
      // disagree about the third profile.
      EXPECT_EQ(whole.error().message, groups.error().message);
      continue;
    }
    EXPECT_EQ(groups->nodes, whole->nodes);
    EXPECT_EQ(groups->sources, whole->sources);
    ASSERT_EQ(groups->groups.size(), whole->groups.size());
    // Compared field by field because the groups-only result leaves out the written proxies, so
    // comparing whole groups would report a difference that is intended.
    for (std::size_t i = 0; i < whole->groups.size(); ++i) {
      EXPECT_EQ(groups->groups[i].name, whole->groups[i].name);
      EXPECT_EQ(groups->groups[i].type, whole->groups[i].type);
      EXPECT_EQ(groups->groups[i].strategy, whole->groups[i].strategy);
      EXPECT_EQ(groups->groups[i].members, whole->groups[i].members);
    }
    // Makes sure the profile does have sub-rule tables, otherwise finding none in the groups-only
    // result would mean nothing.
    EXPECT_THAT(whole->sub_rules, testing::Not(IsEmpty()));
    EXPECT_THAT(groups->rules, IsEmpty());
    EXPECT_THAT(groups->sub_rules, IsEmpty());
    // The one override used here edits a group, which counts as routing, so having overrides and
    // keeping the profile coincide. An override that touched only nodes would not fit this check.
    EXPECT_EQ(groups->profile.groups.empty(), p.overrides.empty());
  }
}

}  // namespace
}  // namespace ostrel::profile
