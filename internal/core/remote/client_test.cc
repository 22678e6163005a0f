/*
 * Runs the client against real servers on temporary sockets and checks what it sends, how it maps
 * failures and how it uses connections. `OldHelper` plays a helper with scripted answers per path
 * and records the bodies it gets, so a test sets answers, calls the client and then compares
 * results or recorded requests. The last test uses a server of its own whose handler holds back
 * its answer until the client is gone.
 */
#include "internal/core/remote/client.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/remote/protocol.h"
#include "internal/core/remote/server.h"
#include "internal/proxycore/instance/instance.h"

namespace ostrel::remote {
namespace {

namespace fs = std::filesystem;

// Makes a new directory for each call, so tests that run side by side do not share a socket. The
// template is a writable array because mkdtemp replaces the X's in place.
std::string TempSocket(const std::string& name) {
  char tmpl[] = "/tmp/ostrel-remote-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return (fs::path(d ? d : "/tmp") / name).string();
}

// A helper of some older or broken version: answers each path as told,
// "{}" otherwise, and records what it was sent.
class OldHelper {
 public:
  OldHelper() {
    Server::Options o;
    o.socket = TempSocket("old.sock");
    o.admit = [this](int) {
      // Counts admitted connections, not requests; ReusesIdleConnections depends on the
      // difference.
      accepted_++;
      return true;
    };
    // The handler captures `this` and runs while the test thread may be changing answers, hence
    // the lock around both maps.
    auto s = Server::Listen(std::move(o), [this](const Request& r, const core::Context&) {
      std::lock_guard lock(mu_);
      sent_[r.path].push_back(r.body);
      auto it = answers_.find(r.path);
      if (it != answers_.end()) return it->second;
      return Response{200, "application/json", "{}\n", {}};
    });
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
  }
  // A second call for the same path replaces the answer while the server runs, which is how a test
  // lets a helper gain a route.
  void Answer(std::string path, int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu_);
    answers_[std::move(path)] = Response{status, std::move(type), std::move(body), {}};
  }
  // A path that was never asked gives an empty list, as the map lookup creates the entry.
  std::vector<std::string> Sent(const std::string& path) {
    std::lock_guard lock(mu_);
    return sent_[path];
  }
  const std::string& socket() const { return server_->socket(); }
  int accepted() const { return accepted_.load(); }

 private:
  std::mutex mu_;
  std::map<std::string, Response> answers_;
  std::map<std::string, std::vector<std::string>> sent_;
  std::atomic<int> accepted_{0};
  // Declared last and so destroyed first, before the mutex and the maps that its handler uses.
  std::unique_ptr<Server> server_;
};

// Dial succeeds even here, since it does not connect. The failure comes with the first call, and
// the getters that cannot return an error fall back to false, an empty string or the built-in
// name.
TEST(ClientTest, NoSocket) {
  auto c = Client::Dial("/nonexistent/ostrel-helper.sock");
  auto p = c->Ping(core::Context().WithTimeout(std::chrono::seconds(2)));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message.rfind("Ostrel Helper: ", 0), 0u) << p.error().message;
  EXPECT_TRUE(p.error().Is(dual::kUnreachable));
  EXPECT_FALSE(c->Running());
  EXPECT_EQ(c->Version(), "");
  EXPECT_EQ(c->OstrelVersion(), "");
  EXPECT_EQ(c->Name(), proxycore::instance::kName);
  EXPECT_EQ(c->Socket(), "/nonexistent/ostrel-helper.sock");
}

TEST(ClientTest, ErrorMapping) {
  OldHelper h;
  // The plain text body plays no part: the client decides on status 404 before it looks at the
  // body.
  h.Answer("/group-probe", 404, "404 page not found\n", "text/plain");
  h.Answer("/probe", 404, "404 page not found\n", "text/plain");
  h.Answer("/dns", 404, "404 page not found\n", "text/plain");
  h.Answer("/fetch", 404, "404 page not found\n", "text/plain");
  h.Answer("/groups", 502, "bad gateway", "text/plain");
  h.Answer("/select", 500, "{\"Error\":\"core cannot fetch\"}\n");
  // An empty Error must not become an empty message, so the status line is expected in its place.
  h.Answer("/close", 500, "{\"Error\":\"\"}\n");
  h.Answer("/totals", 200, "{not json");
  h.Answer("/info", 200, R"({"Name":"","Version":"1.2","Running":true,"Ostrel":"v0.3.29"})");
  auto c = Client::Dial(h.socket());
  core::Context ctx;

  struct Case {
    std::string what;
    failure::Status got;
    std::string want;
  };
  // Drops the value and keeps only the outcome, so that calls with different result types fit into
  // one table.
  auto st = [](auto r) -> failure::Status {
    if (r) return failure::Ok();
    return std::unexpected(r.error());
  };
  // The requests are made while the array is being built; the loop below only compares their
  // outcomes.
  const Case cases[] = {
      {"group-probe", st(c->ProbeGroup(ctx, "g", "a.com:443", false)),
       "the Ostrel Helper is too old to probe groups: update it (the app offers to)"},
      {"probe", st(c->Probe(ctx, "o", core::ProbeRequest{"GET", "https://a.com/", {}, false, 0})),
       "the Ostrel Helper is too old to check services; install it again"},
      {"dns", st(c->QueryDNS(ctx, "a.com", "A")), "the Ostrel Helper is too old to answer DNS queries; install it again"},
      {"fetch", st(c->Fetch(ctx, "o", "http://a.com/")), "Ostrel Helper: not supported by this version"},
      {"groups", st(c->Groups()), "Ostrel Helper: HTTP 502 Bad Gateway"},
      {"select", c->Select("g", "m"), "core cannot fetch"},
      {"close", c->CloseConnection("x"), "Ostrel Helper: HTTP 500 Internal Server Error"},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.got) << k.what;
    EXPECT_EQ(k.got.error().message, k.want) << k.what;
  }
  auto fetch = c->Fetch(ctx, "o", "http://a.com/");
  // The table compares messages only; this checks that the code callers branch on is there as
  // well.
  EXPECT_TRUE(fetch.error().Is(kNotSupported));
  EXPECT_FALSE(c->Totals());  // the decoder's failure

  EXPECT_EQ(c->Name(), proxycore::instance::kName);
  EXPECT_EQ(c->Version(), "1.2");
  EXPECT_TRUE(c->Running());
  EXPECT_EQ(c->OstrelVersion(), "v0.3.29");
  auto v = c->OstrelVersionContext(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "v0.3.29");
}

// The first count gets a 404 and falls back to the list, the second goes straight to the list: one
// request to the counter route, two for the list, both times 2 connections. After Start the
// counter route is asked again and its 5 is taken, which makes two requests there.
TEST(ClientTest, CountFallbackUntilStart) {
  OldHelper h;
  h.Answer("/connection-count", 404, "404 page not found\n", "text/plain");
  h.Answer("/connections", 200, R"([{"id":"a","network":"tcp"},{"id":"b","network":"udp"}])");
  auto c = Client::Dial(h.socket());
  EXPECT_EQ(c->ConnectionCount().value_or(-1), 2);
  EXPECT_EQ(c->ConnectionCount().value_or(-1), 2);
  EXPECT_EQ(h.Sent("/connection-count").size(), 1u);
  EXPECT_EQ(h.Sent("/connections").size(), 2u);
  ASSERT_TRUE(c->Start("{}"));
  h.Answer("/connection-count", 200, "{\"Connections\":5}");
  EXPECT_EQ(c->ConnectionCount().value_or(-1), 5);
  EXPECT_EQ(h.Sent("/connection-count").size(), 2u);
}

// The caller sees success and not an error: no connections, and its own position 7 as the next
// one.
TEST(ClientTest, ClosedFallsBackSilently) {
  OldHelper h;
  h.Answer("/closed", 404, "404 page not found\n", "text/plain");
  auto c = Client::Dial(h.socket());
  auto page = c->ClosedConnections(7);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->connections.empty());
  EXPECT_EQ(page->next, 7u);
}

TEST(ClientTest, RequestBodies) {
  OldHelper h;
  // Test decodes a list, so the default "{}" would not do here.
  h.Answer("/test", 200, "[]");
  auto c = Client::Dial(h.socket());
  ASSERT_TRUE(c->Test(core::Context(), {"a"}, "http://x/", std::chrono::milliseconds(1500)));
  // One nanosecond short of a millisecond, which pins down that the timeout is cut and not rounded
  // up: 0 is expected below.
  ASSERT_TRUE(c->Test(core::Context(), {"a"}, "http://x/", std::chrono::nanoseconds(999999)));
  ASSERT_TRUE(c->Stop());
  ASSERT_TRUE(c->Start("cfg"));
  ASSERT_TRUE(c->Download(core::Context(), "o", "http://a/", 100).error == std::nullopt);
  ASSERT_TRUE(c->Fetch(core::Context(), "o", "http://a/").error().message.size() > 0);  // "{}" is no string

  auto test = h.Sent("/test");
  ASSERT_EQ(test.size(), 2u);
  EXPECT_EQ(test[0], R"({"Names":["a"],"URL":"http://x/","TimeoutMS":1500})");
  EXPECT_EQ(test[1], R"({"Names":["a"],"URL":"http://x/","TimeoutMS":0})");
  // Stop has no request struct, yet an empty JSON object is sent instead of an empty body.
  EXPECT_EQ(h.Sent("/stop"), std::vector<std::string>{"{}"});
  // "Y2Zn" is "cfg" in base64.
  EXPECT_EQ(h.Sent("/start"), std::vector<std::string>{R"({"Config":"Y2Zn"})"});
  EXPECT_EQ(h.Sent("/download"), std::vector<std::string>{R"({"Outbound":"o","URL":"http://a/","Max":100})"});
  EXPECT_EQ(h.Sent("/fetch"), std::vector<std::string>{R"({"Outbound":"o","URL":"http://a/","Max":0})"});
}

// Twenty calls in a row share one connection, because each puts it back before the next begins.
TEST(ClientTest, ReusesIdleConnections) {
  OldHelper h;
  auto c = Client::Dial(h.socket());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->Stop());
  EXPECT_EQ(h.accepted(), 1);
  // Eight at once need eight connections; at most four stay for reuse.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_TRUE(c->Ping(core::Context())); });
  for (auto& t : ts) t.join();
  // Read after the joins, when the burst can open no more connections. The four calls that follow
  // run one at a time, so each finds an idle connection and the count must stay the same.
  const int after_burst = h.accepted();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c->Stop());
  EXPECT_EQ(h.accepted(), after_burst);
}

TEST(ClientTest, DeadlinesAndContexts) {
  Server::Options o;
  o.socket = TempSocket("slow.sock");
  // Declared before the server, so it outlives the handler that refers to it.
  std::atomic<int> hung_up{0};
  auto server = Server::Listen(std::move(o), [&hung_up](const Request&, const core::Context& ctx) {
    // Answers only when the client has gone: its request context ends then.
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hung_up++;
    return Response{200, "application/json", "{}\n", {}};
  });
  ASSERT_TRUE(server);
  ClientDeadlines d;
  // Stop runs under this deadline. Test takes the caller's context, so it is ended by the cancel
  // after 50 ms instead.
  d.quick = std::chrono::milliseconds(150);
  auto c = Client::Dial((*server)->socket(), d);
  auto t0 = std::chrono::steady_clock::now();
  auto s = c->Stop();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Ostrel Helper: context deadline exceeded");
  // The code of the context's end survives the prefixing and is not replaced by kUnreachable.
  EXPECT_TRUE(s.error().Is(core::kDeadlineExceeded));
  auto ctx = core::Context().WithCancel();
  // The thread holds a copy of the context; cancelling the copy ends the call that uses the
  // original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto t = c->Test(ctx, {"a"}, "", std::chrono::seconds(1));
  canceller.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "Ostrel Helper: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The server notices a hang-up some time after the client has returned, so the test polls, for
  // about 2 s at most (400 times 5 ms).
  for (int i = 0; i < 400 && hung_up.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(hung_up.load(), 2);  // both ended while the server still runs
}

}  // namespace
}  // namespace ostrel::remote
