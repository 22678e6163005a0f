/*
 * Tests the log route at two depths, then other API rows over a real connection. The first tests
 * call the query parser and the handler directly, with a recorder in place of a connection. The
 * fixture tests start a whole service on loopback in a temporary home and talk to it with curl, so
 * headers, streaming and shutdown are seen from the client's side. A derived fixture puts a fake
 * gsettings on PATH before the service is built, to observe what the desktop is told. The context
 * shared by a fixture is what stops its service, and it must be cancelled before the members go
 * away.
 */
#include "internal/daemon/records/records.h"

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/api/server.h"
#include "internal/daemon/api/server_routes_test.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/sysproxy/testenv_test.h"

namespace ostrel::daemon::records {
namespace {

using httpserve::Recorder;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// The query is given raw, still percent-encoded, because decoding it is part of what the tests
// check.
Request LogsReq(std::string query) {
  Request r;
  r.method = "GET";
  r.path = "/v1/logs";
  r.query = std::move(query);
  return r;
}

// The id is left alone: the ring numbers lines as they are added, starting at 1.
api::LogEntry Line(std::string level, std::string source, std::string text) {
  api::LogEntry e;
  e.level = std::move(level);
  e.source = std::move(source);
  e.text = std::move(text);
  return e;
}

TEST(LogQueryTest, Refusals) {
  struct Case {
    std::string query;
    std::string message;  // empty: accepted
    std::string suggestion;
  };
  // An empty message means the query must be accepted, and an empty suggestion means it is not
  // compared. The twenty-digit since is all digits but exceeds a signed 64-bit integer, so it
  // shows that overflow is refused instead of wrapping. In the last row %22%0A decodes to a quote
  // and a newline, which the message must show in escaped form.
  const Case cases[] = {
      {"", "", ""},
      {"since=5&limit=10&level=warn&source=core&q=x&follow=1", "", ""},
      {"since=-1", R"(since "-1")", "since is the next value of an earlier answer"},
      {"since=abc", R"(since "abc")", "since is the next value of an earlier answer"},
      {"since=99999999999999999999", R"(since "99999999999999999999")",
       "since is the next value of an earlier answer"},
      {"limit=-1", R"(limit "-1")", "limit is a whole number"},
      {"limit=2.5", R"(limit "2.5")", "limit is a whole number"},
      {"level=WARN", R"(level "WARN")", "level is trace, debug, info, warn, error"},
      {"level=fatal", R"(level "fatal")", "level is trace, debug, info, warn, error"},
      {"level=panic", R"(level "panic")", "level is trace, debug, info, warn, error"},
      {"source=Core", R"(source "Core")", "source is core or ostrel"},
      // Only the first refusal, in the order since, limit, level, source.
      {"source=x&level=x&limit=x&since=x", R"(since "x")", ""},
      {"source=x&level=x&limit=x", R"(limit "x")", ""},
      {"since=1&since=x", "", ""},  // the first value counts
      {"level=%22%0A", R"(level "\"\n")", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto q = LogQueryOf(LogsReq(tc.query));
    if (tc.message.empty()) {
      // error() may only be read on a failed result; the streamed part is evaluated only when the
      // expectation fails.
      EXPECT_TRUE(q) << q.error().message;
      continue;
    }
    // An ASSERT, because the checks below read error(), which a successful result does not have.
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().code, "bad_request");
    EXPECT_EQ(q.error().message, tc.message);
    EXPECT_FALSE(q.error().retryable);
    if (!tc.suggestion.empty()) {
      EXPECT_EQ(q.error().suggestion, tc.suggestion);
    }
  }
  auto full = LogQueryOf(LogsReq("since=5&limit=10&level=warn&source=core&q=a+b"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->since, 5);
  EXPECT_EQ(full->limit, 10);
  EXPECT_EQ(full->level, "warn");
  EXPECT_EQ(full->source, "core");
  // The plus sign in the query decodes to a space.
  EXPECT_EQ(full->q, "a b");
}

TEST(LogsRouteTest, ListMode) {
  RecordingOps ops;
  // Odd numbers come from core and even ones from ostrel, so the source filter has lines to leave
  // out.
  for (int i = 0; i < 2100; ++i) ops.ring.Add(Line("info", i % 2 ? "core" : "ostrel", "line " + std::to_string(i)));
  ops.ring.Add(Line("debug", "core", "quiet"));
  auto h = LogsRoute(ops);
  struct Case {
    std::string query;
    std::size_t lines;
  };
  const Case cases[] = {
      // The ring keeps 2000 lines, one of them below the default level.
      {"", 200},          {"limit=0", 200},   {"limit=5000", 1999},       {"limit=3", 3},
      {"level=debug&limit=1", 1},              {"q=LINE+2099", 1},         {"q=nothing", 0},
      {"follow=TRUE&limit=2", 2},              {"follow=1&limit=2", 2},    {"source=core&limit=10", 10},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Recorder w;
    h(LogsReq(tc.query), w, core::Context());
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
    auto t = tree::ReadJSON(w.body());
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["logs"].size(), tc.lines);
    // Even q=nothing, which returns no lines, moves the caller on to 2101, so its next request
    // does not search the same lines again.
    EXPECT_EQ((*t)["next"], 2101);  // the newest line whatever the filters
    EXPECT_EQ((*t)["level"], "info");
    EXPECT_EQ((*t)["boot"], ops.ring.Boot());
    if (tc.query.starts_with("source=core")) {
      for (const auto& l : (*t)["logs"]) EXPECT_EQ(l["source"], "core");
    }
    if (tc.query == "level=debug&limit=1") {
      // With limit=1 the newest match is returned, not the oldest: "quiet" was added last.
      EXPECT_EQ((*t)["logs"][0]["text"], "quiet");
    }
  }
  // A bad parameter in follow mode answers the error and opens no stream.
  Recorder bad;
  h(LogsReq("follow=true&level=WARN"), bad, core::Context());
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.GetHeader("Content-Type"), "application/json");
  // No flush means that not even stream headers went out.
  EXPECT_EQ(bad.flushes(), 0);
}

// One line is in the ring before the request and one is added while the handler may still be
// starting. They can arrive in one batch or in two, so the test checks the whole body and only a
// lower bound on flushes.
TEST(LogsRouteTest, FollowWritesBatchesUntilTheContextEnds) {
  RecordingOps ops;
  ops.ring.Add(Line("info", "core", "kept <b>"));
  auto h = LogsRoute(ops);
  auto ctx = core::Context().WithCancel();
  Recorder w(ctx);
  // The handler gets its own thread, so this one can add a line and cancel the context while it
  // runs.
  std::thread t([&] { h(LogsReq("follow=true"), w, ctx); });
  ops.ring.Add(Line("warn", "ostrel", "later"));
  // Each line is written once whichever batch carries it; the end of the
  // context ends the stream.
  while (ops.ring.Query(0, "", "", "", 1).next < 2) std::this_thread::yield();
  // The loop above only shows that the ring has the second line; this pause gives the stream time
  // to write it before the cancel.
  std::this_thread::sleep_for(100ms);
  ctx.Cancel();
  t.join();
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(w.GetHeader("Cache-Control"), "no-store");
  EXPECT_GE(w.flushes(), 2);  // the headers, then each batch
  EXPECT_THAT(w.body(), testing::StartsWith(R"({"id":1,)"));
  EXPECT_THAT(w.body(), HasSubstr(R"("text":"kept \u003cb\u003e"}
{"id":2,)"));
  EXPECT_THAT(w.body(), testing::EndsWith(R"("text":"later"}
)"));
}

// The service's API on loopback with a curl -N following the log.
class LoopbackAPITest : public testing::Test {
 protected:
  // SetUp calls this, not a constructor, so an override in a derived fixture takes effect and can
  // use its own members.
  virtual ServiceOptions Options() { return FakeOptions(home.path, std::make_shared<core::inproc::Core>()); }

  void SetUp() override {
    auto s = Service::New(Options());
    ASSERT_TRUE(s) << s.error().message;
    svc = std::move(*s);
    RunOptions opts;
    // Port 0 lets the system choose a free port, so the address to call is known only from the
    // endpoint read from the home directory below.
    opts.addr = "127.0.0.1:0";
    // The options are copied into the task along with this callback. A promise cannot be copied,
    // so the copies share one through the pointer.
    auto ready = std::make_shared<std::promise<void>>();
    auto ready_f = ready->get_future();
    opts.ready = [ready] { ready->set_value(); };
    served = std::async(std::launch::async, [this, opts] { return daemon::Run(ctx, *svc, opts); });
    // The endpoint is read only after the service reports ready. If Run fails early, the wait
    // gives up after 20 seconds instead of hanging.
    ASSERT_EQ(ready_f.wait_for(20s), std::future_status::ready);
    auto ep = ReadEndpoint(home.path);
    ASSERT_TRUE(ep);
    endpoint = *ep;
  }
  void TearDown() override {
    // Run uses ctx and svc by reference from another thread, so it has to finish before the
    // fixture is destroyed. served is not valid when SetUp failed before starting it.
    ctx.Cancel();
    if (served.valid()) served.wait();
  }

  // Starts curl -N -i on the path; its output is read line by line.
  FILE* Follow(const std::string& path) {
    // exec makes curl replace the shell, so pclose waits for curl itself. -N turns off curl's
    // output buffering, without which lines could be held back. The time limit ends a read that
    // would otherwise block for good. The caller checks for null and closes the pipe with pclose.
    std::string cmd = "exec curl -sSN -i --max-time 30 -H 'Authorization: Bearer " + endpoint.token +
                      "' 'http://" + endpoint.addr + path + "'";
    return ::popen(cmd.c_str(), "r");
  }
  // The line break stays in the result, so the blank line after the headers reads as "\r\n" and
  // "<eof>" cannot be mistaken for a complete line. A line longer than 4095 bytes comes back in
  // pieces.
  static std::string ReadLine(FILE* f) {
    char buf[4096];
    if (!std::fgets(buf, sizeof(buf), f)) return "<eof>";
    return buf;
  }

  // One request with curl: the status code and the body.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    // -w makes curl print a line break and the status after the body. Output of {"a":1}, a line
    // break and 200 is split at the last break into 200 and {"a":1}, so line breaks inside the
    // body do no harm.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-X", method, "-H",
                                     "Authorization: Bearer " + endpoint.token, "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back("http://" + endpoint.addr + path);
    auto r = proxycore::testenv::RunProgram(argv);
    // curl exits with 0 for HTTP errors too, as --fail is not given; another code means the
    // request itself did not go through.
    EXPECT_EQ(r.code, 0) << r.err;
    const auto cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {0, r.out};
    return {std::atoi(r.out.c_str() + cut + 1), r.out.substr(0, cut)};
  }

  // A sequence of requests, each seeing what the ones before changed.
  struct Step {
    // An empty body sends no data.
    std::string method, path, body;
    int status;
    std::string has, lacks;  // parts the body holds and does not hold
  };
  // Steps run in order against the same service, and a failed one does not stop the rest, so later
  // failures can follow from an earlier one.
  void RunSteps(const std::vector<Step>& steps) {
    for (const auto& st : steps) {
      SCOPED_TRACE(st.method + " " + st.path + " " + st.body);
      auto [code, out] = Call(st.method, st.path, st.body);
      EXPECT_EQ(code, st.status) << out;
      // An empty part is found in any body, so an empty has checks nothing. For the same reason an
      // empty lacks must be skipped below, or it would fail each time.
      EXPECT_THAT(out, HasSubstr(st.has));
      if (!st.lacks.empty()) {
        EXPECT_THAT(out, Not(HasSubstr(st.lacks)));
      }
    }
  }

  // Waits until the ring has `n` followers; answers whether it got there.
  bool FollowersReach(int n, std::chrono::milliseconds limit) {
    // The count is read before the clock, so a count that is already right succeeds even with no
    // time left.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (svc->LogRingRef().Followers() != n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Members are destroyed in reverse order. served comes after ctx and svc, so its destructor,
  // which waits for the async task, runs while both still exist, and home goes last.
  TempHome home;
  core::Context ctx = core::Context().WithCancel();
  std::unique_ptr<Service> svc;
  std::future<failure::Status> served;
  Endpoint endpoint;
};

TEST_F(LoopbackAPITest, FollowGetsEachLaterLineAndShutdownEndsIt) {
  // Whatever the service logged so far is skipped: follow from the newest id.
  const auto since = svc->LogRingRef().Query(0, "trace", "", "", 1).next;
  // Ids up to since are skipped and q keeps only lines containing "marker", so the service's own
  // log lines do not disturb the reads below.
  FILE* f = Follow("/v1/logs?follow=true&q=marker&since=" + std::to_string(since));
  ASSERT_NE(f, nullptr);
  auto add = [&](std::string text) {
    api::LogEntry e;
    e.level = "info";
    e.source = "ostrel";
    e.text = std::move(text);
    svc->LogRingRef().Add(std::move(e));
  };
  // curl prints the header only once the body starts; that the header is
  // flushed before any line is the server's own test.
  add("marker <b>");
  std::string headers;
  // Stops at the blank line that ends the headers, or at the end of output if the request failed,
  // so it cannot loop forever.
  for (std::string l = ReadLine(f); l != "\r\n" && l != "<eof>"; l = ReadLine(f)) headers += l;
  EXPECT_THAT(headers, HasSubstr("200"));
  EXPECT_THAT(headers, HasSubstr("application/x-ndjson"));
  EXPECT_THAT(headers, HasSubstr("no-store"));
  EXPECT_THAT(ReadLine(f), HasSubstr(R"("text":"marker \u003cb\u003e")"));
  // This line goes in before the matching one, so a filter that let it through would make it the
  // next line read.
  add("not for this follower");
  add("marker two");
  const std::string next = ReadLine(f);
  EXPECT_THAT(next, HasSubstr(R"("text":"marker two")"));
  EXPECT_THAT(next, Not(HasSubstr("not for this follower")));

  // The shut-down ends the open stream at once.
  const auto begun = std::chrono::steady_clock::now();
  ctx.Cancel();
  EXPECT_EQ(ReadLine(f), "<eof>");
  // The bound is well below curl's own 30 seconds, so an end caused by curl's time limit cannot
  // pass for the shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  ::pclose(f);
}

// The service-core rows over the real service, as curl sees them.
TEST_F(LoopbackAPITest, ServiceRowsOverCurl) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // a part of the body
  };
  // The rows share one service, and those that could start, stop or replace something are dry runs
  // or are refused. A PUT with a revision that is not the current one conflicts with 409. A bad
  // limit on events is tolerated, unlike on the log route. An update that has no dry run refuses
  // the flag instead of ignoring it, and a trailing slash makes a different, unknown path.
  const Case cases[] = {
      {"GET", "/v1/status", "", 200, R"("running":false)"},
      {"GET", "/v1/status?brief=true", "", 200, R"("running":false)"},
      {"GET", "/v1/app", "", 200, R"({"app":false,"restart":false})"},
      {"POST", "/v1/core/start", R"({"dry_run":true})", 200, R"("dry_run":true)"},
      {"POST", "/v1/core/stop", R"({"dry_run":true})", 200, R"("dry_run":true)"},
      {"GET", "/v1/profile", "", 200, R"("revision":")"},
      {"PUT", "/v1/profile", R"({"yaml":"mode: rule\n","revision":"000000000000"})", 409, R"("error":"conflict")"},
      {"POST", "/v1/profile/check", R"({"yaml":"mode: rule\n"})", 200, ""},
      {"GET", "/v1/profile/compiled", "", 200, "{"},
      {"GET", "/v1/events?limit=abc", "", 200, R"({"events":[)"},
      {"GET", "/v1/notifications", "", 200, R"("settings":)"},
      {"POST", "/v1/app/show", "", 501, "this Ostrel has no window (the CLI daemon)"},
      {"GET", "/v1/settings", "", 200, R"("listen":)"},
      {"GET", "/v1/network", "", 200, R"("known":)"},
      {"POST", "/v1/subscriptions/update", R"({"dry_run":true})", 400,
       "POST /v1/subscriptions/update does not support a dry run"},
      {"GET", "/v1/status/", "", 404, "no endpoint GET /v1/status/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-X", tc.method, "-H",
                                     "Authorization: Bearer " + endpoint.token, "-w", "\n%{http_code}"};
    if (!tc.body.empty()) argv.insert(argv.end(), {"--data-binary", tc.body});
    argv.push_back("http://" + endpoint.addr + tc.path);
    auto r = proxycore::testenv::RunProgram(argv);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto cut = r.out.rfind('\n');
    // Without a line break there is no status to split off, and cut + 1 would wrap to 0.
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(r.out.substr(cut + 1), std::to_string(tc.status)) << r.out;
    EXPECT_THAT(r.out.substr(0, cut), HasSubstr(tc.answer));
  }
}

// A follower that is killed ends its stream: the ring forgets it at once,
// and the service goes on answering.
TEST_F(LoopbackAPITest, KillingCurlEndsItsStream) {
  // Starting from zero makes the later counts of 1 and 0 refer to this curl alone.
  ASSERT_EQ(svc->LogRingRef().Followers(), 0);
  const auto out = home.path / "curl.out";
  {
    proxycore::testenv::Child curl({"curl", "-sSN", "--max-time", "30", "-H", "Authorization: Bearer " + endpoint.token,
                                    "http://" + endpoint.addr + "/v1/logs?follow=true"},
                                   out);
    ASSERT_GT(curl.pid(), 0);
    // The follower must be registered before the kill; otherwise the wait for zero below would
    // succeed at once and prove nothing.
    ASSERT_TRUE(FollowersReach(1, 10s));
    // SIGKILL cannot be handled, so curl gets no chance to finish the exchange; the system closes
    // its socket.
    ASSERT_EQ(::kill(curl.pid(), SIGKILL), 0);
    curl.Wait(5s);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(FollowersReach(0, 2s)) << "followers: " << svc->LogRingRef().Followers();
    // Waiting up to two seconds but requiring one lets a slow clean-up fail on time alone, apart
    // from one that does not happen.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  }
  EXPECT_EQ(Call("GET", "/v1/app").first, 200);
}

// Settings, DNS hosts and the diagnostics rows over the real service.
TEST_F(LoopbackAPITest, ChangeRowsOverCurl) {
  // Dry runs are followed by a read that must not show the change, then the real request and a
  // read that must. The host is sent as Router.Test and stored as router.test, so lookups use the
  // lower-case name. Removing it a second time gives 404, which shows that the first removal took
  // effect. The \" in the expected parts is literal, since quotes are escaped inside the JSON
  // body.
  RunSteps({
      {"PATCH", "/v1/settings", R"({"test_url":"http://probe.test/204","dry_run":true})", 200, R"("dry_run":true)",
       ""},
      {"GET", "/v1/settings", "", 200, R"("listen":)", "probe.test"},
      {"PATCH", "/v1/settings", R"({"test_url":"http://probe.test/204"})", 200, "", R"("dry_run":true)"},
      {"GET", "/v1/settings", "", 200, R"("test_url":"http://probe.test/204")", ""},
      {"PATCH", "/v1/settings", "[1]", 400, "bad JSON: ", ""},
      {"POST", "/v1/dns/hosts/set", R"({"name":"Router.Test","addresses":"10.0.0.1","dry_run":true})", 200,
       R"("dry_run":true)", ""},
      {"GET", "/v1/settings", "", 200, "", "router.test"},
      {"POST", "/v1/dns/hosts/set", R"({"name":"Router.Test","addresses":"10.0.0.1"})", 200, "", ""},
      {"GET", "/v1/settings", "", 200, R"("dns_hosts":{"router.test":["10.0.0.1"]})", ""},
      {"POST", "/v1/dns/hosts/set", R"({"name":"","addresses":"10.0.0.1"})", 400,
       "give a name and IP addresses or one domain", ""},
      {"POST", "/v1/dns/hosts/remove", R"({"name":"router.test"})", 200, "", ""},
      {"GET", "/v1/settings", "", 200, "", "router.test"},
      {"POST", "/v1/dns/hosts/remove", R"({"name":"router.test"})", 404, R"(no hosts entry \"router.test\")", ""},
      // The query checks of a download and of the audit.
      {"GET", "/v1/diagnostics/profile?seconds=abc", "", 400, R"(bad seconds \"abc\")", ""},
      {"GET", "/v1/net/audit?redact=maybe", "", 400, "redact must be boolean", ""},
      {"GET", "/v1/apps/icon?path=%2Fusr%2Fbin%2Fx", "", 404, R"(no recent app at \"/usr/bin/x\")", ""},
  });
}

// The service with the desktop's system proxy, driven through a fake
// gsettings on PATH that keeps what it is told.
class LoopbackDesktopTest : public LoopbackAPITest {
 protected:
  // The fake tool and the environment are prepared before the base options are made, and so before
  // the service exists that will look for gsettings.
  ServiceOptions Options() override {
    const auto bin = home.path / "bin";
    state = home.path / "gsettings";
    std::filesystem::create_directories(state);
    // Each set appends "schema key value" to calls and keeps the value in a file named schema.key.
    // get returns the kept value, or a default for a key not yet set: 'none' for mode, 0 for port
    // and '' for the rest. What the service writes it can therefore read back.
    sysproxy::testenv::WriteTool(bin, "gsettings",
                                 "d='" + state.string() +
                                     "'\n"
                                     "case \"$1\" in\n"
                                     "  list-schemas) echo org.gnome.system.proxy ;;\n"
                                     "  set) echo \"$2 $3 $4\" >> \"$d/calls\"; printf '%s\\n' \"$4\" > \"$d/$2.$3\" ;;\n"
                                     "  get) if [ -f \"$d/$2.$3\" ]; then cat \"$d/$2.$3\";\n"
                                     "       elif [ \"$3\" = mode ]; then echo \"'none'\"; elif [ \"$3\" = port ]; then echo 0;\n"
                                     "       else echo \"''\"; fi ;;\n"
                                     "esac");
    const char* path = std::getenv("PATH");
    // The fake directory goes first so that it wins over a real gsettings; the old PATH stays
    // behind it because the script needs cat and the tests need curl.
    env.Set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.Set("XDG_CURRENT_DESKTOP", "GNOME");
    env.Set("DESKTOP_SESSION", std::nullopt);
    ServiceOptions o = LoopbackAPITest::Options();
    o.sys = OsProxy();
    return o;
  }
  // The log is only appended to, so its end shows the most recent call.
  std::string Calls() { return proxycore::testenv::ReadFile(state / "calls"); }

  sysproxy::testenv::Env env;  // destroyed after the service has stopped
  std::filesystem::path state;
};

TEST_F(LoopbackDesktopTest, SystemProxyOverCurl) {
  // The starter profile takes the first free port of a few.
  const std::string listen = svc->Status().listen;
  const std::string port = listen.substr(listen.rfind(':') + 1);
  ASSERT_TRUE(listen.starts_with("127.0.0.1:")) << listen;
  RunSteps({
      {"POST", "/v1/system-proxy", R"({"enabled":true,"dry_run":true})", 200, R"("dry_run":true)", ""},
  });
  EXPECT_EQ(Calls(), "");  // a dry run tells the desktop nothing
  RunSteps({
      {"POST", "/v1/system-proxy", R"({"enabled":true})", 200,
       R"("summary_code":"sysproxy.on","summary_args":{"addr":")" + listen + R"("})", ""},
      {"GET", "/v1/status", "", 200, R"("system_proxy":{"enabled":true,"server":")" + listen + R"("})", ""},
  });
  // Host and port are expected as neighbouring calls, with the values in the form they were passed
  // to gsettings: the host in single quotes, the port bare.
  EXPECT_THAT(Calls(), HasSubstr("org.gnome.system.proxy.http host '127.0.0.1'\n"
                                 "org.gnome.system.proxy.http port " + port + "\n"));
  // The mode is set last, so the desktop switches to manual only once the addresses are in place.
  EXPECT_THAT(Calls(), testing::EndsWith("org.gnome.system.proxy mode 'manual'\n"));
  RunSteps({
      {"POST", "/v1/system-proxy", R"({"enabled":false})", 200, "", ""},
      {"GET", "/v1/status", "", 200, "", R"("enabled":true)"},
      {"POST", "/v1/system-proxy", "[true]", 400, "bad JSON: ", ""},
  });
  // The refused "[true]" request came after switching off, and 'none' is still the last call.
  EXPECT_THAT(Calls(), testing::EndsWith("org.gnome.system.proxy mode 'none'\n"));
}

// The refusal is an ordinary answer that ends, so reading to the end of output returns without a
// cancel. -i puts the status line and headers in the text, which lets one string be searched for
// the code, the message and the absent stream type.
TEST_F(LoopbackAPITest, BadLevelOpensNoStream) {
  FILE* f = Follow("/v1/logs?follow=true&level=WARN");
  ASSERT_NE(f, nullptr);
  std::string all;
  for (std::string l = ReadLine(f); l != "<eof>"; l = ReadLine(f)) all += l;
  ::pclose(f);
  EXPECT_THAT(all, HasSubstr("400"));
  EXPECT_THAT(all, HasSubstr(R"("message":"level \"WARN\"")"));
  EXPECT_THAT(all, testing::Not(HasSubstr("ndjson")));
}

}  // namespace
}  // namespace ostrel::daemon::records
