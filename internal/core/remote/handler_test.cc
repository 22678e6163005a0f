/*
 * Drives a Handler in-process through Serve, with fake engines in place of a real core and no
 * socket. The engines differ in the abilities they implement, which decides whether a route
 * answers or refuses. Answers are mostly compared as exact text, since field names, field order
 * and the closing newline are what a client reads. The log test depends on its order of steps,
 * because each request can change the level and moves the cursor used by the next.
 */
#include "internal/core/remote/handler.h"

#include <gtest/gtest.h>

#include "internal/core/remote/fake_engine_test.h"
#include "internal/core/remote/protocol.h"

namespace ostrel::remote {
namespace {

using testing::BareEngine;
using testing::StatsEngine;

// Sends a POST with an unmarked body size and a default context; "{}" decodes to a request with
// its fields left at their defaults.
Response Post(Handler& h, std::string path, std::string body = "{}") {
  return h.Serve(Request{"POST", std::move(path), std::move(body), false}, core::Context());
}

// When the body is no error record, the text returned contains that body, so a failed comparison
// shows what was really answered.
std::string ErrorOf(const Response& r) {
  auto e = ReadBody<ErrResp>(r.body);
  return e ? e->error : "<no error record: " + r.body + ">";
}

TEST(HandlerTest, RoutesInOrder) {
  EXPECT_EQ(Handler::Routes().size(), 19u);
  EXPECT_EQ(Handler::Routes().front(), "/info");
  EXPECT_EQ(Handler::Routes().back(), "/download");
}

TEST(HandlerTest, InfoAndStop) {
  auto e = std::make_shared<BareEngine>();
  Handler h(e, "v1.2.3");
  auto r = Post(h, "/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // The engine supplies the first three fields, the handler's constructor argument the last.
  EXPECT_EQ(r.body, "{\"Name\":\"fake-core\",\"Version\":\"9.9\",\"Running\":false,\"Ostrel\":\"v1.2.3\"}\n");
  r = Post(h, "/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}\n");
  EXPECT_EQ(e->stops.load(), 1);
}

TEST(HandlerTest, MethodsAndUnknownPaths) {
  Handler h(std::make_shared<BareEngine>(), "v");
  auto r = h.Serve(Request{"GET", "/info", "", false}, core::Context());
  EXPECT_EQ(r.status, 405);
  r = Post(h, "/nope");
  EXPECT_EQ(r.status, 404);
}

// A bare engine lacks the optional abilities, so each route must name what is missing. The
// malformed rows show that the body is decoded before the ability is looked up.
TEST(HandlerTest, RefusalsAndDecodeOrder) {
  Handler h(std::make_shared<BareEngine>(), "v");
  struct Case {
    std::string path;
    std::string body;
    std::string error;  // empty: a JSON reader's message is expected
  };
  // Both "/group-probe" rows meet the same engine: "{bad" must give the reader's message, and only
  // the well-formed body gets as far as the missing prober. "###" is valid JSON text but not
  // base64, so Config cannot be decoded.
  const Case cases[] = {
      {"/group-probe", "{bad", ""},
      {"/group-probe", R"({"Group":"g","Dest":"a.com:443"})", "core cannot probe groups"},
      {"/totals", "{}", "core has no stats"},
      {"/connections", "{}", "core has no stats"},
      {"/connection-count", "{}", "core has no stats"},
      {"/close", R"({"ID":"x"})", "core has no stats"},
      {"/closed", R"({"Since":1})", "core keeps no connection history"},
      {"/fetch", R"({"URL":"http://a.com/"})", "core cannot fetch"},
      {"/download", R"({"URL":"http://a.com/"})", "core cannot measure downloads"},
      {"/dns", R"({"Name":"a.com"})", "core cannot answer DNS queries"},
      {"/probe", R"({"Req":{"method":"GET","url":"https://a.com/"}})", "core cannot check services"},
      {"/network-state", "{}", "helper has no network change report"},
      {"/start", R"({"Config":"###"})", ""},
  };
  for (const auto& c : cases) {
    auto r = Post(h, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.path;
    if (c.error.empty()) {
      EXPECT_FALSE(ErrorOf(r).empty()) << c.path;
      EXPECT_NE(ErrorOf(r), "core cannot probe groups");
    } else {
      EXPECT_EQ(ErrorOf(r), c.error) << c.path;
    }
  }
}

TEST(HandlerTest, StartCarriesConfigAndTestTimeout) {
  auto e = std::make_shared<BareEngine>();
  Handler h(e, "v");
  // WriteBody encodes the config as base64 and the route decodes it, so the engine must receive
  // the very bytes given here.
  auto r = Post(h, "/start", WriteBody(StartReq{core::Bytes{"{\"x\":1}"}}));
  EXPECT_EQ(r.body, "{}\n");
  ASSERT_EQ(e->started.size(), 1u);
  EXPECT_EQ(e->started[0], "{\"x\":1}");
  r = Post(h, "/test", R"({"Names":["a","b"],"URL":"","TimeoutMS":1500})");
  EXPECT_EQ(r.status, 200);
  // The wire carries a plain number of milliseconds; 1500 must arrive as 1500 ms, not as seconds.
  EXPECT_EQ(e->last_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.body, "[{\"name\":\"a\",\"ms\":5},{\"name\":\"b\",\"ms\":5}]\n");
}

TEST(HandlerTest, CountsConnectionsWithoutACounter) {
  Handler h(std::make_shared<StatsEngine>(), "v");
  auto r = Post(h, "/connection-count");
  // The engine's list holds three connections, and the answer must carry its size.
  EXPECT_EQ(r.body, "{\"Connections\":3}\n");
  r = Post(h, "/totals");
  EXPECT_EQ(r.body, "{\"Up\":1,\"Down\":2}\n");
}

TEST(HandlerTest, SafeForms) {
  Handler h(std::make_shared<BareEngine>(), "v");
  // Refusals come after the capability test, so give an engine that has them.
  auto r = Post(h, "/probe", R"({"Req":{"method":"PUT","url":"https://a.com/"}})");
  EXPECT_EQ(ErrorOf(r), "core cannot check services");

  // Joins the abilities to one engine by inheritance, which is how the handler's cast finds them.
  // The overrides return fixed values, so a wrong answer points to the handler.
  struct All : StatsEngine, core::Fetcher, core::Downloader, core::GroupProber, core::Prober {
    failure::Result<std::string> Fetch(const core::Context&, std::string_view, std::string_view) override {
      return std::string("ok");
    }
    core::DownloadResult Download(const core::Context&, std::string_view, std::string_view, std::int64_t) override {
      return {4, std::chrono::nanoseconds(9), std::nullopt};
    }
    failure::Result<core::GroupProbe> ProbeGroup(const core::Context&, std::string_view g, std::string_view d,
                                                 bool) override {
      core::GroupProbe p;
      p.group = std::string(g);
      p.dest = std::string(d);
      return p;
    }
    failure::Result<core::ProbeResponse> Probe(const core::Context&, std::string_view,
                                               const core::ProbeRequest&) override {
      reached = true;
      return core::ProbeResponse{};
    }
    bool reached = false;
  };
  auto all = std::make_shared<All>();
  Handler h2(all, "v");
  struct Case {
    std::string path;
    std::string body;
    std::string error;  // empty: answered
  };
  const Case cases[] = {
      {"/probe", R"({"Req":{"method":"PUT","url":"https://a.com/"}})", "probe: only GET and HEAD"},
      {"/fetch", R"({"URL":"file:///etc/passwd"})", "fetch: only http and https URLs"},
      {"/fetch", R"({"URL":"http:///nohost"})", "fetch: only http and https URLs"},
      {"/download", R"({"URL":"gopher://a.com/"})", "fetch: only http and https URLs"},
      {"/fetch", R"({"URL":"https://a.com/x"})", ""},
      {"/download", R"({"URL":"http://a.com/x","Max":10})", ""},
      {"/group-probe", R"({"Dest":"127.0.0.1:443"})", "dest \"127.0.0.1:443\": a local address"},
      {"/group-probe", R"({"Dest":"[::1]:443"})", "dest \"[::1]:443\": a local address"},
      {"/group-probe", R"({"Dest":"10.1.2.3:80"})", "dest \"10.1.2.3:80\": a local address"},
      {"/group-probe", R"({"Dest":"100.64.0.1:443"})", "dest \"100.64.0.1:443\": a local address"},
      {"/group-probe", R"({"Dest":"a.com:443"})", ""},
  };
  for (const auto& c : cases) {
    auto r2 = Post(h2, c.path, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r2.status, 200) << c.path << " " << c.body << ": " << r2.body;
    } else {
      EXPECT_EQ(ErrorOf(r2), c.error) << c.path << " " << c.body;
    }
  }
  // The one "/probe" request sent to this engine was the PUT, so the flag shows that validation
  // stopped it before the engine was called.
  EXPECT_FALSE(all->reached);
  // "ok" in base64 is "b2s=", sent as a bare JSON string and not inside an object.
  EXPECT_EQ(Post(h2, "/fetch", R"({"URL":"https://a.com/x"})").body, "\"b2s=\"\n");
  EXPECT_EQ(Post(h2, "/download", R"({"URL":"https://a.com/x"})").body, "{\"N\":4,\"TookNS\":9}\n");
}

TEST(HandlerTest, LogsApplyTheLevelOnce) {
  auto e = std::make_shared<StatsEngine>();
  Handler h(e, "v");
  ASSERT_TRUE(e->sink);
  // The constructor alone has set the level at this point, exactly once.
  EXPECT_EQ(e->levels, std::vector<std::string>{"info"});
  e->Emit("debug", "dropped at info");
  e->Emit("info", "one");

  // The request raises the level only now, so the earlier debug line is not recovered and "one" is
  // the single line, even with the cursor at 0.
  auto r = ReadBody<LogsResp>(Post(h, "/logs", R"({"Since":0,"Level":"debug"})").body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->lines.size(), 1u);
  EXPECT_EQ(r->lines[0].text, "one");
  EXPECT_EQ(r->boot, h.ring().Boot());
  EXPECT_EQ(e->levels, (std::vector<std::string>{"info", "debug"}));
  e->Emit("debug", "two");

  // Since is exclusive: with cursor 1 the line "one" is left out and only "two" comes back.
  auto again = ReadBody<LogsResp>(Post(h, "/logs", R"({"Since":1,"Level":"debug"})").body);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->lines.size(), 1u);
  EXPECT_EQ(again->lines[0].text, "two");
  EXPECT_EQ(e->levels.size(), 2u);  // not set a second time

  // Nothing after the last id: no lines, the same cursor and boot.
  auto none = ReadBody<LogsResp>(Post(h, "/logs", WriteBody(LogsReq{again->next, "debug"})).body);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->lines.empty());
  EXPECT_EQ(none->next, again->next);
  EXPECT_EQ(none->boot, again->boot);

  // "fatal" is no listed level: nothing changes, and the answer keeps only fatal lines.
  e->Emit("fatal", "boom");
  auto fatal = ReadBody<LogsResp>(Post(h, "/logs", R"({"Since":0,"Level":"fatal"})").body);
  ASSERT_TRUE(fatal);
  ASSERT_EQ(fatal->lines.size(), 1u);
  EXPECT_EQ(fatal->lines[0].text, "boom");
  // Still info and debug: the unlisted level reached neither the ring nor the engine.
  EXPECT_EQ(e->levels.size(), 2u);
}

TEST(HandlerTest, TooLargeBodyIsRefused) {
  Handler h(std::make_shared<BareEngine>(), "v");
  // The body is empty and only the flag is set. An empty text would otherwise go to the JSON
  // reader, so the message proves that the flag is tested first.
  auto r = h.Serve(Request{"POST", "/start", "", true}, core::Context());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "http: request body too large");
}

}  // namespace
}  // namespace ostrel::remote
