// The explanation against the engine's own rule matcher: a profile with a
// few hundred mixed rules is compiled, its route section is loaded into the
// engine's router, and generated connections must be decided by the same
// profile rule both ways.

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/compile/compile.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/dns/rule.h"
#include "internal/proxycore/route/rules.h"
#include "internal/route/route.h"
#include "internal/route/testing_test.h"

namespace ostrel::route {
namespace {

namespace core = proxycore::route;

constexpr int kSites = 12;
constexpr int kKeywords = 8;
constexpr int kTables = 4;
const char* const kPolicies[] = {"DIRECT", "REJECT", "Proxy", "HK1", "HK2", "JP1"};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  const char* Policy() { return kPolicies[Int(0, 5)]; }

  // Mostly narrow conditions, so that decisions spread over the whole table.
  std::string Condition() {
    switch (Int(0, 19)) {
      case 0: case 1: case 2: return fmt::format("DOMAIN,h{}.site{}.test", Int(0, 9), Int(0, kSites - 1));
      case 3: return fmt::format("DOMAIN-SUFFIX,site{}.test", Int(0, kSites - 1));
      case 4: case 5: case 6: return fmt::format("DOMAIN-SUFFIX,h{}.site{}.test", Int(0, 9), Int(0, kSites - 1));
      case 7: case 8: return fmt::format("DOMAIN-KEYWORD,kw{}", Int(0, kKeywords - 1));
      case 9: return fmt::format("DOMAIN-REGEX,^h{}[0-9]+\\.site", Int(0, 9));
      case 10: case 11: return fmt::format("IP-CIDR,10.{}.0.0/16{}", Int(0, 15), Int(0, 1) ? ",no-resolve" : "");
      case 12: return fmt::format("IP-CIDR,2001:db8:{:x}::/48", Int(0, 15));
      case 13: case 14: {
        int a = Int(1, 9000);
        return Int(0, 1) ? fmt::format("DST-PORT,{}", a) : fmt::format("DST-PORT,{}-{}", a, a + Int(0, 40));
      }
      case 15: return "NETWORK,udp";
      case 16: return fmt::format("SRC-IP-CIDR,192.168.{}.0/24", Int(0, 63));
      default: return fmt::format("DOMAIN,h{}.site{}.test", Int(0, 9), Int(0, kSites - 1));
    }
  }

  // A condition as written inside a logical rule.
  std::string Inner() {
    std::string c = Condition();
    if (c.ends_with(",no-resolve")) c.resize(c.size() - 11);
    return "(" + c + ")";
  }

  std::string Logical() {
    switch (Int(0, 2)) {
      case 0: return fmt::format("AND,({},{})", Inner(), Inner());
      case 1: return fmt::format("OR,({},{},{})", Inner(), Inner(), Inner());
      default: return fmt::format("AND,({},(NOT,({})))", Inner(), Inner());
    }
  }

  std::string Rule() {
    if (Int(0, 5) == 0) return fmt::format("{},{}", Logical(), Policy());
    std::string c = Condition();
    std::size_t opt = c.find(",no-resolve");
    if (opt == std::string::npos) return fmt::format("{},{}", c, Policy());
    return fmt::format("{},{},no-resolve", c.substr(0, opt), Policy());
  }

  std::string Host() {
    switch (Int(0, 7)) {
      case 0: return fmt::format("h{}.site{}.test", Int(0, 9), Int(0, kSites - 1));
      case 7: return fmt::format("zh{}.site{}.test", Int(0, 9), Int(0, kSites - 1));
      case 1: return fmt::format("x{}.h{}.site{}.test", Int(0, 99), Int(0, 9), Int(0, kSites - 1));
      case 2: return fmt::format("a-kw{}-b.other.test", Int(0, kKeywords - 1));
      case 3: return fmt::format("h{}{}.site{}.test", Int(0, 9), Int(0, 99), Int(0, kSites - 1));
      case 4: return fmt::format("10.{}.{}.{}", Int(0, 17), Int(0, 255), Int(1, 254));
      case 5: return fmt::format("2001:db8:{:x}::{:x}", Int(0, 17), Int(1, 0xffff));
      default: return fmt::format("unrelated{}.example", Int(0, 999));
    }
  }

 private:
  std::mt19937 rng_;
};

std::string Yaml(Generator& g, int rules) {
  std::string y(testing::kNodes);
  y += "mode: rule\ngroups:\n  - name: Proxy\n    type: select\n    proxies: [HK1, HK2, JP1]\nrules:\n";
  for (int i = 0; i < rules; ++i) {
    if (i % 25 == 3) {
      y += fmt::format("  - SUB-RULE,(DOMAIN-SUFFIX,site{}.test),t{}\n", g.Int(0, kSites - 1), g.Int(0, kTables - 1));
    } else if (i % 25 == 17) {
      y += fmt::format("  - SUB-RULE,{},t{}\n", g.Inner(), g.Int(0, kTables - 1));
    } else {
      y += "  - " + g.Rule() + "\n";
    }
  }
  y += "  - MATCH,Proxy\nsub_rules:\n";
  for (int t = 0; t < kTables; ++t) {
    y += fmt::format("  t{}:\n", t);
    for (int i = 0; i < 12; ++i) {
      if (t + 1 < kTables && i == 5) {
        y += fmt::format("    - SUB-RULE,(DOMAIN-KEYWORD,kw{}),t{}\n", g.Int(0, kKeywords - 1), t + 1);
      } else {
        y += "    - " + g.Rule() + "\n";
      }
    }
    if (t % 2 == 1) y += fmt::format("    - MATCH,{}\n", g.Policy());
  }
  return y;
}

// What the engine decides: the profile rule and the policy.
struct Decision {
  std::string text;          // the route rule, for failure messages
  std::int64_t origin = -1;  // main-table index; -1 for table rules and the final
  std::string table;         // the sub-rule table, for table rules
  std::string policy;
  std::string override_address;  // where the rule sends the connection instead
};

// The engine's name lookups: name -> addresses; a name not there has no answer.
using Lookups = std::map<std::string, std::vector<std::string>, std::less<>>;

Decision Engine(const core::RuleList& router, const compile::Result& compiled, const Request& req,
                const Lookups* dns = nullptr, std::optional<netaddr::Addr> arrived_at = std::nullopt) {
  proxycore::adapter::Metadata md;
  md.inbound_type = "mixed";
  md.inbound_tag = "mixed-in";
  md.network = req.network == "udp" ? proxycore::adapter::Network::kUDP : proxycore::adapter::Network::kTCP;
  if (auto ip = parseIP(req.host)) {
    md.destination = *ip;
  } else {
    md.domain = req.host;
  }
  if (arrived_at) md.destination = *arrived_at;
  md.port = static_cast<std::uint16_t>(req.port);
  if (auto src = parseIP(req.src_ip)) md.source = *src;
  md.source_port = 40000;

  std::size_t start = 0;
  while (true) {
    core::RuleList::Match m = router.MatchFrom(md, start);
    if (m.index < 0) return Decision{"final", -1, "", router.Final()};
    const core::Action& a = *m.action;
    if (a.kind == core::Action::Kind::kRoute || a.kind == core::Action::Kind::kReject) {
      Decision d;
      d.text = router.RuleTexts()[m.index];
      if (static_cast<std::size_t>(m.index) < compiled.rule_origin.size()) d.origin = compiled.rule_origin[m.index];
      if (!compiled.rule_layer.empty() && compiled.rule_layer[m.index].starts_with("sub_rules:")) {
        d.table = compiled.rule_layer[m.index].substr(10);
      }
      d.policy = a.kind == core::Action::Kind::kReject ? "REJECT" : a.outbound;
      d.override_address = a.override_address;
      return d;
    }
    // sniff and hijack-dns act and go on; resolve looks the name up once.
    if (a.kind == core::Action::Kind::kResolve && dns != nullptr && !md.domain.empty() && md.resolved.empty()) {
      if (auto it = dns->find(md.domain); it != dns->end()) {
        for (const std::string& ip : it->second) md.resolved.push_back(*parseIP(ip));
      }
      if (!md.resolved.empty() && !md.destination.IsValid()) md.destination = md.resolved.front();
    }
    start = static_cast<std::size_t>(m.index) + 1;
  }
}

// What the engine's DNS rules answer for an A query of `name`: the
// addresses of a predefined answer (the profile's hosts), `fake` where the
// fake-IP server is asked, none where a real server would be asked.
std::optional<std::vector<netaddr::Addr>> EngineDNS(const compile::Result& compiled, const std::string& name,
                                                     const netaddr::Addr& fake) {
  namespace dns = proxycore::dns;
  const tree::Tree& config = compiled.config;
  if (!config.contains("dns") || !config["dns"].contains("rules")) return std::nullopt;
  auto rules = dns::DecodeRules(config["dns"]["rules"], "dns.rules", nullptr, [](std::string_view) { return true; });
  EXPECT_TRUE(rules.has_value()) << rules.error().message;
  if (!rules) return std::nullopt;
  proxycore::adapter::Metadata md;
  md.domain = name;
  const proxycore::ruleset::MatchInput in{md, name, dns::kTypeA, nullptr};
  for (const dns::Rule& r : *rules) {
    if (!r.condition->Match(in)) continue;
    if (r.action.kind == dns::RuleAction::Kind::kPredefined) {
      std::vector<netaddr::Addr> out;
      // Each record's data after type, class, TTL and length.
      for (const dns::Record& rec : r.action.answer) {
        if (rec.rest.size() == 14 && rec.rest[0] == 0 && rec.rest[1] == dns::kTypeA) {
          out.push_back(netaddr::Addr::V4({rec.rest[10], rec.rest[11], rec.rest[12], rec.rest[13]}));
        }
      }
      return out;
    }
    if (r.action.kind == dns::RuleAction::Kind::kRoute && r.action.server == "dns-fake") {
      return std::vector<netaddr::Addr>{fake};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The profile compiled for linux and the engine's rule list built from it.
void CompileRouter(const profile::Resolved& resolved, std::optional<compile::Result>& compiled,
                   std::unique_ptr<core::RuleList>& router) {
  compile::CoreConfigOptions options;
  options.platform = "linux";
  auto c = compile::CoreConfig(resolved, options);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  auto r = core::RuleList::Build(c->config["route"], nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  compiled = std::move(*c);
  router = std::move(*r);
}

TEST(CrossCheckTest, ExplainAgreesWithTheEngineRouter) {
  Generator g(20240601);
  const profile::Resolved resolved = testing::MustResolve(Yaml(g, 300));
  ASSERT_GE(resolved.rules.size(), 300u);
  std::optional<compile::Result> compiled;
  std::unique_ptr<core::RuleList> router;
  ASSERT_NO_FATAL_FAILURE(CompileRouter(resolved, compiled, router));
  ASSERT_EQ(compiled->rule_origin.size(), router->size());

  const int ports[] = {53, 80, 443, 8080, 8443};
  int by_main = 0;
  int by_table = 0;
  int by_final = 0;
  int at_unknown = 0;
  for (int i = 0; i < 4000; ++i) {
    Request req;
    req.host = g.Host();
    req.port = g.Int(0, 1) ? ports[g.Int(0, 4)] : g.Int(1, 9600);
    req.network = g.Int(0, 4) == 0 ? "udp" : "tcp";
    if (g.Int(0, 1)) req.src_ip = fmt::format("192.168.{}.{}", g.Int(0, 63), g.Int(1, 254));
    SCOPED_TRACE(fmt::format("{} port {} {} from {}", req.host, req.port, req.network, req.src_ip));

    auto e = Explain(resolved, {}, false, req);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    const Decision d = Engine(*router, *compiled, req);
    const std::string where = "explained rule: " + e->rule + "; engine rule: " + d.text;

    // The engine decides without unknowns (a name it has not resolved fails
    // every address test). Where the explanation found a rule uncertain, the
    // engine may stop there; otherwise both must stop at the same rule.
    bool at_uncertain = false;
    for (const Step& s : e->uncertain) {
      if (d.table.empty() ? (s.table.empty() && d.origin == s.index) : s.table == d.table) at_uncertain = true;
    }
    if (at_uncertain && e->policy != d.policy) {
      ++at_unknown;
      continue;
    }
    ASSERT_EQ(e->policy, d.policy) << where;
    if (!d.table.empty()) {
      EXPECT_EQ(e->sub_rule, d.table) << where;
      ++by_table;
    } else if (d.origin >= 0) {
      EXPECT_TRUE(e->sub_rule.empty()) << where;
      EXPECT_EQ(e->rule_index, d.origin) << where;
      ++by_main;
    } else {
      // The final outbound: the explanation stops at the main MATCH rule.
      EXPECT_EQ(e->rule, "MATCH,Proxy") << where;
      ++by_final;
    }
  }
  // The generated traffic reaches every kind of decision.
  RecordProperty("decided_by_main", by_main);
  RecordProperty("decided_by_table", by_table);
  RecordProperty("decided_by_final", by_final);
  RecordProperty("engine_at_uncertain", at_unknown);
  EXPECT_GT(by_main, 1000);
  EXPECT_GT(by_table, 50);
  EXPECT_GT(by_final, 50);
  EXPECT_LT(at_unknown, 400) << "most requests are decided without unknowns";
}

// Names in the profile's hosts (an exact address or alias over a wildcard
// alias or address entry, written before or after it), names only
// DNS answers, private and public addresses, a no-resolve rule after the
// engine's lookup and a sub-rule table, in every mode, with and without
// fake IPs and with IPv6 off: the explanation and the engine pick the same
// outbound, and the engine sends a connection to the alias the explained
// DNS answer names, and to no other.
TEST(CrossCheckTest, ExplainResolvesAsTheEngineInEveryMode) {
  const std::string head = R"(dns:
  hosts:
    +.t3.test: 127.0.0.1
    pub.t3.test: 203.0.113.8
    www.al.test: home.test
    +.al.test: 192.168.1.9
    pub.test: 203.0.113.7
    lan.test: 192.168.1.4
    far.test: 198.51.100.200
)";
  const std::string exact = "    www.wa.test: 127.0.0.9\n    y.wa.test: elsewhere.test\n";
  const std::string wildcard = "    +.wa.test: home.test\n";
  const std::string rules = R"(groups:
  - name: Proxy
    type: select
    proxies: [HK1, HK2]
rules:
  - DOMAIN,block.test,REJECT
  - IP-CIDR,198.51.100.0/25,JP1,no-resolve
  - SUB-RULE,(DOMAIN-SUFFIX,tab.test),t0
  - GEOIP,private,DIRECT
  - IP-CIDR,203.0.113.0/24,HK1
  - IP-CIDR,198.51.100.128/25,US1,no-resolve
  - MATCH,Proxy
sub_rules:
  t0:
    - IP-CIDR,192.0.2.0/24,HK2
)";
  // What DNS answers for names the hosts do not hold; none.test has no answer.
  const Lookups answers = {{"web.test", {"203.0.113.9"}},  {"home.test", {"10.1.2.3"}},
                           {"near.test", {"198.51.100.5"}}, {"x.tab.test", {"192.0.2.5"}},
                           {"y.tab.test", {"10.0.0.1"}},    {"wide.test", {"198.51.100.130"}},
                           {"www.al.test", {"203.0.113.20"}}, {"x.wa.test", {"203.0.113.21"}},
                           {"wa.test", {"10.0.0.8"}},       {"y.wa.test", {"203.0.113.22"}}};
  const char* const targets[] = {"www.t3.test",   "t3.test",        "pub.t3.test",  "pub.test",      "lan.test",
                                 "far.test",      "web.test",       "home.test",    "near.test",     "wide.test",
                                 "x.tab.test",    "y.tab.test",     "none.test",    "block.test",    "127.0.0.1",
                                 "10.9.9.9",      "192.168.7.7",    "203.0.113.50", "198.51.100.77", "198.51.100.140",
                                 "8.8.8.8",       "2001:db8:1::5",  "fd00::7",      "www.al.test",   "x.al.test",
                                 "www.wa.test",   "x.wa.test",      "wa.test",      "y.wa.test"};
  const auto fake = *netaddr::Addr::Parse("198.18.0.9");

  struct Setting {
    std::string head;
    bool fake_ip;
  };
  const Setting settings[] = {
      {"mode: rule\n", false},   {"mode: global\n", false}, {"mode: direct\n", false},
      {"mode: rule\ntun: true\n", true}, {"mode: global\ntun: true\n", true},
      {"mode: global\nglobal: HK2\n", false},
      {"mode: rule\nipv6: false\n", false}, {"mode: global\nipv6: false\n", false},
  };
  for (const std::string& hosts : {head + exact + wildcard, head + wildcard + exact}) {
    for (const Setting& set : settings) {
      const profile::Resolved resolved =
          testing::MustResolve(std::string(testing::kNodes) + set.head + hosts + rules);
      std::optional<compile::Result> compiled;
      std::unique_ptr<core::RuleList> router;
      ASSERT_NO_FATAL_FAILURE(CompileRouter(resolved, compiled, router));
      ASSERT_EQ(resolved.profile.UsesFakeIP(), set.fake_ip) << set.head;

      for (const char* target : targets) {
        Request req;
        req.host = target;
        req.port = 443;
        // The addresses a lookup through the profile's DNS would give (--resolve).
        if (auto it = answers.find(req.host); it != answers.end()) req.ips = it->second;
        SCOPED_TRACE(set.head + hosts + req.host);
        auto e = Explain(resolved, {}, false, req);
        ASSERT_TRUE(e.has_value()) << e.error().message;

        // The engine's lookups: its own DNS rules answer the hosts names,
        // the servers (here `answers`) the others. With fake IPs a name
        // arrives on the address the DNS handed out for it.
        Lookups dns = answers;
        std::optional<netaddr::Addr> arrived;
        if (!parseIP(req.host)) {
          const auto own = EngineDNS(*compiled, req.host, fake);
          if (own) {
            dns.erase(req.host);
            for (const netaddr::Addr& a : *own) dns[req.host].push_back(a.String());
          }
          if (set.fake_ip) arrived = own && !own->empty() ? own->front() : fake;
        }
        const Decision d = Engine(*router, *compiled, req, &dns, arrived);
        EXPECT_EQ(e->policy, d.policy) << "explained rule: " << e->rule << " (" << e->note
                                       << "); engine rule: " << d.text;
        std::string alias;
        if (!parseIP(req.host)) {
          auto answer = ExplainDNS(resolved, req.host, "A");
          ASSERT_TRUE(answer.has_value()) << answer.error().message;
          alias = answer->alias;
        }
        if (d.policy != "REJECT") {
          EXPECT_EQ(d.override_address, alias) << "engine rule: " << d.text;
        }
        if (req.host != "none.test") {
          EXPECT_TRUE(e->uncertain.empty()) << e->uncertain.front().rule;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::route
