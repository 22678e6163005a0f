/*
 * Checks fake address allocation through whole DNS contexts built from JSON documents, asking
 * names as a client would and comparing the answered addresses. Where persistence matters, the
 * same cache path is opened twice in a row, so the second context can know a mapping only from
 * what the first one wrote. Reverse lookups go through FakeIPDomain, forward ones through Ask. The
 * last test stays at build time and compares error texts.
 */
#include "internal/proxycore/dns/fakeip.h"

#include <gtest/gtest.h>

#include "internal/proxycore/dns/dnstest_test.h"

namespace ostrel::proxycore::dns {
namespace {

using testing::Addresses;
using testing::TestContext;

// The fragment is pasted into the server object as it stands, so a case can pass fields other than
// ranges, such as "server". It needs no comma at either end.
std::string Doc(const std::string& ranges) {
  return R"({"dns": {"servers": [{"type": "fakeip", "tag": "fake", )" + ranges + R"(}]}})";
}

TEST(FakeIPTest, MappingsAreStableAndComeBackFromTheCacheFile) {
  auto dir = testing::TempDir("fakeip");
  cache::Options opts{true, (dir / "cache.db").string(), true};
  std::vector<std::string> first;
  {
    // The block ends this cache file and its context before the same path is opened again below.
    cache::CacheFile file(opts);
    ASSERT_TRUE(file.Open().has_value());
    TestContext ctx;
    ASSERT_TRUE(ctx.Build(Doc(R"("inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18")"), &file).has_value());
    // The repeated "a.test" must not use up an address: four questions take .1, .2, .1 and .3, so
    // the cursor moves three times.
    for (const char* name : {"a.test", "b.test", "a.test", "c.test"}) {
      auto r = ctx.Ask(name, kTypeA);
      ASSERT_TRUE(r.has_value());
      first.push_back(Addresses(*r).at(0));
    }
    EXPECT_EQ(first, (std::vector<std::string>{"198.18.0.1", "198.18.0.2", "198.18.0.1", "198.18.0.3"}));
    // The IPv6 range counts on its own: three names already have IPv4 addresses, yet the first
    // AAAA question gets ::1.
    EXPECT_EQ(Addresses(*ctx.Ask("a.test", kTypeAAAA)), std::vector<std::string>{"fc00::1"});
    ctx.Stop();
  }
  cache::CacheFile file(opts);
  ASSERT_TRUE(file.Open().has_value());
  TestContext ctx;
  ASSERT_TRUE(ctx.Build(Doc(R"("inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18")"), &file).has_value());
  // Looked up before this context is asked anything, so the name can come only from the file.
  EXPECT_EQ(ctx.dns().FakeIPDomain(*netaddr::Addr::Parse("198.18.0.2")), "b.test");
  EXPECT_EQ(ctx.dns().FakeIPDomain(*netaddr::Addr::Parse("fc00::1")), "a.test");
  EXPECT_EQ(Addresses(*ctx.Ask("c.test", kTypeA)), std::vector<std::string>{"198.18.0.3"});
  // New names continue after the restored ones.
  EXPECT_EQ(Addresses(*ctx.Ask("d.test", kTypeA)), std::vector<std::string>{"198.18.0.4"});
  ctx.Stop();
}

TEST(FakeIPTest, WithoutStoreFakeIPNothingIsKept) {
  auto dir = testing::TempDir("fakeip");
  cache::Options opts{true, (dir / "cache.db").string(), false};
  for (int round = 0; round < 2; ++round) {
    cache::CacheFile file(opts);
    ASSERT_TRUE(file.Open().has_value());
    TestContext ctx;
    ASSERT_TRUE(ctx.Build(Doc(R"("inet4_range": "198.18.0.0/15")"), &file).has_value());
    // A different name in the second round makes a kept mapping visible: had "a.test" been
    // restored on .1, "b.test" would get .2.
    std::string name = round == 0 ? "a.test" : "b.test";
    EXPECT_EQ(Addresses(*ctx.Ask(name, kTypeA)), std::vector<std::string>{"198.18.0.1"});
    ctx.Stop();
  }
}

TEST(FakeIPTest, SmallRangeGivesBackTheOldestAndOtherTypesGetNothing) {
  TestContext ctx;
  // A /30: two addresses to hand out, .1 and .2.
  ASSERT_TRUE(ctx.Build(Doc(R"("inet4_range": "10.9.0.0/30")")).has_value());
  EXPECT_EQ(Addresses(*ctx.Ask("a.test", kTypeA)), std::vector<std::string>{"10.9.0.1"});
  EXPECT_EQ(Addresses(*ctx.Ask("b.test", kTypeA)), std::vector<std::string>{"10.9.0.2"});
  // Both addresses are taken, so "c.test" gets .1 from "a.test", the older name. The reverse
  // lookup must then give the new owner.
  EXPECT_EQ(Addresses(*ctx.Ask("c.test", kTypeA)), std::vector<std::string>{"10.9.0.1"});
  EXPECT_EQ(ctx.dns().FakeIPDomain(*netaddr::Addr::Parse("10.9.0.1")), "c.test");
  auto none = ctx.Ask("c.test", kTypeAAAA);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(Rcode(*none), kNoError);
  EXPECT_EQ(AnswerCount(*none), 0u);
  EXPECT_EQ(AnswerCount(*ctx.Ask("c.test", 16)), 0u);
  ctx.Stop();
}

TEST(FakeIPTest, RangesAreChecked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("inet4_range": "fc00::/18")", "dns.servers[0].inet4_range: want an IPv4 prefix, got \"fc00::/18\""},
      {R"("inet4_range": "10.0.0.1/32")", "dns.servers[0].inet4_range: range \"10.0.0.1/32\" is too small"},
      {R"("server": "1.1.1.1")", "dns.servers[0].server: not used by \"fakeip\" servers"},
      {R"("inet6_range": "")", "dns.servers[0].inet4_range: missing (a fakeip server needs a range)"},
  };
  for (const auto& [ranges, want] : cases) {
    TestContext ctx;
    auto s = ctx.Build(Doc(ranges));
    // The build has to fail before error() may be read, hence the ASSERT.
    ASSERT_FALSE(s.has_value()) << ranges;
    EXPECT_EQ(s.error().message, want);
    ctx.Stop();
  }
}

}  // namespace
}  // namespace ostrel::proxycore::dns
