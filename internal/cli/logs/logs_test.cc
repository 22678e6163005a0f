/*
 * Tests the two log commands at three levels: against canned answers for the query and the text
 * form, against LogFeed for the timing of a tail, and against the real service with its log ring.
 * LogFeed is a small HTTP server that records each request target and streams lines as a test adds
 * them. Tail runs the command on a second thread with a pipe as its stdout, so a test can read
 * output while the command is still running. The usual order is to read the first lines, wait
 * until the stream request has arrived, add a line, read it, then cancel and collect the result.
 */
#include "internal/cli/logs/logs.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/cli/commands/fake_service_test.h"
#include "internal/core/inproc/engine.h"
#include "internal/daemon/api/server.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"

namespace ostrel::cli::logs {
namespace {

using commands::testing::FakeService;
using commands::testing::Flags;
using namespace std::chrono_literals;

// Runs during static initialization, before any test. The time zone is fixed to UTC because log
// lines show the local clock, and the commands must be registered before a test looks up their
// rows.
const bool kRegistered = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Register();
  return true;
}();

// Every entry gets the same instant, so each expected text line starts with 08:09:10.042.
api::LogEntry Entry(std::int64_t id, std::string level, std::string source, std::string text) {
  api::LogEntry e;
  e.id = id;
  e.time = *core::ParseInstant("2026-12-27T08:09:10.042Z");
  e.level = std::move(level);
  e.source = std::move(source);
  e.text = std::move(text);
  return e;
}

// A service that answers "GET /v1/logs" in list mode from its lines and,
// with follow=true, streams each line added later, as the daemon does.
class LogFeed {
 public:
  // The server has to listen before daemon.json is written: port 0 lets the system pick a free
  // port, and the real address is known only afterwards. The handler captures `this`, so the
  // object must stay where it is while the server runs.
  explicit LogFeed(std::vector<api::LogEntry> lines) : lines_(std::move(lines)) {
    httpserve::Server::Options o;
    o.tcp = "127.0.0.1:0";
    o.workers = 2;
    auto s = httpserve::Server::Listen(
        o, [this](const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context& ctx) {
          Serve(r, w, ctx);
        });
    EXPECT_TRUE(s);
    if (s) server_ = std::move(*s);
    // The fake service's folder, pointed at this server instead.
    tree::Tree t = {{"addr", server_ ? server_->Addr() : ""},
                    {"token", std::string(commands::testing::kFakeToken)},
                    {"pid", static_cast<std::int64_t>(::getpid())}};
    const std::string path = folder_.home() + "/daemon.json";
    FILE* f = std::fopen(path.c_str(), "w");
    const std::string text = tree::WriteJSON(t);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~LogFeed() { Stop(); }

  const std::string& home() const { return folder_.home(); }

  // Lines must be added with rising ids, because Serve sends only those above the last id it sent.
  void Add(api::LogEntry e) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Ends every open stream, as a service that stops does.
  void EndStreams() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Streams are ended first, so handlers waiting in Serve leave their loop before the server is
  // stopped. A second call, such as the destructor's after an explicit one, finds no server and
  // does nothing more.
  void Stop() {
    EndStreams();
    if (server_) server_->Stop();
    server_.reset();
  }
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Waits until `n` requests have come (the stream is then open).
  bool WaitTargets(std::size_t n) {
    // A tail sends its list request first and its follow request second, which is why the tests
    // wait for 2. The result is false if they have not come within 2 seconds.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 2s, [&] { return targets_.size() >= n; });
  }

 private:
  void Serve(const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context& ctx) {
    const bool follow = r.query.find("follow=true") != std::string::npos;
    std::int64_t since = 0;
    // The offset 6 skips "since=", and stoll stops at the first character that is not a digit, so
    // a following "&" does no harm.
    if (auto at = r.query.find("since="); at != std::string::npos) since = std::stoll(r.query.substr(at + 6));
    std::unique_lock lock(mu_);
    // Recorded before anything is answered, so WaitTargets also notices a stream that has not
    // carried a line yet.
    targets_.push_back(r.target);
    cv_.notify_all();
    if (!follow) {
      api::LogList list;
      std::size_t limit = 200;
      if (auto at = r.query.find("limit="); at != std::string::npos) limit = std::stoul(r.query.substr(at + 6));
      // Starts at the last `limit` lines: with 3 lines and a limit of 2 it begins at index 1.
      // Level, source and text filters are not applied here; the tests check those through the
      // recorded target.
      for (std::size_t i = lines_.size() > limit ? lines_.size() - limit : 0; i < lines_.size(); ++i) {
        list.logs.push_back(lines_[i]);
      }
      list.next = lines_.empty() ? 0 : lines_.back().id;
      list.level = "info";
      list.boot = "0123456789abcdef";
      lock.unlock();
      w.SetHeader("Content-Type", "application/json");
      w.Write(api::JSON(list));
      return;
    }
    w.SetHeader("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    // The lock is released around each network write, so a slow reader cannot block Add,
    // EndStreams or Targets. The early flush sends the headers before there is a line to stream.
    lock.unlock();
    w.Flush();
    lock.lock();
    while (!ended_ && !ctx.Done()) {
      std::string batch;
      // `since` moves along with the lines, so each one is sent once: after 3, a pass over ids 1
      // to 4 sends only 4.
      for (const auto& e : lines_) {
        if (e.id > since) {
          batch += tree::EncodeJSON(e) + "\n";
          since = e.id;
        }
      }
      if (!batch.empty()) {
        lock.unlock();
        w.Write(batch);
        if (!w.Flush()) return;
        lock.lock();
        // Looks through the lines again before waiting, as one may have been added while the lock
        // was free and its notification would then have been missed.
        continue;
      }
      // The wait is short because the end of `ctx` does not signal this condition variable; the
      // loop has to come back and check it.
      cv_.wait_for(lock, 20ms);
    }
  }

  FakeService folder_;
  std::unique_ptr<httpserve::Server> server_;
  // Guards the lines, the targets and the end flag, which the test thread and the server's
  // handlers share. It is mutable so that Targets can lock it while const.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<api::LogEntry> lines_;
  std::vector<std::string> targets_;
  bool ended_ = false;
};

// Reads from `fd` until `want` has arrived or `limit` passes.
std::string ReadUntil(int fd, const std::string& want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(want) == std::string::npos) {
    // Worked out anew on each pass, so the limit covers the whole call and not each single read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A timeout, a closed pipe or an error returns what has arrived so far, and the caller's
    // comparison then shows what is missing. The result may also run past `want` if one read
    // brought more.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// `log tail` running on its own thread, its stdout a pipe.
struct Tail {
  Tail(const std::string& home, const Flags& flags, bool json) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    out = fds[0];
    write_end = fds[1];
    const Command* row = FakeService::FindRow("log tail");
    // `home`, `flags` and `row` are copied into the task, since the caller's temporaries may be
    // gone before it runs. `ctx` and `write_end` are reached through `this`, so a Tail must not be
    // destroyed while the task runs.
    done = std::async(std::launch::async, [=, this] {
      Env env = FakeService::MakeEnv(*row, home, flags, -1, write_end);
      env.SetJSON(json);
      return row->run(ctx, env);
    });
  }
  ~Tail() {
    // Cancel, wait, then close: closing the pipe earlier could make the command write to a closed
    // or reused descriptor. The future is no longer valid once a test has called get() on it,
    // hence the check before waiting.
    ctx.Cancel();
    if (done.valid()) done.wait();
    ::close(out);
    ::close(write_end);
  }
  core::Context ctx = core::Context().WithCancel();
  int out = -1;
  int write_end = -1;
  std::future<api::Result<Value>> done;
};

TEST(LogList, QueryFromFlags) {
  struct Case {
    Flags flags;
    std::string target;
  };
  // Keys are expected in sorted order and values escaped: "tokyo x&y" travels as "tokyo+x%26y", so
  // its "&" cannot be taken for a separator.
  const Case cases[] = {
      {{}, "/v1/logs?limit=200"},
      // 0 is not sent: the service's default applies; "?" stays.
      {{{"limit", "0"}}, "/v1/logs?"},
      {{{"level", "warn"}, {"source", "core"}, {"q", "tokyo x&y"}, {"limit", "50"}},
       "/v1/logs?level=warn&limit=50&q=tokyo+x%26y&source=core"},
  };
  for (const Case& c : cases) {
    FakeService svc;
    svc.Answer("GET /v1/logs", R"({"logs":[],"next":0,"level":"info","boot":"x"})");
    auto v = svc.Run("log list", c.flags);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    ASSERT_EQ(svc.Count(), 1u);
    EXPECT_EQ(svc.Last().Line(), "GET " + c.target);
  }
}

TEST(LogList, TextLines) {
  const Command* row = FakeService::FindRow("log list");
  ASSERT_NE(row, nullptr);
  api::LogList list;
  list.logs = {Entry(1, "info", "core", "dial tcp 1.2.3.4:443"), Entry(2, "error", "ostrel", "reload failed"),
               Entry(3, "debug", "core", "")};
  list.level = "info";
  std::string out;
  row->human(out, Value::Of(list));
  // "info" is padded to 5 and "core" to 6 characters; an entry without text keeps the padding and
  // the space after it.
  EXPECT_EQ(out,
            "08:09:10.042 info  core   dial tcp 1.2.3.4:443\n"
            "08:09:10.042 error ostrel reload failed\n"
            "08:09:10.042 debug core   \n");
  api::LogList empty;
  empty.level = "warn";
  out.clear();
  row->human(out, Value::Of(empty));
  EXPECT_EQ(out, "no log lines (keeping warn and above; change with `ostrel settings set --log-level`)\n");
}

TEST(LogTail, PrintsTheLatestThenFollowsUntilInterrupted) {
  LogFeed feed({Entry(1, "info", "core", "one"), Entry(2, "info", "core", "two"), Entry(3, "warn", "ostrel", "three")});
  // Two of the three stored lines are asked for, so "one" must not appear in the output.
  Tail tail(feed.home(), {{"lines", "2"}, {"level", "info"}}, false);
  std::string got = ReadUntil(tail.out, "three\n", 2s);
  EXPECT_EQ(got,
            "08:09:10.042 info  core   two\n"
            "08:09:10.042 warn  ostrel three\n");
  // Makes sure the next line reaches an already requested stream, so the test measures delivery
  // and not start-up.
  ASSERT_TRUE(feed.WaitTargets(2));
  const auto added = std::chrono::steady_clock::now();
  feed.Add(Entry(4, "error", "core", "four <b>"));
  got = ReadUntil(tail.out, "four <b>\n", 2s);
  EXPECT_EQ(got, "08:09:10.042 error core   four <b>\n");
  EXPECT_LT(std::chrono::steady_clock::now() - added, 2s);

  // Ctrl-C: no value, no error, at once.
  tail.ctx.Cancel();
  ASSERT_EQ(tail.done.wait_for(2s), std::future_status::ready);
  auto r = tail.done.get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->empty());
  const auto targets = feed.Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/v1/logs?level=info&limit=2");
  // 3 is the id of the last line in the first answer, so the stream continues right after it.
  EXPECT_EQ(targets[1], "/v1/logs?follow=true&level=info&since=3");
}

TEST(LogTail, NoLinesFirstAndJSONObjects) {
  LogFeed feed({Entry(7, "info", "core", "old")});
  Tail tail(feed.home(), {{"lines", "0"}}, true);
  // The first answer is asked for one line and dropped.
  ASSERT_TRUE(feed.WaitTargets(2));
  // Added only after the second request: any earlier, it could land in the first answer, which is
  // not printed.
  feed.Add(Entry(8, "info", "ostrel", "new <x> & y"));
  std::string got = ReadUntil(tail.out, "\n", 2s);
  EXPECT_EQ(got, tree::EncodeJSON(Entry(8, "info", "ostrel", "new <x> & y")) + "\n");
  EXPECT_NE(got.find("\\u003cx\\u003e \\u0026 y"), std::string::npos) << got;
  tail.ctx.Cancel();
  ASSERT_EQ(tail.done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(tail.done.get().has_value());
  EXPECT_EQ(feed.Targets()[0], "/v1/logs?limit=1");
}

TEST(LogTail, ServiceGoneEndsWithItsFailure) {
  LogFeed feed({Entry(1, "info", "core", "one")});
  Tail tail(feed.home(), {{"lines", "5"}}, false);
  // Waiting for this line shows that the first request succeeded, so the failure below comes from
  // the stream. The end flag stays set, so a follow request that arrives later ends at once as
  // well.
  ReadUntil(tail.out, "one\n", 2s);
  feed.EndStreams();
  ASSERT_EQ(tail.done.wait_for(5s), std::future_status::ready);
  auto r = tail.done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "unavailable");
}

TEST(LogTail, NoServiceFailsTheFirstRequest) {
  char dir[] = "/tmp/ostrel-logs-none-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The folder is new and holds no daemon.json, so the command has no service address to use.
  Tail tail(dir, {}, false);
  ASSERT_EQ(tail.done.wait_for(5s), std::future_status::ready);
  auto r = tail.done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "unavailable");
  ::rmdir(dir);
}


// The same against the service's own API server and log ring.
TEST(LogTail, FollowsTheServiceLog) {
  daemon::TempHome home;
  auto svc = daemon::Service::New(daemon::FakeOptions(home.path, std::make_shared<core::inproc::Core>()));
  ASSERT_TRUE(svc) << svc.error().message;
  core::Context served_ctx = core::Context().WithCancel();
  daemon::RunOptions opts;
  opts.addr = "127.0.0.1:0";
  // A promise cannot be copied, so it is shared by pointer to keep the callback copyable.
  auto ready = std::make_shared<std::promise<void>>();
  auto ready_f = ready->get_future();
  opts.ready = [ready] { ready->set_value(); };
  auto served = std::async(std::launch::async, [&] { return daemon::Run(served_ctx, **svc, opts); });
  ASSERT_EQ(ready_f.wait_for(20s), std::future_status::ready);
  auto add = [&](std::string text) {
    api::LogEntry e;
    e.level = "warn";
    e.source = "ostrel";
    e.text = std::move(text);
    (*svc)->LogRingRef().Add(std::move(e));
  };
  add("marker before");
  {
    Tail tail(home.path.string(), {{"lines", "1"}, {"q", "marker"}}, false);
    // The time is the real one here, so the comparison starts at the level.
    EXPECT_NE(ReadUntil(tail.out, "marker before\n", 5s).find(" warn  ostrel marker before\n"), std::string::npos);
    // Wait until the stream is open before logging the next line.
    for (int i = 0; i < 400 && (*svc)->LogRingRef().Followers() < 1; ++i) std::this_thread::sleep_for(5ms);
    const auto added = std::chrono::steady_clock::now();
    // Logged before the matching line, so if the filter let it through it would already be in the
    // output when "marker after" arrives.
    add("not for this tail");
    add("marker after");
    std::string got = ReadUntil(tail.out, "marker after\n", 2s);
    EXPECT_NE(got.find("marker after\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("not for this tail"), std::string::npos) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - added, 2s);
    tail.ctx.Cancel();
    ASSERT_EQ(tail.done.wait_for(5s), std::future_status::ready);
    auto r = tail.done.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->empty());
  }
  // The serving task borrows the context, the service and the options by reference, so it must
  // finish before they go out of scope.
  served_ctx.Cancel();
  served.wait();
}

}  // namespace
}  // namespace ostrel::cli::logs
