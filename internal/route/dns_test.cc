/*
 * Runs ExplainDNS on small profiles and compares the whole answer, so that both the chosen stage
 * and its wording are fixed. Make puts the shared nodes in front of a test's own text and resolves
 * the result; Check then runs a table of cases against that one profile. The tests cover input
 * handling, the order of the stages with fake IPs, the fallbacks without them and the JSON form.
 */
#include <map>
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

// The text is appended to kNodes as it stands, so it has to begin with top-level keys of the
// profile.
profile::Resolved Make(std::string_view rest) { return MustResolve(std::string(kNodes) + std::string(rest)); }

// Repeats the text from dns.cc, where the constant is local to that file; a change to one must be
// made in the other.
constexpr std::string_view kDHCP = "the network's DNS server (DHCP)";

TEST(ExplainDNSTest, NormalisationAndFailures) {
  const auto r = Make("mode: rule\nrules:\n  - MATCH,DIRECT\n");
  auto e = ExplainDNS(r, " Host.LAN. ", "");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "host.lan");
  EXPECT_EQ(e->type, "A");
  EXPECT_EQ(ExplainDNS(r, "a.com", "aaaa")->type, "AAAA");

  // The expected messages quote the normalized name, which is why "10.0.0.1." appears without its
  // last dot. The "." and blank rows become empty and fail before the address check.
  for (auto [name, error] : std::vector<std::pair<std::string, std::string>>{
           {".", "name is required"},
           {"   ", "name is required"},
           {"[::1]", "\"[::1]\" is an IP address, not a name"},
           {"10.0.0.1.", "\"10.0.0.1\" is an IP address, not a name"}}) {
    auto f = ExplainDNS(r, name, "A");
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_EQ(f.error().message, error);
  }
}

// Rows fill the fields by position, so a new field belongs at the end or every table must change.
// Rows may stop early: the fields left out are then empty, or false for fake_ip.
struct Case {
  std::string name;
  std::string type;
  std::string step;
  std::string server;
  std::string address;
  std::string via;
  std::string match;
  std::string reason_code;
  std::string reason;  // exact; empty: not compared
  std::vector<std::string> hosts;
  bool fake_ip = false;
  std::vector<std::string> uncertain;
};

void Check(const profile::Resolved& r, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same expectations below.
    SCOPED_TRACE(c.name + " " + c.type);
    auto e = ExplainDNS(r, c.name, c.type);
    // A failure here returns from Check and skips the remaining rows, since the lines below
    // dereference the result; the EXPECT lines let the other fields and rows be compared.
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->step, c.step);
    EXPECT_EQ(e->server, c.server);
    EXPECT_EQ(e->address, c.address);
    EXPECT_EQ(e->via, c.via);
    EXPECT_EQ(e->match, c.match);
    EXPECT_EQ(e->reason_code, c.reason_code);
    if (!c.reason.empty()) {
      EXPECT_EQ(e->reason, c.reason);
    }
    EXPECT_EQ(e->hosts, c.hosts);
    EXPECT_EQ(e->fake_ip, c.fake_ip);
    EXPECT_EQ(e->uncertain, c.uncertain);
  }
}

TEST(ExplainDNSTest, FakeIPInUse) {
  // The profile sets no dns.direct, so the direct resolver is "system", which tun turns into the
  // DHCP text seen in the rows below.
  const auto r = Make(R"(mode: rule
tun: true
dns:
  remote: [https://1.1.1.1/dns-query]
  hosts:
    nas.home.test: 10.0.0.2
    printer.test: 10.0.0.9
    +.cdn.test: edge.example
  policy:
    - match: GEOSITE:cn
      server: 223.5.5.5
    - match: +.corp.test
      server: 10.1.1.1
    - match: +.remote.test
      server: remote
    - match: +.direct.test
      server: direct
groups:
  - name: Proxy
    type: select
    proxies: [HK1, JP1]
rules:
  - GEOSITE,private,DIRECT
  - DOMAIN-SUFFIX,cn.example,DIRECT
  - DOMAIN-SUFFIX,proxied.example,Proxy
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - GEOIP,CN,DIRECT
  - MATCH,Proxy
)");
  // The GEOSITE policy stands first in dns.policy, so each query that gets past the hosts stage
  // records it, even when a later policy decides.
  const std::vector<std::string> geosite_policy = {"dns.policy GEOSITE:cn (needs rule-set data)"};
  // Expected for names that also get as far as the DIRECT rules, where the GEOSITE rule is noted
  // before the domain rules are tried.
  const std::vector<std::string> geosite_both = {"dns.policy GEOSITE:cn (needs rule-set data)",
                                                 "GEOSITE,private,DIRECT (needs rule-set data)"};
  Check(r, {
      {"nas.home.test", "A", "hosts", "hosts", "", "", "nas.home.test", "hosts", "dns.hosts maps nas.home.test",
       {"10.0.0.2"}},
      {"nas.home.test", "AAAA", "hosts", "hosts", "", "", "nas.home.test", "hosts-empty",
       "dns.hosts maps nas.home.test; it has no AAAA records, so the answer is empty"},
      {"nas.home.test", "MX", "hosts", "hosts", "", "", "nas.home.test", "hosts-empty",
       "dns.hosts maps nas.home.test; it has no MX records, so the answer is empty"},
      {"img.cdn.test", "A", "alias", "fake-ip", "", "", "+.cdn.test", "alias",
       "dns.hosts maps +.cdn.test to edge.example: the app gets a fake IP and connections go to edge.example", {},
       true},
      {"img.cdn.test", "TXT", "final", "remote", "https://1.1.1.1/dns-query", "Proxy", "", "final",
       "no hosts entry, dns.policy or rule decides, so the remote resolver answers; connections to it go to "
       "edge.example (dns.hosts)",
       {}, false, geosite_both},
      {"a.corp.test", "A", "policy", "10.1.1.1", "10.1.1.1", "", "corp.test", "policy",
       "dns.policy sends corp.test to its own server", {}, false, geosite_policy},
      {"a.remote.test", "A", "policy", "remote", "https://1.1.1.1/dns-query", "Proxy", "remote.test", "policy", "",
       {}, false, geosite_policy},
      {"a.direct.test", "A", "policy", "direct", std::string(kDHCP), "", "direct.test", "policy", "", {}, false,
       geosite_policy},
      {"printer.lan", "A", "local", "direct", std::string(kDHCP), "", ".lan", "local",
       "a local name keeps its real address", {}, false, geosite_policy},
      {"box.tail1234.ts.net", "A", "local", "direct", std::string(kDHCP), "", ".ts.net", "local", "", {}, false,
       geosite_policy},
      {"www.cn.example", "A", "direct", "direct", std::string(kDHCP), "", "DOMAIN-SUFFIX,cn.example,DIRECT",
       "direct-rule", "a rule sends it direct, so the direct resolver answers", {}, false, geosite_both},
      {"www.proxied.example", "A", "ip-check", "direct", std::string(kDHCP), "", "GEOIP,CN,DIRECT", "ip-check", "",
       {}, false, geosite_both},
      {"www.proxied.example", "TXT", "final", "remote", "https://1.1.1.1/dns-query", "Proxy", "", "final", "", {},
       false, geosite_both},
  });
  // Case has no field for reason_args, so they are compared separately.
  auto args = ExplainDNS(r, "www.proxied.example", "A");
  EXPECT_EQ(args->reason_args, (std::map<std::string, std::string>{{"rule", "GEOIP,CN,DIRECT"}}));
}

TEST(ExplainDNSTest, WithoutFakeIP) {
  // With neither a remote resolver nor fake IPs, the stage for DIRECT rules is skipped: a.cn ends
  // at "final" although DOMAIN,a.cn,DIRECT would match it.
  const auto plain = Make("mode: rule\ndns:\n  direct: [223.5.5.5]\nrules:\n  - DOMAIN,a.cn,DIRECT\n  - MATCH,DIRECT\n");
  Check(plain, {
      {"a.cn", "A", "final", "direct", "223.5.5.5", "", "", "final",
       "no hosts entry, dns.policy or rule decides, so the direct resolver answers"},
  });

  // No remote list is given, so a policy naming "remote" ends at the direct resolver. Without tun
  // its address stays "system".
  const auto remote_policy = Make(R"(mode: rule
dns:
  policy:
    - match: +.x.test
      server: remote
rules:
  - MATCH,DIRECT
)");
  Check(remote_policy, {{"a.x.test", "A", "policy", "direct", "system", "", "x.test", "policy", ""}});

  // In global mode neither the DIRECT rule nor the IP-CIDR rule is consulted, so the A query gets
  // a fake IP straight away. The TXT query can't get one and goes to the direct resolver, as no
  // remote is set.
  const auto global = Make(R"(mode: global
tun: true
rules:
  - DOMAIN,a.cn,DIRECT
  - IP-CIDR,10.0.0.0/8,DIRECT
)");
  Check(global, {
      {"a.cn", "A", "fake-ip", "fake-ip", "", "", "", "fake-ip",
       "enhanced mode answers with a fake IP; the line resolves the name at its end", {}, true},
      {"a.cn", "TXT", "final", "direct", std::string(kDHCP), "", "", "final", ""},
  });
  auto fake = ExplainDNS(global, "a.cn", "A");
  // The fake-IP answer cites no rule, suffix or server, so it has no arguments to report.
  EXPECT_THAT(fake->reason_args, IsEmpty());

  // A "system" remote returns before the policy is worked out, so via is empty although MATCH
  // names HK1.
  const auto system_remote = Make("mode: rule\ntun: true\ndns:\n  remote: [system]\nrules:\n  - MATCH,HK1\n");
  Check(system_remote, {{"x.test", "TXT", "final", "remote", std::string(kDHCP), "", "", "final", ""}});
}

TEST(ExplainDNSTest, JSONKeys) {
  const auto r = Make("mode: rule\nrules:\n  - MATCH,DIRECT\n");
  auto e = ExplainDNS(r, "x.test", "");
  ASSERT_TRUE(e.has_value());
  // Compares the exact string, which fixes the order of the keys and the omission of empty fields
  // such as match, via and hosts, while a false fake_ip is still written.
  EXPECT_EQ(tree::WriteJSON(tree::Encode(*e, tree::Form::kJSON)),
            "{\"name\":\"x.test\",\"type\":\"A\",\"step\":\"final\",\"server\":\"direct\",\"address\":\"system\","
            "\"reason\":\"no hosts entry, dns.policy or rule decides, so the direct resolver answers\","
            "\"reason_code\":\"final\",\"reason_args\":{\"server\":\"direct\"},\"fake_ip\":false}");
}

}  // namespace
}  // namespace ostrel::route
