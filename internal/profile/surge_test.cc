/*
 * Runs small Surge configurations through the importer and compares the resulting profile, its
 * warnings or its error text with exact expectations. The large kConf sample mixes entries that
 * import with entries that must be left out, and one test checks both sides from a single result.
 * The remaining tests use short inline configurations for the fatal errors, the added final rule,
 * loops of underlying proxies and the defaults that FromSurge fills in.
 */
#include "internal/profile/surge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/profile/starter.h"

namespace ostrel::profile {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Joins item and reason into one string per warning, in the order given, so a change in either
// part or in the sequence fails the comparison.
std::vector<std::string> Lines(const std::vector<ImportWarning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.item + " | " + w.reason);
  return out;
}

constexpr std::string_view kConf = R"([General]
dns-server = system, 223.5.5.5, ftp://bad.example.com
proxy-test-url = http://cp.example.com/204
loglevel = notify
[Proxy]
hk = ss, 10.0.0.1, 8388, encrypt-method=aes-128-gcm, password=pw1, tfo=true
chain = socks5, 10.0.0.2, 1080, underlying-proxy=hk
deep = socks5, 10.0.0.3, 1080, underlying-proxy=Dropped
deeper = socks5, 10.0.0.4, 1080, underlying-proxy=deep
DIRECT = socks5, 10.0.0.5, 1080
hk = socks5, 10.0.0.6, 1080
[Proxy Group]
Proxy = select, hk, chain, Auto, deep, reject-tinygif, REJECT-200, policy-path=https://sub.example.com/x, update-interval=3600
Auto = url-test, hk, interval=600, tolerance=50, timeout=2.5, hidden=true
FB = fallback, hk, timeout=2.5
Dropped = select, hk, interval=0
Subs = select, policy-path=https://sub.example.com/y
Local = select, hk, policy-path=/etc/list.txt
Lost = select, deeper, nothing
hk = select, DIRECT
Odd = relay, hk
[Rule]
DOMAIN-SUFFIX,example.com,Proxy
RULE-SET,https://lists.example.com/a.list,Proxy
DOMAIN-SET,https://lists.example.com/b.list,REJECT
RULE-SET,https://lists.example.com/a.list,DIRECT
RULE-SET,LAN,DIRECT
DOMAIN-SET,/etc/local.list,DIRECT
USER-AGENT,Foo*,REJECT
DOMAIN,a.example.com,Nowhere
DOMAIN,b.example.com,REJECT-TINYGIF
FINAL,Proxy
DOMAIN,after.example.com,DIRECT
[Host]
nas.lan = 192.168.1.5
*.corp.example.com = server:10.0.0.53
mixed.lan = 10.0.0.1, other.example.com
[MITM]
hostname = *.example.com
)";

TEST(SurgeForImport, EveryPartOfAConfiguration) {
  auto r = SurgeForImport(kConf);
  // Fatal on failure, because everything below reads the profile through r.
  ASSERT_TRUE(r) << r.error().message;
  const Profile& p = r->profile;
  EXPECT_TRUE(p.mode.empty());
  EXPECT_EQ(p.listen, "127.0.0.1:7890");
  EXPECT_EQ(p.test_url, "http://cp.example.com/204");
  EXPECT_EQ(p.dns.direct, (std::vector<std::string>{"system", "223.5.5.5"}));
  std::vector<std::string> proxies;
  for (const auto& e : p.proxies) proxies.push_back(e.node.name);
  EXPECT_THAT(proxies, ElementsAre("hk", "chain"));
  EXPECT_EQ(p.via, (std::map<std::string, std::string>{{"chain", "hk"}}));

  std::vector<std::string> groups;
  for (const auto& g : p.groups) groups.push_back(g.name);
  EXPECT_THAT(groups, ElementsAre("Proxy", "Auto", "FB", "Subs", "Local", "Lost"));
  // The last three members listed, deep, reject-tinygif and REJECT-200, leave a single REJECT and
  // two warnings.
  EXPECT_THAT(p.groups[0].proxies, ElementsAre("hk", "chain", "Auto", "REJECT"));
  EXPECT_THAT(p.groups[0].use, ElementsAre("Surge subscription 1"));
  EXPECT_EQ(p.groups[1].interval, "10m0s");
  EXPECT_EQ(p.groups[1].tolerance, 50);
  EXPECT_EQ(p.groups[1].timeout, 0);  // url-test takes no timeout
  // The configured 2.5 is in seconds and is stored in milliseconds, so the fraction is kept.
  EXPECT_EQ(p.groups[2].timeout, 2500);
  EXPECT_TRUE(p.groups[3].proxies.empty());  // its subscription fills it
  // Neither deeper nor nothing exists as a policy, so REJECT takes the place of the empty member
  // list.
  EXPECT_THAT(p.groups[5].proxies, ElementsAre("REJECT"));
  // Fatal, since both entries are indexed below. Local adds no subscription, as its policy-path is
  // a file path.
  ASSERT_EQ(p.subscriptions.size(), 2u);
  EXPECT_EQ(p.subscriptions[0], (Subscription{.name = "Surge subscription 1", .url = "https://sub.example.com/x",
                                              .interval = "1h0m0s"}));
  EXPECT_EQ(p.subscriptions[1].interval, "24h");

  // Two rules name a.list, yet it makes one rule set that both refer to.
  ASSERT_EQ(p.rule_sets.size(), 2u);
  EXPECT_EQ(p.rule_sets[0], (RuleSet{"Surge list 1", "https://lists.example.com/a.list", "list", ""}));
  EXPECT_EQ(p.rule_sets[1].name, "Surge list 2");
  // FINAL becomes MATCH and closes the list, so the DOMAIN line after it is skipped.
  // REJECT-TINYGIF keeps its name in a rule, whereas a group member of that kind ends up as plain
  // REJECT.
  EXPECT_THAT(p.rules, ElementsAre("DOMAIN-SUFFIX,example.com,Proxy", "RULE-SET,Surge list 1,Proxy",
                                   "RULE-SET,Surge list 2,REJECT", "RULE-SET,Surge list 1,DIRECT",
                                   "DOMAIN,b.example.com,REJECT-TINYGIF", "MATCH,Proxy"));
  EXPECT_EQ(p.dns.hosts.at("nas.lan").values, std::vector<std::string>{"192.168.1.5"});
  // The leading "*." is gone from the domain and "server:" from the address.
  EXPECT_EQ(p.dns.policy, (std::vector<DNSPolicy>{{"corp.example.com", "10.0.0.53"}}));

  // Warnings do not follow line order: proxy and group lines come first, then the links between
  // them, and only then General, Rule, Host and MITM. A skipped proxy is reported before the
  // groups that lose it as a member.
  EXPECT_THAT(Lines(r->warnings),
              ElementsAre("[proxy] line 6 | tfo is not imported", "[proxy] line 10 | duplicate proxy name",
                          "[proxy] line 11 | duplicate proxy name",
                          "[proxy group] line 14 | group parameter hidden is not imported",
                          "[proxy group] line 16 | invalid interval",
                          "[proxy group] line 18 | policy-path requires an HTTP(S) URL; local files are not imported",
                          "[proxy group] line 20 | duplicate policy name",
                          "[proxy group] line 21 | unsupported group type",
                          "proxy deep | underlying policy was not imported; proxy skipped",
                          "proxy deeper | underlying policy was not imported; proxy skipped",
                          "group Proxy | member not imported", "group Proxy | member not imported",
                          "group Lost | member not imported", "group Lost | member not imported",
                          "group Lost | empty group rejects traffic until configured",
                          "[general] line 2 | unsupported DNS server",
                          "[general] line 4 | General setting loglevel is not imported",
                          "[rule] line 27 | rule list requires an HTTP(S) URL",
                          "[rule] line 28 | unsupported or invalid rule (including its options)",
                          "[rule] line 29 | USER-AGENT requires MITM, which Ostrel does not support; use "
                          "PROCESS-NAME, DOMAIN or IN-USER",
                          "[rule] line 30 | rule policy was not imported", "[rule] line 33 | rule after FINAL skipped",
                          "[host] line 37 | unsupported Host mapping",
                          "[mitm] line 39 | section is not supported; entry skipped"));
}

// Each case ends the import with an error instead of a warning: no section header at all, a line
// without an equals sign, rules with no proxy or group beside them, and a header that is never
// closed.
TEST(SurgeForImport, Failures) {
  struct Case {
    std::string conf;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"just some words = here\n", "not a Surge configuration"},
           {"[General]\nno equals sign\n", "line 2: expected name = value"},
           {"[Rule]\nDOMAIN,a.example.com,DIRECT\n", "Surge configuration has no supported proxies or groups"},
           {"[Proxy\n", "line 1: invalid section"},
       }) {
    SCOPED_TRACE(c.conf);
    auto r = SurgeForImport(c.conf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The dns-failed option makes the FINAL line unusable, so no final rule is left. The added MATCH
// points at a, the only proxy, and not at the DIRECT of the dropped line.
TEST(SurgeForImport, DefaultFinalRule) {
  auto r = SurgeForImport("[Proxy]\na = socks5, 10.0.0.1, 1080\n[Rule]\nFINAL,DIRECT,dns-failed\n");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->profile.rules, ElementsAre("MATCH,a"));
  EXPECT_THAT(Lines(r->warnings), ElementsAre(HasSubstr("unsupported or invalid rule"),
                                              "[rule] | missing FINAL; added a default MATCH policy"));
}

// A cascade back to its start is cut with a warning; the rest is kept.
TEST(SurgeForImport, CascadeLoopsAreCut) {
  // Only b's link back to a is cut, since a to b to a would never end. b itself stays, and c still
  // runs through a and then b.
  auto r = SurgeForImport(
      "[Proxy]\na = socks5, 10.0.0.1, 1080, underlying-proxy=b\nb = socks5, 10.0.0.2, 1080, underlying-proxy=a\n"
      "c = socks5, 10.0.0.3, 1080, underlying-proxy=a\n[Rule]\nFINAL,c\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->profile.via, (std::map<std::string, std::string>{{"a", "b"}, {"c", "a"}}));
  EXPECT_THAT(Lines(r->warnings), ElementsAre("proxy b | underlying-proxy leads back to the proxy itself; dropped"));
}

TEST(FromSurge, Defaults) {
  auto r = FromSurge("[Proxy]\na = socks5, 10.0.0.1, 1080\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->profile.mode, "rule");
  EXPECT_EQ(r->profile.test_url, StarterProfile().test_url);
  EXPECT_TRUE(r->profile.dns.remote.empty());
}

}  // namespace
}  // namespace ostrel::profile
