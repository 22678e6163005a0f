/*
 * Tests the traffic slice at three depths. TrafficState is fed samples directly; the Meter runs
 * inside a Service over a fake engine, with ticks and clock moved by hand; and the in-process
 * engine carries real downloads through its proxy port. In the stepped tests a tick returns once
 * the sampler has dealt with it, so results can be checked at once without sleeping. The live
 * tests poll with a time limit instead, since connections open and close in their own time.
 */
#include "internal/daemon/traffic/traffic.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::daemon::traffic {
namespace {

using namespace std::chrono_literals;
namespace testenv = proxycore::testenv;
namespace prototest = proxycore::prototest;

const core::Instant kT0 = core::ParseInstant("2026-12-01T10:00:00Z").value();

// Test times are offsets from one fixed instant, so the cases can write 1500ms instead of whole
// dates.
core::Instant At(std::chrono::nanoseconds d) {
  core::Instant t = kT0;
  t.at += d;
  return t;
}

// In the truncation case 1000 / 1.5 is 666.67 and 1999 / 1.5 is 1332.67, and both lose their
// fraction. Where the counters went back, the third sample gives 0 for both directions although
// download grew, and the fourth is measured from it: 110 - 10 and 5400 - 5000.
TEST(TrafficStateTest, AddCases) {
  struct Sample {
    std::chrono::nanoseconds at;
    std::int64_t up, down;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::int64_t up_bps, down_bps;
    std::vector<api::TrafficPoint> history;
  };
  const std::vector<Case> cases = {
      {"first sample", {{0s, 500, 900}}, 0, 0, {{0, 0}}},
      {"one second", {{0s, 1000, 0}, {1s, 3500, 100}}, 2500, 100, {{0, 0}, {2500, 100}}},
      {"truncated, not rounded", {{0s, 0, 0}, {1500ms, 1000, 1999}}, 666, 1332, {{0, 0}, {666, 1332}}},
      {"counters went back",
       {{0s, 1000, 1000}, {1s, 2000, 3000}, {2s, 10, 5000}, {3s, 110, 5400}},
       100,
       400,
       {{0, 0}, {1000, 2000}, {0, 0}, {100, 400}}},
      {"download alone went back", {{0s, 0, 1000}, {1s, 700, 10}}, 0, 0, {{0, 0}, {0, 0}}},
      {"zero elapsed keeps the rates", {{0s, 0, 0}, {1s, 300, 600}, {1s, 900, 900}}, 300, 600,
       {{0, 0}, {300, 600}, {300, 600}}},
      {"clock went back keeps the rates", {{0s, 0, 0}, {2s, 400, 0}, {1s, 500, 0}}, 200, 0,
       {{0, 0}, {200, 0}, {200, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficState st;
    for (const Sample& s : c.samples) st.Add(At(s.at), s.up, s.down);
    auto r = st.Read();
    EXPECT_EQ(r.up_bps, c.up_bps);
    EXPECT_EQ(r.down_bps, c.down_bps);
    // The totals follow the last sample even where it gave no rate, as after a counter reset or a
    // clock that stood still.
    EXPECT_EQ(r.up_total, c.samples.back().up);
    EXPECT_EQ(r.down_total, c.samples.back().down);
    EXPECT_EQ(std::vector<api::TrafficPoint>(r.history.begin(), r.history.end()), c.history);
  }
}

TEST(TrafficStateTest, HistoryKeepsTheLastSixtyAndResetEmptiesIt) {
  TrafficState st;
  // 61 samples are one more than the history holds. The squares give each point a rate of its own,
  // which shows which end was dropped: the oldest left is 1 - 0 = 1, the newest 3600 - 3481 = 119.
  for (int i = 0; i <= 60; ++i) st.Add(At(std::chrono::seconds(i)), std::int64_t{i} * i, 0);
  auto r = st.Read();
  ASSERT_EQ(r.history.size(), 60u);
  // Sample i moved i*i - (i-1)*(i-1) bytes: the point (0, 0) of sample 0 is gone.
  EXPECT_EQ(r.history.front().up, 1);
  EXPECT_EQ(r.history.back().up, 119);
  st.Reset();
  r = st.Read();
  EXPECT_TRUE(r.history.empty());
  EXPECT_EQ(r.up_total, 0);
  st.Add(At(100s), 5000, 5000);  // after a reset the first point is (0, 0) again
  r = st.Read();
  ASSERT_EQ(r.history.size(), 1u);
  EXPECT_EQ(r.history[0], (api::TrafficPoint{0, 0}));
  EXPECT_EQ(r.up_total, 5000);
}

// An engine with statistics whose counters and failures the test sets.
class StatsEngine : public FakeEngine, public core::Stats {
 public:
  // Records the id and always succeeds, so this engine cannot show how a refused close is
  // answered; the live tests do that.
  failure::Status CloseConnection(std::string_view id) override {
    std::lock_guard lock(mu);
    closes.emplace_back(id);
    return failure::Ok();
  }
  failure::Result<std::vector<core::Connection>> Connections() override {
    std::lock_guard lock(mu);
    if (list_fails) return std::unexpected(failure::Error{{}, "stats went away", {}});
    return conns;
  }
  failure::Result<core::Traffic> Totals() override {
    std::lock_guard lock(mu);
    if (totals_fail) return std::unexpected(failure::Error{{}, "no counters", {}});
    return totals;
  }
  // Set and read under `mu`, which comes from FakeEngine: the sampler thread reads the totals
  // while the test changes them.
  core::Traffic totals;
  bool totals_fail = false;
  bool list_fails = false;
  std::vector<core::Connection> conns;
  std::vector<std::string> closes;
};

// Hands the sampler one tick at a time; Tick returns once the sampler has
// dealt with it and waits for the next.
class StepTicker {
 public:
  TrafficTicker Fn() {
    return [this](const core::Context& ctx) -> std::optional<core::Instant> {
      // Registered before the lock is taken and released after it, so that a callback waiting for
      // `mu_` is not held up by this thread. Taking `mu_` in the callback keeps the notification
      // from falling between the check of the condition and the sleep.
      auto reg = ctx.OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      // Each entry here means that the sampler has finished the tick before. Tick and Start wait
      // for this count to grow.
      ++waits_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !queue_.empty() || ctx.Done(); });
      // Tested before the queue, which may be empty when the wait ended through a cancel; a tick
      // still queued is then dropped.
      if (ctx.Done()) return std::nullopt;
      core::Instant at = queue_.front();
      queue_.pop_front();
      return at;
    };
  }
  void Tick(core::Instant at) {
    std::unique_lock lock(mu_);
    // Start must have returned before the first Tick. Otherwise the sampler's very first wait
    // would raise the count, and Tick would return before its stamp was handled.
    const int seen = waits_;
    queue_.push_back(at);
    cv_.notify_all();
    cv_.wait(lock, [&] { return waits_ > seen; });
  }
  void Start() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<core::Instant> queue_;
  int waits_ = 0;
};

// The start time matters most here, being what the list is sorted by.
core::Connection Conn(std::string id, std::string start) {
  core::Connection c;
  c.id = std::move(id);
  c.network = "tcp";
  c.start = core::ParseInstant(start).value();
  return c;
}

// Runs a Service over the fake engine with the sampling loop on a thread of its own. Two times are
// moved separately: Tick stamps the samples, while Now sets the service's clock, up to which
// Traffic measures a first rate.
struct TrafficFixture : ::testing::Test {
  TempHome home;
  std::shared_ptr<StatsEngine> engine = std::make_shared<StatsEngine>();
  std::unique_ptr<Service> s;
  StepTicker ticker;
  core::Context ctx = core::Context().WithCancel();
  std::thread loop;

  std::mutex now_mu;
  core::Instant now = At(0s);  // the service's clock

  void SetUp() override {
    WriteFile(home.path / "profile.yaml", "mode: rule\nrules: [\"MATCH,DIRECT\"]\n");
    ServiceOptions o = FakeOptions(home.path, engine);
    o.clock = [this] {
      // The lock is needed because the service can ask for the time on another thread than the one
      // that calls Now.
      std::lock_guard lock(now_mu);
      return now;
    };
    auto made = Service::New(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    s = std::move(*made);
    loop = std::thread([this] { s->TrafficSlice().SampleTraffic(ctx, ticker.Fn()); });
    // Waits until the sampler stands at its first wait, which the counting in Tick relies on.
    ticker.Start();
  }
  void TearDown() override {
    ctx.Cancel();
    // The thread was never started if creating the service failed in SetUp. A started one must be
    // joined, since destroying a joinable std::thread ends the process.
    if (loop.joinable()) loop.join();
  }
  void Totals(std::int64_t up, std::int64_t down) {
    std::lock_guard lock(engine->mu);
    engine->totals = {up, down};
  }
  void Now(core::Instant at) {
    std::lock_guard lock(now_mu);
    now = at;
  }
};

// Right after a start the sampler holds one sample: the answer measures
// from it to now rather than reading 0 B/s during a download.
TEST_F(TrafficFixture, OneSampleSinceTheStartStillGivesTheRate) {
  constexpr std::int64_t kMiB = 1 << 20;
  engine->running = true;
  Totals(1000, 1 * kMiB);
  // The single sample all the cases below measure from; they move the clock and the counters but
  // send no tick.
  ticker.Tick(At(0s));
  struct Case {
    std::chrono::nanoseconds now;
    std::int64_t up, down;  // the engine's counters then
    std::int64_t up_bps, down_bps;
  };
  // In the first case 3000 - 1000 bytes in half a second give 4000, and 2 MiB give 4 MiB. In the
  // last one upload alone went back, and that drops both rates. The download total is the engine's
  // fresh one in all four.
  const Case cases[] = {
      {500ms, 3000, 3 * kMiB, 4000, 4 * kMiB},
      {0s, 3000, 3 * kMiB, 0, 0},  // no time since the sample: no rate
      {20ms, 3000, 3 * kMiB, 0, 0},  // too short to tell
      {1s, 500, 2 * kMiB, 0, 0},  // the counters went back (a new engine)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.count());
    Now(At(c.now));
    Totals(c.up, c.down);
    const api::Traffic t = s->TrafficSlice().Traffic();
    EXPECT_EQ(t.up_bps, c.up_bps);
    EXPECT_EQ(t.down_bps, c.down_bps);
    EXPECT_EQ(t.down_total, c.down);
  }
  // From the second sample on, the sampled interval gives the rate.
  Totals(3000, 3 * kMiB);
  // The second sample gives (3000 - 1000) / 1 s = 2000 and 2 MiB. The jump to 9000 half a second
  // later therefore shows in the totals but not in the rates.
  ticker.Tick(At(1s));
  Now(At(1500ms));
  Totals(9000, 9 * kMiB);
  const api::Traffic t = s->TrafficSlice().Traffic();
  EXPECT_EQ(t.up_bps, 2000);
  EXPECT_EQ(t.down_bps, 2 * kMiB);
  EXPECT_EQ(t.down_total, 9 * kMiB);
}

TEST_F(TrafficFixture, SamplerFollowsTheEngineAndTrafficAnswers) {
  // Stopped: nothing sampled.
  Totals(100, 100);
  ticker.Tick(At(0s));
  api::Traffic t = s->TrafficSlice().Traffic();
  EXPECT_FALSE(t.running);
  // Pins the exact text: zeros and the empty history are written out, not left away.
  EXPECT_EQ(tree::WriteJSON(tree::Encode(t, tree::Form::kJSON)),
            R"({"running":false,"up_bps":0,"down_bps":0,"up_total":0,"down_total":0,"connections":0,"history":[]})");

  engine->running = true;
  // The counters still stand at 100, so this first sample gives the point (0, 0). The next one
  // gives 3100 - 100 = 3000 and 600 - 100 = 500.
  ticker.Tick(At(1s));
  Totals(3100, 600);
  ticker.Tick(At(2s));
  {
    std::lock_guard lock(engine->mu);
    engine->conns = {Conn("a", "2026-12-01T10:00:00Z"), Conn("b", "2026-12-01T10:00:01Z")};
  }
  Totals(3200, 700);  // newer than the last sample: answered fresh
  t = s->TrafficSlice().Traffic();
  EXPECT_TRUE(t.running);
  EXPECT_EQ(t.up_bps, 3000);
  EXPECT_EQ(t.down_bps, 500);
  EXPECT_EQ(t.up_total, 3200);
  EXPECT_EQ(t.down_total, 700);
  EXPECT_EQ(t.connections, 2);  // no count of its own: the list's length
  EXPECT_EQ(std::vector<api::TrafficPoint>(t.history.begin(), t.history.end()),
            (std::vector<api::TrafficPoint>{{0, 0}, {3000, 500}}));

  // A failing read skips the tick; Traffic keeps the sampled totals and no count.
  {
    std::lock_guard lock(engine->mu);
    engine->totals_fail = true;
    engine->list_fails = true;
  }
  // No point is added for this tick, so the history stays at two. The total falls back from the
  // fresh 3200 to the 3100 of the last sample.
  ticker.Tick(At(3s));
  t = s->TrafficSlice().Traffic();
  EXPECT_EQ(t.history.size(), 2u);
  EXPECT_EQ(t.up_total, 3100);
  EXPECT_EQ(t.connections, 0);

  // Stopped again: one tick empties everything.
  engine->running = false;
  ticker.Tick(At(4s));
  t = s->TrafficSlice().Traffic();
  EXPECT_FALSE(t.running);
  EXPECT_EQ(t.up_total, 0);
  EXPECT_TRUE(t.history.empty());
}

// Both failures have the code "unavailable", but a stopped engine is not worth a retry while a
// failed read of the list is.
TEST_F(TrafficFixture, ConnectionsNewestFirstAndTheirErrors) {
  auto stopped = s->TrafficSlice().Connections();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "unavailable");
  EXPECT_EQ(stopped.error().message, "core is not running");
  EXPECT_FALSE(stopped.error().retryable);

  engine->running = true;
  {
    std::lock_guard lock(engine->mu);
    engine->conns = {Conn("old", "2026-12-01T09:00:00Z"), Conn("same1", "2026-12-01T10:00:00Z"),
                     Conn("new", "2026-12-01T11:00:00.5Z"), Conn("same2", "2026-12-01T10:00:00Z")};
  }
  auto list = s->TrafficSlice().Connections();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, "new");
  // The two connections with equal start times may come in either order here; the test asks that
  // they lie between the newest and the oldest.
  EXPECT_TRUE((*list)[1].id.starts_with("same") && (*list)[2].id.starts_with("same"));
  EXPECT_NE((*list)[1].id, (*list)[2].id);
  EXPECT_EQ((*list)[3].id, "old");

  {
    std::lock_guard lock(engine->mu);
    engine->list_fails = true;
  }
  auto failed = s->TrafficSlice().Connections();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "unavailable");
  EXPECT_EQ(failed.error().message, "stats went away");
  EXPECT_TRUE(failed.error().retryable);
  // A failing list in a dry run is the service's own failure.
  auto dry = s->TrafficSlice().CloseConnections({.id = "new", .dry_run = true});
  ASSERT_FALSE(dry.has_value());
  EXPECT_EQ(dry.error().code, "internal");
  EXPECT_EQ(dry.error().message, "stats went away");
}

// The engine names a match in its own words, such as "domain_suffix=[bilibili.com]"; the answer
// adds the line of the user's profile it came from and that line's row, counted from 0.
TEST(TrafficRuleLinesTest, EachConnectionCarriesTheUsersLine) {
  TempHome home;
  auto engine = std::make_shared<StatsEngine>();
  WriteFile(home.path / "profile.yaml", R"(mode: rule
groups:
  - {name: Proxy, type: select, proxies: [DIRECT]}
rule_sets:
  - {name: streaming, url: "https://rules.example/streaming.txt"}
rules:
  - RULE-SET,streaming,Proxy
  - DOMAIN-SUFFIX,bilibili.com,Proxy
  - MATCH,DIRECT
)");
  auto made = Service::New(FakeOptions(home.path, engine));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  auto& s = **made;
  engine->running = true;
  auto conn = [](std::string id, std::string host, std::vector<std::string> chain, std::string rule) {
    core::Connection c = Conn(std::move(id), "2026-12-01T10:00:00Z");
    c.host = std::move(host);
    c.dest_port = "443";
    c.chain = std::move(chain);
    c.rule = std::move(rule);
    return c;
  };
  {
    std::lock_guard lock(engine->mu);
    engine->conns = {
        conn("set", "video.example", {"Proxy", "DIRECT"}, "rule_set=[streaming]"),
        conn("suffix", "www.bilibili.com", {"Proxy", "DIRECT"}, "domain_suffix=[bilibili.com]"),
        conn("final", "example.org", {"DIRECT"}, "final"),
        // The engine took another policy than the walk: no line.
        conn("unsure", "example.net", {"Proxy", "DIRECT"}, "rule_set=[other]"),
    };
  }
  auto list = s.TrafficSlice().Connections();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  std::map<std::string, std::pair<std::string, std::optional<std::int64_t>>> got;
  // Looked up by id, because all four connections start at the same instant and their order is of
  // no interest here.
  for (const auto& c : *list) got[c.id] = {c.rule_line, c.rule_row};
  using Line = std::pair<std::string, std::optional<std::int64_t>>;
  EXPECT_EQ(got["set"], (Line{"RULE-SET,streaming,Proxy", 0}));
  EXPECT_EQ(got["suffix"], (Line{"DOMAIN-SUFFIX,bilibili.com,Proxy", 1}));
  EXPECT_EQ(got["final"], (Line{"MATCH,DIRECT", 2}));
  EXPECT_EQ(got["unsure"], (Line{"", std::nullopt}));
}

// FakeEngine alone lacks the statistics interface. Traffic still answers with zeros, Connections
// says "unsupported", and CloseConnections gives the same error as for a stopped engine, since it
// tests both in one condition.
TEST(TrafficNoStatsTest, AnEngineWithoutStatistics) {
  TempHome home;
  auto engine = std::make_shared<FakeEngine>();
  WriteFile(home.path / "profile.yaml", "mode: rule\nrules: [\"MATCH,DIRECT\"]\n");
  auto made = Service::New(FakeOptions(home.path, engine));
  ASSERT_TRUE(made.has_value());
  auto& s = **made;
  engine->running = true;
  api::Traffic t = s.TrafficSlice().Traffic();
  EXPECT_TRUE(t.running);
  EXPECT_EQ(t.connections, 0);
  EXPECT_TRUE(t.history.empty());
  auto list = s.TrafficSlice().Connections();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().code, "unsupported");
  EXPECT_EQ(list.error().message, "this core does not report connections");
  auto close = s.TrafficSlice().CloseConnections({.all = true});
  ASSERT_FALSE(close.has_value());
  EXPECT_EQ(close.error().message, "core is not running");
  EXPECT_EQ(close.error().reason_code, "core.not_running");
}

// A download through the mixed port's HTTP proxy that reads 1 KiB every
// 5 ms from a small receive buffer, so that the end of the connection is
// seen within a few milliseconds of the engine closing it. (curl's rate
// limit sleeps for as long as it read ahead, which made the end late.)
class SlowDownload {
 public:
  // On a failed connect or send no reader is started: the download counts as ended from the
  // beginning, and Log tells why.
  SlowDownload(int proxy_port, std::uint16_t web_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the TCP window scale is settled in the handshake.
    int small = 8192;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Note(std::string("connect: ") + std::strerror(errno));
      ended_ = true;
      return;
    }
    const std::string target = "127.0.0.1:" + std::to_string(web_port);
    // The request line holds the whole URL, the form an HTTP proxy expects.
    const std::string req = "GET http://" + target + "/bytes/8000000 HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    // Without MSG_NOSIGNAL a connection already closed by the other side would raise SIGPIPE and
    // end the whole test program.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      Note(std::string("send: ") + std::strerror(errno));
      ended_ = true;
      return;
    }
    reader_ = std::thread([this] {
      char buf[1024];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          Note(n == 0 ? "end of stream" : std::string("recv: ") + std::strerror(errno));
          break;
        }
        got_ += n;
        // 1024 bytes per 5 ms are about 200 KiB a second, so the 8,000,000 bytes take around 40 s,
        // well beyond the waits in the tests.
        std::this_thread::sleep_for(5ms);
      }
      // Set after the note, so whoever sees the download ended also finds the reason in Log.
      ended_ = true;
    });
  }
  ~SlowDownload() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes a reader blocked in recv. The descriptor is closed only after the join,
    // as its number could otherwise be reused while the reader still reads from it.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  bool running() const { return !ended_; }
  std::string Log() const {
    std::lock_guard lock(mu_);
    return "read " + std::to_string(got_.load()) + " bytes; " + note_;
  }

 private:
  void Note(std::string text) {
    std::lock_guard lock(mu_);
    note_ = std::move(text);
  }
  int fd_ = -1;
  std::atomic<bool> ended_{false};
  std::atomic<std::int64_t> got_{0};
  // Guards the note alone; the byte count and the end flag are atomics.
  mutable std::mutex mu_;
  std::string note_;
  std::thread reader_;
};

// The real engine with slow downloads through its mixed port.
struct LiveFixture : ::testing::Test {
  TempHome home;
  prototest::TempDir dir;
  prototest::HttpServer web;
  std::shared_ptr<core::inproc::Core> engine = std::make_shared<core::inproc::Core>();
  std::unique_ptr<Service> s;
  int mixed = 0;

  void SetUp() override {
    // Chosen before the profile is written, as the engine's listen address and the downloads must
    // name the same port.
    mixed = testenv::FreePort();
    WriteFile(home.path / "profile.yaml",
              "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed) + "\nrules: [\"MATCH,DIRECT\"]\n");
    auto made = Service::New(FakeOptions(home.path, engine));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    s = std::move(*made);
  }
  void TearDown() override {
    // There is no service to shut down when SetUp failed before creating it.
    if (s) s->Shutdown();
  }
  // A download of 8 MB read at 200 KiB/s: it lasts long unless cut.
  std::unique_ptr<SlowDownload> SlowCurl() { return std::make_unique<SlowDownload>(mixed, web.port()); }
  // The engine's list once it holds at least (or, `exactly`, just) n.
  std::vector<core::Connection> WaitConnections(std::size_t n, bool exactly = false) {
    std::vector<core::Connection> got;
    // Up to 400 rounds of 25 ms, about 10 s. When the time runs out the last list seen is
    // returned, so the caller's check of the size fails with the real count.
    for (int i = 0; i < 400; ++i) {
      auto list = s->TrafficSlice().Connections();
      if (list && (exactly ? list->size() == n : list->size() >= n)) return *list;
      if (list) got = *list;
      std::this_thread::sleep_for(25ms);
    }
    return got;
  }
  static bool Ends(const SlowDownload& c) {
    for (int i = 0; i < 400 && c.running(); ++i) std::this_thread::sleep_for(25ms);
    return !c.running();
  }
};

// Follows the order of the checks in CloseConnections: stopped engine, empty request, then the id.
// Dry runs come before the real closes, so that both downloads are still there to prove nothing
// was touched.
TEST_F(LiveFixture, CloseRefusalsDryRunAndRealClose) {
  // Stopped: "core is not running" comes before looking at the request.
  for (const api::CloseRequest& req : {api::CloseRequest{}, api::CloseRequest{.id = "x", .dry_run = true}}) {
    auto refused = s->TrafficSlice().CloseConnections(req);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "unavailable");
    EXPECT_EQ(refused.error().message, "core is not running");
    EXPECT_EQ(refused.error().suggestion, "run `ostrel core start` first");
    EXPECT_EQ(refused.error().reason_code, "core.not_running");
    EXPECT_TRUE(refused.error().reason_args.empty());
    EXPECT_FALSE(refused.error().retryable);
  }

  ASSERT_TRUE(s->Start(false, false).has_value());
  auto first = SlowCurl();
  auto second = SlowCurl();
  auto conns = WaitConnections(2);
  ASSERT_EQ(conns.size(), 2u) << first->Log();
  const std::string id = conns[0].id;

  auto nothing = s->TrafficSlice().CloseConnections({});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().code, "bad_request");
  EXPECT_EQ(nothing.error().message, "nothing to close");
  EXPECT_EQ(nothing.error().suggestion, "pass id or all");

  // Has the form of a connection id but belongs to none, so the refusal is about the lookup and
  // not the spelling.
  const std::string absent = "00000000-0000-4000-8000-000000000000";
  auto missing = s->TrafficSlice().CloseConnections({.id = absent, .dry_run = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "no connection \"" + absent + "\"");
  EXPECT_EQ(missing.error().suggestion, "`ostrel conn list` shows open connections");

  auto one = s->TrafficSlice().CloseConnections({.id = id, .dry_run = true});
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_TRUE(one->dry_run);
  EXPECT_FALSE(one->applied);
  EXPECT_TRUE(one->changed);
  EXPECT_EQ(one->summary, "closed connection " + id);
  EXPECT_EQ(one->summary_code, "conn.closed");
  EXPECT_EQ(one->summary_args, (api::Args{{"id", id}}));
  // With all, the id is not looked up.
  auto all = s->TrafficSlice().CloseConnections({.id = absent, .all = true, .dry_run = true});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->summary, "closed all connections");
  EXPECT_EQ(all->summary_code, "conn.closed_all");
  EXPECT_TRUE(all->summary_args.empty());
  EXPECT_EQ(s->TrafficSlice().Connections()->size(), 2u);  // dry runs closed nothing
  EXPECT_TRUE(first->running() && second->running());

  auto bad = s->TrafficSlice().CloseConnections({.id = "not-a-uuid"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "not_found");
  EXPECT_EQ(bad.error().message, "no connection \"not-a-uuid\"");
  // A well-formed id that is not open is refused in the real run as in the dry run.
  auto gone = s->TrafficSlice().CloseConnections({.id = absent});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "not_found");
  EXPECT_EQ(gone.error().message, "no connection \"" + absent + "\"");

  // The real close of one ends exactly that transfer.
  auto closed = s->TrafficSlice().CloseConnections({.id = id});
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  EXPECT_TRUE(closed->applied);
  EXPECT_FALSE(closed->dry_run);
  EXPECT_TRUE(closed->revision.empty());
  EXPECT_FALSE(closed->reloaded);
  // Leaves as soon as either download ends. It cannot know which one to expect, since the list
  // does not tell which download owns the id.
  for (int i = 0; i < 400 && first->running() && second->running(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_NE(first->running(), second->running()) << "exactly one transfer ends";
  // Asks for exactly one, because the closed connection may stay in the list for a moment after
  // its transfer ended.
  auto left = WaitConnections(1, true);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].id, id);

  // Both given: every connection closes.
  ASSERT_TRUE(s->TrafficSlice().CloseConnections({.id = absent, .all = true}).has_value());
  EXPECT_TRUE(Ends(*first));
  EXPECT_TRUE(Ends(*second));
}

// Sends the three routes through the HTTP layer, first stopped, then running. While stopped,
// traffic still answers 200 with zeros, whereas listing and closing give 503.
TEST_F(LiveFixture, RoutesAnswerTheRecords) {
  auto [st, tr] = ServeRoute(*s, "GET", "/v1/traffic");
  ASSERT_EQ(st, 200) << tr.dump();
  EXPECT_EQ(tree::WriteJSON(tr),
            R"({"running":false,"up_bps":0,"down_bps":0,"up_total":0,"down_total":0,"connections":0,"history":[]})");
  auto [cst, cerr] = ServeRoute(*s, "POST", "/v1/connections/close");
  EXPECT_EQ(cst, 503);
  EXPECT_EQ(cerr["message"], "core is not running");
  EXPECT_EQ(cerr["reason_code"], "core.not_running");
  auto [lst, lerr] = ServeRoute(*s, "GET", "/v1/connections");
  EXPECT_EQ(lst, 503);
  EXPECT_EQ(lerr["retryable"], false);

  ASSERT_TRUE(s->Start(false, false).has_value());
  auto curl = SlowCurl();
  ASSERT_EQ(WaitConnections(1).size(), 1u) << curl->Log();
  auto [ost, list] = ServeRoute(*s, "GET", "/v1/connections");
  ASSERT_EQ(ost, 200) << list.dump();
  ASSERT_EQ(list["connections"].size(), 1u);
  const std::string id = list["connections"][0]["id"].get<std::string>();
  EXPECT_EQ(list["connections"][0]["dest_port"], std::to_string(web.port()));
  tree::Tree live;
  // Waits up to 5 s for the first bytes to be counted; a connection can be listed before any data
  // has passed.
  for (int i = 0; i < 200; ++i) {
    live = ServeRoute(*s, "GET", "/v1/traffic").second;
    if (live["down_total"].get<std::int64_t>() > 0) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(live["running"], true);
  EXPECT_EQ(live["connections"], 1);
  EXPECT_GT(live["down_total"].get<std::int64_t>(), 0);

  // The same empty request gave 503 before the start: the state of the engine is checked ahead of
  // the request's contents.
  auto [nst, nothing] = ServeRoute(*s, "POST", "/v1/connections/close");
  EXPECT_EQ(nst, 400);
  EXPECT_EQ(nothing["message"], "nothing to close");
  auto [dst, dry] = ServeRoute(*s, "POST", "/v1/connections/close", "", R"({"id":")" + id + R"(","dry_run":true})");
  ASSERT_EQ(dst, 200) << dry.dump();
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["summary_args"]["id"], id);
  EXPECT_TRUE(curl->running());
  auto [rst, real] = ServeRoute(*s, "POST", "/v1/connections/close", "", R"({"all":true})");
  ASSERT_EQ(rst, 200) << real.dump();
  EXPECT_EQ(real["summary_code"], "conn.closed_all");
  EXPECT_TRUE(Ends(*curl)) << curl->Log() << " left " << s->TrafficSlice().Connections()->size();
}

}  // namespace
}  // namespace ostrel::daemon::traffic
