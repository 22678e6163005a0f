#include "internal/surgeconf/surgeconf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::surgeconf {
namespace {

using ::testing::ElementsAre;

TEST(ParseTest, EntriesAndSections) {
  const std::string text =
      "hk = trojan, hk.example.com, 443, password=pw\n"
      "\n"
      "[Proxy Group]\n"
      "auto = url-test, hk, url=http://example.com/ # pick fastest\n"
      "[ Rule ]\n"
      "DOMAIN-SUFFIX,example.com,auto\n"
      "URL-REGEX,^https?://a=b,REJECT\n"
      "; a comment line\n"
      "[MITM]\n"
      "skip-server-cert-verify\n"
      "hostname = *.example.com\n"
      "\xE3\x80\x80# led by an ideographic space\n";
  auto entries = Parse(text);
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  EXPECT_THAT(*entries,
              ElementsAre(Entry{"proxy", "hk", "trojan, hk.example.com, 443, password=pw", 1},
                          Entry{"proxy group", "auto", "url-test, hk, url=http://example.com/", 4},
                          Entry{"rule", "", "DOMAIN-SUFFIX,example.com,auto", 6},
                          Entry{"rule", "", "URL-REGEX,^https?://a=b,REJECT", 7},
                          Entry{"mitm", "skip-server-cert-verify", "", 10},
                          Entry{"mitm", "hostname", "*.example.com", 11}));
}

TEST(ParseTest, KeysGoThroughValueAndValuesKeepQuotes) {
  auto entries = Parse("\"my node\" = ss, a.example, 8388, password=\"p#w;x\" # note\r\n");
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].key, "my node");
  EXPECT_EQ((*entries)[0].value, "ss, a.example, 8388, password=\"p#w;x\"");
}

TEST(ParseTest, ByteOrderMarkIsCutAndLinesCountAfterIt) {
  auto with = Parse("\xEF\xBB\xBF[General]\nloglevel = notify\n");
  auto without = Parse("[General]\nloglevel = notify\n");
  ASSERT_TRUE(with.has_value());
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(*with, *without);
  EXPECT_THAT(*with, ElementsAre(Entry{"general", "loglevel", "notify", 2}));
}

TEST(ParseTest, Failures) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"\n# comment\n\n[Proxy\n", "line 4: invalid section"},
      {"[General]\nipv6\n", "line 2: expected name = value"},
      {"just-a-link-without-equals://x\n", "line 1: expected name = value"},
      {"[Host]\nexample.com\n", "line 2: expected name = value"},
      {"[Proxy Group]\nauto\n", "line 2: expected name = value"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(UncommentTest, Cases) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"a = b # note", "a = b"},
      {"a = b#glued", "a = b#glued"},
      {"a = b ; note", "a = b"},
      {"a = b // note", "a = b"},
      {"URL-REGEX,https://example.com/x,REJECT", "URL-REGEX,https://example.com/x,REJECT"},
      {"# whole line", ""},
      {"// whole line", ""},
      {"; whole line", ""},
      {"a = \"x # y\" # z", "a = \"x # y\""},
      {"a = 'x \\' # y' # z", "a = 'x \\' # y'"},
      {"a = \"unclosed # y", "a = \"unclosed # y"},
      {"a = b\t# tab", "a = b"},
      {"a = b\xA0# after a 0xA0 byte", "a = b\xA0"},
      {"  padded  ", "padded"},
  };
  for (const auto& c : cases) EXPECT_EQ(Uncomment(c.line), c.want) << c.line;
}

TEST(ValueTest, Cases) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"  plain  ", "plain"},
      {"\"quoted, text\"", "quoted, text"},
      {"'it\\'s'", "it's"},
      {"\"a\\\"b\"", "a\"b"},
      {"\"back\\\\slash\"", "back\\slash"},
      {"\"", "\""},
      {"'", "'"},
      {"\"mismatched'", "\"mismatched'"},
      {"''", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.text), c.want) << c.text;
}

TEST(FieldsTest, Cases) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ss, a.example.com , 8388", {"ss", "a.example.com", "8388"}},
      {"trojan, h, 443, password=\"a,b\"", {"trojan", "h", "443", "password=\"a,b\""}},
      {"x, 'it\\'s, here', y", {"x", "'it\\'s, here'", "y"}},
      {"x, \"a\\\\\", y", {"x", "\"a\\\\\"", "y"}},
      {"x, \"a\\n,b\"", {"x", "\"a\\n,b\""}},
      {"a,,b", {"a", "", "b"}},
      {"", {""}},
      {"a,", {"a", ""}},
  };
  for (const auto& c : cases) {
    auto r = Fields(c.value);
    ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.value;
  }
  for (std::string bad : {"trojan, h, 443, password=\"abc", "a, 'b\\'", "a, \"b\\\""}) {
    auto r = Fields(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "unclosed quoted value");
  }
}

TEST(LooksLikeTest, Cases) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"# only\nhk = trojan, hk.example.com, 443, password=pw\n", true},
      {"hk = vless, hk.example.com, 443, username=u\n", false},
      {"hk = trojan\n", false},
      {"hk = TROJAN , h, 1\n", false},  // the word is not trimmed
      {"hk = Snell, h, 1\n", true},
      {"[PROXY]\n", true},
      {"\xEF\xBB\xBF[Rule]\n", true},
      {"[MITM]\nhostname = a\n", false},
      {"vmess://abc\nss://def\n", false},
      {"# hk = ss, h, 1\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLike(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ostrel::surgeconf
