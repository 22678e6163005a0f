#include "internal/proxycore/ruleset/condition.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proxycore/ruleset/matcher.h"
#include "internal/proxycore/ruleset/source.h"

namespace ostrel::proxycore::ruleset {
namespace {

tree::Tree JSON(const std::string& s) { return tree::Tree::parse(s); }

netaddr::Addr IP(const char* s) { return *netaddr::Addr::Parse(s); }

bool RouteActionKey(std::string_view k) { return IsRouteActionKey(k); }

ConditionOptions Options(Grammar g) {
  ConditionOptions opt;
  opt.grammar = g;
  opt.top = g != Grammar::kRuleSet;
  opt.action_key = RouteActionKey;
  opt.check_set = [](std::string_view tag, const std::string& p) -> failure::Status {
    if (tag == "known") return {};
    return failure::Fail(p + ": unknown rule set", "invalid");
  };
  return opt;
}

// Each place takes its own keys, and refuses the others in one wording.
TEST(ConditionTest, GrammarsTakeTheirOwnKeys) {
  struct Case {
    Grammar grammar;
    const char* rule;
    const char* error;  // "" when the rule decodes
  };
  const std::vector<Case> cases = {
      {Grammar::kRoute, R"({"inbound": "in", "auth_user": ["u"], "protocol": "tls", "ip_version": 6})", ""},
      {Grammar::kRuleSet, R"({"inbound": "in"})", "r.inbound: unknown field"},
      {Grammar::kDNS, R"({"port": 53})", "r.port: unknown field"},
      {Grammar::kRoute, R"({"query_type": "A"})", "r.query_type: unknown field"},
      {Grammar::kDNS, R"({"query_type": ["A", 28]})", ""},
      {Grammar::kRuleSet, R"({"query_type": "HTTPS"})", ""},
      {Grammar::kRuleSet, R"({"match_response": true})", "r.match_response: unknown field"},
      {Grammar::kRoute, R"({"network": "icmp"})", ""},
      {Grammar::kRuleSet, R"({"network": "icmp"})", "r.network: unknown network \"icmp\" (want tcp or udp)"},
      {Grammar::kRuleSet, R"({"rule_set": "known"})", "r.rule_set: rule sets cannot name other rule sets"},
      {Grammar::kRuleSet, R"({"domain": "a", "outbound": "x"})",
       "r.outbound: action keys are not allowed in rule-set rules"},
      {Grammar::kRoute, R"({"domain": "a", "outbound": "x"})", ""},
      {Grammar::kRoute, R"({"type": "logical", "mode": "or", "rules": [{"port": 1, "outbound": "x"}]})",
       "r.rules[0].outbound: action keys are not allowed in nested rules"},
      {Grammar::kRoute, R"({"rule_set": ["known", "other"]})", "r.rule_set[1]: unknown rule set"},
      {Grammar::kDNS, R"({"ip_cidr": "10.0.0.0/8"})",
       "r: ip_cidr and ip_is_private need \"match_response\": true (a query has no address yet)"},
      {Grammar::kDNS, R"({"ip_is_private": true, "match_response": true})", ""},
      {Grammar::kRuleSet, R"({"port_range": "5:1"})", "r.port_range: bad port range \"5:1\": start is above end"},
      {Grammar::kRuleSet, R"({"port": [1, "2"]})", "r.port[1]: want an integer, got string"},
      {Grammar::kRoute, R"({"ip_cidr": ["10.0.0.0/8", "10.0.0.0/33"]})",
       "r.ip_cidr[1]: bad address or prefix \"10.0.0.0/33\""},
      {Grammar::kRoute, R"({"source_mac_address": "AA-BB-CC-DD-EE-FF"})", ""},
      {Grammar::kRoute, R"({"domain": null, "type": "default"})", ""},
      {Grammar::kDNS, R"({"type": "logical", "mode": "and", "rules": [{"domain": "a"}], "port": 1})",
       "r.port: unknown field in a logical rule"},
  };
  for (const auto& c : cases) {
    auto r = DecodeCondition(JSON(c.rule), "r", Options(c.grammar));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.rule << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.rule;
      EXPECT_EQ(r.error().message, c.error) << c.rule;
      EXPECT_EQ(r.error().code, "invalid") << c.rule;
    }
  }
}

TEST(ConditionTest, DeepNestingIsRefused) {
  std::string rule = R"({"domain": "a"})";
  for (int i = 0; i < 40; ++i) rule = R"({"type": "logical", "mode": "and", "rules": [)" + rule + "]}";
  auto r = DecodeCondition(JSON(rule), "r", Options(Grammar::kRoute));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("logical rules nest too deep"), std::string::npos) << r.error().message;
}

TEST(ConditionTest, TextListsKeysInOneOrder) {
  auto a = DecodeCondition(JSON(R"({"port": [443, 80], "domain_suffix": "x.test", "ip_is_private": true})"), "r",
                           Options(Grammar::kRoute));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(ConditionText(*a), "domain_suffix=[x.test] ip_is_private=true port=[443 80]");
  auto b = DecodeCondition(
      JSON(R"({"type": "logical", "mode": "or", "invert": true, "rules": [{"network": "udp"}, {"invert": true}]})"),
      "r", Options(Grammar::kRoute));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(ConditionText(*b), "!or(network=[udp], !(always))");
}

bool Matches(const Condition& c, const adapter::Metadata& md, std::optional<std::uint16_t> qtype = std::nullopt,
             const adapter::Metadata* response = nullptr) {
  return c.Match(MatchInput{md, md.domain, qtype, response});
}

// With "match_response" the addresses are the kept answer's only: a query
// asked for a connection still carries that connection's destination.
TEST(ConditionTest, MatchResponseReadsTheAnswerOnly) {
  auto rule = DecodeCondition(JSON(R"({"ip_cidr": "10.0.0.0/8", "match_response": true})"), "r",
                              Options(Grammar::kDNS));
  ASSERT_TRUE(rule) << rule.error().message;
  auto c = Condition::Compile(*rule);
  ASSERT_TRUE(c) << c.error().message;

  adapter::Metadata query;
  query.domain = "a.test";
  query.destination = IP("10.1.1.1");
  EXPECT_FALSE(Matches(**c, query, 1)) << "no answer kept yet";
  adapter::Metadata answer = query;
  answer.resolved = {IP("192.0.2.1")};
  EXPECT_FALSE(Matches(**c, query, 1, &answer)) << "the query's own destination is no answer";
  answer.resolved.push_back(IP("10.2.2.2"));
  EXPECT_TRUE(Matches(**c, query, 1, &answer));
}

TEST(ConditionTest, QueryTypeNeverHoldsForAConnection) {
  auto rule = DecodeCondition(JSON(R"({"query_type": "AAAA"})"), "r", Options(Grammar::kRuleSet));
  ASSERT_TRUE(rule);
  auto c = Condition::Compile(*rule);
  ASSERT_TRUE(c);
  adapter::Metadata md;
  md.domain = "a.test";
  EXPECT_FALSE(Matches(**c, md));
  EXPECT_TRUE(Matches(**c, md, 28));
  EXPECT_FALSE(Matches(**c, md, 1));
}

// Name-only rules of a set share one lookup (the router's tests cover
// that); an inverted one must keep its own meaning.
TEST(ConditionTest, InvertedNameRulesOfASetStandApart) {
  auto rules = ParseRules(JSON(R"([{"domain_suffix": "a.test"}, {"domain_suffix": "b.test", "invert": true}])"),
                          "rules");
  ASSERT_TRUE(rules) << rules.error().message;
  RuleSet set{.version = kMaxVersion, .rules = std::move(*rules)};
  auto compiled = CompiledSet::Compile(set);
  ASSERT_TRUE(compiled) << compiled.error().message;
  for (const auto& [host, want] : std::vector<std::pair<const char*, bool>>{
           {"x.a.test", true}, {"x.b.test", false}, {"other.test", true}}) {
    adapter::Metadata md;
    md.domain = host;
    EXPECT_EQ((*compiled)->Match(md, std::nullopt), want) << host;
  }
}

TEST(ConditionTest, CompileNamesTheRuleOfABadExpression) {
  DefaultRule plain;
  plain.domain = {"a.test"};
  DefaultRule bad;
  bad.domain_regex = {"("};
  RuleSet set;
  set.rules.emplace_back(plain);
  set.rules.emplace_back(bad);
  auto compiled = CompiledSet::Compile(set);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().message.rfind("rules[1]: bad regex \"(\"", 0), 0u) << compiled.error().message;
}

}  // namespace
}  // namespace ostrel::proxycore::ruleset
