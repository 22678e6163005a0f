/*
 * Runs ParseModule on literal Surge and YAML sources and compares both what it keeps and what it
 * leaves out with exact expected values. Skips flattens the skip records, so a mismatch shows all
 * the fields of a record at once. The YAML test also writes the parsed module out and reads it
 * back, which must change nothing. The failure test covers sources that give no module at all and
 * tries the rule limit from both sides.
 */
#include "internal/profile/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tree/tree.h"

namespace ostrel::profile {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Joins the fields as section:line:lines:code:key | reason, leaving an empty key blank. Order is
// kept, so ElementsAre checks the order of the records too.
std::vector<std::string> Skips(const std::vector<ModuleSkip>& skips) {
  std::vector<std::string> out;
  for (const auto& s : skips) {
    out.push_back(s.section + ":" + std::to_string(s.line) + ":" + std::to_string(s.lines) + ":" + s.code + ":" +
                  s.key + " | " + s.reason);
  }
  return out;
}

TEST(ParseModule, SurgeModule) {
  auto m = ParseModule(R"(#!name=Block ads
#!desc=Ads and trackers
[Rule]
DOMAIN-SUFFIX,ads.example.com,REJECT-TINYGIF
DOMAIN,b.example.com,reject-200
USER-AGENT,Foo*,REJECT
URL-REGEX,^http://x,REJECT
RULE-SET,https://lists.example.com/x.list,REJECT
DOMAIN-SET,local,REJECT
RULE-SET,LAN,DIRECT
FINAL,DIRECT
NOSUCH,x,DIRECT
[Host]
NAS.lan. = 192.168.1.5
*.corp.example.com = server:10.0.0.53
odd.lan = server:ftp://bad
mixed.lan = 10.0.0.1, other.example.com
[MITM]
hostname = a
h2 = true
skip-server-cert-verify = true
[URL Rewrite]
^http://a - reject
[Map Local]
^http://b data="x"
[General]
DNS-Server = 1.1.1.1
loglevel = notify
)");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->module.name, "Block ads");
  EXPECT_EQ(m->module.description, "Ads and trackers");
  // REJECT-TINYGIF and lower-case reject-200 both come out as plain REJECT. RULE-SET,LAN stays,
  // although the rule set named by a URL is skipped.
  EXPECT_THAT(m->module.rules, ElementsAre("DOMAIN-SUFFIX,ads.example.com,REJECT", "DOMAIN,b.example.com,REJECT",
                                           "RULE-SET,LAN,DIRECT"));
  // The key is stored in normalised form: NAS.lan. loses its capitals and its final dot.
  EXPECT_EQ(m->module.hosts.at("nas.lan").values, std::vector<std::string>{"192.168.1.5"});
  ASSERT_EQ(m->module.dns_policy.size(), 1u);
  EXPECT_THAT(Skips(m->skipped),
              ElementsAre("Rule:6:0:needs_mitm: | needs MITM, which Ostrel does not do",
                          "Rule:7:0:needs_mitm: | needs MITM, which Ostrel does not do",
                          "Rule:8:0:remote_list: | names a remote rule list: subscribe to it as a rule list instead",
                          "Rule:9:0:remote_list: | names a remote rule list: subscribe to it as a rule list instead",
                          "Rule:11:0:final: | a module cannot set the final rule",
                          "Rule:12:0:invalid_rule: | unsupported or invalid rule",
                          "Host:16:0:dns_server:odd.lan | unsupported DNS server for odd.lan",
                          "Host:17:0:host_mapping:mixed.lan | unsupported mapping for mixed.lan",
                          "General:27:0:general_dns:DNS-Server | DNS-Server changes every lookup; set DNS in Settings "
                          "instead",
                          "General:28:0:general:loglevel | loglevel is not taken from modules",
                          "Map Local:0:1:rewrite: | rewriting needs MITM, which Ostrel does not do",
                          "MITM:0:3:mitm: | MITM needs a trusted root certificate; Ostrel does not decrypt HTTPS",
                          "URL Rewrite:0:1:rewrite: | rewriting needs MITM, which Ostrel does not do"));
}

TEST(ParseModule, OwnYAMLForm) {
  auto m = ParseModule(
      "name: own\nrules:\n  - DOMAIN,a.example.com,DIRECT\n  - \" IP-CIDR,10.0.0.0/8,reject-drop,no-resolve \"\n"
      "  - MATCH,DIRECT\nhosts:\n  NAS.LAN.: 192.168.1.5\n  bad.lan: [10.0.0.1, x.example.com]\n"
      "dns_policy:\n  - {match: Corp.Example.com, server: 10.0.0.53}\n  - {match: b.example.com, server: 'ftp://x'}\n");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_THAT(m->module.rules, ElementsAre("DOMAIN,a.example.com,DIRECT", "IP-CIDR,10.0.0.0/8,REJECT,no-resolve"));
  EXPECT_TRUE(m->module.hosts.contains("nas.lan"));
  EXPECT_THAT(Skips(m->skipped), ElementsAre("rules:3:0:final: | a module cannot set the final rule",
                                             "hosts:0:0:host_mapping:bad.lan | unsupported mapping for bad.lan",
                                             "dns_policy:0:0:dns_server:b.example.com | unsupported DNS server for "
                                             "b.example.com"));

  // The round trip the backups rely on: the YAML form reads back with the
  // same rules and no skips.
  auto again = ParseModule(tree::WriteYAML(tree::Encode(m->module, tree::Form::kYAML)));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->module, m->module);
  EXPECT_TRUE(again->skipped.empty());
}

TEST(ParseModule, Failures) {
  std::string many = "name: many\nrules:\n";
  // Indexes 0 to 5000 give 5001 rules, one above the limit.
  for (int i = 0; i < 5001; ++i) many += "  - DOMAIN,h" + std::to_string(i) + ".example.com,DIRECT\n";
  std::string one_skipped = many + "  - MATCH,DIRECT\n";
  const std::string first = "  - DOMAIN,h0.example.com,DIRECT\n";
  // Taking h0 out leaves 5000 DOMAIN rules and the MATCH line, which is skipped and so does not
  // count towards the limit.
  one_skipped.erase(one_skipped.find(first), first.size());
  struct Case {
    std::string source, message;
  };
  for (const Case& c : std::vector<Case>{
           {"name: x\nrules: [DOMAIN,a.example.com,DIRECT]\nextra: 1\n", "not a Ostrel module (YAML with name, rules, "
                                                                         "hosts, dns_policy) or a Surge .sgmodule: "},
           {"", "not a Ostrel module"},
           {"#!desc=only a description\n[Rule]\nDOMAIN,a.example.com,DIRECT\n", "the module has no #!name line"},
           {"#!name=x\n[Rule]\nMATCH,DIRECT\n", "the module has no rules, hosts or DNS servers Ostrel can use"},
           {"#!name=x\na = b\nno equals\n", "line 3: expected name = value"},
           {many, "the module has 5001 rules; a module may have at most 5000"},
       }) {
    // The source with 5001 rules is far too long for a trace, so its first 60 characters stand for
    // it.
    SCOPED_TRACE(c.source.substr(0, 60));
    auto m = ParseModule(c.source);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message, HasSubstr(c.message));
  }
  // 5001 lines of which one is skipped are 5000 rules: allowed.
  auto ok = ParseModule(one_skipped);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->module.rules.size(), 5000u);
}

// MITM and URL need their own cases, since upper-casing first letters alone would give Mitm and
// Url Rewrite.
TEST(SurgeSectionTitle, Titles) {
  EXPECT_EQ(SurgeSectionTitle("mitm"), "MITM");
  EXPECT_EQ(SurgeSectionTitle("url rewrite"), "URL Rewrite");
  EXPECT_EQ(SurgeSectionTitle("header rewrite"), "Header Rewrite");
  EXPECT_EQ(SurgeSectionTitle("proxy group"), "Proxy Group");
}

}  // namespace
}  // namespace ostrel::profile
