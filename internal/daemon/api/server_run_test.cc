/*
 * Runs the daemon's HTTP API on loopback ports and questions it with the curl program, as an
 * outside client would, together with the endpoint file that carries the address and token. The
 * serving cases build a Served, which starts Run on a second thread and reads that file once Run
 * is ready. When startup fails the endpoint stays empty, so those cases assert on its address
 * before they build a URL. Cancelling the context ends Run, and Served's destructor waits for that
 * before the service and its folder go. Cases where Run must refuse call it directly, and the
 * token-free handler is tried through a recorder.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/api/server.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proclog/proclog.h"
#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::daemon {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

// Holds the service lock for a while on every start.
class SlowEngine : public FakeEngine {
 public:
  failure::Status Start(std::string_view config) override {
    // Set before the sleep, so a test that reads true knows Start is under way with about two
    // seconds still to go.
    entered = true;
    std::this_thread::sleep_for(2s);
    return FakeEngine::Start(config);
  }
  // Atomic because the test's thread polls it while Start runs on another.
  std::atomic<bool> entered{false};
};

// The defaults stay when curl's output cannot be parsed, so http 0 means that no HTTP status came
// back.
struct Curled {
  int http = 0;
  std::string body;
  std::string headers;
  // Curl's own transfer time, which leaves out starting the curl process; a tight bound on it
  // therefore measures the server.
  double seconds = 0;
};

// curl with `args` against `url`; the body, the status and the time taken.
Curled Curl(const std::string& url, std::vector<std::string> args = {}) {
  auto dir = testenv::TempDir();
  // Headers and body go to files, so that standard output holds just the "-w" line. "--max-time"
  // keeps a server that hangs from blocking the test for ever.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-D", (dir / "h").string(), "-o",
                                   (dir / "b").string(), "-w", "%{http_code} %{time_total}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto r = testenv::RunProgram(argv);
  Curled c;
  // An output of "200 0.012" gives http 200 and seconds 0.012.
  std::sscanf(r.out.c_str(), "%d %lf", &c.http, &c.seconds);
  c.body = testenv::ReadFile(dir / "b");
  c.headers = testenv::ReadFile(dir / "h");
  fs::remove_all(dir);
  return c;
}

// A body that is not JSON is recorded as a failure and read as an empty tree, so the caller's own
// field checks still run and fail by name.
tree::Tree JSONOf(const Curled& c) {
  auto t = tree::ReadJSON(c.body);
  EXPECT_TRUE(t) << c.body;
  return t ? *t : tree::Tree();
}

// One service served by Run on a thread of its own.
class Served {
 public:
  // A constructor cannot use the ASSERT macros, so it records failures and returns early.
  explicit Served(std::shared_ptr<core::Core> engine = std::make_shared<core::inproc::Core>(),
                  RunOptions opts = {}) {
    auto s = Service::New(FakeOptions(home.path, std::move(engine)));
    EXPECT_TRUE(s) << s.error().message;
    if (!s) return;
    svc = std::move(*s);
    // Port 0 lets the system pick a free port; the real one is learned from the endpoint file.
    if (opts.addr.empty()) opts.addr = "127.0.0.1:0";
    // The options are copied into the thread's lambda and a promise cannot be copied, hence the
    // shared pointer. Setting it twice would throw, so `ready` may run only once.
    auto ready = std::make_shared<std::promise<void>>();
    auto ready_f = ready->get_future();
    opts.ready = [ready] { ready->set_value(); };
    // The async policy is needed: a deferred call would not start until someone waited for it
    // without a limit, and the loop below would spin. The options are captured by value because
    // they end with this constructor.
    result = std::async(std::launch::async, [this, opts] { return Run(ctx, *svc, opts); });
    // Run fails before it is ready, or serves.
    while (ready_f.wait_for(10ms) != std::future_status::ready) {
      // Run's error stays in `result` for the test to take.
      if (result.wait_for(0ms) == std::future_status::ready) return;
    }
    auto ep = ReadEndpoint(home.path);
    EXPECT_TRUE(ep) << ep.error().message;
    if (ep) endpoint = *ep;
  }
  // `result` is not valid when the service could not be made or the test already took the status
  // with get(), and waiting on it then is undefined. Otherwise the wait matters, since Run's
  // thread uses members of this object.
  ~Served() {
    ctx.Cancel();
    if (result.valid()) result.wait();
  }

  std::string URL(std::string_view path) const { return "http://" + endpoint.addr + std::string(path); }
  std::string Bearer() const { return "Authorization: Bearer " + endpoint.token; }

  // Members are destroyed in reverse order, so the folder, declared first, outlasts the service
  // that works in it.
  TempHome home;
  core::Context ctx = core::Context().WithCancel();
  std::unique_ptr<Service> svc;
  std::future<failure::Status> result;
  Endpoint endpoint;
};

TEST(RunTest, PublishesTheEndpointFile) {
  Served s;
  ASSERT_FALSE(s.endpoint.addr.empty());
  struct stat st {};
  ASSERT_EQ(::stat((s.home.path / "daemon.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison. The file carries the token, so
  // just its owner may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(s.endpoint.addr, testing::MatchesRegex(R"(127\.0\.0\.1:[0-9]+)"));
  // The file must name the port that was bound, not the 0 that was asked for.
  EXPECT_NE(s.endpoint.addr, "127.0.0.1:0");
  EXPECT_THAT(s.endpoint.token, testing::MatchesRegex("[0-9a-f]{48}"));
  // Run is a thread of the test program, so the pid is the test's own.
  EXPECT_EQ(s.endpoint.pid, ::getpid());
  // Two-space indentation, keys in order, no newline at the end.
  std::string text = testenv::ReadFile(s.home.path / "daemon.json");
  EXPECT_EQ(text, "{\n  \"addr\": \"" + s.endpoint.addr + "\",\n  \"token\": \"" + s.endpoint.token +
                      "\",\n  \"pid\": " + std::to_string(::getpid()) + "\n}");
  auto c = Curl(s.URL("/v1/status"), {"-H", s.Bearer()});
  EXPECT_EQ(c.http, 200);
  EXPECT_THAT(c.headers, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(c.body, testing::EndsWith("}\n"));
  EXPECT_EQ(JSONOf(c)["home"], s.home.path.string());
}

// The token is checked before the path: an unknown path gives 401 without a token and 404 with
// one.
TEST(RunTest, TokenFrameAndEnvelopeOverHTTP) {
  Served s;
  ASSERT_FALSE(s.endpoint.addr.empty());
  const std::string good = s.Bearer();
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    int http;
    std::string message;  // of the error object; empty for 200
  };
  // The token must match in full. The header text is 15 + 7 + 48 = 70 characters, so the row cut
  // to 69 sends 47 digits, and the row with an extra "0" sends 49; both are refused. A trailing
  // slash is a different path and is not redirected.
  const Case cases[] = {
      {"no header", "/v1/status", {}, 401, "missing or wrong token"},
      // The scheme is case-insensitive, as every HTTP auth scheme.
      {"lower-case scheme", "/v1/app", {"-H", "Authorization: bearer " + s.endpoint.token}, 200, ""},
      {"upper-case scheme", "/v1/app", {"-H", "Authorization: BEARER " + s.endpoint.token}, 200, ""},
      {"another scheme", "/v1/status", {"-H", "Authorization: Basic " + s.endpoint.token}, 401,
       "missing or wrong token"},
      {"two spaces", "/v1/status", {"-H", "Authorization: Bearer  " + s.endpoint.token}, 401,
       "missing or wrong token"},
      {"token cut short", "/v1/status", {"-H", good.substr(0, good.size() - 1)}, 401, "missing or wrong token"},
      {"token with more", "/v1/status", {"-H", good + "0"}, 401, "missing or wrong token"},
      {"unknown path without token", "/v1/nothing", {}, 401, "missing or wrong token"},
      {"unknown path", "/v1/nothing", {"-H", good}, 404, "no endpoint GET /v1/nothing"},
      {"trailing slash", "/v1/status/", {"-H", good}, 404, "no endpoint GET /v1/status/"},
      {"other method", "/v1/status", {"-H", good, "-X", "POST"}, 404, "no endpoint POST /v1/status"},
      {"delete", "/v1/status", {"-H", good, "-X", "DELETE"}, 404, "no endpoint DELETE /v1/status"},
      {"app", "/v1/app", {"-H", good}, 200, ""},
  };
  for (const auto& tc : cases) {
    auto c = Curl(s.URL(tc.path), tc.args);
    EXPECT_EQ(c.http, tc.http) << tc.name;
    EXPECT_THAT(c.body, testing::EndsWith("\n")) << tc.name;
    tree::Tree t = JSONOf(c);
    if (tc.message.empty()) {
      // The rows that expect 200 all ask for /v1/app, so one fixed body serves them; a 200 row for
      // another path would need its own.
      EXPECT_EQ(c.body, "{\"app\":false,\"restart\":false}\n") << tc.name;
      continue;
    }
    EXPECT_EQ(t["message"], tc.message) << tc.name;
    EXPECT_EQ(t["error"], tc.http == 401 ? "unauthorized" : "not_found") << tc.name;
    if (tc.http == 401) {
      EXPECT_EQ(t["suggestion"], "read the token from the daemon file (ostrel does this for you)");
    }
  }
  // A path not in clean form is sent to its clean form.
  auto moved = Curl(s.URL("//v1/./status?brief=true"), {"-H", good, "--path-as-is"});
  // Without "--path-as-is" curl would tidy the "/./" itself and the redirect would not be seen.
  // The query must survive it.
  EXPECT_EQ(moved.http, 301);
  EXPECT_THAT(moved.headers, HasSubstr("Location: /v1/status?brief=true\r\n"));
  // Curl sends the header again after the redirect because the host is the same, so the second
  // request is authorized as well.
  auto followed = Curl(s.URL("//v1/./status"), {"-H", good, "--path-as-is", "-L"});
  EXPECT_EQ(followed.http, 200);
  // HEAD is answered by the GET route, without a body.
  auto get = Curl(s.URL("/v1/status"), {"-H", good});
  auto head = Curl(s.URL("/v1/status"), {"-H", good, "-I"});
  EXPECT_EQ(head.http, 200);
  // HEAD announces the length GET would send. These are two separate requests, so this needs a
  // status text of the same size in both.
  EXPECT_THAT(head.headers, HasSubstr("Content-Length: " + std::to_string(get.body.size()) + "\r\n"));
  EXPECT_THAT(head.headers, HasSubstr("Content-Type: application/json"));
}

TEST(RunTest, SecondRunOnTheSameAddressFailsAndWritesNothing) {
  Served first;
  ASSERT_FALSE(first.endpoint.addr.empty());
  RunOptions o;
  o.addr = first.endpoint.addr;
  // The second service has a folder of its own, so the address is the one thing the two share.
  Served second(std::make_shared<core::inproc::Core>(), o);
  ASSERT_TRUE(second.result.valid());
  // get() empties the future, and the destructor then skips its wait.
  auto st = second.result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen " + o.addr + ": listen tcp " + o.addr +
                                    ": bind: address already in use (is another ostrel daemon running?)");
  // A file here would announce a daemon that never listened.
  EXPECT_FALSE(fs::exists(second.home.path / "daemon.json"));
  // The first keeps serving.
  EXPECT_EQ(Curl(first.URL("/v1/app"), {"-H", first.Bearer()}).http, 200);
}

TEST(RunTest, CancelReturnsAndRemovesTheEndpointFile) {
  Served s;
  ASSERT_FALSE(s.endpoint.addr.empty());
  auto t0 = Clock::now();
  s.ctx.Cancel();
  ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 6s);
  auto st = s.result.get();
  EXPECT_TRUE(st) << st.error().message;
  auto ep = ReadEndpoint(s.home.path);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().code, "not_found");
  EXPECT_TRUE(fs::exists(s.home.path / "state.json"));
}

// The background task never looks at its context, so Run can return only by giving up on it when
// the budget is spent.
TEST(RunTest, ShutdownBudgetBoundsATaskThatIgnoresItsContext) {
  RunOptions o;
  o.budget = 3s;
  Served s(std::make_shared<FakeEngine>(), o);
  ASSERT_FALSE(s.endpoint.addr.empty());
  // Shared pointers, because the task still uses both flags after Run has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  s.svc->GoBackground(s.ctx, [release, left](const core::Context&) {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    left->store(true);
  });
  // Removed so that finding it later proves the shutdown wrote it.
  fs::remove(s.home.path / "state.json");
  auto t0 = Clock::now();
  s.ctx.Cancel();
  ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
  // The three-second budget plus half a second of slack.
  EXPECT_LT(Clock::now() - t0, 3500ms);
  // Running out of budget still counts as a normal stop.
  EXPECT_TRUE(s.result.get());
  EXPECT_TRUE(fs::exists(s.home.path / "state.json"));
  EXPECT_FALSE(fs::exists(s.home.path / "daemon.json"));
  release->store(true);
  while (!left->load()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the task's thread leaves the group before the service goes
}

// Nobody cancels the context given to Run here, so a row it wrongly accepted would hang the test
// instead of failing it.
TEST(RunTest, Refusals) {
  TempHome home;
  auto svc = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(svc) << svc.error().message;
  struct Case {
    std::string name;
    fs::perms mode;
    std::string addr;
    std::string message;
  };
  const std::string h = home.path.string();
  // One bit for group or others is enough to refuse: 0701 lets others enter without reading. The
  // address rows use 0700, so that their error can come only from the address.
  const Case cases[] = {
      {"group may read", fs::perms(0750), "127.0.0.1:0",
       "data folder " + h + " is open to other users (mode 0750); run `chmod 700 " + h + "`"},
      {"others may enter", fs::perms(0701), "127.0.0.1:0",
       "data folder " + h + " is open to other users (mode 0701); run `chmod 700 " + h + "`"},
      {"all interfaces", fs::perms(0700), "0.0.0.0:0",
       "listen 0.0.0.0:0: the API listens on this computer only; use 127.0.0.1"},
      {"empty host", fs::perms(0700), ":0", "listen :0: the API listens on this computer only; use 127.0.0.1"},
      {"lan address", fs::perms(0700), "192.168.1.2:9097",
       "listen 192.168.1.2:9097: the API listens on this computer only; use 127.0.0.1"},
      {"a name", fs::perms(0700), "example.com:9097",
       "listen example.com:9097: the API listens on this computer only; use 127.0.0.1"},
  };
  for (const auto& tc : cases) {
    fs::permissions(home.path, tc.mode);
    RunOptions o;
    o.addr = tc.addr;
    auto st = daemon::Run(core::Context(), **svc, o);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().message, tc.message) << tc.name;
    EXPECT_FALSE(fs::exists(home.path / "daemon.json")) << tc.name;
  }
  fs::permissions(home.path, fs::perms(0700));
  // CheckAPIAddr is called alone, so no port is opened. The whole 127.x.x.x range passes, as do
  // the IPv6 loopback and the name localhost.
  for (std::string ok : {"127.0.0.1:0", "127.9.9.9:1", "[::1]:0", "localhost:9097"}) {
    EXPECT_TRUE(CheckAPIAddr(ok)) << ok;
  }
}

TEST(RunTest, EndpointFileThatCannotBeWritten) {
  TempHome home;
  auto svc = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(svc) << svc.error().message;
  // A folder where the temporary file would go makes the write fail.
  fs::create_directory(home.path / "daemon.json.tmp");
  // A known port instead of 0, so that the same address can be tried again afterwards.
  const std::string addr = "127.0.0.1:" + std::to_string(testenv::FreePort());
  RunOptions o;
  o.addr = addr;
  auto st = daemon::Run(core::Context(), **svc, o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("daemon.json.tmp"));
  EXPECT_FALSE(fs::exists(home.path / "daemon.json"));
  // The listener was closed: the address is free again.
  httpserve::Server::Options again;
  again.tcp = addr;
  auto l = httpserve::Server::Listen(again, [](const Request&, ResponseWriter&, const core::Context&) {});
  EXPECT_TRUE(l) << l.error().message;
}

// Only an absent file is "not_found"; one cut short has another code, so a caller can tell no
// daemon from a damaged file. Unknown keys are ignored and a missing token reads as empty.
TEST(RunTest, ReadEndpointErrors) {
  TempHome home;
  auto missing = ReadEndpoint(home.path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  WriteFile(home.path / "daemon.json", R"({"addr": "127.0.0.1:1", "tok)");
  auto cut = ReadEndpoint(home.path);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().code, "not_found");
  WriteFile(home.path / "daemon.json", R"({"addr": "127.0.0.1:1", "extra": 1, "pid": 7})");
  auto partial = ReadEndpoint(home.path);
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(partial->addr, "127.0.0.1:1");
  EXPECT_EQ(partial->token, "");
  EXPECT_EQ(partial->pid, 7);
}

TEST(RunTest, InProcessHandlerNeedsNoToken) {
  TempHome home;
  auto svc = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(svc) << svc.error().message;
  // Both handlers serve the same service and get the same request without a header, so the
  // differing status comes from the token check alone.
  auto in_process = InProcessHandler(**svc);
  auto over_tcp = APIHandler(**svc, "t0ken");
  Request status;
  status.method = "GET";
  status.path = "/v1/status";
  httpserve::Recorder a, b;
  in_process(status, a, core::Context());
  over_tcp(status, b, core::Context());
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(b.status(), 401);
  Request root;
  root.method = "GET";
  root.path = "/";
  httpserve::Recorder c;
  in_process(root, c, core::Context());
  EXPECT_EQ(c.status(), 200);
  EXPECT_THAT(c.body(), HasSubstr("<title>Ostrel</title>"));
}

TEST(RunTest, BriefStatusCountsMembers) {
  auto engine = std::make_shared<FakeEngine>();
  core::GroupState g;
  g.name = "Proxy";
  g.type = "select";
  g.members = {"a", "b"};
  // One score is enough to show whether the "scores" key is left out.
  g.scores["a"] = core::MemberScore{};
  engine->groups = {g};
  Served s(engine);
  ASSERT_FALSE(s.endpoint.addr.empty());
  auto started = s.svc->Start(false, false);
  ASSERT_TRUE(started) << started.error().message;
  struct Case {
    std::string query;
    bool brief;
  };
  // Only the exact text "true" asks for the brief form; "TRUE" and "1" give the full answer
  // without an error.
  for (const auto& tc : {Case{"?brief=true", true}, Case{"?brief=TRUE", false}, Case{"?brief=1", false},
                         Case{"", false}}) {
    tree::Tree t = JSONOf(Curl(s.URL("/v1/status" + tc.query), {"-H", s.Bearer()}));
    ASSERT_TRUE(t.contains("groups")) << tc.query;
    const tree::Tree& got = t["groups"][0];
    if (tc.brief) {
      EXPECT_EQ(got["members"], tree::Tree::array()) << tc.query;
      EXPECT_EQ(got["member_count"], 2) << tc.query;
      EXPECT_FALSE(got.contains("scores")) << tc.query;
    } else {
      EXPECT_EQ(got["members"], (tree::Tree{"a", "b"})) << tc.query;
      EXPECT_FALSE(got.contains("member_count")) << tc.query;
      EXPECT_TRUE(got.contains("scores")) << tc.query;
    }
  }
  // The service's own data is not changed by a brief answer.
  EXPECT_EQ(s.svc->Status().groups.at(0).members.size(), 2u);
}

TEST(RunTest, AppAnswersWhileStartHoldsTheServiceLock) {
  auto engine = std::make_shared<SlowEngine>();
  Served s(engine);
  ASSERT_FALSE(s.endpoint.addr.empty());
  // Start blocks for two seconds, so it needs its own thread. The future is declared after the
  // service and its destructor waits, so the captured references stay valid.
  auto start = std::async(std::launch::async, [&] { return s.svc->Start(false, false); });
  while (!engine->entered) std::this_thread::sleep_for(1ms);
  auto c = Curl(s.URL("/v1/app"), {"-H", s.Bearer()});
  EXPECT_EQ(c.http, 200);
  // Waiting for the lock would take nearly two seconds, far above these 50 ms.
  EXPECT_LT(c.seconds, 0.050);
  // Without this check, an answer that came after Start had finished would also pass.
  EXPECT_EQ(start.wait_for(0ms), std::future_status::timeout);  // Start still holds the lock
  auto started = start.get();
  EXPECT_TRUE(started) << started.error().message;
}

}  // namespace
}  // namespace ostrel::daemon
