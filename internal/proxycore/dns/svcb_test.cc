/*
 * Checks the record reader and the two reply readers with tables of cases, built from bytes made
 * here. Put16, Name, Param and Rdata assemble record data piece by piece without checking it, so
 * malformed records come as easily as good ones; HttpsRecord wraps such data into a record that
 * RecordReply puts into a reply. The table loops print the name of the case on failure, so a
 * broken row can be found at once.
 */
#include "internal/proxycore/dns/svcb.h"

#include <gtest/gtest.h>

namespace ostrel::proxycore::dns {
namespace {

// Writes the high byte first: 0x01bb gives 01 bb. The wide parameter takes sizes and TTL halves;
// only the low 16 bits are written.
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Writes labels with their lengths and a closing zero: "b.test" gives 1 b 4 t e s t 0, and ""
// gives the lone zero of the root. Letter case is kept, which lets the alias rows check that
// ParseSvcb lowers it.
Bytes Name(const std::string& dotted) {
  Bytes b;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<std::uint8_t>(dot - start));
    b.insert(b.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start), dotted.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

// The length is taken from the value, so a value that runs off the record has to be made by
// cutting bytes off afterwards.
Bytes Param(std::uint16_t key, const Bytes& value) {
  Bytes b;
  Put16(b, key);
  Put16(b, static_cast<std::uint32_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Priority, target, then the parameters as given (in any order).
Bytes Rdata(std::uint16_t priority, const std::string& target, std::vector<Bytes> params) {
  Bytes b;
  Put16(b, priority);
  Bytes n = Name(target);
  b.insert(b.end(), n.begin(), n.end());
  for (const auto& p : params) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// ParseSvcb asks only that an ech value is not empty and does not look inside it, so these bytes
// just have to come back unchanged.
const Bytes kEch = {0x00, 0x04, 0xfe, 0x0d, 0x00, 0x00};

TEST(SvcbTest, RecordDataTable) {
  // The fields after error can be left out, so a row that expects a failure stops at the message.
  struct Case {
    const char* name;
    Bytes rdata;
    const char* error;  // nullptr: reads
    std::uint16_t priority = 0;
    std::string target;
    std::vector<std::uint16_t> keys;
  };
  const Case cases[] = {
      {"service form", Rdata(1, "", {Param(1, {2, 'h', '2'}), Param(3, {1, 0xbb}), Param(5, kEch)}), nullptr, 1, "",
       {1, 3, 5}},
      {"alias form", Rdata(0, "Pool.SVC.test", {}), nullptr, 0, "pool.svc.test", {}},
      {"unknown key kept", Rdata(2, "x.test", {Param(5, kEch), Param(9, {'z'})}), nullptr, 2, "x.test", {5, 9}},
      {"mandatory met", Rdata(1, "", {Param(0, {0, 5}), Param(5, kEch)}), nullptr, 1, "", {0, 5}},
      {"no-default-alpn empty", Rdata(1, "", {Param(1, {2, 'h', '3'}), Param(2, {})}), nullptr, 1, "", {1, 2}},
      {"hints", Rdata(1, "", {Param(4, Bytes(8, 1)), Param(6, Bytes(16, 2))}), nullptr, 1, "", {4, 6}},
      {"truncated", Bytes{0, 1}, "svcb: truncated record"},
      {"target runs off", Bytes{0, 1, 5, 'a', 'b'}, "svcb: truncated target name"},
      {"compressed target", Bytes{0, 1, 0xc0, 0x0c}, "svcb: compressed or malformed target name"},
      {"keys out of order", Rdata(1, "", {Param(3, {1, 0xbb}), Param(1, {2, 'h', '2'})}),
       "svcb: keys out of order or repeated at key1"},
      {"key repeated", Rdata(1, "", {Param(5, kEch), Param(5, kEch)}), "svcb: keys out of order or repeated at key5"},
      {"reserved key", Rdata(1, "", {Param(65535, {})}), "svcb: reserved key65535"},
      {"value runs off", [] { Bytes b = Rdata(1, "", {Param(5, kEch)}); b.pop_back(); return b; }(),
       "svcb: truncated value of key5"},
      {"half a parameter header", [] { Bytes b = Rdata(1, "", {}); b.insert(b.end(), {0, 5, 0}); return b; }(),
       "svcb: truncated parameter"},
      {"port of three bytes", Rdata(1, "", {Param(3, {1, 2, 3})}), "svcb: port of 3 bytes"},
      {"empty alpn", Rdata(1, "", {Param(1, {})}), "svcb: empty alpn"},
      {"alpn id of zero bytes", Rdata(1, "", {Param(1, {0})}), "svcb: malformed alpn"},
      {"alpn id runs off", Rdata(1, "", {Param(1, {3, 'h', '2'})}), "svcb: malformed alpn"},
      {"no-default-alpn with a value", Rdata(1, "", {Param(2, {1})}), "svcb: no-default-alpn with a value"},
      {"ipv4hint of five bytes", Rdata(1, "", {Param(4, Bytes(5, 1))}), "svcb: malformed ipv4hint"},
      {"ipv6hint of four bytes", Rdata(1, "", {Param(6, Bytes(4, 1))}), "svcb: malformed ipv6hint"},
      {"empty ech", Rdata(1, "", {Param(5, {})}), "svcb: empty ech"},
      {"mandatory key missing", Rdata(1, "", {Param(0, {0, 3}), Param(5, kEch)}), "svcb: mandatory key3 missing"},
      {"mandatory lists itself", Rdata(1, "", {Param(0, {0, 0})}), "svcb: mandatory lists itself"},
      {"mandatory unsorted", Rdata(1, "", {Param(0, {0, 5, 0, 3})}), "svcb: mandatory keys out of order"},
  };
  for (const auto& c : cases) {
    auto r = ParseSvcb(c.rdata);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.name;
      // The whole message is compared, so a change of wording in ParseSvcb or CheckValue has to be
      // made here as well.
      EXPECT_EQ(r.error().message, c.error) << c.name;
      EXPECT_EQ(r.error().code, "protocol") << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->priority, c.priority) << c.name;
    EXPECT_EQ(r->target, c.target) << c.name;
    // Keys are compared as a list, which checks their order and that none was dropped.
    std::vector<std::uint16_t> keys;
    for (const auto& p : r->params) keys.push_back(p.key);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  // Find is tried for a key that is there and one that is not; the latter must give null, not an
  // empty parameter.
  auto r = ParseSvcb(Rdata(1, "", {Param(1, {2, 'h', '2'}), Param(5, kEch)}));
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(r->Find(kSvcEch), nullptr);
  EXPECT_EQ(r->Find(kSvcEch)->value, kEch);
  EXPECT_EQ(r->Find(kSvcPort), nullptr);
}

// Builds the record in wire order after the owner: type, class, TTL, data length, data. The TTL is
// 32 bits and goes out as two halves, so 200 is written as 0 and then 200.
Record HttpsRecord(std::uint32_t ttl, const Bytes& rdata) {
  Record rec;
  rec.owner = Name("ech.test");
  Put16(rec.rest, kTypeHTTPS);
  Put16(rec.rest, kClassIN);
  Put16(rec.rest, ttl >> 16);
  Put16(rec.rest, ttl & 0xffff);
  Put16(rec.rest, static_cast<std::uint32_t>(rdata.size()));
  rec.rest.insert(rec.rest.end(), rdata.begin(), rdata.end());
  return rec;
}

TEST(SvcbTest, EchConfigsOfAReply) {
  Bytes query = *BuildQuery("ech.test", kTypeHTTPS, 9);
  // Differs from kEch in the last byte, so a row can tell which record's configs were chosen.
  const Bytes other = {0x00, 0x04, 0xfe, 0x0d, 0x00, 0x01};
  // The record's own TTL is 300 and its minimum 60; the NXDOMAIN row expects 60, so it fails if
  // the minimum is not taken into account.
  auto soa = ParseRecord("test. 300 IN SOA ns.test. host.test. 1 3600 600 86400 60");
  ASSERT_TRUE(soa.has_value()) << soa.error().message;
  struct Case {
    const char* name;
    Bytes reply;
    const char* error;
    Bytes configs;
    int ttl = 0;
  };
  // In the first row the alias has the lowest priority number, 0, and the lowest TTL, 50, yet the
  // expected result is the priority 1 record with TTL 200: alias records must not take part in the
  // choice.
  const Case cases[] = {
      {"least priority with ech wins",
       RecordReply(query, kNoError,
                   {HttpsRecord(100, Rdata(2, "", {Param(5, other)})), HttpsRecord(200, Rdata(1, "", {Param(5, kEch)})),
                    HttpsRecord(50, Rdata(0, "alias.test", {}))},
                   {}, {}),
       nullptr, kEch, 200},
      {"records without ech passed over",
       RecordReply(query, kNoError,
                   {HttpsRecord(30, Rdata(1, "", {Param(1, {2, 'h', '2'})})),
                    HttpsRecord(40, Rdata(3, "", {Param(5, other)}))},
                   {}, {}),
       nullptr, other, 40},
      {"a malformed record skipped",
       RecordReply(query, kNoError,
                   {HttpsRecord(30, Rdata(1, "", {Param(5, kEch), Param(5, kEch)})),
                    HttpsRecord(70, Rdata(4, "", {Param(5, other)}))},
                   {}, {}),
       nullptr, other, 70},
      {"no ech anywhere", RecordReply(query, kNoError, {HttpsRecord(45, Rdata(1, "", {Param(3, {1, 0xbb})}))}, {}, {}),
       nullptr, {}, 45},
      {"alias only", RecordReply(query, kNoError, {HttpsRecord(80, Rdata(0, "alias.test", {}))}, {}, {}), nullptr, {},
       80},
      {"no such name: the SOA minimum", RecordReply(query, kNXDomain, {}, {*soa}, {}), nullptr, {}, 60},
      {"no data, no SOA", Reply(query, kNoError), nullptr, {}, 0},
      {"server failure", Reply(query, kServFail), "server answered SERVFAIL"},
      {"refused", Reply(query, kRefused), "server answered REFUSED"},
      {"a query, not a reply", query, "svcb: not a DNS reply"},
      {"cut header", Bytes{0, 9, 0x81}, "svcb: not a DNS reply"},
  };
  for (const auto& c : cases) {
    auto r = EchConfigsOf(c.reply);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->configs, c.configs) << c.name;
    EXPECT_EQ(r->ttl.count(), c.ttl) << c.name;
  }
}

TEST(SvcbTest, AliasOfAReply) {
  Bytes query = *BuildQuery("ech.test", kTypeHTTPS, 9);
  struct Case {
    const char* name;
    std::vector<Record> answer;
    std::optional<std::string> alias;
  };
  // In the row where a service record wins it stands after the alias, so a reader that stopped at
  // the first alias would fail it.
  const Case cases[] = {
      {"alias only", {HttpsRecord(60, Rdata(0, "Pool.test", {}))}, "pool.test"},
      {"a malformed alias passed over",
       {HttpsRecord(60, Bytes{0, 0, 0xc0, 0x0c}), HttpsRecord(60, Rdata(0, "b.test", {}))}, "b.test"},
      {"a service record wins", {HttpsRecord(60, Rdata(0, "pool.test", {})), HttpsRecord(60, Rdata(1, "", {}))},
       std::nullopt},
      {"alias to the root", {HttpsRecord(60, Rdata(0, "", {}))}, std::nullopt},
      {"no records", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AliasOf(RecordReply(query, kNoError, c.answer, {}, {})), c.alias) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::dns
