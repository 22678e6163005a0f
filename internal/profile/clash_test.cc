/*
 * Pins down how Clash YAML is turned into a profile, including the exact warnings for whatever is
 * left out. Most tests feed YAML to ClashForImport or FromClash and compare the returned profile,
 * warnings and rules; the others call the listener, DNS policy and JSON helpers directly. Several
 * results also go through Resolve, so an import has to be usable as well as look right. The two
 * entry points differ: ClashForImport leaves mode, test URL and DNS servers empty where the YAML
 * gives none, while FromClash fills them from StarterProfile.
 */
#include "internal/profile/clash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/profile/resolve.h"
#include "internal/profile/starter.h"

namespace ostrel::profile {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// A file that cannot be opened gives an empty string here, not an error. The import then fails
// with "clash config has no proxies or proxy-groups", so that message in a fixture test can mean a
// wrong path.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(OSTREL_TESTDATA_DIR) + "/import/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins both halves of a warning so that one matcher can check the item, the reason and the order
// together.
std::vector<std::string> Lines(const std::vector<ImportWarning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.item + " | " + w.reason);
  return out;
}

// The assertions on the profile and the warning list at the end belong together: an entry absent
// from the first should be accounted for in the second.
TEST(ClashForImport, EveryPartOfAConfiguration) {
  auto r = ClashForImport(Fixture("every.yaml"));
  ASSERT_TRUE(r) << r.error().message;
  const Profile& p = r->profile;
  EXPECT_EQ(p.mode, "global");
  EXPECT_EQ(p.listen, "127.0.0.1:7890");
  // These stay empty because ClashForImport does not fill in defaults; StarterDefaults below
  // checks the opposite for FromClash.
  EXPECT_TRUE(p.test_url.empty());
  EXPECT_TRUE(p.dns.remote.empty());
  EXPECT_TRUE(p.dns.direct.empty());

  std::vector<std::string> proxies;
  for (const auto& e : p.proxies) proxies.push_back(e.node.name);
  // The second ss1, the proxy called DIRECT and the unreadable "bad" are gone, and each has its
  // own warning below.
  EXPECT_THAT(proxies, ElementsAre("ss1", "sock", "chained", "lost"));
  // "chained" and "lost" remain as proxies and lose only their dialer, so a bad dialer-proxy costs
  // the link and not the proxy.
  EXPECT_EQ(p.via, (std::map<std::string, std::string>{{"sock", "ss1"}}));
  ASSERT_EQ(p.subscriptions.size(), 1u);
  EXPECT_EQ(p.subscriptions[0].name, "airport");
  // Subscription intervals come out with hours, minutes and seconds, while group and rule-set
  // intervals are seconds with an "s", such as "300s" and "86400s".
  EXPECT_EQ(p.subscriptions[0].interval, "1h0m0s");

  // Stops the test on a wrong count, since the checks after it index up to groups[7].
  ASSERT_EQ(p.groups.size(), 9u);
  const Group& main = p.groups[0];
  EXPECT_EQ(main.type, "select");
  EXPECT_THAT(main.proxies, ElementsAre("Auto", "ss1", "REJECT"));
  EXPECT_THAT(main.use, ElementsAre("airport"));
  EXPECT_EQ(p.groups[1].interval, "300s");
  EXPECT_EQ(p.groups[1].tolerance, 50);
  EXPECT_EQ(p.groups[1].url, "https://cp.example.com/204");
  // A member may name a group defined later.
  EXPECT_THAT(p.groups[2].proxies, ElementsAre("ss1", "Later"));
  EXPECT_EQ(p.groups[2].timeout, 2000);
  EXPECT_EQ(p.groups[2].interval, "60s");
  EXPECT_EQ(p.groups[3].strategy, "consistent-hashing");
  EXPECT_EQ(p.groups[3].tolerance, 0);
  EXPECT_EQ(p.groups[4].strategy, "round-robin");
  EXPECT_EQ(p.groups[5].type, "smart");
  EXPECT_EQ(p.groups[5].timeout, 500);
  EXPECT_EQ(p.groups[6].type, "select");
  // A group whose members were all dropped is still kept, because rules or other groups may name
  // it. Its effect is checked after Resolve, at the end of this test.
  EXPECT_TRUE(p.groups[7].proxies.empty());

  ASSERT_EQ(p.rule_sets.size(), 1u);
  EXPECT_EQ(p.rule_sets[0], (RuleSet{"ads", "https://lists.example.com/ads.txt", "list", "86400s"}));

  ASSERT_EQ(p.listeners.size(), 3u);
  EXPECT_EQ(p.listeners[0].listen, "127.0.0.1:7920");
  EXPECT_EQ(p.listeners[0].rules, "work");
  // An address open to other devices is accepted here because the listener has users; the one on
  // port 7921 has none and is refused in the warnings.
  EXPECT_EQ(p.listeners[1].listen, "0.0.0.0:7922");
  EXPECT_EQ(p.listeners[1].users, (std::vector<ListenerUser>{{"u", "1234"}}));
  // The proxy this listener named was not imported. The listener survives with an empty policy and
  // so uses the main rules.
  EXPECT_TRUE(p.listeners[2].policy.empty());

  // The count matters: "inner" and "ss1" must be absent, while "blank" is kept although it holds
  // no rules.
  EXPECT_EQ(p.sub_rules.size(), 2u);
  // The table also had a SUB-RULE line leading to "inner". Only that line is dropped and the rest
  // of the table keeps its order.
  EXPECT_THAT(p.sub_rules.at("work"), ElementsAre("DOMAIN-SUFFIX,corp.example.com,ss1", "MATCH,DIRECT"));
  EXPECT_THAT(p.sub_rules.at("blank"), IsEmpty());
  EXPECT_THAT(p.rules, ElementsAre("DOMAIN-SUFFIX,example.org,Proxy", "RULE-SET,ads,REJECT",
                                   "SUB-RULE,(IN-NAME,work),work", "MATCH,Proxy"));

  EXPECT_EQ(p.dns.hosts.size(), 1u);
  EXPECT_EQ(p.dns.hosts.at("router.lan").values, std::vector<std::string>{"192.168.1.1"});
  // The key "geosite:cn,private" becomes two entries that share one server, the first of those
  // listed.
  EXPECT_EQ(p.dns.policy,
            (std::vector<DNSPolicy>{{"GEOSITE:cn", "223.5.5.5"},
                                    {"GEOSITE:private", "223.5.5.5"},
                                    {"corp.example.com", "https://dns.example.com/dns-query"}}));
  EXPECT_THAT(p.fake_ip_filter, ElementsAre("+.lan", "rule-set:ads"));

  // ElementsAre fixes the number and the order of the warnings, so moving an import stage or
  // adding a warning needs a change here. HasSubstr is used where only part of the text is pinned.
  EXPECT_THAT(Lines(r->warnings), ElementsAre(
      // proxies
      "proxy DIRECT | duplicate name", "proxy ss1 | duplicate name",
      HasSubstr("proxy bad | clash proxy \"bad\": "),
      // providers
      "proxy-provider local | only http providers with a url are imported; add this one as a subscription",
      // groups
      "group Proxy | proxy-provider \"local\" not imported; add it as a subscription",
      "group Proxy | member \"Gone\" dropped (not imported)",
      "group LB | sticky-sessions imported as consistent-hashing (by site, not by source and site)",
      "group LB2 | strategy \"random\" imported as round-robin",
      "group Smart | smart option uselightgbm is not imported; Ostrel scores members by recent connections and "
      "health checks",
      "group Smart | smart option prefer-asn is not imported; Ostrel scores members by recent connections and "
      "health checks",
      "group Relay | type \"relay\" imported as select",
      "group Empty | member \"Gone\" dropped (not imported)",
      "group Empty | no member was imported; it rejects traffic until you add some",
      "group <nil> | a group needs a name", "group Auto | duplicate name",
      // dialer proxies
      "proxy chained | dialer-proxy \"direct\" dropped (not imported)",
      "proxy lost | dialer-proxy \"Nowhere\" dropped (not imported)",
      // rule providers
      "rule-provider bin | mrs lists are not supported; use its yaml or text version",
      "rule-provider disk | only http providers with a url are imported",
      // listeners
      HasSubstr("listener open | listens on 0.0.0.0:7921, which other devices can reach, without users"),
      HasSubstr("listener tun1 | type \"tun\" is not supported"),
      "listener dup | port 7920 is Ostrel's listener work", "listener own | port 7890 is Ostrel's listen",
      // sub-rule tables, then the lines that name missing tables
      "sub-rule inner: RULE-SET,bin,REJECT | rule-provider \"bin\" not imported",
      "sub-rule ss1 | name must be letters, digits, - or _, and not a proxy or group's",
      "sub-rule work: SUB-RULE,(NETWORK,udp),inner | sub-rule \"inner\" not imported",
      // rules
      "rule RULE-SET,bin,REJECT | rule-provider \"bin\" not imported",
      "rule SUB-RULE,(NETWORK,tcp),ss1 | sub-rule \"ss1\" not imported",
      "rule IN-NAME,nolistener,DIRECT | listener \"nolistener\" not imported",
      "rule DOMAIN,x.example.org,Missing | policy \"Missing\" not imported", HasSubstr("rule NOSUCH,foo,DIRECT | "),
      // listener references
      "listener byproxy | proxy \"Gone\" not imported: it uses the main rules",
      // DNS
      HasSubstr("hosts bad.lan | "), "nameserver-policy geosite:cn,private | only the first server is used",
      "nameserver-policy rule-set:bin | rule-provider \"bin\" not imported",
      "nameserver-policy nothing.example.com | no server",
      "fake-ip-filter rule-set:bin | rule-provider \"bin\" not imported", HasSubstr("fake-ip-filter bad entry! | ")));

  // What the import let through resolves.
  auto resolved = Resolve(p, [](std::string_view) { return std::span<const node::Node>(); });
  // The lookup passed to Resolve returns no nodes for any name, so the profile must resolve even
  // while its subscription is still empty.
  EXPECT_TRUE(resolved) << resolved.error().message;
  // The emptied group rejects; it never sends traffic out directly.
  EXPECT_THAT(resolved->Group("Empty")->members, ElementsAre("REJECT"));
}

// Only the start of each message is compared, which leaves the YAML reader's own wording free to
// change. The map under proxies is readable YAML, yet it must fail with the same prefix as the
// broken text.
TEST(ClashForImport, Failures) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"proxies: [", "clash yaml: "},
           {"mode: rule\nrules: [MATCH,DIRECT]\n", "clash config has no proxies or proxy-groups"},
           {"proxies: {a: 1}\n", "clash yaml: "},
           {"", "clash config has no proxies or proxy-groups"},
       }) {
    SCOPED_TRACE(c.yaml);
    auto r = ClashForImport(c.yaml);
    // An ASSERT leaves the whole test function, so the cases after a failing one do not run.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, testing::StartsWith(c.message));
  }
}

// Covers what is filled in when parts are missing. Without rules, the first case gets MATCH,A
// after its first group, and the case with no groups gets MATCH,DIRECT. Rules that are present
// stay as written, with no MATCH added. In the first case "direct" becomes DIRECT and the unknown
// member "x" disappears.
TEST(ClashForImport, SmallConfigurations) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string mode;
    std::vector<std::string> rules;
    std::vector<std::string> main_members;
  };
  for (const Case& c : std::vector<Case>{
           // Groups alone import; members keep the built-ins and other groups.
           {"groups only", "proxy-groups:\n  - {name: A, type: select, proxies: [B, direct, x]}\n"
                           "  - {name: B, type: select, proxies: [REJECT-TINYGIF]}\n",
            "", {"MATCH,A"}, {"B", "DIRECT"}},
           {"script mode", "mode: script\nproxy-groups: [{name: A, type: select, proxies: [DIRECT]}]\n", "", {"MATCH,A"},
            {"DIRECT"}},
           {"direct mode", "mode: DIRECT\nproxies: [{name: a, type: socks5, server: 10.0.0.1, port: 1}]\n", "direct",
            {"MATCH,DIRECT"}, {}},
           {"rules kept without MATCH",
            "proxies: [{name: a, type: socks5, server: 10.0.0.1, port: 1}]\nrules: [\"DOMAIN,a.example.com,a\"]\n", "",
            {"DOMAIN,a.example.com,a"}, {}},
       }) {
    SCOPED_TRACE(c.name);
    auto r = ClashForImport(c.yaml);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->profile.mode, c.mode);
    EXPECT_EQ(r->profile.rules, c.rules);
    // Two of the cases have no groups, and groups[0] would then be out of range.
    if (!r->profile.groups.empty()) EXPECT_EQ(r->profile.groups[0].proxies, c.main_members);
  }
}

// A dialer chain that leads back to its start is dropped with a warning, so
// the rest of the configuration still resolves.
TEST(FromClash, DialerLoopsAreDropped) {
  auto r = FromClash(R"(proxies:
  - {name: a, type: socks5, server: 10.0.0.1, port: 1080, dialer-proxy: b}
  - {name: b, type: socks5, server: 10.0.0.2, port: 1080, dialer-proxy: a}
  - {name: c, type: socks5, server: 10.0.0.3, port: 1080, dialer-proxy: G}
  - {name: d, type: socks5, server: 10.0.0.4, port: 1080, dialer-proxy: G}
proxy-groups:
  - {name: G, type: select, proxies: [c, a]}
rules: ["MATCH,G"]
)");
  ASSERT_TRUE(r) << r.error().message;
  // The link from a to b stands, so the one from b back to a would close a loop and is dropped. G
  // contains c, so c cannot dial through G. For d the path runs through G to c or a, then b, and
  // never returns to d, so its link stays.
  EXPECT_EQ(r->profile.via, (std::map<std::string, std::string>{{"a", "b"}, {"d", "G"}}));
  EXPECT_THAT(Lines(r->warnings),
              ElementsAre("proxy b | dialer-proxy \"a\" leads back to the proxy itself; dropped",
                          "proxy c | dialer-proxy \"G\" leads back to the proxy itself; dropped"));
  EXPECT_TRUE(Resolve(r->profile, {})) << Resolve(r->profile, {}).error().message;
}

// Uses the same YAML as the "script mode" case above, where ClashForImport leaves the mode empty;
// FromClash must settle on "rule".
TEST(FromClash, StarterDefaults) {
  auto r = FromClash("mode: script\nproxy-groups: [{name: A, type: select, proxies: [DIRECT]}]\n");
  ASSERT_TRUE(r);
  const Profile starter = StarterProfile();
  EXPECT_EQ(r->profile.mode, "rule");
  EXPECT_EQ(r->profile.test_url, starter.test_url);
  EXPECT_EQ(r->profile.dns.remote, starter.dns.remote);
  EXPECT_EQ(r->profile.dns.direct, starter.dns.direct);
}

// FromClash hands over the rules it read, each as ParseRule reads the line
// the profile holds; a line the import trimmed is left to the resolution.
TEST(FromClash, RulesAsRead) {
  const std::string yaml = R"(proxies:
  - {name: a, type: socks5, server: 10.0.0.1, port: 1080}
rules:
  - DOMAIN-SUFFIX,a.example,a
  - " DOMAIN,b.example,DIRECT "
  - AND,((DOMAIN,c.example),(NETWORK,udp)),REJECT
  - MATCH,a
)";
  auto r = FromClash(yaml);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->profile.rules.size(), 4u);
  ASSERT_EQ(r->rules.size(), 3u);
  EXPECT_EQ(r->rules[0], *ParseRule(r->profile.rules[0]));
  EXPECT_EQ(r->rules[1], *ParseRule(r->profile.rules[2]));
  EXPECT_EQ(r->rules[2], *ParseRule(r->profile.rules[3]));
  // This has to come before the next Resolve, which moves the profile and the rules out of r.
  const auto plain = Resolve(r->profile, {});
  ASSERT_TRUE(plain) << plain.error().message;
  const auto given = Resolve(std::move(r->profile), std::move(r->rules), {});
  ASSERT_TRUE(given) << given.error().message;
  // Handing over the parsed rules may save work but must not change the outcome, even with one
  // rule missing from them.
  EXPECT_EQ(*plain, *given);
  auto imported = ClashForImport(yaml);
  ASSERT_TRUE(imported);
  // ClashForImport returns no parsed rules, so its callers have only the lines in the profile.
  EXPECT_TRUE(imported->rules.empty());
}

// Each case converts a single entry. A refused listener leaves one warning; the last case shows
// that a listener can also be kept with a warning.
TEST(ClashListeners, Cases) {
  struct Case {
    std::string yaml;  // one listener entry
    bool allow_lan;
    std::string listen;  // empty: refused
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"{name: a, type: SOCKS, port: 7930}", false, "127.0.0.1:7930", ""},
           {"{name: a, type: mixed, port: 7930}", true, "", "listens on 0.0.0.0:7930, which other devices"},
           {"{name: a, type: mixed, port: 7930, users: [{username: u, password: p}]}", true, "0.0.0.0:7930", ""},
           {"{name: a, type: mixed, port: 7930, listen: '::1'}", false, "[::1]:7930", ""},
           {"{name: a, type: mixed, port: 0}", false, "", "needs a port"},
           {"{name: a, type: mixed, port: 65536}", false, "", "needs a port"},
           {"{name: a, type: mixed, port: x1}", false, "", "needs a port"},
           {"{name: a, type: mixed, port: 7891}", false, "", "port 7891 is Ostrel's browser_listen"},
           {"{type: mixed, port: 7930}", false, "", "needs a unique name of letters, digits, - or _"},
           {"{name: 'a b', type: mixed, port: 7930}", false, "", "needs a unique name of letters, digits, - or _"},
           {"{name: a, type: redir, port: 7930}", false, "", "type \"redir\" is not supported"},
           {"{name: a, type: mixed, port: 7930, rule: t, proxy: p}", false, "127.0.0.1:7930",
            "has rule and proxy: kept the sub-rule"},
       }) {
    SCOPED_TRACE(c.yaml);
    auto entry = tree::ReadYAML(c.yaml);
    ASSERT_TRUE(entry);
    ConvertedListeners got = ClashListeners({*entry}, c.allow_lan);
    if (c.listen.empty()) {
      EXPECT_TRUE(got.listeners.empty());
    } else {
      ASSERT_EQ(got.listeners.size(), 1u);
      EXPECT_EQ(got.listeners[0].listen, c.listen);
    }
    if (c.reason.empty()) {
      EXPECT_THAT(got.warnings, IsEmpty());
    } else {
      ASSERT_EQ(got.warnings.size(), 1u);
      EXPECT_THAT(got.warnings[0].reason, HasSubstr(c.reason));
    }
  }
  // The item of a nameless entry is its index.
  auto a = tree::ReadYAML("{type: mixed, port: 7930}");
  // Both entries are refused for lack of a name, so the second warning belongs to the second
  // entry, counted from zero.
  EXPECT_EQ(ClashListeners({*a, *a}, false).warnings[1].item, "listeners[1]");
}

// Each pair holds the piece as written, for use in messages, and the form the profile stores.
TEST(ClashPolicyMatches, Pieces) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The geosite prefix carries over to the pieces after the comma, so "private" is read as
  // "geosite:private".
  EXPECT_EQ(ClashPolicyMatches("geosite:cn,private"), (Pairs{{"geosite:cn", "GEOSITE:cn"},
                                                              {"geosite:private", "GEOSITE:private"}}));
  // Blank pieces vanish, "+." is removed, and a pattern with a star gets the WILDCARD prefix,
  // lower case and no final dot. The first half of the pair keeps the original spelling.
  EXPECT_EQ(ClashPolicyMatches(" +.a.example.com , ,*.B.example.com."),
            (Pairs{{"+.a.example.com", "a.example.com"}, {"*.B.example.com.", "WILDCARD:*.b.example.com"}}));
  // Unlike geosite, the rule-set prefix does not carry over: the second piece is a plain domain.
  EXPECT_EQ(ClashPolicyMatches("rule-set:x,y.example.com"),
            (Pairs{{"rule-set:x", "RULE-SET:x"}, {"y.example.com", "y.example.com"}}));
}

TEST(ClashDNS, FakeIPFilterKeepsTheFirst500) {
  std::string yaml = "proxy-groups: [{name: A, type: select, proxies: [DIRECT]}]\ndns:\n  fake-ip-filter:\n";
  // Makes d0 to d501, two more than the limit. d0 to d499 are kept, and d500 and d501 each get
  // their own warning.
  for (int i = 0; i < 502; ++i) yaml += "    - \"+.d" + std::to_string(i) + ".example.com\"\n";
  auto r = ClashForImport(yaml);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->profile.fake_ip_filter.size(), 500u);
  EXPECT_THAT(Lines(r->warnings), ElementsAre("fake-ip-filter +.d500.example.com | only the first 500 entries are kept",
                                              "fake-ip-filter +.d501.example.com | only the first 500 entries are kept"));
}

// Compares the exact text, so renaming a key or changing the order of the fields fails here.
TEST(ImportWarning, JSONKeys) {
  tree::Tree t = tree::Encode(std::vector<ImportWarning>{{"rule x", "why"}}, tree::Form::kJSON);
  EXPECT_EQ(tree::WriteJSON(t), R"([{"item":"rule x","reason":"why"}])");
}

}  // namespace
}  // namespace ostrel::profile
