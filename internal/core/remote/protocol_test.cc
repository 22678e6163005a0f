/*
 * Checks the JSON text of the helper's records and how bodies are read back. The first tests
 * compare fixed texts and single fields; the later ones run a body through both ReadBody and
 * ReadThroughTree and demand the same value or the same message. They also call ReadDirect on its
 * own, because ReadBody hides which path answered, and a body that silently fell back to the tree
 * would otherwise pass unnoticed.
 */
#include "internal/core/remote/protocol.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::remote {
namespace {

TEST(ProtocolTest, OwnRecordsWriteEveryFieldWithCapitals) {
  struct Case {
    std::string got;
    std::string want;
  };
  // An empty list is written as null, not []. The record inside Req follows its own rules and
  // leaves out its empty members, while the protocol's records write theirs, such as
  // "TimeoutMS":0.
  const Case cases[] = {
      {WriteBody(InfoResp{}), R"({"Name":"","Version":"","Running":false,"Ostrel":""})"},
      {WriteBody(StartReq{core::Bytes{"{\"log\":{}}"}}), R"({"Config":"eyJsb2ciOnt9fQ=="})"},
      {WriteBody(TestReq{{"a"}, "http://x/", 1500}), R"({"Names":["a"],"URL":"http://x/","TimeoutMS":1500})"},
      {WriteBody(TestReq{}), R"({"Names":null,"URL":"","TimeoutMS":0})"},
      {WriteBody(GroupProbeReq{"g", "a.com:443", false}), R"({"Group":"g","Dest":"a.com:443","DryRun":false})"},
      {WriteBody(ClosedResp{}), R"({"Conns":null,"Next":0})"},
      {WriteBody(FetchReq{"direct", "http://a/", 0}), R"({"Outbound":"direct","URL":"http://a/","Max":0})"},
      {WriteBody(DownloadResp{10, 2000}), R"({"N":10,"TookNS":2000})"},
      {WriteBody(ErrResp{"core cannot fetch"}), R"({"Error":"core cannot fetch"})"},
      {WriteBody(ProbeReq{"p", core::ProbeRequest{"GET", "https://a.com/", {}, false, 0}}),
       R"({"Outbound":"p","Req":{"method":"GET","url":"https://a.com/"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The line's id stands beside its other keys in one object, not around a nested line. The cut flag
// is not set here, and the expected text has no key for it.
TEST(ProtocolTest, LogsAnswerCarriesFlatNumberedLines) {
  core::LogLine line;
  line.level = "info";
  line.text = "hello";
  line.time = core::Instant(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2});
  LogsResp r{{core::NumberedLine(7, line)}, 7, "00ff00ff00ff00ff"};
  EXPECT_EQ(WriteBody(r),
            R"({"Lines":[{"id":7,"time":"2026-01-02T00:00:00Z","level":"info","text":"hello"}],"Next":7,)"
            R"("Boot":"00ff00ff00ff00ff"})");
  auto back = ReadBody<LogsResp>(WriteBody(r));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->lines.size(), 1u);
  EXPECT_EQ(back->lines[0].id, 7);
  EXPECT_EQ(back->lines[0].text, "hello");
}

TEST(ProtocolTest, ReadersFoldCaseAndIgnoreUnknownKeys) {
  auto t = ReadBody<TestReq>(R"({"names":["a","b"],"url":"http://x/","timeoutms":250,"Extra":1})");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t->url, "http://x/");
  EXPECT_EQ(t->timeout_ms, 250);

  // Nested engine records fold too; an exact key wins over a folded one.
  auto p = ReadBody<ProbeReq>(R"({"OUTBOUND":"o","req":{"METHOD":"HEAD","Url":"https://a.com/","url":"https://b.com/"}})");
  // "Url" and "url" name one field, so the direct reader gives up at the second and FoldObject in
  // the tree reading keeps the exact one.
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->outbound, "o");
  EXPECT_EQ(p->req.method, "HEAD");
  EXPECT_EQ(p->req.url, "https://b.com/");

  // Log lines take their keys from kLineFields, both in the direct reader and in the folding, so
  // they need a case apart from the other records.
  auto l = ReadBody<LogsResp>(R"({"LINES":[{"ID":3,"Text":"x","LEVEL":"warn","time":"2026-01-02T00:00:00Z"}],"next":3,"boot":"b"})");
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_EQ(l->lines.size(), 1u);
  EXPECT_EQ(l->lines[0].id, 3);
  EXPECT_EQ(l->lines[0].level, "warn");
  EXPECT_EQ(l->boot, "b");

  auto c = ReadBody<ClosedResp>(R"({"conns":[{"ID":"u-1","Network":"tcp","CHAIN":["a"]}],"NEXT":9})");
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->conns.size(), 1u);
  EXPECT_EQ(c->conns[0].id, "u-1");
  EXPECT_EQ(c->conns[0].chain, std::vector<std::string>{"a"});
  EXPECT_EQ(c->next, 9u);
}

TEST(ProtocolTest, BadBodiesFailWithTheReadersMessage) {
  struct Case {
    std::string body;
    std::string part;
  };
  // Since is unsigned, so -1 is refused just as text is. Only a part of each message is compared:
  // enough to tell a syntax failure from a failure that names the field.
  const Case cases[] = {
      {"{bad", "json:"},
      {"", "json:"},
      {R"({"Since":"x"})", "Since"},
      {R"({"Since":-1})", "Since"},
      {"[1]", "map"},
  };
  for (const auto& c : cases) {
    auto r = ReadBody<ClosedReq>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message.find(c.part), std::string::npos) << c.body << ": " << r.error().message;
  }
  auto s = ReadBody<StartReq>(R"({"Config":"not base64!"})");
  EXPECT_FALSE(s);
}

// Every body gives what the tree reading gives: the same value (compared
// by its JSON text) or the same message. `direct` tells whether the body
// is plain enough to go straight from the parser's events; the others must
// reach the tree's rules.
template <class T>
void ExpectSameAsTree(std::string_view name, std::string_view body, bool direct) {
  SCOPED_TRACE(std::string(name) + ": " + std::string(body));
  // The probe only shows whether the direct path takes the body. After a refusal it may be partly
  // filled, so its contents are not compared.
  T probe{};
  EXPECT_EQ(internal::ReadDirect(body, internal::RootSlot(probe)), direct);
  auto got = ReadBody<T>(body);
  auto want = internal::ReadThroughTree<T>(body);
  // Must be an ASSERT: the lines below dereference both results or read both errors, which is only
  // valid when the two agree.
  ASSERT_EQ(got.has_value(), want.has_value()) << (want ? "" : want.error().message);
  if (want) {
    EXPECT_EQ(WriteBody(*got), WriteBody(*want));
  } else {
    EXPECT_EQ(got.error().message, want.error().message);
  }
}

// A case's flag changes when Reader takes more or fewer forms; the equality with the tree must
// hold either way.
TEST(ProtocolTest, ReadsLikeTheTree) {
  using Conns = std::vector<core::Connection>;
  const std::string conn =
      R"({"source_ip":"127.0.0.1","source_port":"40000","id":"6f1c","network":"tcp","host":"a.com",)"
      R"("dest_port":"443","inbound":"mixed/in","rule":"final","chain":["proxy","a"],"upload":5,"download":7,)"
      R"("start":"2026-01-02T03:04:05.5Z","end":"2026-01-02T03:04:06+01:00","error_code":"conn.refused"})";
  struct Case {
    std::string name;
    std::string body;
    bool direct;
  };
  // A field named twice is refused in either order, since both spellings set the same bit in
  // Frame::seen. 3.0 arrives as a float event, which an integer member does not take. In the case
  // with a bad value before a syntax error, the direct reader stops at "x", but the tree parses
  // the whole body before decoding, so the syntax error is the one reported.
  const Case conns[] = {
      {"plain", "[" + conn + "," + conn + "]", true},
      {"empty list", "[]", true},
      {"null list", "null", true},
      {"null chain and times", R"([{"id":"x","chain":null,"start":null,"upload":null}])", true},
      {"keys in any case, unknown keys nested",
       R"([{"ID":"x","Chain":["a"],"zz":{"a":[1,{"b":null}]},"q":[[]]}])", true},
      {"exact key after a folded one", R"([{"Id":"folded","id":"exact"}])", false},
      {"folded key after an exact one", R"([{"id":"exact","ID":"folded"}])", false},
      {"exact key twice", R"([{"id":"first","id":"second"}])", false},
      {"number as text", R"([{"id":5,"upload":"12"}])", false},
      {"whole float as integer", R"([{"upload":3.0}])", false},
      {"bad integer", R"([{"upload":"x"}])", false},
      {"bad time", R"([{"id":"a"},{"start":"yesterday"}])", false},
      {"time as number", R"([{"start":5}])", false},
      {"record as list", R"([[1]])", false},
      {"syntax error after a bad value", R"([{"upload":"x"},)", false},
      {"trailing text", "[]x", false},
      {"empty body", "", false},
  };
  for (const auto& c : conns) ExpectSameAsTree<Conns>(c.name, c.body, c.direct);

  // 9223372036854775808 is one more than the largest std::int64_t. It arrives as an unsigned event
  // and fails the range check in Uint, while -3 arrives as a signed one and fits.
  const Case logs[] = {
      {"plain", R"({"Lines":[{"id":1,"time":"2026-01-02T00:00:00Z","level":"info","text":"a\nb\u00e9\"","cut":true}],)"
                R"("Next":1,"Boot":"b"})",
       true},
      {"folded and null", R"({"lines":[{"ID":2,"TIME":null,"Text":"x"}],"next":2,"BOOT":null})", true},
      {"negative id", R"({"Lines":[{"id":-3}],"Next":-1})", true},
      {"id out of range", R"({"Lines":[{"id":9223372036854775808}]})", false},
      {"cut as text", R"({"Lines":[{"cut":"yes"}]})", false},
  };
  for (const auto& c : logs) ExpectSameAsTree<LogsResp>(c.name, c.body, c.direct);

  // The repeated "a" under "unhealthy" stays on the direct path: it is a map key, not a field, so
  // insert_or_assign lets "down" replace "timed out". A success_rate of 1 arrives as an integer
  // and is converted to floating point.
  const Case groups[] = {
      {"maps, optional, floats",
       R"([{"name":"s","type":"smart","members":["a"],)"
       R"("scores":{"a":{"score":80,"success_rate":0.25},"b":{"success_rate":1}},)"
       R"("unhealthy":{"a":"timed out","a":"down"},"last_switch":{"from":"a","to":"b","at":"2026-01-01T00:00:00Z"}}])",
       true},
      {"optional null", R"([{"name":"s","last_switch":null,"scores":null}])", true},
      {"float as text", R"([{"scores":{"a":{"success_rate":"0.5"}}}])", false},
  };
  for (const auto& c : groups) ExpectSameAsTree<std::vector<core::GroupState>>(c.name, c.body, c.direct);

  // 4294967295 is 2^32 - 1, the largest value the direct reader takes for ttl; one more, or a
  // negative number, goes to the tree.
  ExpectSameAsTree<std::vector<core::DNSRecord>>("ttl in range", R"([{"ttl":4294967295}])", true);
  ExpectSameAsTree<std::vector<core::DNSRecord>>("ttl out of range", R"([{"ttl":4294967296}])", false);
  ExpectSameAsTree<std::vector<core::DNSRecord>>("negative ttl", R"([{"ttl":-1}])", false);
  ExpectSameAsTree<StartReq>("bytes", R"({"Config":"eyJsb2ciOnt9fQ=="})", true);
  ExpectSameAsTree<StartReq>("bad bytes", R"({"Config":"not base64!"})", false);
  // The root need not be a record: RootSlot takes any type that Direct accepts, here a single
  // text.
  ExpectSameAsTree<core::Bytes>("bytes at the top", R"("aGn/")", true);
  // Map keys are data and are not folded, so "A" and "a" remain two entries.
  ExpectSameAsTree<ProbeReq>("header map", R"({"Outbound":"o","Req":{"method":"GET","header":{"A":"1","a":"2"}}})",
                             true);
  // The text stands where timeout_ms wants a number; the integer Reader inherits String from
  // Refuse, which answers false.
  ExpectSameAsTree<TestReq>("bool as text", R"({"Names":["a"],"TimeoutMS":"250"})", false);
  ExpectSameAsTree<GroupProbeReq>("bool", R"({"DryRun":true,"dest":"a:1"})", true);
  using Scores = std::map<std::string, core::MemberScore>;
  // "SCORE" folds to the record's key while the map key "a" stays as it is. The null leaves "b" in
  // the map with a default record.
  ExpectSameAsTree<Scores>("map at the top folds its records", R"({"a":{"SCORE":3},"b":null})", true);
  ExpectSameAsTree<std::optional<core::Delay>>("optional at the top", R"({"Name":"n","MS":4})", true);
}

// The lists sit under an unknown key, yet skipped containers also occupy the reader's stack. With
// the outer object the body is 2001 levels deep, so the direct reader stops at kMaxDepth (512) and
// the message must be the tree's.
TEST(ProtocolTest, DeepBodiesReachTheTreesLimit) {
  const std::string deep = "{\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  auto r = ReadBody<ClosedReq>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, internal::ReadThroughTree<ClosedReq>(deep).error().message);
}

}  // namespace
}  // namespace ostrel::remote
