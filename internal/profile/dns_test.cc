/*
 * Pins how the DNS part of a profile is normalised, matched and checked. Raw input goes through
 * Normalize, which settles the case, spaces and dots of hosts keys and policy matches; HostEntries
 * and CheckDNS then judge the values as they stand, so several cases fail only because that first
 * step was left out. Full error texts are compared in order, which makes both the wording and the
 * sequence of the checks part of the contract. The last test covers how hosts values are read from
 * and written to trees.
 */
#include "internal/profile/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <string>
#include <vector>

namespace ostrel::profile {
namespace {

// Keeps the order of the errors, so a comparison with a list also checks the order in which
// problems were found.
std::vector<std::string> Messages(const std::vector<failure::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.message);
  return out;
}

std::vector<std::string> Texts(const std::vector<netaddr::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// The braces at the call make the list: V({"a"}) holds one text and V({}) none, which stands for a
// hosts key without a target.
HostValue V(std::vector<std::string> v) { return HostValue{std::move(v)}; }

// The key is compared as written, "*." or "+." included. The result points into h.entries, so h
// must outlive it; a missing key gives nullptr.
const HostEntry* Find(const ExpandedHosts& h, std::string_view key) {
  for (const auto& e : h.entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// A leading "*.", "+." or "." is cut and leaves a plain suffix, but a star that remains makes the
// match a wildcard: "*.Corp.test" becomes "corp.test", while "*.*.a." keeps both stars. Known
// kinds are recognised in any case. Their value is lowercased for GEOSITE and WILDCARD but kept
// for RULE-SET, so "Ads" stays "Ads". An unknown prefix such as "custom:" only loses the spaces
// around the text.
TEST(NormalizeDNSMatchTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*", "WILDCARD:*"},
      {"+.", ""},
      {".", ""},
      {"*.Corp.test", "corp.test"},
      {" +.a.test ", "a.test"},
      {".a.test", "a.test"},
      {".a.test.", "a.test."},  // a cut prefix returns the rest as it is
      {"Example.COM.", "example.com"},
      {"a.*.corp.test", "WILDCARD:a.*.corp.test"},
      {"*.*.a.", "WILDCARD:*.*.a"},
      {"GeoSite: CN ", "GEOSITE:cn"},
      {"rule-set:Ads", "RULE-SET:Ads"},
      {"RuleSet: Ads ", "RULE-SET:Ads"},
      {"WildCard: *.A.test. ", "WILDCARD:*.a.test"},
      {"custom:thing", "custom:thing"},
      {" Custom:Thing ", "Custom:Thing"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeDNSMatch(in), want) << in;
  }
}

TEST(DNSPolicyTest, SplitAndMatch) {
  struct Case {
    std::string match;
    std::string kind;
    std::string value;
  };
  // The kind comes back in lower case however the prefix was written. "RULESET:" without the
  // hyphen is no prefix here and the whole text falls through to a suffix, although
  // NormalizeDNSMatch accepts that spelling. A policy therefore has to be normalised before it is
  // split.
  for (const Case& c : std::vector<Case>{{"GEOSITE:cn", "geosite", "cn"},
                                         {"geosite:cn", "geosite", "cn"},
                                         {"RULE-SET:Ads", "rule-set", "Ads"},
                                         {"WILDCARD:*.a", "wildcard", "*.a"},
                                         {"RULESET:Ads", "suffix", "RULESET:Ads"},
                                         {"a.test", "suffix", "a.test"}}) {
    const DNSPolicy p{c.match, "remote"};
    EXPECT_EQ(p.SplitMatch().kind, c.kind) << c.match;
    EXPECT_EQ(p.SplitMatch().value, c.value) << c.match;
  }

  // A suffix covers the domain itself and names below it, cut at a dot: "xcorp.test" ends in the
  // same letters but is another domain. The name is trimmed, lowercased and freed of its last dot
  // first, so " A.Corp.test. " is judged as "a.corp.test".
  const DNSPolicy suffix{"corp.test", "direct"};
  EXPECT_TRUE(suffix.Matches("corp.test"));
  EXPECT_TRUE(suffix.Matches(" A.Corp.test. "));
  EXPECT_FALSE(suffix.Matches("xcorp.test"));
  // The star stands for exactly one label, so neither the bare domain nor a name two levels down
  // matches, unlike with a suffix.
  const DNSPolicy wild{"WILDCARD:*.corp.test", "direct"};
  EXPECT_TRUE(wild.Matches("a.corp.test"));
  EXPECT_FALSE(wild.Matches("corp.test"));
  EXPECT_FALSE(wild.Matches("a.b.corp.test"));
  // These two kinds name lists that a policy does not hold, so Matches says no even for a name
  // equal to the value.
  EXPECT_FALSE((DNSPolicy{"GEOSITE:cn", "direct"}).Matches("cn"));
  EXPECT_FALSE((DNSPolicy{"RULE-SET:x", "direct"}).Matches("x"));
}

TEST(DomainTest, ValidDomainAndWildcard) {
  EXPECT_TRUE(ValidDomain("a"));
  EXPECT_TRUE(ValidDomain("a-b_c.example.test"));
  // The limit is on the whole text: 253 characters pass and 254 fail. A single label may fill all
  // of it, as this one does.
  EXPECT_TRUE(ValidDomain(std::string(253, 'a')));
  EXPECT_FALSE(ValidDomain(std::string(254, 'a')));
  // Nothing is repaired here. Empty labels, a dot at either end, capitals and letters outside
  // ASCII all fail, so the text must be normalised beforehand.
  EXPECT_FALSE(ValidDomain(""));
  EXPECT_FALSE(ValidDomain(".a"));
  EXPECT_FALSE(ValidDomain("a."));
  EXPECT_FALSE(ValidDomain("a..b"));
  EXPECT_FALSE(ValidDomain("A.test"));
  EXPECT_FALSE(ValidDomain("bücher.test"));
  EXPECT_FALSE(ValidDomain("a*.test"));

  // At least one star is required and a star must be a whole label. "corp.test" has none, and in
  // "a*.test" it shares its label with a letter.
  EXPECT_TRUE(ValidWildcard("*"));
  EXPECT_TRUE(ValidWildcard("*.corp.test"));
  EXPECT_TRUE(ValidWildcard("a.*.*.test"));
  EXPECT_FALSE(ValidWildcard("corp.test"));
  EXPECT_FALSE(ValidWildcard("a*.test"));
  EXPECT_FALSE(ValidWildcard("*..test"));
  EXPECT_FALSE(ValidWildcard("*.Test"));
  EXPECT_FALSE(ValidWildcard(""));

  // Pattern and name need the same number of labels, and a star does not accept an empty one,
  // hence the refusal of ".corp.test". Capitals and a closing dot in the name are ignored.
  EXPECT_TRUE(WildcardMatch("*", "host"));
  EXPECT_FALSE(WildcardMatch("*", "a.b"));
  EXPECT_TRUE(WildcardMatch("*.corp.test", "A.corp.test."));
  EXPECT_FALSE(WildcardMatch("*.corp.test", "corp.test"));
  EXPECT_FALSE(WildcardMatch("*.corp.test", "a.b.corp.test"));
  EXPECT_FALSE(WildcardMatch("*.corp.test", ".corp.test"));
  EXPECT_TRUE(WildcardMatch("a.*.test", "a.x.test"));
  EXPECT_FALSE(WildcardMatch("a.*.test", "b.x.test"));

  // The anchors and [^.]+ keep the regular expression in step with WildcardMatch: one star takes
  // one label and no dot.
  EXPECT_EQ(WildcardRegex("*.corp.test"), "^[^.]+\\.corp\\.test$");
  // The plus sign shows that text outside the stars is quoted. Left as an operator, "t+" would
  // also accept "a-b.x.tt".
  const RE2 re(WildcardRegex("a-b.*.t+"));
  // Has to hold before the matches below: RE2 reports no match for a pattern that failed to
  // compile, which would let the two negative checks pass for the wrong reason.
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE(RE2::FullMatch("a-b.x.t+", re));
  EXPECT_FALSE(RE2::FullMatch("a-b.x.tt", re));
  EXPECT_FALSE(RE2::FullMatch("a-b.x.y.t+", re));
}

TEST(DNSNormalizeTest, HostsAndPolicies) {
  DNS d;
  d.remote = {" tls://1.1.1.1 "};
  // "A.test." and "a.test" become one key and their lists are joined. Blank texts are dropped, but
  // a key left with no values stays, so "b.test" is still there for HostEntries to report as
  // having no address or domain.
  d.hosts = {{"A.test.", V({" 10.0.0.1 ", " "})},
             {"a.test", V({"10.0.0.2"})},
             {"b.test", V({"  "})},
             {" C.test ", V({"c.alias"})}};
  // Both halves of a policy are cleaned: the match as in NormalizeDNSMatch, the server by
  // trimming.
  d.policy = {{" *.Corp.test ", " remote "}, {"RuleSet: Ads", "direct"}};
  d.Normalize();
  // The server list keeps its spaces, as Normalize changes hosts and policy in this test but not
  // remote.
  EXPECT_EQ(d.remote, std::vector<std::string>{" tls://1.1.1.1 "});
  const std::map<std::string, HostValue> want = {
      {"a.test", V({"10.0.0.1", "10.0.0.2"})}, {"b.test", V({})}, {"c.test", V({"c.alias"})}};
  EXPECT_EQ(d.hosts, want);
  EXPECT_EQ(d.policy, (std::vector<DNSPolicy>{{"corp.test", "remote"}, {"RULE-SET:Ads", "direct"}}));
}

TEST(DNSNormalizeTest, CollapsedKeysMergeInKeyOrder) {
  // Keys are taken in ascending byte order however the map was filled.
  for (int round = 0; round < 2; ++round) {
    DNS d;
    // The two rounds insert the same keys in opposite orders. Equal results show that the merge
    // does not depend on insertion.
    if (round == 0) {
      d.hosts["x.test."] = V({"10.0.0.3"});
      d.hosts["X.test"] = V({"10.0.0.1"});
      d.hosts["x.test"] = V({"10.0.0.2"});
    } else {
      d.hosts["x.test"] = V({"10.0.0.2"});
      d.hosts["X.test"] = V({"10.0.0.1"});
      d.hosts["x.test."] = V({"10.0.0.3"});
    }
    d.Normalize();
    ASSERT_EQ(d.hosts.size(), 1u);
    // "X" sorts before "x" in bytes, and "x.test" before the longer "x.test.", so the lists join
    // as .1, .2, .3.
    EXPECT_EQ(d.hosts.at("x.test").values,
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  }
}

TEST(HostEntriesTest, AliasesAndLoops) {
  {
    // Each member of the loop gets its own failure, because each name on its own leads nowhere.
    const auto h = HostEntries({{"a", V({"b"})}, {"b", V({"a"})}});
    EXPECT_EQ(Messages(h.failures), (std::vector<std::string>{"dns.hosts \"a\": aliases form a loop",
                                                              "dns.hosts \"b\": aliases form a loop"}));
    // A loop does not remove the entries, whereas the entries that fail in EntryChecksAndOrder are
    // left out.
    EXPECT_EQ(h.entries.size(), 2u);
  }
  {
    const auto h = HostEntries({{"a", V({"b"})}, {"b", V({"10.0.0.2"})}});
    EXPECT_TRUE(h.failures.empty());
    const HostEntry* a = Find(h, "a");
    ASSERT_NE(a, nullptr);
    // The target is in the table, so its addresses replace the alias and nothing is left to look
    // up.
    EXPECT_EQ(Texts(a->ips), std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(a->alias, "");
  }
  {
    // A chain that leaves the table keeps the last name for real DNS.
    const auto h = HostEntries({{"a", V({"b"})}, {"b", V({"C.test."})}});
    EXPECT_TRUE(h.failures.empty());
    // "C.test." has no entry, so it ends the chain in normal form, and "a" gets that last name
    // rather than its direct target "b".
    EXPECT_EQ(Find(h, "a")->alias, "c.test");
    EXPECT_TRUE(Find(h, "a")->ips.empty());
    EXPECT_EQ(Find(h, "b")->alias, "c.test");
  }
  {
    // Two steps, followed from an entry that sorts before both targets.
    const auto h = HostEntries({{"long-follower.test", V({"mid.test"})},
                                {"mid.test", V({"e.test"})},
                                {"e.test", V({"::1"})}});
    EXPECT_TRUE(h.failures.empty());
    EXPECT_EQ(h.entries[0].key, "long-follower.test");
    // Longer keys come first, so this entry is resolved while "mid.test" may still hold only its
    // alias. Copying the target's current state once would give "e.test" instead of the address;
    // the chain has to be followed to its end.
    EXPECT_EQ(Texts(Find(h, "long-follower.test")->ips), std::vector<std::string>{"::1"});
    EXPECT_EQ(Find(h, "long-follower.test")->alias, "");
    EXPECT_EQ(Texts(Find(h, "mid.test")->ips), std::vector<std::string>{"::1"});
  }
  {
    // The alias goes back to the key itself.
    const auto h = HostEntries({{"+.a.test", V({"x.a.test"})}});
    // "+.a.test" covers "x.a.test" too, so looking up the target finds the same entry again. A
    // loop therefore needs neither two entries nor equal names.
    EXPECT_EQ(Messages(h.failures),
              std::vector<std::string>{"dns.hosts \"+.a.test\": aliases form a loop"});
  }
  {
    // Exact entries win over "+." ones; among the others the longest domain.
    const auto h = HostEntries({{"x.test", V({"10.0.0.1"})},
                                {"+.x.test", V({"10.0.0.2"})},
                                {"+.b.x.test", V({"10.0.0.3"})},
                                {"a", V({"x.test"})},
                                {"c", V({"q.b.x.test"})},
                                {"d", V({"q.x.test"})}});
    EXPECT_TRUE(h.failures.empty());
    // "x.test" has an exact entry, which beats "+.x.test". "q.b.x.test" fits both "+." entries and
    // takes the longer "+.b.x.test". "q.x.test" fits only "+.x.test", as the exact entry does not
    // cover names below it.
    EXPECT_EQ(Texts(Find(h, "a")->ips), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(Texts(Find(h, "c")->ips), std::vector<std::string>{"10.0.0.3"});
    EXPECT_EQ(Texts(Find(h, "d")->ips), std::vector<std::string>{"10.0.0.2"});
  }
}

TEST(HostEntriesTest, EntryChecksAndOrder) {
  const auto h = HostEntries({
      {"a.test", V({"a.test."})},
      {"*.s.test", V({"s.test"})},
      {"A.test", V({"10.0.0.1"})},
      {"*.", V({"10.0.0.1"})},
      {"empty.test", V({})},
      {"bad.test", V({"10.0.0.1", "no such!"})},
      {"mixed.test", V({"10.0.0.1", "m.test"})},
      {"two.test", V({"m.test", "n.test"})},
      {"v4.test", V({"::ffff:10.0.0.1", "2001:db8::1", "10.0.0.2"})},
      {"*.sub.test", V({"10.0.0.5"})},
      {"+.long-name.test", V({"10.0.0.6"})},
      {"z", V({"10.0.0.7"})},
  });
  // Failures come in byte order of the keys, not as listed above: "*" before capitals, capitals
  // before small letters. "A.test" is refused since keys are not lowercased here, while the value
  // "a.test." loses its dot and is seen to equal its key. "*.s.test" may not point at "s.test"
  // either, although the pattern does not cover that name. One bad value is enough to drop the
  // whole entry.
  EXPECT_EQ(Messages(h.failures),
            (std::vector<std::string>{
                "dns.hosts \"*.\": want a domain, *.domain or +.domain",
                "dns.hosts \"*.s.test\": maps to itself",
                "dns.hosts \"A.test\": want a domain, *.domain or +.domain",
                "dns.hosts \"a.test\": maps to itself",
                "dns.hosts \"bad.test\": \"no such!\" is not an IP address or a domain",
                "dns.hosts \"empty.test\": no address or domain",
                "dns.hosts \"mixed.test\": a name maps to IP addresses or to one domain, not both",
                "dns.hosts \"two.test\": a name maps to IP addresses or to one domain, not both",
            }));
  std::vector<std::string> keys;
  for (const auto& e : h.entries) keys.push_back(e.key);
  // Exact entries come before patterns, and longer domains before shorter ones within each group,
  // so the first match is the closest one. "v4.test" precedes "z" for its length, not its
  // spelling.
  EXPECT_EQ(keys, (std::vector<std::string>{"v4.test", "z", "+.long-name.test", "*.sub.test"}));

  const HostEntry* v4 = Find(h, "v4.test");
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(Texts(v4->ips), (std::vector<std::string>{"10.0.0.1", "2001:db8::1", "10.0.0.2"}));
  EXPECT_EQ(Texts(v4->IPv4()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(Texts(v4->IPv6()), (std::vector<std::string>{"2001:db8::1"}));

  const HostEntry* sub = Find(h, "*.sub.test");
  EXPECT_EQ(sub->domain, "sub.test");
  EXPECT_EQ(HostMatchText(sub->match), "subdomains");
  // "*." needs at least one label in front of the domain, while "+." below also takes the domain
  // itself. Both cut at a dot, which rules out "xlong-name.test".
  EXPECT_TRUE(sub->Matches("x.SUB.test."));
  EXPECT_FALSE(sub->Matches("sub.test"));
  const HostEntry* plus = Find(h, "+.long-name.test");
  EXPECT_EQ(HostMatchText(plus->match), "domain+subdomains");
  EXPECT_TRUE(plus->Matches("long-name.test"));
  EXPECT_TRUE(plus->Matches("a.long-name.test"));
  EXPECT_FALSE(plus->Matches("xlong-name.test"));
  EXPECT_EQ(HostMatchText(Find(h, "z")->match), "exact");
  EXPECT_FALSE(Find(h, "z")->Matches("a.z"));
}

TEST(CheckDNSServerTest, Forms) {
  for (const char* good : {"system", "local", "10.0.0.1:5353", "8.8.8.8", "tls://1.1.1.1",
                           "https://dns.example/dns-query", "quic://dns.example", "h3://dns.example",
                           "tcp://[::1]:53", "UDP://1.1.1.1", "Direct", "dns.example"}) {
    EXPECT_TRUE(CheckDNSServer(good).has_value()) << good;
  }
  const std::string want_address =
      "want an address such as 1.1.1.1, tls://8.8.8.8, or https://1.1.1.1/dns-query";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "empty DNS server"},
      {"udp://:53", "DNS server \"udp://:53\": " + want_address},
      {"https://", "DNS server \"https://\": " + want_address},
      {"ftp://10.0.0.1", "DNS server \"ftp://10.0.0.1\": scheme \"ftp\", want udp, tcp, tls, https, quic or h3"},
      {"doh://x", "DNS server \"doh://x\": scheme \"doh\", want udp, tcp, tls, https, quic or h3"},
  };
  for (const auto& [in, want] : bad) {
    auto s = CheckDNSServer(in);
    // Stops the test before error() is read, which is valid only on a failed result.
    ASSERT_FALSE(s.has_value()) << in;
    EXPECT_EQ(s.error().message, want);
  }
}

TEST(CheckDNSTest, EveryProblemInOrder) {
  DNS d;
  d.hosts = {{"ok.test", V({"10.0.0.1"})}, {"bad key!", V({"10.0.0.1"})}};
  d.remote = {"tls://1.1.1.1", "ftp://x"};
  d.direct = {"system", ""};
  // Rows 4, 6 and 7 are good, so the expected indexes skip them; an index is the place in the
  // list, not a count of failures.
  d.policy = {
      {"", "direct"},
      {"Bad_Suffix!", "remote"},
      {"WILDCARD:a*.test", "remote"},
      {"RULE-SET:missing", "remote"},
      {"RULE-SET:ads", "Direct"},
      {"GEOSITE:cn", "udp://:53"},
      {"WILDCARD:*.test", "remote"},
      {"corp.test", "direct"},
  };
  // The second argument lists the known rule sets: "RULE-SET:ads" passes and "RULE-SET:missing"
  // does not.
  const DNSCheck c = CheckDNS(d, {"ads"});
  // A bad key costs only its own entry; the good one is still returned next to the failures.
  ASSERT_EQ(c.hosts.size(), 1u);
  EXPECT_EQ(c.hosts[0].key, "ok.test");
  EXPECT_EQ(Messages(c.failures),
            (std::vector<std::string>{
                "dns.hosts \"bad key!\": want a domain, *.domain or +.domain",
                "dns.remote: DNS server \"ftp://x\": scheme \"ftp\", want udp, tcp, tls, https, quic or h3",
                "dns.direct: empty DNS server",
                "dns.policy[0]: match is empty",
                "dns.policy[1]: match \"Bad_Suffix!\", want a domain suffix, RULE-SET:<name>, "
                "GEOSITE:<category> or WILDCARD:<pattern>",
                "dns.policy[2]: wildcard \"a*.test\", want labels separated by dots, each * (one label) "
                "or a name, as in *.example.com",
                "dns.policy[3]: unknown rule set \"missing\"",
                "dns.policy[5]: DNS server \"udp://:53\": want an address such as 1.1.1.1, "
                "tls://8.8.8.8, or https://1.1.1.1/dns-query",
            }));
}

TEST(HostValueTest, JSONReading) {
  // This builds a string node directly, while the cases below parse JSON text. One string reads as
  // a list of one.
  auto one = HostValueFromJSON(tree::Tree("10.0.0.1"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->values, std::vector<std::string>{"10.0.0.1"});
  auto list = HostValueFromJSON(tree::Tree::parse(R"(["a","b"])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->values, (std::vector<std::string>{"a", "b"}));
  // One wrong element spoils the whole list, as in ["a",1], and null is not taken for an empty
  // list.
  for (const char* bad : {"1", "null", R"(["a",1])", R"({"a":"b"})"}) {
    auto r = HostValueFromJSON(tree::Tree::parse(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "hosts value: want a string or a list of strings");
  }
  // JSON gets a list even for one value. YAML gets the short form for one value and a list for
  // none, and the reader takes both a string and a list.
  EXPECT_EQ(tree::TreeCodec<HostValue>::Encode(V({"10.0.0.1"}), tree::Form::kJSON).dump(),
            R"(["10.0.0.1"])");
  EXPECT_EQ(tree::TreeCodec<HostValue>::Encode(V({"10.0.0.1"}), tree::Form::kYAML).dump(),
            R"("10.0.0.1")");
  EXPECT_EQ(tree::TreeCodec<HostValue>::Encode(V({}), tree::Form::kYAML).dump(), "[]");
}

}  // namespace
}  // namespace ostrel::profile
