// The DNS section.

#include "internal/compile/compiler.h"
#include "internal/compile/testutil.h"

namespace ostrel::compile {
namespace {

using testutil::JSON;
using testutil::Linux;
using testutil::MustCompile;
using testutil::Plain;
using testutil::Tagged;
using tree::Tree;

// Calls DNSServer directly with the tag "t", so no profile is compiled and the expected objects
// hold what the address alone decides.
TEST(DNSServerTest, Forms) {
  struct Case {
    std::string address;
    // The first character decides how this is read: a leading quote makes it a JSON string with
    // the error message, a brace makes it the expected server object. It must not be empty, since
    // the loop calls front on it.
    std::string server;  // or the failure
  };
  // What an address leaves out stays out: dns.test has no port, so the result has no server_port.
  // A host that is a name gets domain_resolver dns-direct, as it must be looked up before it can
  // be asked, while an IP literal needs none. For https the path /dns-query is dropped but /custom
  // is kept, and the quic row loses its user, path and query.
  const Case cases[] = {
      {"system", R"({"type":"local","tag":"t"})"},
      {"local", R"({"type":"local","tag":"t"})"},
      {"10.1.1.1:5353", R"({"type":"udp","tag":"t","server":"10.1.1.1","server_port":5353})"},
      {"dns.test", R"({"type":"udp","tag":"t","server":"dns.test","domain_resolver":"dns-direct"})"},
      {"tls://[2001:db8::1]:853", R"({"type":"tls","tag":"t","server":"2001:db8::1","server_port":853})"},
      {"HTTPS://doh.test/dns-query",
       R"({"type":"https","tag":"t","server":"doh.test","domain_resolver":"dns-direct"})"},
      {"https://doh.test/custom",
       R"({"type":"https","tag":"t","server":"doh.test","path":"/custom","domain_resolver":"dns-direct"})"},
      {"h3://1.1.1.1/q", R"({"type":"h3","tag":"t","server":"1.1.1.1","path":"/q"})"},
      {"quic://u:p@1.1.1.1:853/ignored?x=1", R"({"type":"quic","tag":"t","server":"1.1.1.1","server_port":853})"},
      {"sdns://AQcAAAAAAAAA",
       R"("dns server \"sdns://AQcAAAAAAAAA\": scheme \"sdns\", want udp, tcp, tls, https, quic or h3")"},
  };
  for (const auto& c : cases) {
    auto got = DNSServer("t", c.address);
    if (c.server.front() == '"') {
      ASSERT_FALSE(got.has_value()) << c.address;
      EXPECT_EQ(nlohmann::json(got.error().message), JSON(c.server));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().message;
    EXPECT_EQ(Plain(*got), JSON(c.server)) << c.address;
  }
  // The bracket is not closed, so the host can't be read. Only the prefix that quotes the address
  // is compared, which leaves the wording of the reason free to change.
  auto bad = DNSServer("t", "udp://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("dns server \"udp://[::1\": ")) << bad.error().message;
}

TEST(DNSTest, RemoteServerAndDetour) {
  // Appended to each case's YAML, so the cases must not define proxies or groups themselves. Proxy
  // is the only group.
  constexpr std::string_view kNodes = R"(
proxies:
    - {name: n, type: socks, server: 192.0.2.1, port: 1080}
groups:
    - {name: Proxy, type: select, proxies: [n]}
)";
  struct Case {
    std::string yaml;
    std::string detour;  // empty: none
  };
  // The detour follows where unmatched traffic goes: MATCH,Proxy gives Proxy, while MATCH,DIRECT,
  // no rules and a global REJECT give none. Global mode without a named choice falls to Proxy, the
  // one group.
  const Case cases[] = {
      {"mode: rule\ndns:\n    remote: [8.8.8.8]\nrules: ['MATCH,Proxy']\n", "Proxy"},
      {"mode: rule\ndns:\n    remote: [8.8.8.8]\nrules: ['MATCH,DIRECT']\n", ""},
      {"mode: rule\ndns:\n    remote: [8.8.8.8]\n", ""},
      {"mode: global\nglobal: REJECT\ndns:\n    remote: [8.8.8.8]\n", ""},
      {"mode: global\ndns:\n    remote: [8.8.8.8]\n", "Proxy"},
  };
  for (const auto& c : cases) {
    Result r = MustCompile(c.yaml + std::string(kNodes));
    // dns-direct takes index 0, which puts the remote server at 1.
    const Tree& remote = r.config["dns"]["servers"][1];
    EXPECT_EQ(remote["tag"], "dns-remote") << c.yaml;
    // An absent detour reads as the empty string, matching how the cases write none.
    EXPECT_EQ(remote.value("detour", ""), c.detour) << c.yaml;
    EXPECT_EQ(r.config["dns"]["final"], "dns-remote");
  }

  // A system remote with TUN becomes DHCP, which is not local and so gets the detour.
  Result dhcp =
      MustCompile("mode: rule\ntun: true\ndns:\n    remote: [system]\nrules: ['MATCH,Proxy']\n" + std::string(kNodes));
  EXPECT_EQ(Plain(dhcp.config["dns"]["servers"][1]), JSON(R"({"type":"dhcp","tag":"dns-remote","detour":"Proxy"})"));
  // Without tun the same remote stays local, and it carries no detour even though the last rule
  // sends traffic to Proxy.
  Result local = MustCompile("mode: rule\ndns:\n    remote: [system]\nrules: ['MATCH,Proxy']\n" + std::string(kNodes));
  EXPECT_EQ(Plain(local.config["dns"]["servers"][1]), JSON(R"({"type":"local","tag":"dns-remote"})"));

  // No remote is made up when the profile names none, so dns-direct has to serve as the final
  // server too.
  Result no_remote = MustCompile("mode: rule\n");
  EXPECT_EQ(Plain(no_remote.config["dns"]), JSON(R"({"servers":[{"type":"local","tag":"dns-direct"}],
      "final":"dns-direct","strategy":"prefer_ipv4"})"));
}

TEST(DNSTest, PolicyServers) {
  // fake_ip is off because tun would otherwise add a dns-fake server to the count checked below.
  Result r = MustCompile(R"(
mode: rule
tun: true
fake_ip: false
dns:
    remote: [tls://1.1.1.1]
    policy:
        - match: a.test
          server: 10.0.0.53
        - match: b.test
          server: 10.0.0.53
        - match: c.test
          server: local
        - match: d.test
          server: remote
        - match: e.test
          server: direct
)");
  const Tree& servers = r.config["dns"]["servers"];
  // The four are dns-direct, dns-remote and two policy servers. a.test and b.test give the same
  // address and so share dns-policy-1, while the words remote and direct reuse existing servers.
  // The assertion ends the test before indices 2 and 3 are read from a shorter list.
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(Plain(servers[2]), JSON(R"({"type":"udp","tag":"dns-policy-1","server":"10.0.0.53"})"));
  // Under tun a local policy server turns into DHCP, as a system remote does.
  EXPECT_EQ(Plain(servers[3]), JSON(R"({"type":"dhcp","tag":"dns-policy-2"})"));
  std::vector<std::string> tags;
  // A rule without a server would add an empty tag and fail the comparison, so this also checks
  // that each rule names one and that the rules keep the policy order.
  for (const auto& rule : r.config["dns"]["rules"]) tags.push_back(rule.value("server", ""));
  EXPECT_EQ(tags,
            (std::vector<std::string>{"dns-policy-1", "dns-policy-1", "dns-policy-2", "dns-remote", "dns-direct"}));

  // Resolution refuses such servers first; the compiler refuses them too.
  profile::Resolved bad =
      testutil::ResolveYAML("mode: rule\ndns:\n    policy:\n        - {match: a.test, server: direct}\n");
  // Written in after resolution, so that the value reaches CoreConfig. The index in the expected
  // message is the entry's place in the policy list, counted from 0.
  bad.profile.dns.policy[0].server = "ftp://x.test";
  auto got = CoreConfig(bad, Linux());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "dns.policy[0]: dns server \"ftp://x.test\": scheme \"ftp\", want udp, tcp, tls, https, quic or h3");
}

// A node whose ECH configuration comes from a name's HTTPS record asked of
// a DoH server: the server once, a rule for each name, and a server that
// does not read is a warning, not a failed compile.
TEST(DNSTest, ECHResolvers) {
  // Nodes a and b give the same resolver with different query names, and c gives one with a scheme
  // that DNSServer refuses.
  Result r = MustCompile(R"(mode: rule
proxies:
    - name: a
      type: trojan
      server: a.example
      port: 443
      password: p
      tls: {enabled: true, ech: {enabled: true, query_server_name: ech.example, resolver: "https://doh.example/dns-query"}}
    - name: b
      type: trojan
      server: b.example
      port: 443
      password: p
      tls: {enabled: true, ech: {enabled: true, query_server_name: other.example, resolver: "https://doh.example/dns-query"}}
    - name: c
      type: trojan
      server: c.example
      port: 443
      password: p
      tls: {enabled: true, ech: {enabled: true, query_server_name: bad.example, resolver: "ftp://doh.example"}}
)");
  const Tree& servers = r.config["dns"]["servers"];
  EXPECT_EQ(Plain(Tagged(servers, "dns-ech-1")),
            JSON(R"({"type":"https","tag":"dns-ech-1","server":"doh.example","domain_resolver":"dns-direct"})"));
  // The shared resolver takes number 1 and the one of c yields no server, so number 2 is not given
  // out.
  EXPECT_TRUE(Tagged(servers, "dns-ech-2").empty());
  std::vector<nlohmann::json> ech_rules;
  for (const auto& rule : r.config["dns"]["rules"]) {
    // Rules for other servers are skipped, so the comparison holds whatever else the compiler
    // writes, yet it still fixes the order: the name of a before that of b.
    if (rule.value("server", "").starts_with("dns-ech-")) ech_rules.push_back(Plain(rule));
  }
  EXPECT_EQ(ech_rules, (std::vector<nlohmann::json>{JSON(R"({"domain":["ech.example"],"server":"dns-ech-1"})"),
                                                    JSON(R"({"domain":["other.example"],"server":"dns-ech-1"})")}));
  bool warned = false;
  // The flag stays set after one match, so other warnings may stand before or after this one.
  for (const auto& w : r.warnings) warned = warned || w.starts_with("node \"c\": ECH resolver: ");
  EXPECT_TRUE(warned);
}

TEST(DNSTest, HostsAnswers) {
  // The two entries cover both name forms: '+.' stands for the name and everything below it, with
  // an address of each family, while only4.lan is an exact name with IPv4 alone.
  Result r = MustCompile(
      "mode: rule\ndns:\n    hosts:\n        '+.svc.lan': [10.0.0.2, 'fd00::2']\n"
      "        only4.lan: 10.0.0.3\n");
  // The exact name comes first although the profile lists it second. Its AAAA rule has no answer,
  // so such a query ends there with an empty reply instead of going to a server. The '+.' entry
  // needs separate rules for svc.lan and for its subdomains because the records differ in owner
  // name. The closing rule has no query_type and catches the remaining types; placed earlier, it
  // would hide the address rules.
  EXPECT_EQ(Plain(r.config["dns"]["rules"]), JSON(R"([
      {"domain":["only4.lan"],"query_type":["A"],"action":"predefined","answer":["only4.lan. 60 IN A 10.0.0.3"]},
      {"domain":["only4.lan"],"query_type":["AAAA"],"action":"predefined"},
      {"domain":["svc.lan"],"query_type":["A"],"action":"predefined","answer":["svc.lan. 60 IN A 10.0.0.2"]},
      {"domain":["svc.lan"],"query_type":["AAAA"],"action":"predefined","answer":["svc.lan. 60 IN AAAA fd00::2"]},
      {"domain_suffix":[".svc.lan"],"query_type":["A"],"action":"predefined","answer":["*.svc.lan. 60 IN A 10.0.0.2"]},
      {"domain_suffix":[".svc.lan"],"query_type":["AAAA"],"action":"predefined",
       "answer":["*.svc.lan. 60 IN AAAA fd00::2"]},
      {"domain":["only4.lan"],"domain_suffix":["svc.lan"],"action":"predefined"}])"));
}

TEST(DNSTest, FakeIPRanges) {
  Result ipv6_off = MustCompile("mode: rule\ntun: true\nipv6: false\n");
  EXPECT_EQ(Plain(ipv6_off.config["dns"]["servers"][1]),
            JSON(R"({"type":"fakeip","tag":"dns-fake","inet4_range":"198.18.0.0/15"})"));
  EXPECT_EQ(ipv6_off.config["dns"]["strategy"], "ipv4_only");

  // The no_ipv6 option drops the IPv6 fake range just as ipv6: false does, but leaves the strategy
  // at prefer_ipv4. The fake rule still takes AAAA queries.
  CoreConfigOptions o = Linux();
  o.no_ipv6 = true;
  Result no_ipv6 = MustCompile("mode: rule\ntun: true\n", o);
  EXPECT_FALSE(no_ipv6.config["dns"]["servers"][1].contains("inet6_range"));
  EXPECT_EQ(no_ipv6.config["dns"]["strategy"], "prefer_ipv4");
  // No IP rule: the fake rule follows at once.
  EXPECT_EQ(Plain(no_ipv6.config["dns"]["rules"].back()),
            JSON(R"({"query_type":["A","AAAA"],"server":"dns-fake","rewrite_ttl":30})"));
  EXPECT_EQ(no_ipv6.config["dns"]["rules"].size(), 2u);

  // Hosts aliases answer from the fake range too.
  Result alias = MustCompile("mode: rule\ntun: true\ndns:\n    hosts:\n        v.test: edge.test\n");
  // The alias points to a name, not an address, so it gets no predefined answer; its rule comes
  // first and names v.test, not edge.test.
  EXPECT_EQ(Plain(alias.config["dns"]["rules"][0]),
            JSON(R"({"domain":["v.test"],"query_type":["A","AAAA"],"server":"dns-fake","rewrite_ttl":30})"));
}

TEST(DNSTest, RealAddressCheck) {
  CoreConfigOptions o = Linux();
  // ASN 64500 has a local rule set and 64501 has none, so the OR rule below refers to a set
  // without a local file.
  o.local_rule_sets = {{"__ostrel_ip_asn_64500", {"/r/asn.json", "source"}}};
  Result r = MustCompile(R"(
mode: rule
tun: true
rules:
    - AND,((DOMAIN,a.test),(IP-CIDR,10.0.0.0/8)),REJECT
    - AND,((DOMAIN,b.test),(IP-CIDR,10.0.0.0/8,no-resolve)),REJECT
    - OR,((IP-ASN,64501),(IP-CIDR,10.1.0.0/16)),REJECT
    - IP-ASN,64500,REJECT
    - GEOIP,CN,REJECT
)",
                         o);
  const Tree& rules = r.config["dns"]["rules"];
  std::vector<nlohmann::json> tail;
  // The subtraction is unsigned: with fewer than five rules it wraps to a huge index, the loop
  // does not run, and the comparison fails on an empty list.
  for (std::size_t i = rules.size() - 5; i < rules.size(); ++i) tail.push_back(Plain(rules[i]));
  EXPECT_EQ(tail, (std::vector<nlohmann::json>{
                      JSON(R"({"query_type":["A","AAAA"],"action":"evaluate","server":"dns-direct"})"),
                      JSON(R"({"type":"logical","mode":"or","rules":[{"ip_cidr":"10.0.0.0/8","match_response":true}],
                               "action":"respond"})"),
                      JSON(R"({"rule_set":"asn-64500","match_response":true,"action":"respond"})"),
                      JSON(R"({"rule_set":"geoip-cn","match_response":true,"action":"respond"})"),
                      JSON(R"({"query_type":["A","AAAA"],"server":"dns-fake","rewrite_ttl":30})")}));
}

TEST(DNSTest, CachingOffForTheTailnetResolver) {
  Tree dns = JSON(R"({"servers":[{"type":"ostrel-tailscale-dns","tag":"ts","server":"100.100.100.100"},
      {"type":"https","tag":"doh","server":"doh.test","domain_resolver":"ts"}],
      "final":"ts","rules":[{"domain":"a.test","server":"ts"},{"domain":"b.test","server":"doh"}]})");
  Tree route = JSON(R"({"rules":[{"action":"resolve","server":"ts"},{"action":"resolve"}],
      "default_domain_resolver":{"server":"dns-direct"}})");
  // Both trees are changed in place. The final entry is a bare tag with no room for the flags, so
  // a last rule whose regex matches every name sends the remaining queries to ts with them. The
  // b.test rule stays as it was, since it asks doh.
  ConfigureQuad100Caching(dns, route);
  EXPECT_EQ(Plain(dns["rules"]), JSON(R"([
      {"domain":"a.test","server":"ts","disable_cache":true,"disable_optimistic_cache":true},
      {"domain":"b.test","server":"doh"},
      {"domain_regex":"^","server":"ts","disable_cache":true,"disable_optimistic_cache":true}])"));
  // A resolver given as a bare tag has to become an object to hold the flags.
  EXPECT_EQ(Plain(dns["servers"][1]["domain_resolver"]),
            JSON(R"({"server":"ts","disable_cache":true,"disable_optimistic_cache":true})"));
  EXPECT_EQ(Plain(route["rules"]), JSON(R"([
      {"action":"resolve","server":"ts","disable_cache":true,"disable_optimistic_cache":true},
      {"action":"resolve"}])"));
  // The default resolver gets the flags although it names dns-direct, unlike the resolve rule
  // above that names no server.
  EXPECT_EQ(Plain(route["default_domain_resolver"]),
            JSON(R"({"server":"dns-direct","disable_cache":true,"disable_optimistic_cache":true})"));

  Tree plain_dns = JSON(R"({"servers":[{"type":"udp","tag":"u","server":"1.1.1.1"}],"final":"u"})");
  Tree plain_route = JSON(R"({"default_domain_resolver":{"server":"dns-direct"}})");
  // Copied first because the call edits its arguments; with no such resolver among the servers,
  // nothing may change.
  const Tree before = plain_route;
  ConfigureQuad100Caching(plain_dns, plain_route);
  EXPECT_EQ(plain_route, before);
  EXPECT_FALSE(plain_dns.contains("rules"));
}

}  // namespace
}  // namespace ostrel::compile

namespace ostrel::compile {
namespace {

using testutil::JSON;
using testutil::MustCompile;
using testutil::Plain;

TEST(FakeIPFilterTest, RuleSetEntries) {
  constexpr std::string_view kSets = R"(
mode: rule
tun: true
rule_sets:
    - {name: ads, url: 'https://l.test/ads'}
    - {name: x, url: 'https://l.test/x'}
)";
  // Both spellings of the prefix mean the same set, and a repeat right after its twin is dropped:
  // ads, ads, x gives ads, x.
  Result runs = MustCompile(std::string(kSets) + "fake_ip_filter: ['rule-set:ads', 'ruleset:ads', 'rule-set:x']\n");
  const Tree& rules = runs.config["dns"]["rules"];
  EXPECT_EQ(Plain(rules[1]), JSON(R"({"rule_set":["set-ads","set-x"],"server":"dns-direct"})"));
  EXPECT_EQ(runs.warnings, std::vector<std::string>{"fake_ip_filter: only the domain entries of rule set ads, x "
                                                    "apply; IP-CIDR entries can't match a DNS query"});

  // Here the second ads is not next to the first, so it stays in both the rule and the warning.
  // The domain entries are lowercased and get a rule of their own ahead of the sets, though listed
  // last.
  Result back = MustCompile(std::string(kSets) +
                            "fake_ip_filter: ['rule-set:ads', 'rule-set:x', 'rule-set:ads', "
                            "'.Corp.test', '+.corp.test']\n");
  EXPECT_EQ(Plain(back.config["dns"]["rules"][1]),
            JSON(R"({"domain_suffix":[".corp.test","corp.test"],"server":"dns-direct"})"));
  EXPECT_EQ(Plain(back.config["dns"]["rules"][2]),
            JSON(R"({"rule_set":["set-ads","set-x","set-ads"],"server":"dns-direct"})"));
  EXPECT_EQ(back.warnings, std::vector<std::string>{"fake_ip_filter: only the domain entries of rule set ads, x, "
                                                    "ads apply; IP-CIDR entries can't match a DNS query"});

  // Without fake IP the filter has nothing to do.
  Result off = MustCompile(std::string(kSets) + "fake_ip: false\nfake_ip_filter: ['rule-set:ads']\n");
  EXPECT_FALSE(off.config["dns"].contains("rules"));
  EXPECT_TRUE(off.warnings.empty());
}

TEST(GatewayTest, Inbounds) {
  Result r = MustCompile("mode: rule\ngateway:\n    enabled: true\n");
  const Tree& in = r.config["inbounds"];
  // The profile sets nothing but enabled, so br-lan and port 1053 are defaults. The assertion
  // guards the indices below.
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(Plain(in[1]["include_interface"]), JSON(R"(["br-lan"])"));
  EXPECT_EQ(Plain(in[2]), JSON(R"({"type":"direct","tag":"dns-in","listen":"127.0.0.1","listen_port":1053})"));
  EXPECT_EQ(Plain(r.config["dns"]["servers"][0]), JSON(R"({"type":"dhcp","tag":"dns-direct"})"));

  // Resolution refuses such an address first; the compiler refuses it too.
  profile::Resolved bad = testutil::ResolveYAML("mode: rule\ngateway:\n    enabled: true\n");
  // 70000 is above 65535, the highest port.
  bad.profile.gateway->dns_listen = "127.0.0.1:70000";
  auto got = CoreConfig(bad, testutil::Linux());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "gateway dns_listen: listen address \"127.0.0.1:70000\": bad port");
}

}  // namespace
}  // namespace ostrel::compile
