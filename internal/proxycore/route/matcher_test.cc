#include "internal/proxycore/route/matcher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::proxycore::route {
namespace {

TEST(DomainTrieTest, Table) {
  DomainTrie t;
  t.AddExact("exact.test");
  t.AddExact("Upper.Exact.TEST.");
  t.AddSuffix("example.com");
  t.AddSuffix(".below.test");
  t.AddSuffix("deep.a.b.c.test");
  t.AddExact("a.b.c.test");  // shares nodes with the suffix above
  t.AddSuffix("example.com");  // duplicates are harmless
  t.Finish();
  struct Case {
    const char* host;
    bool match;
  };
  const std::vector<Case> cases = {
      {"exact.test", true},          {"x.exact.test", false},      {"upper.exact.test", true},
      {"example.com", true},         {"a.b.example.com", true},    {"badexample.com", false},
      {"example.com.evil", false},   {"com", false},               {"below.test", false},
      {"x.below.test", true},        {"y.x.below.test", true},     {"a.b.c.test", true},
      {"b.c.test", false},           {"z.a.b.c.test", false},      {"deep.a.b.c.test", true},
      {"x.deep.a.b.c.test", true},   {"", false},                  {".", false},
      {"test", false},               {"exact..test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Match(c.host), c.match) << c.host;
  EXPECT_EQ(t.entries(), 7u);
}

TEST(DomainTrieTest, RootSuffixTakesEveryName) {
  DomainTrie t;
  t.AddSuffix("");
  t.Finish();
  EXPECT_TRUE(t.Match("anything.test"));
  EXPECT_FALSE(t.Match(""));
  DomainTrie empty;
  empty.Finish();
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.Match("a.test"));
}

// Labels holding bytes 0 and 1, empty labels, labels that begin one another
// and a wide fan of siblings: each name matches only itself.
TEST(DomainTrieTest, LabelsKeepTheirOwnBytes) {
  using namespace std::string_literals;
  DomainTrie t;
  const std::vector<std::string> names = {
      "a\0b.test"s, "\x01.test"s, "a..test", "ab.test", "A.x.test", "\xc3\xa9.test", "\x01\x02.test"s,
  };
  for (const auto& n : names) t.AddExact(n);
  for (int i = 0; i < 300; ++i) t.AddExact("n" + std::to_string(i) + ".fan.test");
  t.AddSuffix("a\0.sub.test"s);
  t.Finish();
  struct Case {
    std::string host;
    bool match;
  };
  const std::vector<Case> cases = {
      {"a\0b.test"s, true},   {"b.a.test", false},      {"\x01.test"s, true},    {"\x02.test", false},
      {"a..test", true},      {"a.test", false},        {".test", false},        {"ab.test", true},
      {"a.x.test", true},     {"x.test", false},        {"\xc3\xa9.test", true},  {"\xc3.test", false},
      {"\x01\x02.test"s, true}, {"\x01\x01.test"s, false}, {"n0.fan.test", true},   {"n299.fan.test", true},
      {"n150.fan.test", true}, {"n300.fan.test", false}, {"n1.fan.test", true},   {"fan.test", false},
      {"y.a\0.sub.test"s, true}, {"a\0.sub.test"s, true}, {"a.sub.test", false},   {"\0a.sub.test"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Match(c.host), c.match) << c.host;
}

TEST(NormalizeHostTest, Table) {
  std::string buf;
  EXPECT_EQ(NormalizeHost("a.test", &buf), "a.test");
  EXPECT_EQ(NormalizeHost("A.Test.", &buf), "a.test");
  EXPECT_EQ(NormalizeHost("a.test.", &buf), "a.test");
  EXPECT_EQ(NormalizeHost("", &buf), "");
}

TEST(PrefixSetTest, Table) {
  PrefixSet s;
  for (const char* p : {"10.0.0.0/8", "10.1.0.0/16", "192.168.1.0/24", "192.168.2.0/24", "203.0.113.7/32",
                        "2001:db8::/32", "::ffff:198.51.100.0/120", "fe80::/10"}) {
    auto prefix = netaddr::Prefix::Parse(p);
    ASSERT_TRUE(prefix) << p;
    s.Add(*prefix);
  }
  s.Finish();
  EXPECT_EQ(s.ranges(), 6u);  // 10/8 swallows 10.1/16; the two /24s join
  struct Case {
    const char* addr;
    bool in;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.0", false},        {"9.255.255.255", false},
      {"192.168.1.0", true},    {"192.168.2.255", true},  {"192.168.3.0", false},     {"203.0.113.7", true},
      {"203.0.113.8", false},   {"198.51.100.9", true},   {"::ffff:10.2.3.4", true},  {"2001:db8:ffff::1", true},
      {"2001:db9::", false},    {"fe80::1%eth0", true},   {"::1", false},             {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    auto a = netaddr::Addr::Parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(s.Contains(*a), c.in) << c.addr;
  }
  EXPECT_FALSE(s.Contains(netaddr::Addr()));
}

TEST(PrefixSetTest, WholeSpaces) {
  PrefixSet s;
  s.Add(*netaddr::Prefix::Parse("0.0.0.0/0"));
  s.Add(*netaddr::Prefix::Parse("255.255.255.255/32"));
  s.Add(*netaddr::Prefix::Parse("::/0"));
  s.Finish();
  EXPECT_EQ(s.ranges(), 2u);
  for (const char* a : {"0.0.0.0", "255.255.255.255", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    EXPECT_TRUE(s.Contains(*netaddr::Addr::Parse(a))) << a;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::route
