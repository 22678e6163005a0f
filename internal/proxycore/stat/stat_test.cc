#include "internal/proxycore/stat/stat.h"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ostrel::proxycore::stat {
namespace {

using adapter::ConnContext;
using adapter::Destination;

class NullOutbound final : public adapter::OutboundBase {
 public:
  NullOutbound() : OutboundBase("block", "X", adapter::Networks::Both()) {}
  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext&, const Destination&) override {
    co_return failure::Fail("no");
  }
};

// A stream that notes whether it was closed.
class Probe final : public adapter::Stream {
 public:
  explicit Probe(Executor ex, bool* closed) : ex_(std::move(ex)), closed_(closed) {}
  Executor GetExecutor() override { return ex_; }
  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer) override { co_return adapter::IoResult{asio::error::eof, 0}; }
  Awaitable<ErrorCode> WriteAll(asio::const_buffer) override { co_return ErrorCode{}; }
  void ShutdownWrite() override {}
  void Close() override { *closed_ = true; }

 private:
  Executor ex_;
  bool* closed_;
};

struct Fixture {
  asio::io_context io;
  NullOutbound out;
  std::string rule = "domain=a.test => route(X)";
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();

  // A connection on `worker`, else on `io`.
  adapter::StreamPtr Track(std::uint16_t port, bool* closed, asio::io_context* worker = nullptr) {
    Executor ex = (worker != nullptr ? *worker : io).get_executor();
    adapter::Metadata md;
    md.port = port;
    Destination d = Destination::FromHost("a.test", port);
    ConnContext cc{ex, &md, {"X"}};
    adapter::RouteInfo info{md, 0, rule, out, d, nullptr, cc};
    return tracker->RoutedConnection(info, std::make_unique<Probe>(ex, closed));
  }
};

TEST(TrackerTest, KeepsTheNewestClosedAndAllTotals) {
  Fixture f;
  bool closed = false;
  std::int64_t up = 0, down = 0;
  for (int i = 0; i < 1200; ++i) {
    auto s = f.Track(static_cast<std::uint16_t>(i), &closed);
    s->CountRead(static_cast<std::size_t>(i));
    s->CountWrite(static_cast<std::size_t>(2 * i));
    up += i;
    down += 2 * i;
  }
  auto live_one = f.Track(5000, &closed);
  live_one->CountRead(7);
  auto c = f.tracker->Closed();
  ASSERT_EQ(c.size(), Tracker::kClosedLimit);
  EXPECT_EQ(c.front().metadata.port, 200);
  EXPECT_EQ(c.back().metadata.port, 1199);
  EXPECT_EQ(c.back().upload, 1199);
  EXPECT_EQ(c.back().rule, f.rule);
  // Newest first across the ring's wrap, stopping when asked to.
  std::vector<std::uint16_t> newest;
  f.tracker->VisitClosedNewestFirst([&](const Connection& conn) {
    newest.push_back(conn.metadata.port);
    return newest.size() < 3;
  });
  EXPECT_EQ(newest, (std::vector<std::uint16_t>{1199, 1198, 1197}));
  auto t = f.tracker->GetTotals();
  EXPECT_EQ(t.upload, up + 7);
  EXPECT_EQ(t.download, down);
  ASSERT_EQ(f.tracker->LiveCount(), 1u);
  EXPECT_EQ(f.tracker->Live()[0].end, std::chrono::system_clock::time_point{});
}

TEST(TrackerTest, CloseRunsOnTheConnectionsExecutor) {
  Fixture f;
  bool a = false, b = false, c = false;
  auto sa = f.Track(1, &a);
  auto sb = f.Track(2, &b);
  auto sc = f.Track(3, &c);
  auto id = TrackedID(*sb);
  ASSERT_TRUE(id);
  EXPECT_EQ(UUID::Parse(id->String()), id);
  EXPECT_FALSE(UUID::Parse("not-a-uuid"));
  EXPECT_TRUE(f.tracker->Close(*id));
  EXPECT_FALSE(b) << "closed only once the executor runs";
  f.io.run();
  f.io.restart();
  EXPECT_TRUE(b);
  EXPECT_FALSE(a);
  sc.reset();  // gone before the close runs: nothing to close
  f.tracker->CloseAll();
  f.io.run();
  EXPECT_TRUE(a);
  EXPECT_FALSE(c);
}

// Closing many ids at once closes exactly the live ones named: an id that
// already left the live list, or one named twice, counts once or not at all.
TEST(TrackerTest, CloseManyClosesExactlyThoseIds) {
  Fixture f;
  constexpr int kConns = 6;
  bool closed[kConns] = {};
  std::vector<adapter::StreamPtr> streams;
  std::vector<UUID> ids;
  for (int i = 0; i < kConns; ++i) {
    streams.push_back(f.Track(static_cast<std::uint16_t>(i + 1), &closed[i]));
    ids.push_back(*TrackedID(*streams.back()));
  }
  streams[4].reset();  // left the live list
  EXPECT_FALSE(f.tracker->Close(ids[4]));
  const std::vector<UUID> ask = {ids[1], ids[3], ids[4], ids[1], UUID::New()};
  EXPECT_EQ(f.tracker->Close(ask), 2u);
  f.io.run();
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(closed[i], i == 1 || i == 3) << "connection " << i;
  EXPECT_EQ(f.tracker->Close(std::span<const UUID>{}), 0u);
  // A closed id leaves the index with its record.
  streams[1].reset();
  EXPECT_FALSE(f.tracker->Close(ids[1]));
  EXPECT_TRUE(f.tracker->Close(ids[5]));
}

// A bulk close runs each connection's close on that connection's worker,
// with more workers than one batch groups by.
TEST(TrackerTest, BulkCloseRunsEachOnItsOwnWorker) {
  Fixture f;
  constexpr int kWorkers = 70, kEach = 3;
  std::vector<std::unique_ptr<asio::io_context>> workers;
  auto closed = std::make_unique<bool[]>(kWorkers * kEach);
  std::vector<adapter::StreamPtr> streams;
  std::vector<UUID> ask;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(std::make_unique<asio::io_context>());
    for (int i = 0; i < kEach; ++i) {
      const int n = w * kEach + i;
      streams.push_back(f.Track(static_cast<std::uint16_t>(n + 1), &closed[n], workers.back().get()));
      if (i != 1) ask.push_back(*TrackedID(*streams.back()));  // the middle one stays
    }
  }
  ASSERT_EQ(f.tracker->Close(ask), ask.size());
  const int picked[] = {0, kWorkers - 1};
  for (int w : picked) {
    workers[w]->run();
    for (int n = 0; n < kWorkers * kEach; ++n) {
      const bool on_run = n / kEach == 0 || (w == kWorkers - 1 && n / kEach == kWorkers - 1);
      EXPECT_EQ(closed[n], on_run && n % kEach != 1) << "connection " << n << " after worker " << w << " ran";
    }
  }
  for (auto& w : workers) w->run();
  for (int n = 0; n < kWorkers * kEach; ++n) EXPECT_EQ(closed[n], n % kEach != 1) << "connection " << n;
}

// A tracker appended later wraps the stream the core's tracker made; the id
// is found through its layer.
TEST(TrackerTest, TrackedIDThroughLaterWrapper) {
  Fixture f;
  bool closed = false;
  adapter::StreamPtr s = std::make_unique<adapter::WrapperStream>(f.Track(1, &closed));
  EXPECT_TRUE(TrackedID(*s));
  bool other = false;
  Probe untracked(f.io.get_executor(), &other);
  EXPECT_FALSE(TrackedID(untracked));
}

// Ids come from a generator per worker thread: threads that started at the
// same moment still hand out distinct ids, each a version 4 UUID.
TEST(UUIDTest, DistinctAcrossThreadsInVersion4Form) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<UUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(UUID::New());
    });
  }
  for (auto& t : threads) t.join();
  std::unordered_set<UUID, UUIDHash> seen;
  int repeated = 0, malformed = 0;
  for (const auto& ids : made) {
    for (const UUID& id : ids) {
      if (!seen.insert(id).second) ++repeated;
      const std::string text = id.String();
      const bool form = text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos &&
                        UUID::Parse(text) == id;
      if (!form) ++malformed;
    }
  }
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(malformed, 0) << "e.g. " << made[0][0].String();
}

}  // namespace
}  // namespace ostrel::proxycore::stat
