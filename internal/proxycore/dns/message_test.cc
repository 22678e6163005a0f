/*
 * Tests the wire-form DNS functions mostly by round trips: a message built by one function is read
 * back by another, and hand-written bytes cover forms the builder does not produce, such as
 * compressed question names and TSIG records. Describe serves as a second reader, since it parses
 * through ldns what the reply builders wrote by hand. The last test covers the answer cache, with
 * times passed in as arguments so that it never has to wait.
 */
#include "internal/proxycore/dns/message.h"

#include <gtest/gtest.h>

#include "internal/proxycore/dns/answer_cache.h"

namespace ostrel::proxycore::dns {
namespace {

// Reports a failed build and returns no bytes, so the calling test goes on without dereferencing
// an error.
Bytes Query(const std::string& name, std::uint16_t type, std::uint16_t id = 7) {
  auto q = BuildQuery(name, type, id);
  EXPECT_TRUE(q.has_value());
  return q ? *q : Bytes{};
}

std::vector<std::string> Texts(const std::vector<netaddr::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

TEST(MessageTest, QueryReadsBackItsQuestion) {
  // One spelling has capitals and the other a trailing dot; both have to read back as
  // "example.com".
  for (const char* name : {"Example.COM", "example.com."}) {
    Bytes q = Query(name, kTypeAAAA, 0xBEEF);
    auto parsed = ParseQuestion(q);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->name, "example.com");
    EXPECT_EQ(parsed->type, kTypeAAAA);
    EXPECT_EQ(parsed->klass, kClassIN);
    EXPECT_EQ(ID(q), 0xBEEF);
    EXPECT_FALSE(IsResponse(q));
  }
  // Both calls use the default ID of 7, so the messages can be compared byte for byte.
  EXPECT_EQ(Query("a.test", kTypeA), Query("a.test.", kTypeA));
}

TEST(MessageTest, BrokenMessagesDoNotRead) {
  Bytes q = Query("a.test", kTypeA);
  std::vector<Bytes> bad = {
      {},
      Bytes(q.begin(), q.begin() + 11),
      Bytes(q.begin(), q.begin() + 16),  // cut inside the name
  };
  // The name starts at offset 12, right after the header, so the bytes C0 0C there point at
  // themselves. The parser has to give up by its jump limit.
  Bytes loop = q;
  loop[12] = 0xC0;  // a pointer to itself
  loop[13] = 12;
  bad.push_back(loop);
  for (const auto& m : bad) {
    auto r = ParseQuestion(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "dns: malformed message");
  }
  // Five bytes are fewer than the 12 of a header, so the record walk stops before it reads any
  // count.
  EXPECT_TRUE(AnswerAddresses(Bytes(q.begin(), q.begin() + 5)).empty());
  EXPECT_EQ(MinTTL(Bytes(q.begin(), q.begin() + 5)), std::nullopt);
}

// A question whose name is a pointer to bytes after it: the reply writes
// the name out (in the letter case asked), not the pointer.
TEST(MessageTest, ReplyWritesOutACompressedQuestionName) {
  // The name at offset 12 is a pointer to offset 18, type and class fill 14 to 17, and the labels
  // "Ab" and "test" come after the question.
  const Bytes query = {0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 18, 0, 1, 0, 1, 2, 'A', 'b', 4, 't', 'e', 's', 't', 0};
  ASSERT_EQ(ParseQuestion(query)->name, "ab.test");
  const Bytes reply = Reply(query, kNXDomain);
  auto q = ParseQuestion(reply);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->name, "ab.test");
  EXPECT_EQ(q->type, kTypeA);
  // Nothing follows the question: 12 header bytes, 9 for the name written out and 4 for type and
  // class make 25.
  EXPECT_EQ(q->end, reply.size());
  EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 21), (Bytes{2, 'A', 'b', 4, 't', 'e', 's', 't', 0}));
  // The added record points to offset 12, so it reads only if the name there was written out
  // properly.
  EXPECT_EQ(AnswerAddresses(AddressReply(query, {netaddr::Addr::V4({10, 0, 0, 1})}, 60)).size(), 1u);
}

// A reply whose additional section holds `n` TSIG records.
Bytes WithTSIGs(int n) {
  // All counts are 0 except the last, the additional records. It is set through its low byte, so n
  // must stay below 256.
  Bytes m = {0, 1, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n)};
  const Bytes rdata = {8, 'h', 'm', 'a', 'c', '-', 'm', 'd', '5', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    // The last two bytes are the data length, taken from rdata itself, so a walk over the records
    // lands exactly on the next one.
    const Bytes rr = {3, 'k', 'e', 'y', 0, 0, 250, 0, 255, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(rdata.size())};
    m.insert(m.end(), rr.begin(), rr.end());
    m.insert(m.end(), rdata.begin(), rdata.end());
  }
  return m;
}

// ldns leaks on messages with several TSIG records (the leak check of the
// sanitizer build shows it): they are refused before ldns reads them.
TEST(MessageTest, SeveralTSIGRecordsAreRefused) {
  // A single record is accepted, which shows that the refusals below come from the count and not
  // from the shape of the record.
  EXPECT_TRUE(Describe(WithTSIGs(1)).has_value());
  for (int n : {2, 3}) {
    auto d = Describe(WithTSIGs(n));
    ASSERT_FALSE(d.has_value()) << n;
    EXPECT_EQ(d.error().message, "dns: malformed message");
  }
}

TEST(MessageTest, AddressRepliesCarryTheirAddressesAndTTLs) {
  Bytes q = Query("a.test", kTypeA);
  // The question asks for A, yet both addresses are written: the builder goes by the address
  // family and leaves filtering to its caller.
  Bytes r = AddressReply(q, {*netaddr::Addr::Parse("10.0.0.1"), *netaddr::Addr::Parse("fd00::1")}, 300);
  EXPECT_TRUE(IsResponse(r));
  EXPECT_EQ(ID(r), ID(q));
  EXPECT_EQ(Texts(AnswerAddresses(r)), (std::vector<std::string>{"10.0.0.1", "fd00::1"}));
  EXPECT_EQ(MinTTL(r), 300u);
  // The edits build on each other in the same buffer: 300 - 100 leaves 200, then 500 more seconds
  // would pass zero and stop at the floor of 1, and the rewrite sets 30 whatever was there.
  AgeTTL(r, 100, 1);
  EXPECT_EQ(MinTTL(r), 200u);
  AgeTTL(r, 500, 1);
  EXPECT_EQ(MinTTL(r), 1u);
  RewriteTTL(r, 30);
  EXPECT_EQ(MinTTL(r), 30u);
  // Reads the finished reply through ldns, which also has to see the rewritten TTL of 30.
  auto d = Describe(r);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->rcode_name, "NOERROR");
  ASSERT_EQ(d->answers.size(), 2u);
  EXPECT_EQ(d->answers[0].name, "a.test");
  EXPECT_EQ(d->answers[0].type, "A");
  EXPECT_EQ(d->answers[0].ttl, 30u);
  EXPECT_EQ(d->answers[0].data, "10.0.0.1");
  EXPECT_EQ(d->answers[1].type, "AAAA");
}

TEST(MessageTest, ZoneTextRecordsAnswerWithTheQuestionForWildcards) {
  auto exact = ParseRecord("svc.lan. 60 IN A 10.0.0.2");
  auto wild = ParseRecord("*.svc.lan. 60 IN A 10.0.0.3");
  auto mx = ParseRecord("svc.lan. 60 IN MX 10 mail.svc.lan.");
  ASSERT_TRUE(exact && wild && mx);
  EXPECT_FALSE(exact->wildcard);
  EXPECT_TRUE(wild->wildcard);
  Bytes q = Query("x.svc.lan", kTypeA);
  // The MX record goes into the additional section, so it must not show up among the described
  // answers.
  Bytes r = RecordReply(q, kNoError, {*wild}, {}, {*mx});
  auto d = Describe(r);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->answers.size(), 1u);
  // The question's name and not "*.svc.lan", because the wildcard's owner is replaced by a pointer
  // to the question.
  EXPECT_EQ(d->answers[0].name, "x.svc.lan");
  EXPECT_EQ(d->answers[0].data, "10.0.0.3");
  EXPECT_EQ(d->answers[0].ttl, 60u);
  Bytes nx = RecordReply(q, kNXDomain, {}, {}, {});
  EXPECT_EQ(Rcode(nx), kNXDomain);
  EXPECT_EQ(Describe(nx)->rcode_name, "NXDOMAIN");
  // 15 is the MX type. Its data has two fields, which Describe joins with a space.
  Bytes mxr = RecordReply(Query("svc.lan", 15), kNoError, {*mx}, {}, {});
  EXPECT_EQ(Describe(mxr)->answers[0].data, "10 mail.svc.lan.");

  auto bad = ParseRecord("svc.lan. 60 IN A not-an-address");
  ASSERT_FALSE(bad.has_value());
  // rfind from position 0 tests for a prefix. The text after it comes from ldns and is left open.
  EXPECT_EQ(bad.error().message.rfind("bad record \"svc.lan. 60 IN A not-an-address\": ", 0), 0u);
}

TEST(MessageTest, NamesOfTypesAndCodes) {
  // Lower case on purpose: lookups ignore letter case, while names given back are in capitals.
  EXPECT_EQ(TypeByName("aaaa"), kTypeAAAA);
  EXPECT_EQ(TypeByName("HTTPS"), 65);
  EXPECT_EQ(TypeByName("NOPE"), std::nullopt);
  EXPECT_EQ(TypeName(65), "HTTPS");
  EXPECT_EQ(RcodeByName("nxdomain"), kNXDomain);
  EXPECT_EQ(RcodeByName("NOTIMP"), kNotImp);
  EXPECT_EQ(RcodeName(kServFail), "SERVFAIL");
  EXPECT_EQ(Frame(Bytes{1, 2, 3}), (Bytes{0, 3, 1, 2, 3}));
}

TEST(AnswerCacheTest, FreshStaleAndEvicted) {
  using Clock = AnswerCache::Clock;
  Bytes q = Query("a.test", kTypeA);
  Bytes r = AddressReply(q, {*netaddr::Addr::Parse("10.0.0.1")}, 100);
  auto t0 = Clock::now();
  AnswerCache cache(16, false);
  std::string key = AnswerCache::Key(*ParseQuestion(q), "");
  // Stored with a lifetime of 100 seconds from t0; the times below are all measured against that.
  cache.Put(key, r, 100, t0);
  auto fresh = cache.Get(key, true, t0 + std::chrono::seconds(40));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->stale);
  // 40 of the 100 seconds have passed, so the reply is handed out with 60 left.
  EXPECT_EQ(MinTTL(fresh->reply), 60u);
  // 50 seconds past its lifetime the entry is still given to a caller that accepts stale answers,
  // marked as stale and with a short TTL of its own.
  auto stale = cache.Get(key, true, t0 + std::chrono::seconds(150));
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->stale);
  EXPECT_EQ(MinTTL(stale->reply), AnswerCache::kStaleTTL);
  // The same moment, but this caller does not accept stale answers and gets nothing.
  EXPECT_FALSE(cache.Get(key, false, t0 + std::chrono::seconds(150)).has_value());
  // One second beyond the 100 of the lifetime plus the stale period. Now even a caller that
  // accepts stale answers gets nothing, and the entry is gone from the cache.
  EXPECT_FALSE(cache.Get(key, true, t0 + AnswerCache::kStaleFor + std::chrono::seconds(101)).has_value());
  EXPECT_EQ(cache.size(), 0u);

  // With true as the second argument entries do not expire: 100 hours later the reply still counts
  // as fresh, even for a caller that refuses stale ones.
  AnswerCache forever(16, true);
  forever.Put(key, r, 100, t0);
  auto kept = forever.Get(key, false, t0 + std::chrono::hours(100));
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->stale);

  AnswerCache small(16, false);  // four entries per shard at the least
  for (int i = 0; i < 200; ++i) {
    Bytes qi = Query("n" + std::to_string(i) + ".test", kTypeA);
    small.Put(AnswerCache::Key(*ParseQuestion(qi), ""), r, 100, t0);
  }
  // 200 different names went in, so at least 136 must have been evicted.
  EXPECT_LE(small.size(), 64u);
  // The most recent entry is still there.
  EXPECT_TRUE(small.Get(AnswerCache::Key(*ParseQuestion(Query("n199.test", kTypeA)), ""), false, t0).has_value());
}

}  // namespace
}  // namespace ostrel::proxycore::dns
