/*
 * Runs ruleset::Convert over small lists and compares kind, format, rule and skip counts, the
 * resulting rules and the error text. Table-driven tests feed it text lists, JSON and binary
 * input; where the output is JSON source, ReadSource parses it back into a Set so that rules are
 * compared as values instead of as text. CompileBinary and CheckBinary are hooks shared between
 * tests, so the fixture clears them around each one. With both null, text lists come out as
 * "source"; one test installs its own hooks to cover the binary path.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ruleset/ruleset.h"
#include "internal/tree/tree.h"

namespace ostrel::ruleset {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reads back the JSON source form of a conversion.
Set ReadSource(const std::string& json) {
  auto doc = tree::ReadJSON(json);
  EXPECT_TRUE(doc.has_value()) << json;
  Set out;
  // The check above is non-fatal, because GoogleTest's ASSERT macros need a function returning
  // void. This return keeps the code below from reading a missing document, and the caller then
  // compares against an empty Set.
  if (!doc) return out;
  EXPECT_EQ((*doc)["version"], 2);
  for (const auto& r : (*doc)["rules"]) {
    SetRule s;
    // A missing key leaves the vector empty, which is how an unset SetRule field compares equal in
    // the tests. A key that is present with an empty list fails the test, since that difference
    // would be lost once both became an empty vector.
    auto strings = [&](const char* key, std::vector<std::string>& into) {
      if (r.contains(key)) {
        EXPECT_FALSE(r[key].empty()) << "empty lists are left out: " << key;
        for (const auto& v : r[key]) into.push_back(v.get<std::string>());
      }
    };
    strings("domain", s.domain);
    strings("domain_suffix", s.domain_suffix);
    strings("domain_keyword", s.domain_keyword);
    strings("domain_regex", s.domain_regex);
    strings("ip_cidr", s.ip_cidr);
    strings("process_name", s.process_name);
    strings("process_path", s.process_path);
    strings("port_range", s.port_range);
    if (r.contains("port")) {
      for (const auto& v : r["port"]) s.port.push_back(v.get<std::uint16_t>());
    }
    out.push_back(std::move(s));
  }
  return out;
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CompileBinary() = nullptr;
    CheckBinary() = nullptr;
  }
  // The hooks outlive a test body, while the lambdas installed in HooksWriteAndCheckBinary capture
  // its locals by reference. Clearing them here keeps a later Convert from calling into destroyed
  // variables.
  void TearDown() override {
    CompileBinary() = nullptr;
    CheckBinary() = nullptr;
  }
};

TEST_F(ConvertTest, TextListsByKind) {
  struct Case {
    std::string name;
    std::string input;
    std::string kind;
    // Counts distinct values, not SetRule objects or input lines: one suffix written three ways
    // gives 1, while a.com as both a domain and a suffix gives 2.
    std::int64_t rules;
    // Counts lines that were read but gave no rule. Comments and blank lines are not part of it.
    std::int64_t skipped;
    Set want;
  };
  const std::vector<Case> cases = {
      {"bom and bare domains", "\xEF\xBB\xBF" "a.com\n+.b.com\n.c.com\n*.d.com\n", "domains", 4, 0,
       {SetRule{.domain = {"a.com"}, .domain_suffix = {"b.com", "c.com", "d.com"}}}},
      {"one classical line makes a surge list", "a.com\nDOMAIN,b.com\n", "surge", 2, 0,
       {SetRule{.domain = {"a.com", "b.com"}}}},
      {"clash payload",
       "payload:\n  - '+.d.example'\n  - '1.2.3.4/24'\n  - DOMAIN-SUFFIX,e.example\n  - 'd2.example # note'\n",
       "clash", 4, 0,
       {SetRule{.domain = {"d2.example"}, .domain_suffix = {"d.example", "e.example"}, .ip_cidr = {"1.2.3.0/24"}}}},
      {"surge keeps a # after the start, so the space skips it", "d.example # note\nok.example\n", "domains", 1, 1,
       {SetRule{.domain = {"ok.example"}}}},
      {"payload: inside a line is no clash document", "DOMAIN,a.com\nDOMAIN-KEYWORD,payload: [x\n", "surge", 2, 0,
       {SetRule{.domain = {"a.com"}, .domain_keyword = {"payload: [x"}}}},
      {"names with bytes no host name holds are skipped",
       "ok.example\nbad name.example\nDOMAIN,a\"b.example\nDOMAIN-SUFFIX,x:y\n+.(z)\nDOMAIN,xn--fiqs8s.example\n"
       "DOMAIN,\xE4\xB8\xAD\xE5\x9B\xBD.example\nDOMAIN-WILDCARD,*.a?b\n",
       "surge", 3, 5, {SetRule{.domain = {"ok.example", "xn--fiqs8s.example", "\xE4\xB8\xAD\xE5\x9B\xBD.example"}}}},
      {"payload that is not a list is a surge list", "payload: 5\nDOMAIN-KEYWORD,ads\n", "surge", 1, 1,
       {SetRule{.domain_keyword = {"ads"}}}},
      {"ports and ranges", "DST-PORT,443\nDST-PORT,8000-8080\nDEST-PORT,10:20\nDST-PORT,0\nDST-PORT,20-10\n",
       "surge", 3, 2, {SetRule{.port = {443}}, SetRule{.port_range = {"8000:8080", "10:20"}}}},
      {"addresses", "IP-CIDR,10.1.2.3/8,no-resolve\nIP-CIDR,::ffff:1.2.3.4\nIP-CIDR6,2001:db8::1/32\n9.9.9.9\n",
       "surge", 4, 0,
       {SetRule{.ip_cidr = {"10.0.0.0/8", "1.2.3.4/32", "2001:db8::/32", "9.9.9.9/32"}}}},
      {"one suffix written three ways", "+.d.example\n.d.example\nDOMAIN-SUFFIX,.d.example\n", "surge", 1, 0,
       {SetRule{.domain_suffix = {"d.example"}}}},
      {"same value in two lists stays in both", "DOMAIN,a.com\nDOMAIN-SUFFIX,a.com\n", "surge", 2, 0,
       {SetRule{.domain = {"a.com"}, .domain_suffix = {"a.com"}}}},
      {"geo and asn lines are skipped", "GEOIP,CN\nIP-ASN,13335\nDOMAIN,a.com\n", "surge", 1, 2,
       {SetRule{.domain = {"a.com"}}}},
      {"only process names", "PROCESS-NAME,curl\nPROCESS-NAME,curl\n", "surge", 1, 0,
       {SetRule{.process_name = {"curl"}}}},
      {"all rule kinds in fixed order",
       "PROCESS-PATH,/usr/bin/curl\nDST-PORT,1-2\nDST-PORT,22\nPROCESS-NAME,wget\nDOMAIN-REGEX,^a\\.\n"
       "HOST-KEYWORD,kw\nHOST-SUFFIX,s.example\n",
       "surge", 7, 0,
       {SetRule{.domain_suffix = {"s.example"}, .domain_keyword = {"kw"}, .domain_regex = {"^a\\."}},
        SetRule{.process_name = {"wget"}}, SetRule{.process_path = {"/usr/bin/curl"}}, SetRule{.port = {22}},
        SetRule{.port_range = {"1:2"}}}},
      {"wildcards", "DOMAIN-WILDCARD,*.w.example\nDOMAIN-WILDCARD,a*.w.example\nDOMAIN-WILDCARD,*.*.x\n", "surge",
       1, 2, {SetRule{.domain_suffix = {"w.example"}}}},
      {"comments, quotes and blanks", "# head\n// c\n; c\n\n  'a.com'  \r\n\"DOMAIN,b.com\"\n", "surge", 2, 0,
       {SetRule{.domain = {"a.com", "b.com"}}}},
      {"type is case-folded, value is not", "domain,Mixed.Example\n", "surge", 1, 0,
       {SetRule{.domain = {"Mixed.Example"}}}},
      {"empty values and bare wildcards are skipped", "DOMAIN,\nDOMAIN-SUFFIX,.\n+.\na*b.com\nx/y\n", "surge", 0, 0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Convert(c.input);
    // An empty want marks input that must be refused; kind, rules and skipped are then not looked
    // at. The expected message has a fixed count of five, which fits the one such case here with
    // its five unusable lines, so another refused case would need five as well.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "no rules Ostrel understands in the list (5 skipped)");
      continue;
    }
    // A failure here ends the whole test, so later cases do not run. The streamed message is
    // evaluated on failure alone, so error() is not called on a successful result.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->format, "source");
    EXPECT_EQ(got->rules, c.rules);
    EXPECT_EQ(got->skipped, c.skipped);
    EXPECT_EQ(ReadSource(got->data), c.want);
  }
}

// One bad byte sequence refuses the whole input, unlike a bad host name, which costs just its own
// line. Valid UTF-8 outside ASCII is still accepted, as a case in TextListsByKind shows.
TEST_F(ConvertTest, RefusesWhatIsNoTextList) {
  // The length is passed explicitly because the data holds NUL bytes; without it the string would
  // end at the first one. The count must be kept in step with the bytes.
  const std::string zstd("\x28\xB5\x2F\xFD\x24\x00\x01\x00\x00\x61\x2E\x63\x6F\x6D", 14);
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  } cases[] = {
      {"a zstd frame", zstd, "rule list: not a text list (binary data)"},
      {"a NUL byte", std::string("a.com\n\0b.com\n", 13), "rule list: not a text list (binary data)"},
      {"invalid UTF-8", "a.com\n\xC3\x28.com\n", "rule list: not a text list (binary data)"},
      {"a gzip stream", std::string("\x1F\x8B\x08\x00\x00\x00", 6), "rule list: not a text list (binary data)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Convert(c.input);
    ASSERT_FALSE(got.has_value()) << got->kind;
    EXPECT_EQ(got.error().message, c.error);
  }
}

// A text that mentions "payload:" is a Clash provider only when it reads as
// YAML with a "payload" list of strings; anything else is read line by line.
// Each case runs once as it is and once behind a comment block that takes it
// past the size where the conversion frees memory as it goes.
TEST_F(ConvertTest, TextThatIsNoClashProviderIsReadAsLines) {
  struct Case {
    std::string name;
    std::string input;
    std::string kind;  // empty: refused with `error`
    std::int64_t rules;
    std::int64_t skipped;
    Set want;
    std::string error;
  };
  // Nothing gathered from a failed YAML attempt may survive. In the provider that breaks further
  // down, a.test sits in a list item, but read as plain lines "payload:", "- DOMAIN,a.test" and "-
  // [unclosed" are all skipped, leaving b.test as the single rule with 3 skipped. Text after a
  // second comma is ignored, so "DOMAIN,a.test,x: 1" still gives a.test.
  const std::vector<Case> cases = {
      {"payload: that does not read as yaml", "payload: [unclosed\nDOMAIN,x.test\n", "surge", 1, 1,
       {SetRule{.domain = {"x.test"}}}, ""},
      {"a provider whose yaml breaks further down", "payload:\n  - DOMAIN,a.test\n  - [unclosed\nDOMAIN,b.test\n",
       "surge", 1, 3, {SetRule{.domain = {"b.test"}}}, ""},
      {"payload is text running on to the next line", "payload: x\n DOMAIN,a.test\n", "surge", 1, 1,
       {SetRule{.domain = {"a.test"}}}, ""},
      {"payload is a map", "payload:\n  DOMAIN,a.test,x: 1\n", "surge", 1, 1, {SetRule{.domain = {"a.test"}}}, ""},
      {"payload is empty", "payload:\nDOMAIN-SUFFIX,a.test,x: y\n", "surge", 1, 1,
       {SetRule{.domain_suffix = {"a.test"}}}, ""},
      {"payload holds a list that is no string",
       "payload:\n  - DOMAIN,a.test\n  - [DOMAIN, b.test]\nDOMAIN-KEYWORD,c,x: y\n", "surge", 1, 3,
       {SetRule{.domain_keyword = {"c"}}}, ""},
      {"payload: in a comment of a domain list", "# payload: none\na.test\n", "domains", 1, 0,
       {SetRule{.domain = {"a.test"}}}, ""},
      {"a broken provider with nothing left", "payload:\n  - [unclosed\n", "", 0, 0, {},
       "no rules Ostrel understands in the list (2 skipped)"},
  };
  // Each line is 65 bytes, so the loop stops after 16132 lines at 1048580 bytes, just past 1 MiB
  // (1048576). Lines starting with # are comments both in YAML and in text lists, so the padding
  // changes neither the kind nor the counts, and both runs share one set of expectations.
  std::string pad;
  while (pad.size() <= (1u << 20)) pad += "# " + std::string(62, '-') + "\n";
  for (const Case& c : cases) {
    for (const std::string& head : {std::string(), pad}) {
      SCOPED_TRACE(c.name + (head.empty() ? "" : ", past 1 MiB"));
      auto got = Convert(head + c.input);
      if (c.kind.empty()) {
        // If the input is accepted by mistake, the kind is put in place of the message, so the
        // failure shows what it was taken for and error() is not called on a value.
        EXPECT_EQ(got ? "converted as " + got->kind : got.error().message, c.error);
        continue;
      }
      // Records the failure and moves on, so the remaining cases still run and got is not
      // dereferenced without a value.
      if (!got) {
        ADD_FAILURE() << got.error().message;
        continue;
      }
      EXPECT_EQ(got->kind, c.kind);
      EXPECT_EQ(got->rules, c.rules);
      EXPECT_EQ(got->skipped, c.skipped);
      EXPECT_EQ(ReadSource(got->data), c.want);
    }
  }
}

TEST_F(ConvertTest, SourceJSONIsCompactWithSortedKeys) {
  Set set = {SetRule{.domain = {"a<b"}, .domain_suffix = {"c"}, .ip_cidr = {"1.0.0.0/8"}, .port = {80, 443}}};
  EXPECT_EQ(SourceJSON(set),
            "{\"rules\":[{\"domain\":[\"a\\u003cb\"],\"domain_suffix\":[\"c\"],\"ip_cidr\":[\"1.0.0.0/8\"],"
            "\"port\":[80,443]}],\"version\":2}");
}

TEST_F(ConvertTest, CoreForms) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: accepted
    std::string kind;
    // Length of the "rules" array for JSON, where even an empty object counts as one. It is -1 for
    // binary input, whose rules are not counted.
    std::int64_t rules;
  };
  const std::vector<Case> cases = {
      {"empty", "", "the list is empty", "", 0},
      {"white space", " \n\t ", "the list is empty", "", 0},
      {"only a mark", "\xEF\xBB\xBF  \n", "the list is empty", "", 0},
      {"json with empty rules", " {\"version\": 3, \"rules\": []}\n", "", "core", 0},
      {"json with rules", "{\"version\": 2, \"rules\": [{\"domain\": [\"a\"]}, {}], \"x\": 1}", "", "core", 2},
      {"json without version", "{\"rules\": []}", "JSON list is not a ostrel-core rule set (no version and rules)",
       "", 0},
      {"json version 0", "{\"version\": 0, \"rules\": []}",
       "JSON list is not a ostrel-core rule set (no version and rules)", "", 0},
      {"json null rules", "{\"version\": 2, \"rules\": null}",
       "JSON list is not a ostrel-core rule set (no version and rules)", "", 0},
      {"bad json", "{\"version\": 2,", "JSON list: json:", "", 0},
      {"binary after a line break", "\nSRS\x02\x78\xda", "", "core binary", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Convert(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // A substring match, because for broken JSON the table gives just the start of the message
      // and the parser's own details may follow.
      EXPECT_THAT(got.error().message, HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->rules, c.rules);
    EXPECT_EQ(got->skipped, 0);
    if (c.kind == "core binary") {
      EXPECT_EQ(got->format, "binary");
      EXPECT_EQ(got->data, c.input) << "binary input is kept exactly as received";
    } else {
      EXPECT_EQ(got->format, "source");
      // One JSON case has white space on both sides, so these two checks show that it is trimmed,
      // in contrast to binary input, which keeps its leading line break.
      EXPECT_EQ(got->data.front(), '{');
      EXPECT_EQ(got->data.back(), '}');
    }
  }
}

TEST_F(ConvertTest, HooksWriteAndCheckBinary) {
  Set seen;
  CompileBinary() = [&](Set s) -> failure::Result<std::string> {
    seen = s;
    return std::string("SRS\x02payload");
  };
  auto got = Convert("a.com\nDOMAIN-SUFFIX,b.com\n");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->format, "binary");
  EXPECT_EQ(got->data, "SRS\x02payload");
  EXPECT_EQ(seen, (Set{SetRule{.domain = {"a.com"}, .domain_suffix = {"b.com"}}}));

  // A writer error must fail the conversion with its message unchanged, not fall back to the JSON
  // source form.
  CompileBinary() = [](Set) -> failure::Result<std::string> { return failure::Fail("writer broke"); };
  auto failed = Convert("a.com\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "writer broke");

  std::string checked;
  CheckBinary() = [&](std::string_view b) -> failure::Status {
    checked = std::string(b);
    if (b.starts_with("SRS")) return failure::Ok();
    return failure::Fail("bad magic");
  };
  // CompileBinary is still the failing writer set above, so this success also shows that input
  // already in binary form does not pass through the writer.
  auto ok = Convert("SRS\x02zz");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(checked, "SRS\x02zz");
  // The leading mark does not stop the input from being recognised as binary, but it is not
  // stripped before the check either. The hook therefore sees bytes that do not start with "SRS"
  // and refuses them, and its message comes back behind a prefix.
  auto bad = Convert("\xEF\xBB\xBFSRS\x02zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "not a readable ostrel-core rule set: bad magic");
  EXPECT_EQ(checked, "\xEF\xBB\xBFSRS\x02zz") << "the check sees the input as received";
}

TEST_F(ConvertTest, MillionLineDomainList) {
  std::string text;
  constexpr int kLines = 1000000;
  text.reserve(kLines * 24);
  for (int i = 0; i < kLines; ++i) {
    switch (i % 4) {
      case 0: text += "host" + std::to_string(i) + ".example.com\n"; break;
      case 1: text += "+.zone" + std::to_string(i) + ".example.net\n"; break;
      case 2: text += "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                      std::to_string(i & 255) + "\n";
        break;
      default: text += "# comment " + std::to_string(i) + "\n"; break;
    }
  }
  // The repeated host must add nothing to the count, and the entry with a space must be the single
  // skipped line.
  text += "host0.example.com\nbad entry\n";
  auto got = Convert(text);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->kind, "domains");
  // Three of every four generated lines carry a value, 250000 of each kind; the fourth is a
  // comment and counts as neither rule nor skipped.
  EXPECT_EQ(got->rules, 750000);
  EXPECT_EQ(got->skipped, 1);
  Set set = ReadSource(got->data);
  // The sizes are asserted first because the checks below index into these vectors.
  ASSERT_EQ(set.size(), 1u);
  ASSERT_EQ(set[0].domain.size(), 250000u);
  ASSERT_EQ(set[0].domain_suffix.size(), 250000u);
  ASSERT_EQ(set[0].ip_cidr.size(), 250000u);
  EXPECT_EQ(set[0].domain.front(), "host0.example.com");
  // 999996 is the largest multiple of 4 below a million. Finding it last shows that input order is
  // kept and that the repeated host0 stays at its first position instead of moving to the end.
  EXPECT_EQ(set[0].domain.back(), "host999996.example.com");
  EXPECT_EQ(set[0].domain_suffix[1], "zone5.example.net");
  EXPECT_EQ(set[0].ip_cidr[1], "10.0.0.6/32");
  EXPECT_THAT(set[0].domain_keyword, IsEmpty());
}

}  // namespace
}  // namespace ostrel::ruleset
