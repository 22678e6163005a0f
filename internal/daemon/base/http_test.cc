#include "internal/daemon/base/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::daemon {
namespace {

using httpserve::Recorder;
using testing::HasSubstr;
using testing::StartsWith;

struct Body {
  std::string name = "keep";
  std::int64_t count = 7;
  bool dry_run = false;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("name", &Body::name),
      tree::Omitempty("count", &Body::count),
      tree::Omitempty("dry_run", &Body::dry_run),
  };
};

Request Req(std::string method, std::string path, std::string body = "", std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.query = std::move(query);
  return r;
}

tree::Tree Answer(const Recorder& w) {
  EXPECT_THAT(w.body(), testing::EndsWith("\n"));
  auto t = tree::ReadJSON(w.body());
  EXPECT_TRUE(t) << w.body();
  return t ? *t : tree::Tree();
}

TEST(DecodeTest, Bodies) {
  struct Case {
    std::string body;
    bool too_large;
    std::string error;  // prefix of the message; empty: success
    std::string name;
    std::int64_t count;
  };
  const Case cases[] = {
      {"", false, "", "keep", 7},  // empty: every field keeps its default
      {R"({"name":"x","unknown":[1,2]})", false, "", "x", 7},
      {R"({"count":"many"})", false, "bad JSON: ", "keep", 7},
      {"[1,2]", false, "bad JSON: ", "keep", 7},
      {R"({"name":)", false, "bad JSON: ", "keep", 7},
      {"", true, "bad JSON: ", "keep", 7},  // cut at the limit
  };
  for (const auto& tc : cases) {
    Request r = Req("POST", "/v1/x", tc.body);
    r.too_large = tc.too_large;
    Body b;
    auto st = Decode(r, b);
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << tc.body << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << tc.body;
      EXPECT_EQ(st.error().code, "bad_request");
      EXPECT_THAT(st.error().message, StartsWith(tc.error));
      EXPECT_FALSE(st.error().retryable);
    }
    if (tc.error.empty()) {
      EXPECT_EQ(b.name, tc.name) << tc.body;
      EXPECT_EQ(b.count, tc.count) << tc.body;
    }
  }
}

TEST(EnvelopeTest, ErrorsAnswerTheStatusOfTheirCode) {
  api::Error unknown;
  unknown.code = "weird";
  unknown.message = "odd";
  api::Error wrapped = api::NewError(api::kInvalid, fmt::format("bad {}", "field"), "fix it");
  struct Case {
    std::string name;
    std::function<void(Recorder&)> write;
    int status;
    std::string json;
  };
  const Case cases[] = {
      {"invalid", [&](Recorder& w) { WriteError(w, wrapped); }, 422,
       R"({"error":"invalid","message":"bad field","suggestion":"fix it","retryable":false})"},
      {"unknown code", [&](Recorder& w) { WriteError(w, unknown); }, 500,
       R"({"error":"weird","message":"odd","retryable":false})"},
      {"plain failure",
       [](Recorder& w) {
         WriteError(w, failure::Error{"io", "open /x: denied", {}});
       },
       500, R"({"error":"internal","message":"open /x: denied","retryable":false})"},
      {"conflict retryable", [](Recorder& w) { WriteError(w, api::NewError(api::kConflict, "busy", "", true)); }, 409,
       R"({"error":"conflict","message":"busy","retryable":true})"},
      {"unavailable retryable", [](Recorder& w) { WriteError(w, api::NewError(api::kUnavailable, "down", "", true)); },
       503, R"({"error":"unavailable","message":"down","retryable":true})"},
      {"escapes",
       [](Recorder& w) {
         WriteJSON(w, 200, tree::Tree{{"m", "<a>&"}});
       },
       200, R"({"m":"\u003ca\u003e\u0026"})"},
      {"raw document", [](Recorder& w) { WriteJSON(w, 200, RawJSON{"{ \"a\" : [1, 2] }"}); }, 200, R"({"a":[1,2]})"},
  };
  for (const auto& tc : cases) {
    Recorder w;
    tc.write(w);
    EXPECT_EQ(w.status(), tc.status) << tc.name;
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json") << tc.name;
    EXPECT_EQ(w.body(), tc.json + "\n") << tc.name;
  }
}

TEST(EnvelopeTest, JSONRouteAnswersValueOrError) {
  auto ok = JSONRoute([](const Request&, const core::Context&) -> api::Result<tree::Tree> {
    return tree::Tree{{"a", 1}};
  });
  auto none = JSONRoute([](const Request&, const core::Context&) -> api::Result<void> { return {}; });
  auto bad = JSONRoute([](const Request& r, const core::Context&) -> api::Result<Body> {
    Body b;
    OSTREL_RETURN_IF_ERROR(Decode(r, b));
    return b;
  });
  auto plain = JSONRoute([](const Request&, const core::Context&) -> failure::Result<int> {
    return failure::Fail("disk full");
  });
  struct Case {
    httpserve::Handler* h;
    std::string body;
    int status;
    std::string json;
  };
  Case cases[] = {
      {&ok, "", 200, R"({"a":1})"},
      {&none, "", 200, "null"},
      {&bad, R"({"count":3})", 200, R"({"name":"keep","count":3})"},
      {&bad, "[", 400, ""},
      {&plain, "", 500, R"({"error":"internal","message":"disk full","retryable":false})"},
  };
  for (const auto& tc : cases) {
    Recorder w;
    (*tc.h)(Req("POST", "/v1/x", tc.body), w, core::Context());
    EXPECT_EQ(w.status(), tc.status) << tc.body;
    if (!tc.json.empty()) {
      EXPECT_EQ(w.body(), tc.json + "\n") << tc.body;
    }
    Answer(w);
  }
}

TEST(MuxTest, Frame) {
  Mux mux;
  auto named = [](std::string name) {
    return [name](const Request& r, ResponseWriter& w, const core::Context&) {
      WriteJSON(w, 200, tree::Tree{{"route", name}, {"method", r.method}});
    };
  };
  mux.Handle("GET /v1/status", named("status"));
  mux.Handle("POST /v1/core/start", named("start"));
  mux.Handle("/", NoEndpoint);
  struct Case {
    std::string method, path, query;
    int status;
    std::string want;  // the route, the 404 message, or the Location
  };
  const Case cases[] = {
      {"GET", "/v1/status", "", 200, "status"},
      {"HEAD", "/v1/status", "", 200, "status"},
      {"GET", "/v1/%73tatus", "", 200, "status"},
      {"POST", "/v1/core/start", "", 200, "start"},
      {"HEAD", "/v1/core/start", "", 404, "no endpoint HEAD /v1/core/start"},
      {"POST", "/v1/status", "", 404, "no endpoint POST /v1/status"},
      {"DELETE", "/v1/status", "", 404, "no endpoint DELETE /v1/status"},
      {"GET", "/v1/status/", "", 404, "no endpoint GET /v1/status/"},
      {"GET", "/v1/Status", "", 404, "no endpoint GET /v1/Status"},
      {"GET", "/", "", 404, "no endpoint GET /"},
      {"GET", "//v1/status", "", 301, "/v1/status"},
      {"GET", "/v1/./status", "brief=true", 301, "/v1/status?brief=true"},
      {"GET", "/v1/x/../status", "", 301, "/v1/status"},
      {"GET", "/v1//status/", "", 301, "/v1/status/"},
  };
  for (const auto& tc : cases) {
    Recorder w;
    mux.Serve(Req(tc.method, tc.path, "", tc.query), w, core::Context());
    const std::string what = tc.method + " " + tc.path;
    ASSERT_EQ(w.status(), tc.status) << what;
    if (tc.status == 301) {
      EXPECT_EQ(w.GetHeader("Location"), tc.want) << what;
      continue;
    }
    tree::Tree t = Answer(w);
    if (tc.status == 200) {
      EXPECT_EQ(t["route"], tc.want) << what;
      EXPECT_EQ(t["method"], tc.method) << what;
    } else {
      EXPECT_EQ(t["error"], "not_found") << what;
      EXPECT_EQ(t["message"], tc.want) << what;
      EXPECT_EQ(t["suggestion"], "see docs/api.md") << what;
      EXPECT_EQ(t["retryable"], false) << what;
    }
  }
}

TEST(QueryTest, FirstValuesAndFlags) {
  Query q("brief=TRUE&secrets=true&secrets=false&t=a+b&t=%2Fc&bad=%zz&limit=");
  EXPECT_FALSE(q.Flag("brief"));
  EXPECT_TRUE(q.Flag("secrets"));
  EXPECT_EQ(q.Get("t"), "a b");
  EXPECT_EQ(q.All("t"), (std::vector<std::string>{"a b", "/c"}));
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_TRUE(q.Has("limit"));
  EXPECT_EQ(q.Get("missing"), "");
}

// The whole way of a large body: the server stops at the limit and the
// decoder answers "bad JSON", not 413.
TEST(DecodeTest, BodyOverTheLimitOverHTTP) {
  namespace testenv = proxycore::testenv;
  httpserve::Server::Options o;
  o.tcp = "127.0.0.1:0";
  o.body_limit = kBodyLimit;
  auto s = httpserve::Server::Listen(o, JSONRoute([](const Request& r, const core::Context&) -> api::Result<Body> {
                                      Body b;
                                      OSTREL_RETURN_IF_ERROR(Decode(r, b));
                                      return b;
                                    }));
  ASSERT_TRUE(s) << s.error().message;
  auto dir = testenv::TempDir();
  for (std::size_t size : {kBodyLimit, kBodyLimit + 1}) {
    // A valid object padded with spaces to `size` bytes.
    std::string body = R"({"name":"big"})";
    body.resize(size, ' ');
    {
      std::ofstream(dir / "body") << body;
    }
    auto r = testenv::RunProgram({"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "--data-binary",
                                  "@" + (dir / "body").string(), "http://" + (*s)->Addr() + "/v1/x"});
    ASSERT_EQ(r.code, 0) << r.err;
    if (size == kBodyLimit) {
      EXPECT_EQ(r.out, "{\"name\":\"big\",\"count\":7}\n\n200") << size;
    } else {
      EXPECT_THAT(r.out, HasSubstr("\"message\":\"bad JSON: ")) << size;
      EXPECT_THAT(r.out, testing::EndsWith("\n400")) << size;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::daemon
