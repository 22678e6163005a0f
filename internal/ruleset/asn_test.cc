/*
 * Runs ASNPrefixes over small JSON texts and compares either the prefixes it returns, written back
 * as text, or a part of its failure message. The rows cover the version bounds, unknown keys at
 * both levels, text after the first value, prefixes that are masked or refused, and input that is
 * not whole JSON.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ruleset/ruleset.h"

namespace ostrel::ruleset {
namespace {

using ::testing::HasSubstr;

TEST(ASNPrefixesTest, Cases) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;  // prefixes, when accepted
    // Decides the kind of row: when set, the input must be refused and the wanted prefixes are not
    // looked at.
    std::string error;              // a part of the failure otherwise
  };
  // Versions 1 and 5 stand just outside the accepted 2 to 4, and a missing version is reported as
  // 0.
  const std::vector<Case> cases = {
      {"host bits cleared", R"({"version": 2, "rules": [{"ip_cidr": ["1.2.3.4/24"]}]})", {"1.2.3.0/24"}, ""},
      {"order and repeats kept, trailing white space",
       "{\"version\": 4, \"rules\": [{\"ip_cidr\": [\"10.0.0.0/8\", \"2001:db8::1/32\"]}, "
       "{\"ip_cidr\": [\"10.0.0.0/8\"]}]}\n \n",
       {"10.0.0.0/8", "2001:db8::/32", "10.0.0.0/8"},
       ""},
      {"version 1", R"({"version": 1, "rules": [{"ip_cidr": ["1.2.3.0/24"]}]})", {},
       "unsupported ASN rule-set version 1"},
      {"version 5", R"({"version": 5, "rules": [{"ip_cidr": ["1.2.3.0/24"]}]})", {},
       "unsupported ASN rule-set version 5"},
      {"no version", R"({"rules": [{"ip_cidr": ["1.2.3.0/24"]}]})", {}, "unsupported ASN rule-set version 0"},
      {"other key in a rule", R"({"version": 2, "rules": [{"ip_cidr": ["1.2.3.0/24"], "domain": ["a"]}]})", {},
       "ASN rule set: json: unknown field \"domain\""},
      {"other key at the top", R"({"version": 2, "rules": [], "x": 1})", {}, "ASN rule set: json: unknown field \"x\""},
      {"second object", R"({"version": 2, "rules": [{"ip_cidr": ["1.2.3.0/24"]}]} {"version": 2})", {},
       "ASN rule set has trailing or invalid JSON"},
      {"bare address", R"({"version": 2, "rules": [{"ip_cidr": ["1.2.3.4"]}]})", {},
       "ASN rule set: invalid prefix \"1.2.3.4\""},
      {"no ranges", R"({"version": 3, "rules": [{"ip_cidr": []}]})", {}, "ASN rule set has no IP ranges"},
      {"not json", "nope", {}, "ASN rule set: json:"},
      {"cut short", R"({"version": 2, "rules": [)", {}, "ASN rule set: json:"},
      {"wrong shape", R"({"version": "2", "rules": []})", {}, "ASN rule set: json: version:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ASNPrefixes(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // A part is enough, so for broken JSON the parser's own wording after the fixed prefix stays
      // open.
      EXPECT_THAT(got.error().message, HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    std::vector<std::string> texts;
    for (const auto& p : *got) texts.push_back(p.String());
    EXPECT_EQ(texts, c.want);
  }
}

}  // namespace
}  // namespace ostrel::ruleset
