// The route section: rule conditions, modes, the resolve step, aliases and
// the rules around direct traffic.

#include "internal/compile/testutil.h"

namespace ostrel::compile {
namespace {

using testutil::JSON;
using testutil::Linux;
using testutil::MustCompile;
using testutil::Plain;
using tree::Tree;

// Compiles small YAML profiles, on Linux unless a test says otherwise, and compares the resulting
// route rules, warnings and origins with expected values. RulesOf cuts off the fixed preamble, so
// most tests list only what the profile itself adds. Tests that look at rule origins, tables or
// the place of the resolve step use indices into the full list, where the first profile rule sits
// at 2. This group gives those profiles a Proxy policy to refer to.
constexpr std::string_view kGroups = R"(
groups:
    - name: Proxy
      type: select
      proxies: [DIRECT]
)";

// The route rules after the two preamble rules.
std::vector<nlohmann::json> RulesOf(const Result& r) {
  // The 2 skips the sniff and DNS hijack rules. Other preamble rules, such as the one for ipv6:
  // false, stay in the result, and a new unconditional preamble rule would shift each index these
  // tests use.
  std::vector<nlohmann::json> out;
  const Tree& rules = r.config["route"]["rules"];
  for (std::size_t i = 2; i < rules.size(); ++i) out.push_back(Plain(rules[i]));
  return out;
}

// One profile rule line and the JSON it should turn into, action included.
struct ConditionCase {
  std::string line;
  std::string rule;  // the one core rule it becomes
};

// The cases avoid whatever would add a second rule: no DIRECT policy, which may bring helper
// rules, and no-resolve on the GEOIP line, which would otherwise put a resolve step in front.
TEST(RouteTest, Conditions) {
  const ConditionCase cases[] = {
      {"DOMAIN,a.test,Proxy", R"({"domain":"a.test","action":"route","outbound":"Proxy"})"},
      {"DOMAIN-KEYWORD,ads,REJECT", R"({"domain_keyword":"ads","action":"reject"})"},
      {"DOMAIN-REGEX,^a\\.test$,REJECT", R"({"domain_regex":"^a\\.test$","action":"reject"})"},
      {"SRC-IP-CIDR,192.168.1.0/24,REJECT", R"({"source_ip_cidr":"192.168.1.0/24","action":"reject"})"},
      {"DST-PORT,443,Proxy", R"({"port":443,"action":"route","outbound":"Proxy"})"},
      {"DST-PORT,8000-9000,Proxy", R"({"port_range":"8000:9000","action":"route","outbound":"Proxy"})"},
      {"SRC-PORT,53,Proxy", R"({"source_port":53,"action":"route","outbound":"Proxy"})"},
      {"SRC-PORT,1000-2000,Proxy", R"({"source_port_range":"1000:2000","action":"route","outbound":"Proxy"})"},
      {"PROTOCOL,https,Proxy", R"({"protocol":"tls","action":"route","outbound":"Proxy"})"},
      {"PROTOCOL,udp,Proxy", R"({"network":"udp","action":"route","outbound":"Proxy"})"},
      {"PROTOCOL,quic,REJECT", R"({"protocol":"quic","action":"reject"})"},
      {"NETWORK,tcp,Proxy", R"({"network":"tcp","action":"route","outbound":"Proxy"})"},
      {"GEOIP,lan,REJECT,no-resolve", R"({"ip_is_private":true,"action":"reject"})"},
      {"PROCESS-PATH,/usr/bin/curl,Proxy", R"({"process_path":"/usr/bin/curl","action":"route","outbound":"Proxy"})"},
      {"NOT,((DOMAIN,ads.test)),Proxy", R"({"domain":"ads.test","invert":true,"action":"route","outbound":"Proxy"})"},
      {"NOT,((NOT,((DOMAIN,ads.test)))),REJECT", R"({"domain":"ads.test","invert":false,"action":"reject"})"},
      {"OR,((DOMAIN,a.test),(AND,((NETWORK,udp),(DST-PORT,443)))),REJECT",
       R"({"type":"logical","mode":"or","rules":[{"domain":"a.test"},
           {"type":"logical","mode":"and","rules":[{"network":"udp"},{"port":443}]}],"action":"reject"})"},
  };
  for (const auto& c : cases) {
    // The line goes inside YAML single quotes, where backslashes stay literal, so the regex
    // arrives as written. A case containing an apostrophe would need escaping.
    Result r = MustCompile("mode: rule\n" + std::string(kGroups) + "rules:\n    - '" + c.line + "'\n");
    auto rules = RulesOf(r);
    // Has to be an ASSERT, because the next check reads rules[0].
    ASSERT_EQ(rules.size(), 1u) << c.line;
    EXPECT_EQ(rules[0], JSON(c.rule)) << c.line;
    // Matters for GEOIP,lan: it becomes the private-address condition and must not ask for a geo
    // set.
    EXPECT_TRUE(r.geo_sets.empty()) << c.line;
  }
}

TEST(RouteTest, ProcessRules) {
  // Tun is off here, so find_process can only come from the converted rule.
  Result linux_tun_off = MustCompile("mode: rule\nrules:\n    - PROCESS-NAME,firefox,REJECT\n");
  EXPECT_EQ(linux_tun_off.config["route"]["find_process"], true);

  // Shared by both phone platforms: one value shaped like a package name, one plain program name
  // and one path.
  constexpr std::string_view yaml = R"(
mode: rule
rules:
    - PROCESS-NAME,org.telegram.messenger,REJECT
    - PROCESS-NAME,firefox,REJECT
    - PROCESS-PATH,/system/bin/x,REJECT
)";
  CoreConfigOptions android = Linux();
  android.platform = "android";
  Result a = MustCompile(yaml, android);
  // Rules that cannot match are kept with the reserved domain instead of being dropped, so three
  // rules go in and three come out.
  EXPECT_EQ(RulesOf(a),
            (std::vector<nlohmann::json>{JSON(R"({"package_name":"org.telegram.messenger","action":"reject"})"),
                                         JSON(R"({"domain":"ostrel.invalid","action":"reject"})"),
                                         JSON(R"({"domain":"ostrel.invalid","action":"reject"})")}));
  // Two rules fall back but one warning appears, since WarnOnce is called with the same key for
  // both.
  EXPECT_EQ(a.warnings,
            std::vector<std::string>{"On Android, PROCESS-NAME rules match an app's package name (like "
                                     "org.telegram.messenger); other PROCESS-NAME and PROCESS-PATH rules never match"});

  CoreConfigOptions ios = Linux();
  ios.platform = "ios";
  Result i = MustCompile(yaml, ios);
  // On iOS even the name shaped like a package falls back, unlike on Android.
  EXPECT_EQ(RulesOf(i)[0], JSON(R"({"domain":"ostrel.invalid","action":"reject"})"));
  EXPECT_EQ(i.warnings, std::vector<std::string>{
                            "PROCESS-NAME and PROCESS-PATH rules never match on phones: the system does not say "
                            "which program a connection belongs to"});
}

TEST(RouteTest, Subnet) {
  constexpr std::string_view yaml = "mode: rule\nrules:\n    - SUBNET,192.168.1.0/24,REJECT\n";
  // With no snapshot the subnet is unknown, which gives the inverted match-everything condition
  // and a warning carrying the reason.
  Result offline = MustCompile(yaml);
  EXPECT_EQ(RulesOf(offline)[0], JSON(R"({"network":["tcp","udp","icmp"],"invert":true,"action":"reject"})"));
  EXPECT_EQ(offline.warnings,
            std::vector<std::string>{"SUBNET 192.168.1.0/24: current network is unknown; temporarily treated as "
                                     "no-match (current network is unknown (offline explanation has no network "
                                     "snapshot))"});

  CoreConfigOptions o = Linux();
  o.snapshot = netinfo::Snapshot{};
  o.snapshot->interface = "eth0";
  o.snapshot->addrs = {*netaddr::Prefix::Parse("192.168.1.7/24")};
  Result here = MustCompile(yaml, o);
  EXPECT_EQ(RulesOf(here)[0], JSON(R"({"network":["tcp","udp","icmp"],"action":"reject"})"));
  EXPECT_TRUE(here.warnings.empty());
}

TEST(RouteTest, NoCoreMapping) {
  // The odd rule is added to the resolved profile by hand, past the YAML parser, so that Convert
  // itself meets a type it does not know. Rule mode is needed, as the other modes do not convert
  // rules.
  profile::Resolved r = testutil::ResolveYAML("mode: rule\n");
  profile::Rule odd;
  odd.type = "USER-AGENT";
  odd.value = "curl*";
  odd.policy = "REJECT";
  // The error message quotes this text and not the type or value, so it must agree with the
  // expected string below.
  odd.line = "USER-AGENT,curl*,REJECT";
  r.rules.push_back(odd);
  auto got = CoreConfig(r, Linux());
  // error() may only be read on a failed result, so the test stops here if compilation worked.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "rule \"USER-AGENT,curl*,REJECT\": no proxy core mapping");
}

TEST(RouteTest, ResolveStepBeforeTheFirstAddressRule) {
  constexpr std::string_view rules = R"(
rules:
    - DOMAIN,a.test,Proxy
    - IP-CIDR,10.0.0.0/8,DIRECT
    - IP-CIDR,192.168.0.0/16,DIRECT
)";
  // Returns how many unconditional resolve steps there are and the index of the last, or -1 for
  // none. Resolve rules with a condition do not compare equal and are not counted.
  auto resolves = [](const Result& r) {
    int n = 0;
    int at = -1;
    const Tree& list = r.config["route"]["rules"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (Plain(list[i]) == JSON(R"({"action":"resolve"})")) {
        ++n;
        at = static_cast<int>(i);
      }
    }
    return std::pair{n, at};
  };
  Result off = MustCompile("mode: rule\n" + std::string(kGroups) + std::string(rules));
  // Indices 0 and 1 are the preamble, 2 is the DOMAIN rule and 3 the resolve step. The count of 1
  // shows that the second IP-CIDR rule adds no other.
  EXPECT_EQ(resolves(off), (std::pair{1, 3}));  // right before the first IP-CIDR rule
  // The step stems from no profile rule. The entry exists because later rules with an origin pad
  // the list with -1.
  EXPECT_EQ(off.rule_origin[3], -1);
  // Same rules with tun on: this profile uses fake IPs, and Route then leaves the step out.
  Result tun = MustCompile("mode: rule\ntun: true\n" + std::string(kGroups) + std::string(rules));
  EXPECT_EQ(resolves(tun).first, 0);
  Result no_resolve = MustCompile("mode: rule\nrules:\n    - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n");
  EXPECT_EQ(resolves(no_resolve).first, 0);
}

// Each case gives a profile, its rules after the fixed two and the final outbound. Where a policy
// is REJECT, final is still DIRECT, because the reject is a rule of its own. With Proxy as the
// global policy, no unconditional Proxy rule is expected; final does that work.
TEST(RouteTest, Modes) {
  struct Case {
    std::string yaml;
    std::vector<std::string> tail;  // the rules after the preamble
    std::string final_tag;
  };
  const Case cases[] = {
      {"mode: direct\ndns:\n    hosts:\n        nas.lan: 10.0.0.5\n",
       {R"({"domain":["nas.lan"],"action":"resolve"})"},
       "DIRECT"},
      {"mode: global\nglobal: REJECT\n",
       {R"({"ip_is_private":true,"action":"route","outbound":"DIRECT"})", R"({"action":"reject"})"},
       "DIRECT"},
      {"mode: global\n" + std::string(kGroups),
       {R"({"ip_is_private":true,"action":"route","outbound":"DIRECT"})"},
       "Proxy"},
      {"mode: global\ndns:\n    hosts:\n        v.test: edge.test\n" + std::string(kGroups),
       {R"({"ip_is_private":true,"action":"route","outbound":"DIRECT"})",
        R"({"domain":["v.test"],"action":"route","outbound":"Proxy","override_address":"edge.test"})"},
       "Proxy"},
      {"mode: rule\n", {}, "DIRECT"},
      {"mode: rule\nrules:\n    - DOMAIN,a.test,DIRECT\n    - MATCH,REJECT\n",
       {R"({"domain":"a.test","action":"route","outbound":"DIRECT"})", R"({"action":"reject"})"},
       "DIRECT"},
      // IPv6 off: public IPv6 is refused first.
      {"mode: rule\nipv6: false\n",
       {R"({"type":"logical","mode":"and","rules":[{"ip_version":6},{"ip_is_private":true,"invert":true}],
            "action":"reject"})"},
       "DIRECT"},
  };
  for (const auto& c : cases) {
    Result r = MustCompile(c.yaml);
    std::vector<nlohmann::json> want;
    for (const auto& t : c.tail) want.push_back(JSON(t));
    // Compares whole lists, so an extra, missing or reordered rule fails as well as a wrong one.
    EXPECT_EQ(RulesOf(r), want) << c.yaml;
    EXPECT_EQ(r.config["route"]["final"], c.final_tag) << c.yaml;
  }
}

// One DIRECT rule grows into three: a resolve step for the policy names, a copy for the alias
// target, then the rule itself. The REJECT rule stays single. The policy entry with server: direct
// leaves no trace in the resolve conditions.
TEST(RouteTest, AliasesAndPolicyResolution) {
  Result r = MustCompile(R"(
mode: rule
dns:
    hosts:
        v.test: edge.test
    policy:
        - match: geosite:cn
          server: 10.0.0.53
        - match: corp.test
          server: direct
rules:
    - DOMAIN-SUFFIX,corp.test,DIRECT
    - DOMAIN,x.test,REJECT
)");
  EXPECT_EQ(RulesOf(r),
            (std::vector<nlohmann::json>{JSON(R"({"type":"logical","mode":"and","rules":[{"rule_set":"geosite-cn"},
                                     {"domain_suffix":"corp.test"}],"action":"resolve"})"),
                                         JSON(R"({"type":"logical","mode":"and","rules":[{"domain":["v.test"]},
                                     {"domain_suffix":"corp.test"}],"action":"route","outbound":"DIRECT",
                                     "override_address":"edge.test"})"),
                                         JSON(R"({"domain_suffix":"corp.test","action":"route","outbound":"DIRECT"})"),
                                         JSON(R"({"domain":"x.test","action":"reject"})"),
                                         // MATCH-less: the final direct emission.
                                         JSON(R"({"rule_set":"geosite-cn","action":"resolve"})"),
                                         JSON(R"({"domain":["v.test"],"action":"route","outbound":"DIRECT",
                                     "override_address":"edge.test"})")}));
  // By index: 0 and 1 are the preamble, 2 the resolve helper without an origin, 3 and 4 the alias
  // copy and the rule from profile rule 0, 5 the REJECT from rule 1, and 6 and 7 the closing
  // direct rules.
  EXPECT_EQ(r.rule_origin, (std::vector<int>{-1, -1, -1, 0, 0, 1, -1, -1}));
}

// The table's one DIRECT rule emits two core rules, and both must carry the table's name, the
// resolve helper included.
TEST(RouteTest, DirectRuleFromATableTagsItsResolveRule) {
  Result r = MustCompile(R"(
mode: rule
dns:
    policy:
        - match: corp.test
          server: 10.0.0.53
sub_rules:
    office:
        - DOMAIN,printer.test,DIRECT
rules:
    - SUB-RULE,(NETWORK,tcp),office
    - MATCH,REJECT
)");
  EXPECT_EQ(r.rule_layer, (std::vector<std::string>{"", "", "sub_rules:office", "sub_rules:office", ""}));
  // Rules from a table are traced by layer instead, so even the rule at index 3 has no origin.
  EXPECT_EQ(r.rule_origin, (std::vector<int>{-1, -1, -1, -1, -1}));
  EXPECT_EQ(r.config["route"]["rules"][2]["action"], "resolve");
}

// Eleven distinct targets is the smallest number above the limit of 10; the 12 in the warning is
// those 11 copies plus the original rule.
TEST(RouteTest, ManyAliasTargets) {
  std::string yaml = "mode: rule\ndns:\n    hosts:\n";
  for (int i = 0; i < 11; ++i) yaml += "        n" + std::to_string(i) + ".test: t" + std::to_string(i) + ".test\n";
  Result r = MustCompile(yaml);
  // Compares the complete warning list, so the message must appear once and alone.
  EXPECT_EQ(r.warnings, std::vector<std::string>{
                            "dns.hosts: 11 alias targets; every routing rule gets one copy per target, so the core "
                            "has 12 times as many rules (map names to addresses, or fewer targets, to keep it small)"});
}

}  // namespace
}  // namespace ostrel::compile
