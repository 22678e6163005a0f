/*
 * Pins down the observable rules of subscription views, group replacement and rule-set collection,
 * mainly through tables of input and expected output. The view tests go through the View helper
 * and compare whole nodes, so the delivered name, the shown name and the kept mark are checked
 * together. The replacement and rule-set tests call their functions directly.
 */
#include "internal/profile/subview.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/profile/profile.h"

namespace ostrel::profile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kHK = "\U0001F1ED\U0001F1F0";  // the flag of HK
// A flag is two regional indicator letters, counted from U+1F1E6 for A: J is 9 further on, P is
// 15.
const std::string kJP = "\U0001F1EF\U0001F1F5";

// A failed view is reported here and gives an empty list, so the caller's comparison fails without
// reading a missing value.
std::vector<SubscriptionNode> View(const std::vector<std::string>& names, const Subscription& s,
                                   const CountryOf& country = {}) {
  auto v = SubscriptionView(names, country, s);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v ? *v : std::vector<SubscriptionNode>{};
}

TEST(SubscriptionViewTest, FilterAndExcludeLookAtTheDeliveredName) {
  // The rename swaps HK for JP to separate the two names: "HK 04" is kept although it is shown as
  // "JP 04", and "JP 03" is dropped. Dropped nodes stay in the result and are renamed too.
  const Subscription s{.name = "S", .filter = "HK|SG", .exclude = "Expire",
                       .rename = {{"HK", "JP"}}};
  EXPECT_THAT(View({"HK 01 Expire", "SG 02", "JP 03", "HK 04"}, s),
              ElementsAre(SubscriptionNode{"HK 01 Expire", "JP 01 Expire", false},
                          SubscriptionNode{"SG 02", "SG 02", true},
                          SubscriptionNode{"JP 03", "JP 03", false},
                          SubscriptionNode{"HK 04", "JP 04", true}));
}

TEST(SubscriptionViewTest, RenameAndTidy) {
  // For "[Sub]  US-7   fast", the first rule strips the bracket part and the second turns "US-7"
  // into "7x US $  $": "$$" gives one "$", the missing group 3 gives nothing, and the last "$"
  // names nothing and stays. Tidying then joins the runs of spaces, the ideographic space
  // included.
  const Subscription s{.name = "S",
                       .rename = {{"^\\[.*?\\]\\s*", ""},
                                  {"(?P<region>[A-Z]{2})-(\\d+)", "${2}x $region $$ $3 $"},
                                  {"Expire.*", ""}}};
  EXPECT_THAT(View({"[Sub] HK 01", "[Sub]  US-7   fast\u3000 ", "Expire soon", "A  B"}, s),
              ElementsAre(SubscriptionNode{"[Sub] HK 01", "HK 01", true},
                          SubscriptionNode{"[Sub]  US-7   fast\u3000 ", "7x US $ $ fast", true},
                          SubscriptionNode{"Expire soon", "Expire soon", true},
                          SubscriptionNode{"A  B", "A B", true}));
}

TEST(SubscriptionViewTest, Flags) {
  const Subscription s{.name = "S", .flag = true};
  // Knows one name only, so "Hong Kong 2" has to get its flag from the built-in guess. The
  // lower-case code shows that case does not matter to the flag.
  const CountryOf country = [](std::string_view name) {
    return name == "Tokyo 1" ? std::string("jp") : std::string();
  };
  EXPECT_THAT(View({"Tokyo 1", "Hong Kong 2", kHK + " HK 3", "Nowhere 4"}, s, country),
              ElementsAre(SubscriptionNode{"Tokyo 1", kJP + " Tokyo 1", true},
                          SubscriptionNode{"Hong Kong 2", kHK + " Hong Kong 2", true},
                          SubscriptionNode{kHK + " HK 3", kHK + " HK 3", true},
                          SubscriptionNode{"Nowhere 4", "Nowhere 4", true}));
  // Names are tidied also without renaming.
  EXPECT_THAT(View({" Tokyo  2 "}, Subscription{.name = "S"}),
              ElementsAre(SubscriptionNode{" Tokyo  2 ", "Tokyo 2", true}));
  // The delivered name is the last place to look.
  const Subscription renamed{.name = "S", .rename = {{"Hong Kong", "Node"}}, .flag = true};
  EXPECT_THAT(View({"Hong Kong 5"}, renamed),
              ElementsAre(SubscriptionNode{"Hong Kong 5", kHK + " Node 5", true}));
}

TEST(CompileViewTest, Failures) {
  struct Case {
    Subscription s;
    std::string want;
  };
  // With both patterns broken the filter is the one reported, since it is compiled first. The
  // rename index counts from 0, so the valid first rule makes the empty one number 1.
  const std::vector<Case> cases = {
      {{.filter = "(", .exclude = "("}, "filter: missing ): ("},
      {{.exclude = "["}, "exclude: missing ]: ["},
      {{.rename = {{"ok", ""}, {"", "x"}}}, "rename[1]: empty pattern"},
      {{.rename = {{"a**", ""}}}, "rename[0]: bad repetition operator: **"},
  };
  for (const Case& c : cases) {
    auto v = CompileView(c.s);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().message, c.want);
  }
}

TEST(ReplaceAllTest, EmptyMatchesAndGroups) {
  struct Case {
    std::string pattern, text, replace, want;
  };
  // In "baaac" the empty match right after "aaa" adds no second dash. The empty pattern steps over
  // whole characters, three bytes each in the Japanese text. In "ab a" the second match has no
  // group 2, so "$2" vanishes there.
  const std::vector<Case> cases = {
      {"a*", "baaac", "-", "-b-c-"},
      {"", "日本", "|", "|日|本|"},
      {"(a)(b)?", "ab a", "[$2$1]", "[ba] [a]"},
      {"(x)", "x", "$1y ${1}y", " xy"},
      {"(?P<n>\\d)", "a1", "<$n>", "a<1>"},
      {"\\b", "ab cd", "|", "|ab| |cd|"},
  };
  for (const Case& c : cases) {
    re2::RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    EXPECT_EQ(ReplaceAll(re, c.text, c.replace), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(DownloadRuleSetsTest, DeclaredThenOnePerAS) {
  auto p = Parse(R"(
rule_sets: [{name: ads, url: "https://r.example/ads.txt", format: list}]
rules:
    - IP-ASN,13335,Proxy
    - IP-ASN,AS13335,DIRECT,no-resolve
    - AND,((IP-ASN,13335),(NETWORK,tcp)),Proxy
    - OR,((DOMAIN,a),(NOT,((IP-ASN,as0015169)))),Proxy
    - not a rule
    - SUB-RULE,(NETWORK,udp),games
sub_rules:
    games: ["IP-ASN,32590,DIRECT", "IP-ASN,15169,DIRECT"]
    work: ["AND,((IP-ASN,8075),(DST-PORT,443)),DIRECT"]
)");
  ASSERT_TRUE(p);
  // 13335 is mentioned three times and gives one set, while "as0015169" loses its prefix and zeros
  // and so equals the 15169 in games. The line that is no rule is passed over.
  const std::vector<RuleSet> sets = DownloadRuleSets(*p, "https://asn.example/");
  EXPECT_THAT(sets,
              ElementsAre(RuleSet{"ads", "https://r.example/ads.txt", "list", ""},
                          RuleSet{"__ostrel_ip_asn_13335", "https://asn.example/AS13335.json",
                                  "list", "24h"},
                          RuleSet{"__ostrel_ip_asn_15169", "https://asn.example/AS15169.json",
                                  "list", "24h"},
                          RuleSet{"__ostrel_ip_asn_32590", "https://asn.example/AS32590.json",
                                  "list", "24h"},
                          RuleSet{"__ostrel_ip_asn_8075", "https://asn.example/AS8075.json",
                                  "list", "24h"}));
  EXPECT_THAT(DownloadRuleSets(Profile{}), IsEmpty());
  EXPECT_EQ(DownloadRuleSets(Profile{.rules = {"IP-ASN,1,DIRECT"}}).at(0).url,
            std::string(kDefaultASNListBase) + "AS1.json");
}

}  // namespace
}  // namespace ostrel::profile
