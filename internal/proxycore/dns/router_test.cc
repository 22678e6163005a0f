/*
 * Builds DNS routers from JSON documents over scripted servers, asks them questions and checks the
 * replies. RouterTest owns two servers whose address tables differ, so the address in a reply
 * tells which server was asked, while their query counters tell whether one was asked at all. A
 * test first builds the router, then sends wire queries through Ask or name lookups through
 * Lookup. Calls within one test share the router, its cache and its fake addresses, so their order
 * matters. RouterConfigTest covers documents that must be refused, comparing the failure text
 * exactly.
 */
#include "internal/proxycore/dns/router.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/proxycore/dns/dnstest_test.h"

namespace ostrel::proxycore::dns {
namespace {

using testing::Addresses;
using testing::ScriptedTransport;
using testing::TestContext;

// The shape the compiler writes with fake IP on: hosts answers, local
// names, a rule set, the real-address check, then fake IP.
constexpr std::string_view kDoc = R"({
  "dns": {
    "servers": [
      {"type": "scripted", "tag": "dns-direct"},
      {"type": "scripted", "tag": "dns-remote"},
      {"type": "fakeip", "tag": "dns-fake", "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"}
    ],
    "rules": [
      {"domain": ["svc.lan"], "query_type": ["A"], "action": "predefined", "answer": ["svc.lan. 60 IN A 10.0.0.2"]},
      {"domain": ["svc.lan"], "query_type": ["AAAA"], "action": "predefined"},
      {"domain_suffix": ["svc.lan"], "action": "predefined"},
      {"domain_suffix": ["lan", "local"], "server": "dns-direct"},
      {"rule_set": "geosite-cn", "server": "dns-direct"},
      {"domain_suffix": "nx.test", "action": "predefined", "rcode": "NXDOMAIN"},
      {"query_type": ["A", "AAAA"], "action": "evaluate", "server": "dns-direct"},
      {"ip_is_private": true, "match_response": true, "action": "respond"},
      {"type": "logical", "mode": "or", "rules": [{"ip_cidr": "1.2.3.0/24", "match_response": true}], "action": "respond"},
      {"rule_set": "geoip-test", "match_response": true, "action": "respond"},
      {"query_type": ["A", "AAAA"], "server": "dns-fake", "rewrite_ttl": 30}
    ],
    "final": "dns-remote",
    "strategy": "prefer_ipv4"
  },
  "route": {
    "rule_set": [{"tag": "geosite-cn", "rules": [{"domain_suffix": ["cn.test"]}]},
                 {"tag": "geoip-test", "rules": [{"ip_cidr": ["5.6.0.0/16"]}]}],
    "default_domain_resolver": {"server": "dns-direct"}
  }
})";

// Each test gets its own fixture, so query counts start at zero and the first fake address handed
// out is predictable.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : direct_("dns-direct", {{"a.lan", {"10.0.0.9"}},
                               {"www.cn.test", {"114.1.1.1"}},
                               {"private.test", {"192.168.1.5"}},
                               {"real.test", {"1.2.3.4", "fd00::4"}},
                               {"both.test", {"1.1.1.1"}},
                               {"geo.test", {"5.6.7.8"}}}),
        remote_("dns-remote", {{"foo.test", {"8.8.4.4", "2001:db8::8"}},
                               {"www.cn.test", {"9.9.9.9"}},
                               {"both.test", {"2.2.2.2"}}}) {}

  // The tags must match those in the document's "servers". Both transports are offered even when a
  // document names just one, and the fake-IP server is not among them because it is not scripted.
  failure::Status Build(std::string_view doc) {
    return ctx_.Build(doc, nullptr, {{"dns-direct", &direct_}, {"dns-remote", &remote_}});
  }

  ScriptedTransport direct_;
  ScriptedTransport remote_;
  // Declared after the transports so that it is destroyed before them: Build is given pointers to
  // both.
  TestContext ctx_;
};

// The cases run in order on one router. "fake otherwise" takes the first address of the range, and
// "fake is stable" must then see the same one again.
TEST_F(RouterTest, RulesPickAnswersAsTheDocumentSays) {
  ASSERT_TRUE(Build(kDoc).has_value());
  struct Case {
    const char* name;
    std::string qname;
    std::uint16_t type;
    std::uint8_t rcode;
    std::vector<std::string> addrs;
    // Unset where the reply is expected to hold no records, since there is then no TTL to read.
    std::optional<std::uint32_t> ttl;
  };
  const std::vector<Case> cases = {
      {"hosts A", "svc.lan", kTypeA, kNoError, {"10.0.0.2"}, 60},
      {"hosts AAAA is empty", "svc.lan", kTypeAAAA, kNoError, {}, std::nullopt},
      {"hosts other type is empty", "x.svc.lan", 16, kNoError, {}, std::nullopt},
      {"local name to direct", "a.lan", kTypeA, kNoError, {"10.0.0.9"}, 300},
      {"rule set to direct", "WWW.cn.test", kTypeA, kNoError, {"114.1.1.1"}, 300},
      {"predefined code", "a.nx.test", kTypeA, kNXDomain, {}, std::nullopt},
      {"private real answer", "private.test", kTypeA, kNoError, {"192.168.1.5"}, 300},
      {"matching real answer", "real.test", kTypeA, kNoError, {"1.2.3.4"}, 300},
      {"answer in an address rule set", "geo.test", kTypeA, kNoError, {"5.6.7.8"}, 300},
      {"fake otherwise", "other.test", kTypeA, kNoError, {"198.18.0.1"}, 30},
      {"fake is stable", "other.test", kTypeA, kNoError, {"198.18.0.1"}, 30},
      {"fake IPv6", "other.test", kTypeAAAA, kNoError, {"fc00::1"}, 30},
      {"other types to final", "other.test", 16, kNXDomain, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ctx_.Ask(c.qname, c.type);
    // Must be an ASSERT: the checks below dereference the reply.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(ID(*r), 0x1234) << c.name;
    EXPECT_EQ(Rcode(*r), c.rcode) << c.name;
    EXPECT_EQ(Addresses(*r), c.addrs) << c.name;
    EXPECT_EQ(MinTTL(*r), c.ttl) << c.name;
  }
  EXPECT_EQ(ctx_.dns().FakeIPDomain(*netaddr::Addr::Parse("198.18.0.1")), "other.test");
  EXPECT_EQ(ctx_.dns().FakeIPDomain(*netaddr::Addr::Parse("fc00::1")), "other.test");
  EXPECT_EQ(ctx_.dns().FakeIPDomain(*netaddr::Addr::Parse("198.18.0.2")), std::nullopt);
}

// Lookups serve connections, where a fake address would be useless, so the rule pointing at
// dns-fake must not apply and the query goes on to dns-remote.
TEST_F(RouterTest, LookupsPassOverFakeIPAndFollowTheStrategy) {
  ASSERT_TRUE(Build(kDoc).has_value());
  auto run = [&](std::string host, LookupOptions o) { return ctx_.Run(ctx_.dns().Lookup(ctx_.executor(), host, o)); };
  auto foo = run("foo.test", {});
  ASSERT_TRUE(foo.has_value()) << foo.error().message;
  std::vector<std::string> texts;
  for (const auto& a : *foo) texts.push_back(a.String());
  // Order matters here: the document's "prefer_ipv4" puts the IPv4 address first, and the option
  // below reverses that for a single call.
  EXPECT_EQ(texts, (std::vector<std::string>{"8.8.4.4", "2001:db8::8"}));

  LookupOptions v6;
  v6.strategy = adapter::DomainStrategy::kPreferIPv6;
  EXPECT_EQ(run("foo.test", v6)->front().String(), "2001:db8::8");
  LookupOptions only4;
  only4.strategy = adapter::DomainStrategy::kIPv4Only;
  EXPECT_EQ(run("foo.test", only4)->size(), 1u);

  auto none = run("other.test", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "lookup other.test: no such host");
  EXPECT_EQ(none.error().code, "dns");

  LookupOptions fake;
  // Naming the server skips the rules, so there is nothing to pass over to; the lookup is refused
  // with an error instead of returning a fake address.
  fake.server = "dns-fake";
  auto refused = run("other.test", fake);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "lookup other.test: dns server \"dns-fake\": a fake-IP server cannot resolve names for connections");

  // A host that is already an address comes back unchanged, although no server has an entry for
  // it.
  EXPECT_EQ(run("10.1.1.1", {})->front().String(), "10.1.1.1");

  // The evaluated (and cached) direct answer does not stand in for the final server's.
  auto both = run("both.test", only4);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->front().String(), "2.2.2.2");
  // Asked again because the first lookup may have left answers from both servers in the cache for
  // the same question; the repeat must still give dns-remote's.
  EXPECT_EQ(run("both.test", only4)->front().String(), "2.2.2.2");

  // Dials go to "route.default_domain_resolver".
  auto dial = ctx_.Run(ctx_.dns().Lookup(ctx_.executor(), "www.cn.test", adapter::DomainStrategy::kAsIs));
  ASSERT_TRUE(dial.has_value());
  EXPECT_EQ(dial->front().String(), "114.1.1.1");
}

TEST_F(RouterTest, CacheAnswersRepeatsUnlessTurnedOff) {
  ASSERT_TRUE(Build(kDoc).has_value());
  ASSERT_TRUE(ctx_.Ask("www.cn.test", kTypeA).has_value());
  // Differs from the first question only in letter case, and must hit the same cache entry.
  ASSERT_TRUE(ctx_.Ask("WWW.cn.test", kTypeA).has_value());
  EXPECT_EQ(direct_.queries.load(), 1);
  ExchangeOptions nocache;
  nocache.disable_cache = true;
  ASSERT_TRUE(ctx_.Ask("www.cn.test", kTypeA, nocache).has_value());
  // The cache holds a live answer at this point, yet the query goes out: the option bypasses
  // reading too.
  EXPECT_EQ(direct_.queries.load(), 2);
  // The question comes back spelled as asked.
  auto r = ctx_.Ask("WWW.CN.test", kTypeA);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(direct_.queries.load(), 2);
  auto q = BuildQuery("WWW.CN.test", kTypeA, 0x1234);
  EXPECT_TRUE(std::equal(q->begin() + kHeaderSize, q->begin() + kHeaderSize + 13, r->begin() + kHeaderSize));
  EXPECT_EQ(Addresses(*r), std::vector<std::string>{"114.1.1.1"});
}

TEST_F(RouterTest, ExpiredAnswersAreGivenWhileTheyAreRefreshed) {
  // The last argument gives the answers a TTL of one second, so each sleep of 1100 ms below
  // outlasts it.
  ScriptedTransport shortlived("dns-remote", {{"foo.test", {"8.8.4.4"}}}, 1);
  ASSERT_TRUE(ctx_.Build(R"({"dns": {"servers": [{"type": "scripted", "tag": "dns-remote"}]}})", nullptr,
                         {{"dns-remote", &shortlived}})
                  .has_value());
  ASSERT_TRUE(ctx_.Ask("foo.test", kTypeA).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto stale = ctx_.Ask("foo.test", kTypeA);
  ASSERT_TRUE(stale.has_value());
  // The stale reply carries the cache's own short TTL in place of the expired one.
  EXPECT_EQ(MinTTL(*stale), AnswerCache::kStaleTTL);
  // The refresh runs in the background with nothing to wait on, so this polls its counter, giving
  // up after roughly one second.
  for (int i = 0; i < 100 && shortlived.queries.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shortlived.queries.load(), 2);  // refreshed in the background

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ExchangeOptions strict;
  // The refreshed entry has expired as well by now. Without this option the stale answer would be
  // given again; with it the call waits for the server, hence the TTL of 1 and the third query.
  strict.disable_optimistic_cache = true;
  auto fresh = ctx_.Ask("foo.test", kTypeA, strict);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(MinTTL(*fresh), 1u);
  EXPECT_EQ(shortlived.queries.load(), 3);
}

TEST_F(RouterTest, IPv4OnlyAnswersAAAAEmptyWithoutAsking) {
  ASSERT_TRUE(Build(R"({"dns": {"servers": [{"type": "scripted", "tag": "dns-direct"}], "strategy": "ipv4_only"}})")
                  .has_value());
  auto r = ctx_.Ask("real.test", kTypeAAAA);
  ASSERT_TRUE(r.has_value());
  // The code is kNoError with no records rather than NXDOMAIN, which would deny the name for every
  // type, including the A query that succeeds below.
  EXPECT_EQ(Rcode(*r), kNoError);
  EXPECT_EQ(AnswerCount(*r), 0u);
  // dns-direct does hold fd00::4 for this name, so the empty reply comes from the strategy and not
  // from missing data.
  EXPECT_EQ(direct_.queries.load(), 0);
  EXPECT_EQ(Addresses(*ctx_.Ask("real.test", kTypeA)), std::vector<std::string>{"1.2.3.4"});
}

TEST_F(RouterTest, ReverseMappingRecordsAnswersUnlessAskedNotTo) {
  ASSERT_TRUE(Build(R"({"dns": {"servers": [{"type": "scripted", "tag": "dns-direct"}], "reverse_mapping": true}})")
                  .has_value());
  ASSERT_TRUE(ctx_.Ask("a.lan", kTypeA).has_value());
  EXPECT_EQ(ctx_.dns().ReverseLookup(*netaddr::Addr::Parse("10.0.0.9")), "a.lan");
  ExchangeOptions quiet;
  quiet.no_reverse_mapping = true;
  ASSERT_TRUE(ctx_.Ask("private.test", kTypeA, quiet).has_value());
  // The query itself succeeded; only the recording of its address was left out.
  EXPECT_EQ(ctx_.dns().ReverseLookup(*netaddr::Addr::Parse("192.168.1.5")), std::nullopt);
}

TEST_F(RouterTest, FailedServersAnswerWithTheirError) {
  ASSERT_TRUE(Build(kDoc).has_value());
  remote_.fail = true;
  // Type 16 avoids the evaluate and fake rules, so the query goes straight to the failing "final"
  // server.
  auto r = ctx_.Ask("foo.test", 16);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "dns server \"dns-remote\": scripted failure");
  // Three bytes are too few for a DNS header, so parsing fails before a server is chosen and the
  // error names none.
  Bytes junk = {1, 2, 3};
  auto bad = ctx_.Run(ctx_.dns().Exchange(ctx_.executor(), junk, {}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "dns: malformed message");
}

// Uses no fixture because each case needs a fresh context for its own failed Build.
TEST(RouterConfigTest, BadDocumentsNameTheKey) {
  struct Case {
    std::string dns;
    std::string want;
  };
  // A valid server list shared by the cases, so that the part added to it is what fails.
  const std::string servers = R"("servers": [{"type": "scripted", "tag": "d"}])";
  const std::vector<Case> cases = {
      {"{" + servers + R"(, "rules": [{"domain": "x", "server": "nope"}]})", "dns.rules[0].server: unknown DNS server \"nope\""},
      {"{" + servers + R"(, "rules": [{"domain": "x"}]})", "dns.rules[0].server: missing (action \"route\" needs a server)"},
      {"{" + servers + R"(, "rules": [{"rule_set": "geo", "server": "d"}]})", "dns.rules[0].rule_set: unknown rule set \"geo\""},
      {"{" + servers + R"(, "rules": [{"domain": "x", "action": "reject"}]})",
       "dns.rules[0].action: unknown action \"reject\" (want route, evaluate, respond or predefined)"},
      {"{" + servers + R"(, "rules": [{"domain": "x", "action": "predefined", "server": "d"}]})",
       "dns.rules[0].server: not allowed with action \"predefined\""},
      {"{" + servers + R"(, "rules": [{"ip_cidr": "10.0.0.0/8", "action": "respond"}]})",
       "dns.rules[0]: ip_cidr and ip_is_private need \"match_response\": true (a query has no address yet)"},
      {"{" + servers + R"(, "rules": [{"domian": "x", "server": "d"}]})", "dns.rules[0].domian: unknown field"},
      {"{" + servers + R"(, "rules": [{"type": "logical", "mode": "and", "rules": [{"domain": "x", "server": "d"}], "server": "d"}]})",
       "dns.rules[0].rules[0].server: action keys are not allowed in nested rules"},
      {"{" + servers + R"(, "rules": [{"domain": "x", "action": "predefined", "answer": ["x. 60 IN A nope"]}]})",
       "dns.rules[0].answer[0]: bad record \"x. 60 IN A nope\": Syntax error, could not parse the RR's rdata"},
      {"{" + servers + R"(, "rules": [{"domain": "x", "server": "d", "rewrite_ttl": -1}]})",
       "dns.rules[0].rewrite_ttl: want a TTL in seconds, got -1"},
      {"{" + servers + R"(, "rules": [{"query_type": "BOGUS", "server": "d"}]})", "dns.rules[0].query_type: unknown query type \"BOGUS\""},
      {"{" + servers + R"(, "final": "x"})", "dns.final: unknown DNS server \"x\""},
      {"{" + servers + R"(, "strategy": "ipv5"})", "dns.strategy: unknown domain strategy \"ipv5\""},
  };
  for (const auto& c : cases) {
    TestContext ctx;
    ScriptedTransport d("d", {});
    auto s = ctx.Build(R"({"dns": )" + c.dns + "}", nullptr, {{"d", &d}});
    ASSERT_FALSE(s.has_value()) << c.dns;
    EXPECT_EQ(s.error().message, c.want) << c.dns;
  }
  // The default resolver sits under "route", outside the "dns" object the table varies, so it gets
  // a document of its own.
  TestContext ctx;
  ScriptedTransport d("d", {});
  auto s = ctx.Build(R"({"dns": {)" + servers + R"(}, "route": {"default_domain_resolver": {"server": "x"}}})", nullptr,
                     {{"d", &d}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "route.default_domain_resolver.server: unknown DNS server \"x\"");
}

}  // namespace
}  // namespace ostrel::proxycore::dns
