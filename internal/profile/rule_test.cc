/*
 * Drives the rule-line parser from text to parsed fields and back out to JSON. A table of lines
 * checks the top-level fields or the exact error text. Separate tests then cover what a table row
 * cannot hold: the contents of nested conditions, the depth cap, what a failed parse leaves
 * behind, and Unicode trimming. The rest checks port ranges, the rule-type table against the list
 * of accepted types, and the name patterns. The tests share no mutable state and can run in any
 * order.
 */
#include "internal/profile/rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "internal/tree/record.h"

namespace ostrel::profile {
namespace {

using ::testing::StartsWith;

// The top-level fields a parsed line should have. Rows may leave out trailing members, which then
// keep their defaults, so a plain rule needs just type, value and policy.
struct Want {
  std::string type;
  std::string value;
  std::string policy;
  bool no_resolve = false;
  std::string sub;
  // Counts direct conditions only. An AND around an OR of two domains and a NETWORK condition has
  // 2 here, not 4.
  std::size_t conditions = 0;
};

// One table row. A row with a non-empty error expects a refusal, and its `want` is then never
// read.
struct Case {
  std::string line;
  std::string error;  // empty: the line parses to `want`
  Want want;
};

// The type list as it appears inside the unsupported-type error. It is spelled out here and not
// joined from kSupportedRuleTypes, so adding, dropping or reordering a type there must be matched
// here or the URL-REGEX row fails.
constexpr char kSupported[] =
    "DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX, IP-CIDR, SRC-IP-CIDR, GEOIP, GEOSITE, "
    "PROCESS-NAME, PROCESS-PATH, DST-PORT, SRC-PORT, PROTOCOL, IP-ASN, SUBNET, NETWORK, RULE-SET, "
    "IN-USER, IN-NAME, IN-PORT, IN-TYPE, AND, OR, NOT, SUB-RULE, MATCH";

// Errors are compared as whole strings, so wording and precedence are both pinned. Rows with two
// mistakes fix the order of checks: "URL-REGEX,x,DIRECT,bad" reports the option before the unknown
// type, and "IP-CIDR,bad,DIRECT,bad" reports it before the bad CIDR. A bare "user-agent" gets its
// own message even though the line has too few fields.
TEST(ParseRuleTest, Table) {
  const std::vector<Case> cases = {
      // Plain types, aliases and policies.
      {"DOMAIN,www.example.com,Proxy", "", {"DOMAIN", "www.example.com", "Proxy"}},
      {"domain-suffix, Example.ORG , Proxy", "", {"DOMAIN-SUFFIX", "Example.ORG", "Proxy"}},
      {"  DOMAIN-KEYWORD,google,direct  ", "", {"DOMAIN-KEYWORD", "google", "DIRECT"}},
      {"DOMAIN-REGEX,^api\\d*\\.example\\.com$,Reject",
       "",
       {"DOMAIN-REGEX", "^api\\d*\\.example\\.com$", "REJECT"}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "", {"IP-CIDR", "10.0.0.0/8", "DIRECT", true}},
      {"ip-cidr6,2001:db8::/32,reject-tinygif,NO-RESOLVE",
       "",
       {"IP-CIDR", "2001:db8::/32", "REJECT", true}},
      {"SRC-IP-CIDR,192.168.1.20/32,Reject-No-Drop", "", {"SRC-IP-CIDR", "192.168.1.20/32", "REJECT"}},
      {"GEOIP,CN,DIRECT", "", {"GEOIP", "cn", "DIRECT"}},
      {"GEOSITE,Google,Proxy", "", {"GEOSITE", "google", "Proxy"}},
      {"PROCESS,Telegram,Proxy", "", {"PROCESS-NAME", "Telegram", "Proxy"}},
      {"PROCESS-NAME,Telegram,REJECT-DROP", "", {"PROCESS-NAME", "Telegram", "REJECT"}},
      {"PROCESS-PATH,/usr/bin/curl,DIRECT", "", {"PROCESS-PATH", "/usr/bin/curl", "DIRECT"}},
      {"DST-PORT,443,Proxy", "", {"DST-PORT", "443", "Proxy"}},
      {"DEST-PORT,0,DIRECT", "", {"DST-PORT", "0", "DIRECT"}},
      {"SRC-PORT,50000-51000,DIRECT", "", {"SRC-PORT", "50000-51000", "DIRECT"}},
      {"IN-PORT,7920,direct", "", {"IN-PORT", "7920", "DIRECT"}},
      {"PROTOCOL,QUIC,REJECT", "", {"PROTOCOL", "quic", "REJECT"}},
      {"IP-ASN,as013335,DIRECT", "", {"IP-ASN", "13335", "DIRECT"}},
      {"IP-ASN,AS4294967295,DIRECT", "", {"IP-ASN", "4294967295", "DIRECT"}},
      {"SUBNET,ROUTER:192.168.1.1,DIRECT", "", {"SUBNET", "ROUTER:192.168.1.1", "DIRECT"}},
      {"SUBNET,192.168.1.7/24,DIRECT", "", {"SUBNET", "192.168.1.7/24", "DIRECT"}},
      {"SUBNET,SSID:Home*,Proxy", "", {"SUBNET", "SSID:Home*", "Proxy"}},
      {"NETWORK,UDP,DIRECT", "", {"NETWORK", "udp", "DIRECT"}},
      {"RULE-SET,ads,REJECT", "", {"RULE-SET", "ads", "REJECT"}},
      {"IN-USER,work,Proxy", "", {"IN-USER", "work", "Proxy"}},
      {"IN-NAME,work,Proxy", "", {"IN-NAME", "work", "Proxy"}},
      {"IN-TYPE,SOCKS,DIRECT", "", {"IN-TYPE", "socks", "DIRECT"}},
      {"DOMAIN,a.test,DIRECT,,no-resolve,", "", {"DOMAIN", "a.test", "DIRECT", true}},
      {"MATCH,direct", "", {"MATCH", "", "DIRECT"}},
      {"FINAL,Proxy", "", {"MATCH", "", "Proxy"}},

      // Refused forms, in the order the checks run.
      {"USER-AGENT,curl*,DIRECT",
       "USER-AGENT is unsupported: HTTPS User-Agent matching requires MITM, which Ostrel does not "
       "provide; use PROCESS-NAME, DOMAIN or IN-USER instead"},
      {"user-agent",
       "USER-AGENT is unsupported: HTTPS User-Agent matching requires MITM, which Ostrel does not "
       "provide; use PROCESS-NAME, DOMAIN or IN-USER instead"},
      {"MATCH", "want MATCH,POLICY"},
      {"MATCH,", "want MATCH,POLICY"},
      {"MATCH,DIRECT,no-resolve", "want MATCH,POLICY"},
      {"", "want TYPE,VALUE,POLICY"},
      {"URL-REGEX,x", "want TYPE,VALUE,POLICY"},
      {"DOMAIN,,DIRECT", "want TYPE,VALUE,POLICY"},
      {"DOMAIN,a, ", "want TYPE,VALUE,POLICY"},
      {"DOMAIN,x,DIRECT,bad", "unknown option \"bad\""},
      {"URL-REGEX,x,DIRECT,bad", "unknown option \"bad\""},
      {"IP-CIDR,bad,DIRECT,bad", "unknown option \"bad\""},
      {"URL-REGEX,x,DIRECT", std::string("unsupported rule type \"URL-REGEX\" (supported: ") + kSupported + ")"},
      {"IP-CIDR,10.0.0.1,DIRECT", "bad CIDR \"10.0.0.1\""},
      {"SRC-IP-CIDR,10.0.0.0/33,DIRECT", "bad CIDR \"10.0.0.0/33\""},
      {"IP-ASN,0,DIRECT", "IP-ASN must be an AS number from 1 to 4294967295"},
      {"IP-ASN,4294967296,DIRECT", "IP-ASN must be an AS number from 1 to 4294967295"},
      {"IP-ASN,AS,DIRECT", "IP-ASN must be an AS number from 1 to 4294967295"},
      {"IP-ASN,13335x,DIRECT", "IP-ASN must be an AS number from 1 to 4294967295"},
      {"DST-PORT,80-,x", "bad port range \"80-\""},
      {"DST-PORT,-80,x", "bad port \"-80\""},
      {"DST-PORT,65536,x", "bad port \"65536\""},
      {"DST-PORT,100-65536,x", "bad port range \"100-65536\""},
      {"SRC-PORT,0-10,DIRECT", "SRC-PORT must be between 1 and 65535"},
      {"IN-PORT,443-80,x", "bad port range \"443-80\""},
      {"IN-PORT,0,x", "IN-PORT must be between 1 and 65535"},
      {"IN-TYPE,tproxy,x", "IN-TYPE must be mixed, socks, http or tun"},
      {"NETWORK,icmp,x", "NETWORK must be tcp or udp"},
      {"PROTOCOL,ftp,x", "PROTOCOL must be HTTP, HTTPS, TCP, UDP or QUIC"},
      {"SUBNET,10.0.0.1,DIRECT", "SUBNET expects a CIDR, SSID:name, ROUTER:gateway-IP or TYPE:WIFI/WIRED"},
      {"SUBNET,ROUTER:aa:bb:cc:dd:ee:ff,x", "SUBNET ROUTER expects a gateway IP, not a MAC address"},
      {"SUBNET,TYPE:bogus,x", "SUBNET TYPE must be WIFI, WIRED or OTHER"},
      {"SUBNET,FOO:bar,x", "unsupported SUBNET expression; use CIDR, SSID:, ROUTER: or TYPE:"},

      // Logical lines.
      {"AND,((DOMAIN,a),(NETWORK,UDP)),REJECT", "", {"AND", "((DOMAIN,a),(NETWORK,UDP))", "REJECT", false, "", 2}},
      {"not,((geoip,CN)),direct", "", {"NOT", "((geoip,CN))", "DIRECT", false, "", 1}},
      {"OR,((DOMAIN,a),),Proxy,no-resolve", "", {"OR", "((DOMAIN,a),)", "Proxy", false, "", 1}},
      {"AND,( (DOMAIN,a) , (DOMAIN,b) ) , P", "", {"AND", "( (DOMAIN,a) , (DOMAIN,b) )", "P", false, "", 2}},
      {"AND,((OR,((DOMAIN,a),(DOMAIN,b))),(NETWORK,tcp)),P",
       "",
       {"AND", "((OR,((DOMAIN,a),(DOMAIN,b))),(NETWORK,tcp))", "P", false, "", 2}},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),DIRECT", "NOT takes one condition, got 2"},
      {"OR,(),DIRECT", "OR needs at least one condition"},
      {"AND,((DOMAIN,a),DIRECT", "unbalanced parentheses"},
      {"AND,((DOMAIN,a)) DIRECT", "AND: want a policy after the conditions"},
      {"AND,((DOMAIN,a)), ,x", "AND: want a policy after the conditions"},
      {"AND,((DOMAIN,a))", "AND: want a policy after the conditions"},
      {"AND", "want AND,((CONDITION),(CONDITION)),POLICY"},
      {"OR,DOMAIN,a,DIRECT", "want OR,((CONDITION),(CONDITION)),POLICY"},
      {"OR,((DOMAIN,a)),DIRECT,foo", "unknown option \"foo\""},
      {"AND,((DOMAIN,a,DIRECT)),DIRECT", "AND: condition \"DOMAIN,a,DIRECT\": unknown option \"DIRECT\""},
      {"AND,(DOMAIN,a),DIRECT", "AND: want (CONDITION), got \"DOMAIN,a\""},
      {"AND,((DOMAIN,a) (DOMAIN,b)),DIRECT", "AND: want , between conditions, got \"(DOMAIN,b)\""},
      {"AND,((DOMAIN),(NETWORK,tcp)),P", "AND: condition \"DOMAIN\": want TYPE,VALUE"},
      {"AND,((MATCH,x)),P", "AND: MATCH cannot be a condition"},
      {"AND,((FINAL,x)),P", "AND: MATCH cannot be a condition"},
      {"AND,((NETWORK,icmp)),P", "AND: condition \"NETWORK,icmp\": NETWORK must be tcp or udp"},
      {"AND,((NOT,((DOMAIN,a),(DOMAIN,b)))),P",
       "AND: condition \"NOT,((DOMAIN,a),(DOMAIN,b))\": NOT takes one condition, got 2"},

      // SUB-RULE lines.
      {"SUB-RULE,(NETWORK,udp),games", "", {"SUB-RULE", "(NETWORK,udp)", "", false, "games", 1}},
      {"sub-rule, ( AND,((DOMAIN,a),(NETWORK,udp)) ) , t",
       "",
       {"SUB-RULE", "(AND,((DOMAIN,a),(NETWORK,udp)))", "", false, "t", 1}},
      {"SUB-RULE,(NETWORK,udp),a,b", "want SUB-RULE,(CONDITION),TABLE"},
      {"SUB-RULE,(NETWORK,udp),", "want SUB-RULE,(CONDITION),TABLE"},
      {"SUB-RULE,NETWORK,t", "want SUB-RULE,(CONDITION),TABLE"},
      {"SUB-RULE", "want SUB-RULE,(CONDITION),TABLE"},
      {"SUB-RULE,(NETWORK,udp) games", "SUB-RULE: want a sub-rule table after the condition"},
      {"SUB-RULE,(NETWORK,udp", "unbalanced parentheses"},
      {"SUB-RULE,( ),t", "SUB-RULE needs a condition"},
      {"SUB-RULE,(MATCH,x),t", "SUB-RULE: MATCH cannot be a condition"},
      {"SUB-RULE,(SUB-RULE,(DOMAIN,a),t),u", "SUB-RULE: SUB-RULE cannot be a condition"},
      {"SUB-RULE,(NETWORK,udp,DIRECT),t",
       "SUB-RULE: condition \"NETWORK,udp,DIRECT\": unknown option \"DIRECT\""},
  };
  for (const Case& c : cases) {
    // Adds the input line to each failure message in this iteration, since every row fails at the
    // same source lines.
    SCOPED_TRACE(c.line);
    auto r = ParseRule(c.line);
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test function, so rows after this one do not run once it fails.
      // It has to be fatal because error() is read next.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a result that holds a value.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->type, c.want.type);
    // Logical values keep their inner spacing, as in "( (DOMAIN,a) , (DOMAIN,b) )", while a
    // SUB-RULE value loses the padding inside its outer parentheses: "( AND,... )" becomes
    // "(AND,...)".
    EXPECT_EQ(r->value, c.want.value);
    EXPECT_EQ(r->policy, c.want.policy);
    // The option is accepted after a logical line's policy but does not set the flag: the OR row
    // ending in no-resolve expects false.
    EXPECT_EQ(r->no_resolve, c.want.no_resolve);
    // A SUB-RULE line puts its last field here and leaves policy empty, because it names a table
    // and not a policy.
    EXPECT_EQ(r->sub, c.want.sub);
    EXPECT_EQ(r->conditions.size(), c.want.conditions);
    // Strips plain spaces only, which is enough for these rows. The line needs at least one other
    // character, since substr throws when find_first_not_of returns npos; the empty line is an
    // error row and never gets here.
    const std::string trimmed = c.line.substr(c.line.find_first_not_of(' '),
                                              c.line.find_last_not_of(' ') - c.line.find_first_not_of(' ') + 1);
    // Only the ends are trimmed. Inner spaces, letter case and aliases stay as typed, so
    // "FINAL,Proxy" keeps that text while its type reads MATCH.
    EXPECT_EQ(r->line, trimmed);
  }
}

// The group in "(a" is never closed. Only the prefix is pinned, because the rest of the message
// comes from the regex compiler.
TEST(ParseRuleTest, BadRegexNamesTheCompilerFailure) {
  auto r = ParseRule("DOMAIN-REGEX,(a,DIRECT");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, StartsWith("bad regex: "));
  // The message must be longer than its prefix, so an empty reason from the compiler would fail
  // here.
  EXPECT_GT(r.error().message.size(), std::string("bad regex: ").size());
}

// Looks inside the conditions, where the table checks just their number. The spaces around the
// first parenthesised condition must not reach its text or hide the comma after it.
TEST(ParseRuleTest, ConditionsCarryTheirOwnLineAndNoPolicy) {
  auto r = ParseRule("AND,( (IP-CIDR,10.0.0.0/8,no-resolve) ,(NETWORK,UDP)),REJECT");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->conditions.size(), 2u);
  const Rule& a = r->conditions[0];
  EXPECT_EQ(a.type, "IP-CIDR");
  EXPECT_EQ(a.value, "10.0.0.0/8");
  // Inside a condition no-resolve is the third field, since there is no policy before it.
  EXPECT_TRUE(a.no_resolve);
  EXPECT_EQ(a.policy, "");
  EXPECT_EQ(a.line, "IP-CIDR,10.0.0.0/8,no-resolve");
  const Rule& b = r->conditions[1];
  EXPECT_EQ(b.type, "NETWORK");
  EXPECT_EQ(b.value, "udp");
  EXPECT_EQ(b.policy, "");
  // The line keeps "UDP" as written while the value above is lowered to "udp".
  EXPECT_EQ(b.line, "NETWORK,UDP");

  // A logical condition under SUB-RULE is parsed in full: it has its own two conditions, still no
  // policy, and a line without the enclosing parentheses.
  auto s = ParseRule("SUB-RULE,(OR,((DOMAIN,a),(DOMAIN,b))),t");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->conditions.size(), 1u);
  EXPECT_EQ(s->conditions[0].type, "OR");
  EXPECT_EQ(s->conditions[0].policy, "");
  EXPECT_EQ(s->conditions[0].line, "OR,((DOMAIN,a),(DOMAIN,b))");
  EXPECT_EQ(s->conditions[0].conditions.size(), 2u);
}

// "NOT,((" around one condition, `levels` times, as a rule line.
std::string NestedNot(int levels) {
  // For two levels the result is "NOT,((NOT,((DOMAIN,a)))),DIRECT". The policy follows the
  // outermost closing pair alone, because conditions take none.
  std::string line;
  for (int i = 0; i < levels; ++i) line += "NOT,((";
  line += "DOMAIN,a";
  for (int i = 0; i < levels; ++i) line += i + 1 < levels ? "))" : ")),DIRECT";
  return line;
}

TEST(ParseRuleTest, NestingIsCapped) {
  // 32 levels is the deepest nesting accepted; the loop further down starts at 33, the first
  // refused.
  auto ok = ParseRule(NestedNot(32));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  const Rule* r = &*ok;
  // Starting from the outermost NOT, 31 steps reach the 32nd, whose single condition is the
  // DOMAIN. at() throws if a level is missing.
  for (int i = 0; i < 31; ++i) r = &r->conditions.at(0);
  EXPECT_EQ(r->conditions.at(0).type, "DOMAIN");

  // The largest input is about 800,000 bytes. Parsing has to stop at the cap, as recursing once
  // per level of such a line could exhaust the stack.
  for (int levels : {33, 1000, 100000}) {
    Rule out;
    auto s = ParseRule(NestedNot(levels), out);
    ASSERT_FALSE(s.has_value()) << levels;
    // The depth message arrives bare. Other condition errors gain a prefix such as "AND: condition
    // ...", which repeated per level would bury the reason.
    EXPECT_EQ(s.error().message, "logical rules nest deeper than 32 levels") << levels;
    EXPECT_EQ(out.type, "NOT");
  }
  // Dropping the last 7 characters removes ",DIRECT" and leaves valid condition text, so the cap
  // is also checked when Condition is called directly.
  auto cond = Condition(NestedNot(40).substr(0, NestedNot(40).size() - 7));
  ASSERT_FALSE(cond.has_value());
  EXPECT_EQ(cond.error().message, "logical rules nest deeper than 32 levels");
}

// One Rule is reused for all three calls on purpose: each failure has to overwrite what the
// previous one left.
TEST(ParseRuleTest, FailureKeepsTypeAndLine) {
  Rule r;
  ASSERT_FALSE(ParseRule("  domain,x  ", r).has_value());
  EXPECT_EQ(r.type, "DOMAIN");
  EXPECT_EQ(r.line, "domain,x");

  ASSERT_FALSE(ParseRule("or,(),DIRECT", r).has_value());
  EXPECT_EQ(r.type, "OR");
  EXPECT_EQ(r.line, "or,(),DIRECT");

  ASSERT_FALSE(ParseRule(" ,x", r).has_value());
  // The empty type must replace the "OR" from the call before, so a caller never sees a stale
  // type.
  EXPECT_EQ(r.type, "");
  EXPECT_EQ(r.line, ",x");
}

TEST(ParseRuleTest, TrimsUnicodeSpace) {
  // No-break space and ideographic space around the line and its parts.
  auto r = ParseRule("\xC2\xA0" "domain ,\xE3\x80\x80" "a.test\xC2\xA0, direct\xE3\x80\x80");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->type, "DOMAIN");
  EXPECT_EQ(r->value, "a.test");
  EXPECT_EQ(r->policy, "DIRECT");
  // Only the outer spaces go; those beside the commas stay in the line though they are trimmed
  // from the parts. The literals are split because a hex escape takes every hex digit that
  // follows, and the "a" of "a.test" is one.
  EXPECT_EQ(r->line, "domain ,\xE3\x80\x80" "a.test\xC2\xA0, direct");
  // Other non-ASCII text at the edges stays.
  auto n = ParseRule("DOMAIN,\xC3\xA9" ".test,\xE4\xB8\xAD");
  // Both texts are letters and not spaces, so their bytes must come through whole.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->value, "\xC3\xA9" ".test");
  EXPECT_EQ(n->policy, "\xE4\xB8\xAD");
}

// The OR's own conditions must come before its sibling NETWORK. A breadth-first walk would list
// NETWORK third instead of last.
TEST(ParseRuleTest, WalkVisitsParentsBeforeChildren) {
  auto r = ParseRule("AND,((OR,((DOMAIN,a),(DOMAIN,b))),(NETWORK,tcp)),P");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::vector<std::string> seen;
  r->Walk([&](const Rule& x) { seen.push_back(x.type + ":" + x.value); });
  EXPECT_EQ(seen, (std::vector<std::string>{"AND:((OR,((DOMAIN,a),(DOMAIN,b))),(NETWORK,tcp))",
                                            "OR:((DOMAIN,a),(DOMAIN,b))", "DOMAIN:a", "DOMAIN:b",
                                            "NETWORK:tcp"}));
}

// Pins key order and which empty fields are written. Conditions show "policy":"" because that
// field is always written, while a false no_resolve and an empty sub leave no key.
TEST(ParseRuleTest, JSONForm) {
  auto r = ParseRule("AND,((DOMAIN,a),(NETWORK,UDP)),REJECT");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(tree::WriteJSON(tree::Encode(*r, tree::Form::kJSON)),
            R"j({"type":"AND","value":"((DOMAIN,a),(NETWORK,UDP))","policy":"REJECT",)j"
            R"j("line":"AND,((DOMAIN,a),(NETWORK,UDP)),REJECT","conditions":[)j"
            R"j({"type":"DOMAIN","value":"a","policy":"","line":"DOMAIN,a"},)j"
            R"j({"type":"NETWORK","value":"udp","policy":"","line":"NETWORK,UDP"}]})j");
  // A MATCH rule has no value and no conditions, so both keys disappear.
  auto m = ParseRule("MATCH,x");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(tree::WriteJSON(tree::Encode(*m, tree::Form::kJSON)),
            R"j({"type":"MATCH","policy":"x","line":"MATCH,x"})j");
}

// Port 0 is valid at this level. The minimum of 1 for SRC-PORT and IN-PORT is enforced when a rule
// is parsed, and DST-PORT accepts 0 there too.
TEST(ParsePortRangeTest, Bounds) {
  EXPECT_EQ(ParsePortRange("80").value(), (PortRange{80, 80}));
  EXPECT_EQ(ParsePortRange("0").value(), (PortRange{0, 0}));
  EXPECT_EQ(ParsePortRange("1000-2000").value(), (PortRange{1000, 2000}));
  EXPECT_EQ(ParsePortRange("443-443").value(), (PortRange{443, 443}));
  EXPECT_EQ(ParsePortRange("0-65535").value(), (PortRange{0, 65535}));
  // Twenty digits exceed even a 64-bit integer, so this must be reported as an error and not wrap
  // to some valid port.
  EXPECT_EQ(ParsePortRange("99999999999999999999").error().message, "bad port \"99999999999999999999\"");
  EXPECT_EQ(ParsePortRange("").error().message, "bad port \"\"");
  EXPECT_EQ(ParsePortRange("1-2-3").error().message, "bad port range \"1-2-3\"");
  // Spaces are not trimmed here; ParseRule trims the fields of a line itself.
  EXPECT_EQ(ParsePortRange(" 80").error().message, "bad port \" 80\"");
}

TEST(RuleTypeTableTest, RowsFollowTheTypeList) {
  const auto& table = RuleTypeTable();
  // With equal sizes and no duplicates in the list, finding each listed type below also proves the
  // table has no extra row.
  ASSERT_EQ(table.size(), kSupportedRuleTypes.size());
  for (std::string_view type : kSupportedRuleTypes) {
    auto it = table.find(type);
    ASSERT_NE(it, table.end()) << type;
    EXPECT_EQ(it->second.type, "");
    EXPECT_FALSE(it->second.kind.empty()) << type;
  }
  // Compares all six fields. The 1 is the limit behind "NOT takes one condition"; SUB-RULE has the
  // same limit but is not flagged logical.
  EXPECT_EQ(table.at("NOT"), (RuleTypeInfo{"", "logical", "", false, true, 1}));
  EXPECT_EQ(table.at("SUB-RULE"), (RuleTypeInfo{"", "subrule", "", false, false, 1}));
  EXPECT_EQ(table.at("IP-ASN"), (RuleTypeInfo{"", "asn", "13335", true, false, 0}));
  EXPECT_EQ(table.at("RULE-SET").example, "");
  // The DOMAIN-REGEX example is a regular expression that matches what it says.
  const RE2 re(table.at("DOMAIN-REGEX").example);
  // Must be fatal: matching against a pattern that failed to compile returns false, which would
  // let the negative check below pass for the wrong reason.
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE(RE2::FullMatch("api.example.com", re));
  EXPECT_TRUE(RE2::FullMatch("api12.example.com", re));
  EXPECT_FALSE(RE2::FullMatch("www.example.com", re));
  // Every example except the logical forms' parses as a rule of its type.
  for (const auto& [type, info] : table) {
    // An example is only the value part of a line. MATCH therefore needs an empty one, since
    // "MATCH,value,DIRECT" is refused.
    if (info.example.empty()) continue;
    auto r = ParseRule(type + "," + info.example + ",DIRECT");
    EXPECT_TRUE(r.has_value()) << type << ": " << r.error().message;
  }
}

TEST(NamePatternsTest, Match) {
  EXPECT_TRUE(RE2::FullMatch("a", NamePattern()));
  EXPECT_TRUE(RE2::FullMatch("Work_2-b", NamePattern()));
  // One leading character plus up to 63 more makes 64 the longest name, and 65 is refused.
  EXPECT_TRUE(RE2::FullMatch(std::string(64, 'x'), NamePattern()));
  EXPECT_FALSE(RE2::FullMatch(std::string(65, 'x'), NamePattern()));
  EXPECT_FALSE(RE2::FullMatch("-a", NamePattern()));
  EXPECT_FALSE(RE2::FullMatch("a b", NamePattern()));
  EXPECT_TRUE(RE2::FullMatch("com.example.app", PackagePattern()));
  EXPECT_FALSE(RE2::FullMatch("com", PackagePattern()));
  EXPECT_FALSE(RE2::FullMatch("com.1app", PackagePattern()));
  // PartialMatch is needed because the pattern describes only the tail of a line, starting at the
  // comma before the policy.
  EXPECT_TRUE(RE2::PartialMatch("DOMAIN,x,reject-drop", RejectVariants()));
  EXPECT_TRUE(RE2::PartialMatch("DOMAIN,x,REJECT-200,no-resolve", RejectVariants()));
  EXPECT_FALSE(RE2::PartialMatch("DOMAIN,x,REJECT", RejectVariants()));
  // After the variant must come a comma or the end of the text, so the extra "S" prevents a match
  // on "REJECT-DROP".
  EXPECT_FALSE(RE2::PartialMatch("DOMAIN,x,REJECT-DROPS", RejectVariants()));
}

}  // namespace
}  // namespace ostrel::profile
