#include "internal/core/remote/protocol.h"

#include <gtest/gtest.h>

namespace ostrel::remote {
namespace {

TEST(ProtocolTest, OwnRecordsWriteEveryFieldWithCapitals) {
  struct Case {
    std::string got;
    std::string want;
  };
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
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->outbound, "o");
  EXPECT_EQ(p->req.method, "HEAD");
  EXPECT_EQ(p->req.url, "https://b.com/");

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

}  // namespace
}  // namespace ostrel::remote
