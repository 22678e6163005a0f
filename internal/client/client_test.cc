/*
 * Exercises Client, Answering and WaitGone with real files and sockets. TempHome writes a
 * daemon.json into a folder of its own, and FakeService answers on loopback with a fixed reply per
 * path. A test points the file at the service's port, builds a Client from the folder and compares
 * bytes, error fields or elapsed time. The killed-service test forks a child instead, because it
 * needs an endpoint whose process is really gone. Several checks bound elapsed time, so a heavily
 * loaded machine can upset them.
 */
#include "internal/client/client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/httpserve/server.h"
#include "internal/safefile/safefile.h"

namespace ostrel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each instance owns a fresh folder and deletes it with its contents, so no test sees the
// daemon.json of another.
class TempHome {
 public:
  TempHome() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/ostrel-client-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempHome() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // The default pid 1 always exists, so kill with signal 0 never reports ESRCH and tests that do
  // not pass a pid stay off the "ended abnormally" path.
  void WriteEndpoint(const std::string& addr, const std::string& token = "tok", mode_t mode = 0600,
                     pid_t pid = 1) const {
    const std::string text = "{\n  \"addr\": \"" + addr + "\",\n  \"token\": \"" + token + "\",\n  \"pid\": " +
                             std::to_string(pid) + "\n}";
    // The chmod after the write sets the exact mode whatever the write left, which the 0644 and
    // 0640 cases rely on. ASSERT_TRUE leaves only this function; the calling test goes on.
    ASSERT_TRUE(safefile::WriteFile(fs::path(path_) / "daemon.json", text, {.mode = mode}));
    ::chmod((fs::path(path_) / "daemon.json").c_str(), mode);
  }

 private:
  std::string path_;
};

// A small stand-in service on 127.0.0.1.
struct FakeService {
  // Atomic because the handler counts on a server thread while the test thread reads.
  std::atomic<int> status_asks{0};
  // Declared after the counter so that it is destroyed first, while the counter its handler uses
  // still exists.
  std::unique_ptr<httpserve::Server> server;

  FakeService() {
    httpserve::Server::Options o;
    // Port 0 lets the kernel pick a free port; tests get the real one from Addr().
    o.tcp = "127.0.0.1:0";
    auto s = httpserve::Server::Listen(o, [this](const httpserve::Request& r, httpserve::ResponseWriter& w,
                                                 const core::Context& ctx) { Serve(r, w, ctx); });
    EXPECT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }
  // The token is checked before the path, so a wrong token gives 401 everywhere and does not raise
  // status_asks.
  void Serve(const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context& ctx) {
    if (r.Header("Authorization") != "Bearer tok") {
      w.WriteHeader(401);
      w.Write(R"({"error":"unauthorized","message":"missing or wrong token","retryable":false})");
      return;
    }
    if (r.path == "/v1/status") {
      ++status_asks;
      w.Write("{\"running\":true}\n");
    } else if (r.path == "/v1/echo") {
      // Puts content type and body in one answer, so a test can check both; a request with neither
      // comes back as just "|".
      w.Write(std::string(r.Header("Content-Type")) + "|" + r.body);
    } else if (r.path == "/v1/raw") {
      // Uneven spacing and keys out of order, so that parsing and writing the JSON again would
      // change the bytes.
      w.Write("{ \"b\" : 2,\"a\":1 }\n");
    } else if (r.path == "/v1/empty") {
    } else if (r.path == "/v1/gateway") {
      // An HTML body with blank space around it, to reach the fallback for answers that are not an
      // error object and show its trimming.
      w.SetHeader("Content-Type", "text/html");
      w.WriteHeader(502);
      w.Write("\n  <html><body>upstream down</body></html>\n\n");
    } else if (r.path == "/v1/slow") {
      while (!ctx.Done()) std::this_thread::sleep_for(10ms);
    } else {
      w.WriteHeader(404);
      w.Write(
          "{\"error\":\"not_found\",\"message\":\"no endpoint GET " + r.path +
          "\",\"suggestion\":\"see docs/api.md\",\"retryable\":false,\"reason_code\":\"x.y\",\"reason_args\":{\"k\":\"v\"}}\n");
    }
  }
};

// kFields ties JSON keys to members, so Pair{3, 4} is written as {"a":3,"b":4} and reading goes by
// key, not by position.
struct Pair {
  std::int64_t a = 0, b = 0;
  static constexpr auto kFields = std::tuple{tree::Always("a", &Pair::a), tree::Always("b", &Pair::b)};
};

TEST(ClientNew, EndpointFileRefusals) {
  TempHome home;
  const std::string file = home.path() + "/daemon.json";
  struct Case {
    std::string name;
    std::function<void()> make;
    // Only the start is compared, since the text after "cannot read daemon file: " comes from the
    // reader below.
    std::string message;  // prefix
    bool retryable;
  };
  const Case cases[] = {
      {"missing", [] {}, "ostrel daemon is not running", false},
      {"open to others", [&] { home.WriteEndpoint("127.0.0.1:1", "tok", 0644); },
       "daemon file " + file + " is not private", false},
      {"group readable", [&] { home.WriteEndpoint("127.0.0.1:1", "tok", 0640); },
       "daemon file " + file + " is not private", false},
      {"a symlink", [&] {
         // The file behind the link is valid and has mode 0600, so the link alone causes the
         // refusal.
         home.WriteEndpoint("127.0.0.1:1");
         fs::rename(file, home.path() + "/real.json");
         fs::create_symlink(home.path() + "/real.json", file);
       },
       "daemon file " + file + " is not private", false},
      {"a folder", [&] { fs::create_directory(file); }, "daemon file " + file + " is not private", false},
      {"truncated", [&] {
         // Mode 0600 gets this file past the privacy check; the refusal then comes from its
         // cut-off content, and it is the one retryable case here.
         ASSERT_TRUE(safefile::WriteFile(file, "{\"addr\": \"127.0.0.1:9", {.mode = 0600}));
       },
       "cannot read daemon file: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears the folder one case leaves at this path, and does not mind a missing
    // file. The symlink case leaves real.json behind as well.
    fs::remove_all(file);
    fs::remove(home.path() + "/real.json");
    c.make();
    auto got = Client::New(home.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "unavailable");
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
    EXPECT_EQ(got.error().retryable, c.retryable);
  }
  // Not running names what to do.
  fs::remove_all(file);
  EXPECT_EQ(Client::New(home.path()).error().suggestion, "start it with `ostrel daemon run` (or open the Ostrel app)");
}

TEST(ClientDo, LeftOverEndpointOfAKilledService) {
  TempHome home;
  // A process that listens like a service is killed with SIGKILL: its
  // daemon.json stays, its port is closed.
  int fds[2];
  // The pipe carries the port number from child to parent and doubles as the signal that the child
  // is listening.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit or SIGKILL, so it never runs destructors: ~TempHome in the
  // child would delete the folder the parent still uses.
  if (child == 0) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding with port 0 makes the kernel choose; getsockname then writes the chosen port into
    // the address.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(1);
    }
    const std::uint16_t port = ntohs(a.sin_port);
    (void)!::write(fds[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  // Blocks until the child has written. If the child fails first, its end of the pipe closes, and
  // as the parent has closed its own, read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(fds[0]);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ::kill(child, SIGKILL);
  // The child must be reaped before the client looks: an unreaped process still exists for kill
  // with signal 0, so ESRCH would not appear.
  int st = 0;
  ::waitpid(child, &st, 0);
  home.WriteEndpoint(addr, "tok", 0600, child);
  // New succeeds because it only reads the file; the closed port shows up in the first exchange.
  auto c = Client::New(home.path());
  ASSERT_TRUE(c) << c.error().message;
  auto r = c->Do(core::Context(), "GET", "/v1/status", nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unavailable");
  EXPECT_TRUE(r.error().message.starts_with("cannot reach ostrel daemon: ")) << r.error().message;
  // The file's process is gone: the last run did not end in order.
  EXPECT_TRUE(r.error().message.ends_with("; its last run (process " + std::to_string(child) + ") ended abnormally"))
      << r.error().message;
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(r.error().suggestion, "start it again with `ostrel daemon run`");
  EXPECT_FALSE(Answering(home.path()));
}

TEST(ClientDo, Answers) {
  FakeService svc;
  TempHome home;
  home.WriteEndpoint(svc.server->Addr());
  auto c = Client::New(home.path());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->base(), "http://" + svc.server->Addr());
  const core::Context ctx;

  RawJSON raw;
  ASSERT_TRUE(c->Do(ctx, "GET", "/v1/raw", nullptr, &raw));
  EXPECT_EQ(raw.bytes, "{ \"b\" : 2,\"a\":1 }\n");  // byte for byte, newline kept

  // The bytes list "b" before "a", so this also shows that decoding goes by key.
  Pair p;
  ASSERT_TRUE(c->Do(ctx, "GET", "/v1/raw", nullptr, &p));
  EXPECT_EQ(p.a, 1);
  EXPECT_EQ(p.b, 2);

  // A value goes as compact JSON with its content type.
  ASSERT_TRUE(c->Do(ctx, "POST", "/v1/echo", Pair{3, 4}, &raw));
  EXPECT_EQ(raw.bytes, "application/json|{\"a\":3,\"b\":4}");
  ASSERT_TRUE(c->Do(ctx, "POST", "/v1/echo", nullptr, &raw));
  // A nullptr input sends neither a body nor a Content-Type header.
  EXPECT_EQ(raw.bytes, "|");

  // An empty answer cannot be decoded into a record, but can be held raw.
  EXPECT_FALSE(c->Do(ctx, "GET", "/v1/empty", nullptr, &p));
  ASSERT_TRUE(c->Do(ctx, "GET", "/v1/empty", nullptr, &raw));
  EXPECT_EQ(raw.bytes, "");

  // The service's error object comes back as sent.
  auto nf = c->Do(ctx, "GET", "/v1/nothing", nullptr, &raw);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().code, "not_found");
  EXPECT_EQ(nf.error().message, "no endpoint GET /v1/nothing");
  EXPECT_EQ(nf.error().suggestion, "see docs/api.md");
  EXPECT_EQ(nf.error().reason_code, "x.y");
  EXPECT_EQ(nf.error().reason_args, (api::Args{{"k", "v"}}));

  // A status without an error object.
  auto gw = c->Do(ctx, "GET", "/v1/gateway", nullptr, nullptr);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().code, "internal");
  // The status line plus the body, with the surrounding newlines and spaces trimmed off.
  EXPECT_EQ(gw.error().message, "HTTP 502 Bad Gateway: <html><body>upstream down</body></html>");
  EXPECT_FALSE(gw.error().retryable);

  // A token that changed after a restart; a new client reads the new one.
  home.WriteEndpoint(svc.server->Addr(), "old");
  // New copies the token out of the file, so `stale` keeps "old" even after the file is rewritten
  // below.
  auto stale = Client::New(home.path());
  auto un = stale->Do(ctx, "GET", "/v1/status", nullptr, nullptr);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().code, "unauthorized");
  EXPECT_EQ(un.error().message, "missing or wrong token");
  home.WriteEndpoint(svc.server->Addr(), "tok");
  EXPECT_TRUE(Client::New(home.path())->Do(ctx, "GET", "/v1/status", nullptr, nullptr));
  EXPECT_TRUE(Answering(home.path()));
}

TEST(ClientDo, ExchangeCutByTheLimit) {
  FakeService svc;
  TempHome home;
  home.WriteEndpoint(svc.server->Addr());
  auto c = Client::New(home.path());
  // Replaces the 300 s default, which would otherwise hold the test up, as /v1/slow sends nothing
  // until its context ends.
  c->SetLimit(400ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c->Do(core::Context(), "POST", "/v1/slow", nullptr, nullptr);
  // Far above the 400 ms limit to allow for slow machines, yet far below 300 s, so it still proves
  // that SetLimit took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unavailable");
  EXPECT_EQ(r.error().message, "ostrel daemon did not answer within 400ms; the work may still be running");
  EXPECT_TRUE(r.error().retryable);

  // The caller's own context ending is no cut by the limit.
  core::Context mine = core::Context().WithCancel();
  // Do blocks the test thread, so the cancellation has to come from a second one.
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    mine.Cancel();
  });
  // A new client with the default 300 s limit, so only the cancellation can end this call early.
  auto own = Client::New(home.path())->Do(mine, "POST", "/v1/slow", nullptr, nullptr);
  // Joined before the first ASSERT: leaving the test with a joinable std::thread would terminate
  // the program.
  cancel.join();
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().message.starts_with("cannot reach ostrel daemon: ")) << own.error().message;
}

TEST(WaitGone, Timings) {
  TempHome none;
  auto t0 = std::chrono::steady_clock::now();
  // Without a daemon.json the first ask fails inside Client::New, so WaitGone returns without a
  // single pause.
  EXPECT_TRUE(WaitGone(none.path(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);

  {  // never stops
    FakeService svc;
    TempHome home;
    home.WriteEndpoint(svc.server->Addr());
    t0 = std::chrono::steady_clock::now();
    auto r = WaitGone(home.path(), 1500ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the previous Ostrel for " + home.path() +
                                     " did not quit within 1.5s; quit it and open Ostrel again");
    EXPECT_GE(took, 1500ms);
    // The limit plus two pauses of 300 ms: 1500 + 600 = 2100.
    EXPECT_LT(took, 2100ms);
    // Asked at once and then about every 300 ms.
    EXPECT_GE(svc.status_asks.load(), 5);
    // Asks fall at about 0, 300, 600, 900, 1200 and 1500 ms, which makes six; the bounds allow one
    // fewer or one more.
    EXPECT_LE(svc.status_asks.load(), 7);
  }
  {  // stops after 1 s
    auto svc = std::make_unique<FakeService>();
    TempHome home;
    home.WriteEndpoint(svc->server->Addr());
    std::thread stopper([&] {
      std::this_thread::sleep_for(1s);
      // daemon.json stays in place, so WaitGone must notice the end from the failed exchange and
      // not from a missing file.
      svc->server->Stop();
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitGone(home.path(), 10s));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The thread uses `svc`, so it must finish before the block ends and destroys it.
    stopper.join();
    EXPECT_GE(took, 1s);
    // Asks at about 900 and 1200 ms surround the stop at 1 s, so the end is seen near 1200 ms; the
    // bound is the stop, one pause and 100 ms to spare.
    EXPECT_LT(took, 1400ms);
  }
}

}  // namespace
}  // namespace ostrel::client
