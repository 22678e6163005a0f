/*
 * Drives the switching engine against scripted engines held in memory, so that no helper process
 * or real port is involved. A test sets the answers on the fakes it shares with the core, makes
 * calls on the core, then reads the fakes' counters to see which engine was reached. Where timing
 * matters a FakeTime stands in for the clock: in automatic mode a retry sleep returns at once and
 * moves the time, in manual mode Tick lets the log-pull task do one round. That task runs on its
 * own thread, so the log lines and recorded pulls are written under locks.
 */
#include "internal/core/dual/dual.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/core/dual/faketime_test.h"

namespace ostrel::dual {
namespace {

using namespace std::chrono_literals;
using testing::FakeTime;
using testing::SysTime;

// An engine whose answers the test sets.
class FakeEngine : public core::Core {
 public:
  failure::Status Check(std::string_view) override { return failure::Ok(); }
  failure::Result<std::vector<core::GroupState>> Groups() override { return std::vector<core::GroupState>{}; }
  std::string Name() override { return name; }
  bool Running() override { return running; }
  failure::Status Select(std::string_view, std::string_view) override { return failure::Ok(); }
  // Each call takes one scripted answer from the front of the queue, and an empty queue means
  // success. Failed attempts count in starts too and leave running as it was. The failure carries
  // a message and no code, so a busy port shows in the text alone.
  failure::Status Start(std::string_view) override {
    std::lock_guard lock(mu);
    starts++;
    if (!start_results.empty()) {
      auto r = start_results.front();
      start_results.pop_front();
      if (!r.empty()) return failure::Fail(r);
    }
    running = true;
    return failure::Ok();
  }
  // An error with an empty message means that stopping works. A refused stop still counts, and the
  // engine stays running, as a real one that could not stop would.
  failure::Status Stop() override {
    std::lock_guard lock(mu);
    stops++;
    if (!stop_error.message.empty()) return failure::Fail(stop_error);
    running = false;
    return failure::Ok();
  }
  failure::Result<std::vector<core::Delay>> Test(const core::Context&, const std::vector<std::string>&,
                                                 std::string_view, std::chrono::nanoseconds) override {
    return std::vector<core::Delay>{};
  }
  // Built from the name, so a test can tell which engine answered.
  std::string Version() override { return name + "-version"; }

  std::mutex mu;
  std::string name = "local";
  bool running = false;
  int starts = 0, stops = 0;
  std::deque<std::string> start_results;  // "" succeeds
  failure::Error stop_error;
};

// core::Core is inherited twice, through FakeEngine and through Remote, and the bases are not
// virtual. Overriding the contract here serves both paths, so a call through a Remote pointer
// reaches the same counters and scripted answers; without these forwards the Remote side would
// stay abstract.
class FakeRemote : public FakeEngine, public Remote, public LogPuller, public VersionReporter {
 public:
  FakeRemote() { name = "remote"; }
  // The contract through FakeEngine.
  failure::Status Check(std::string_view c) override { return FakeEngine::Check(c); }
  failure::Result<std::vector<core::GroupState>> Groups() override { return FakeEngine::Groups(); }
  std::string Name() override { return FakeEngine::Name(); }
  bool Running() override { return FakeEngine::Running(); }
  failure::Status Select(std::string_view g, std::string_view m) override { return FakeEngine::Select(g, m); }
  failure::Status Start(std::string_view c) override { return FakeEngine::Start(c); }
  failure::Status Stop() override { return FakeEngine::Stop(); }
  failure::Result<std::vector<core::Delay>> Test(const core::Context& ctx, const std::vector<std::string>& n,
                                                 std::string_view u, std::chrono::nanoseconds t) override {
    return FakeEngine::Test(ctx, n, u, t);
  }
  std::string Version() override { return FakeEngine::Version(); }

  failure::Status Ping(const core::Context&) override {
    if (!up) return failure::Fail("Ostrel Helper: dial unix: no such file", std::string(kUnreachable));
    return failure::Ok();
  }
  std::string OstrelVersion() override { return "v9"; }
  failure::Result<LogBatch> Logs(const core::Context&, std::int64_t since, std::string_view level) override {
    std::lock_guard lock(mu);
    pulls.push_back({since, std::string(level)});
    LogBatch b;
    b.boot = boot;
    for (const auto& l : ring)
      if (l.id > since) b.lines.push_back(l);
    b.next = ring.empty() ? 0 : ring.back().id;
    return b;
  }
  // Lines must be added in rising id order, because Logs takes the last element's id as the
  // newest.
  void Add(std::int64_t id, SysTime at, std::string text) {
    std::lock_guard lock(mu);
    core::LogLine l;
    l.time = core::Instant(at);
    l.level = "info";
    l.text = std::move(text);
    ring.emplace_back(id, l);
  }

  bool up = true;
  std::string boot = "boot-one";
  std::vector<core::NumberedLine> ring;
  std::vector<std::pair<std::int64_t, std::string>> pulls;
};

// An in-process engine that can let its connections finish when it stops.
class DrainingEngine : public FakeEngine, public core::Reloader {
 public:
  core::ReloadOutcome LastReload() override { return {}; }
  void SetDrainTime(std::chrono::nanoseconds limit) override { drain = limit; }
  // Counted apart from stops, so a test can see which way of stopping the core chose. The 2 stands
  // for connections left open and comes back later as the kept count.
  failure::Result<int> StopKeepingConnections() override {
    running = false;
    ++kept_stops;
    return 2;
  }
  std::chrono::nanoseconds drain{};
  int kept_stops = 0;
};

// A fixed instant 18,250 days after the epoch. It lies far beyond 45 s from the epoch value that
// an unset switch instant holds, and leaves room for log lines dated before it.
const SysTime kT0 = SysTime(std::chrono::hours(24 * 365 * 50));

TEST(DualTest, SwitchingBothWays) {
  auto local = std::make_shared<FakeEngine>();
  auto remote = std::make_shared<FakeRemote>();
  FakeTime t(kT0);
  Core d(local, remote, t.clock());
  local->running = true;
  ASSERT_TRUE(d.UseRemote(true));
  EXPECT_TRUE(d.Remoted());
  EXPECT_FALSE(local->running);
  EXPECT_EQ(d.Name(), "remote");
  EXPECT_EQ(d.Version(), "local-version");  // always in process
  EXPECT_EQ(d.HelperVersion(), "v9");

  // Twice: nothing happens, the switch instant stays.
  t.Advance(10s);
  ASSERT_TRUE(d.UseRemote(true));
  // FakeEngine is no Reloader, so the move used a plain Stop. The count of 1 is from the first
  // switch; the repeated one added nothing.
  EXPECT_EQ(local->stops, 1);

  // Back: the helper is stopped even when it runs nothing.
  ASSERT_TRUE(d.UseRemote(false));
  EXPECT_FALSE(d.Remoted());
  EXPECT_EQ(remote->stops, 1);
  EXPECT_EQ(d.Name(), "local");
}

TEST(DualTest, SwitchFailures) {
  auto local = std::make_shared<FakeEngine>();
  {
    Core none(local, nullptr);
    auto s = none.UseRemote(true);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kNoHelper));
    EXPECT_EQ(s.error().message, "the Ostrel Helper is not running");
    EXPECT_FALSE(none.Remoted());
    EXPECT_EQ(none.NetworkState().error().message, "helper has no network change report");
    EXPECT_FALSE(none.HelperReady(core::Context()));
    EXPECT_FALSE(none.HelperRunning());
  }
  auto remote = std::make_shared<FakeRemote>();
  Core d(local, remote);
  remote->up = false;
  // The failed ping carries the unreachable code, but the caller gets kNoHelper instead.
  EXPECT_TRUE(d.UseRemote(true).error().Is(kNoHelper));
  remote->up = true;

  // The engine given up cannot stop: the switch does not happen.
  local->running = true;
  // The first field is the code, left empty here, and the second the message.
  local->stop_error = failure::Error{{}, "local stop failed", {}};
  auto s = d.UseRemote(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "local stop failed");
  EXPECT_FALSE(d.Remoted());
  local->stop_error = {};
  ASSERT_TRUE(d.UseRemote(true));

  // An error the helper answered keeps the switch on the helper ...
  remote->stop_error = failure::Error{{}, "core says no", {}};
  EXPECT_EQ(d.UseRemote(false).error().message, "core says no");
  EXPECT_TRUE(d.Remoted());
  // ... a helper that cannot be reached counts as stopped.
  remote->stop_error = failure::Error{std::string(kUnreachable), "Ostrel Helper: dial unix: refused", {}};
  ASSERT_TRUE(d.UseRemote(false));
  EXPECT_FALSE(d.Remoted());
  ASSERT_TRUE(d.Start("{}"));
  EXPECT_TRUE(local->running);
}

TEST(DualTest, StartRetriesABusyPortAfterASwitch) {
  auto local = std::make_shared<FakeEngine>();
  auto remote = std::make_shared<FakeRemote>();
  FakeTime t(kT0);
  Core d(local, remote, t.clock());
  const std::string busy = "ostrel-core start: listen tcp 127.0.0.1:1: bind: address already in use";

  // No switch ever: answered at once.
  local->start_results = {busy};
  EXPECT_EQ(d.Start("{}").error().message, busy);
  EXPECT_EQ(t.sleeps, 0);

  ASSERT_TRUE(d.UseRemote(true));
  ASSERT_TRUE(d.UseRemote(false));
  t.Advance(10s);
  // Three busy answers and one success make four attempts with three sleeps between them; with the
  // single start before the switch, that is 5 in all.
  local->start_results = {busy, busy, busy, ""};
  ASSERT_TRUE(d.Start("{}"));
  EXPECT_EQ(t.sleeps, 3);
  EXPECT_EQ(local->starts, 5);

  // Busy to the end of the window: the last error, 45 s after the switch.
  t.sleeps = 0;
  // 200 answers are more than the window can use up, since 67 sleeps allow at most 68 attempts. A
  // queue that ran dry would turn into a success.
  local->start_results = std::deque<std::string>(200, busy);
  EXPECT_EQ(d.Start("{}").error().message, busy);
  EXPECT_EQ(t.now(), kT0 + 45s);
  EXPECT_EQ(t.sleeps, 67);  // from 11.5 s to 45 s in 500 ms steps

  // Another error, or a start long after the switch: at once.
  t.sleeps = 0;
  local->start_results = {"ostrel-core config: bad"};
  EXPECT_FALSE(d.Start("{}"));
  // The clock stood at 45 s after the switch, so this start comes at 46 s, outside the window.
  t.Advance(1s);
  local->start_results = {busy};
  EXPECT_FALSE(d.Start("{}"));
  EXPECT_EQ(t.sleeps, 0);
}

// The engine here offers the bare contract and there is no helper, so every optional capability is
// missing. Actions are refused with a message naming what cannot be done, questions about live
// traffic answer kNotRunning, and the rule check succeeds with an empty list.
TEST(DualTest, Refusals) {
  Core d(std::make_shared<FakeEngine>(), nullptr);
  core::Context ctx;
  EXPECT_EQ(d.ProbeGroup(ctx, "g", "a:1", false).error().message, "this core cannot probe groups");
  EXPECT_EQ(d.Fetch(ctx, "o", "http://a/").error().message, "this core cannot fetch");
  EXPECT_EQ(d.Probe(ctx, "o", {}).error().message, "this core cannot check services");
  EXPECT_EQ(d.Download(ctx, "o", "http://a/", 1).error->message, "this core cannot measure downloads");
  EXPECT_EQ(d.QueryDNS(ctx, "a", "A").error().message, "this core cannot answer DNS queries");
  EXPECT_TRUE(d.Totals().error().Is(core::kNotRunning));
  EXPECT_TRUE(d.Connections().error().Is(core::kNotRunning));
  EXPECT_TRUE(d.ConnectionCount().error().Is(core::kNotRunning));
  EXPECT_TRUE(d.ClosedConnections(3).error().Is(core::kNotRunning));
  EXPECT_TRUE(d.CloseConnection("x").error().Is(core::kNotRunning));
  auto alive = d.URLTestAlive("x");
  EXPECT_FALSE(alive.alive);
  // known tells a missing answer apart from a member that was tested and found dead; alive is
  // false in both cases.
  EXPECT_FALSE(alive.known);
  auto rules = d.CheckRules("{}");
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->empty());
}

TEST(DualTest, LogPulls) {
  auto local = std::make_shared<FakeEngine>();
  auto remote = std::make_shared<FakeRemote>();
  FakeTime t(kT0);
  t.auto_advance = false;
  auto d = std::make_unique<Core>(local, remote, t.clock());
  std::mutex mu;
  std::vector<std::string> got;
  d->SetLogLevel("debug");
  d->SetLogSink([&](const core::LogLine& l) {
    std::lock_guard lock(mu);
    got.push_back(l.text);
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return got;
  };

  // In process: no pull at all.
  ASSERT_TRUE(t.Tick());
  EXPECT_TRUE(remote->pulls.empty());

  remote->Add(1, kT0 - 5s, "before the switch");
  ASSERT_TRUE(d->UseRemote(true));
  // Dated exactly at the switch instant and still expected, so the cut-off drops only lines that
  // are strictly older.
  remote->Add(2, kT0 + 1s, "after the switch");
  ASSERT_TRUE(t.Tick());
  EXPECT_EQ(seen(), std::vector<std::string>{"after the switch"});
  ASSERT_EQ(remote->pulls.size(), 1u);
  EXPECT_EQ(remote->pulls[0], (std::pair<std::int64_t, std::string>{0, "debug"}));

  remote->Add(3, kT0 + 2s, "three");
  ASSERT_TRUE(t.Tick());
  EXPECT_EQ(seen().back(), "three");
  EXPECT_EQ(remote->pulls.back().first, 2);

  // The helper restarts: a new ring, every line of it from the first.
  {
    // The boot id and the ring change under one lock, so that no pull can see the new id with the
    // old lines.
    std::lock_guard lock(remote->mu);
    remote->boot = "boot-two";
    remote->ring.clear();
  }
  // Both lines are dated long before the switch and must arrive all the same: the cut-off by time
  // does not apply to a ring that began after the helper restarted.
  remote->Add(1, kT0 - 100s, "new ring one");
  remote->Add(2, kT0 - 99s, "new ring two");
  ASSERT_TRUE(t.Tick());
  auto all = seen();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], "new ring one");
  EXPECT_EQ(all[3], "new ring two");
  EXPECT_EQ(remote->pulls.back().first, 0);

  // Clearing the sink ends the task at its next tick; a new sink starts another.
  d->SetLogSink(nullptr);
  // The ending task never sleeps again, so Tick needs this mark to return without waiting for its
  // 5 s limit.
  t.Ended();
  t.Tick();
  const auto pulls = remote->pulls.size();
  d->SetLogSink([&](const core::LogLine& l) {
    std::lock_guard lock(mu);
    got.push_back(l.text);
  });
  remote->Add(3, kT0 + 3s, "second task");
  // From here on sleeps no longer block, so the new task pulls without ticks. The loop below
  // therefore polls in real time, for up to 200 × 5 ms = 1 s.
  t.Release();
  for (int i = 0; i < 200 && seen().back() != "second task"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(seen().back(), "second task");
  EXPECT_GT(remote->pulls.size(), pulls);
  d->SetLogSink(nullptr);
  // Destroying the core joins its task while mu and got still exist; as they are declared after d,
  // they would otherwise go first.
  d.reset();
}

}  // namespace
}  // namespace ostrel::dual

namespace ostrel::dual {
namespace {

// The move to the helper lets the in-process connections finish there, and
// the first start after each move reports what the move kept or closed.
TEST(DualTest, MovesKeepOrReportConnections) {
  auto local = std::make_shared<DrainingEngine>();
  auto remote = std::make_shared<FakeRemote>();
  FakeTime t(kT0);
  Core d(local, remote, t.clock());
  // The helper's fake is no Reloader, so the limit can land only on the in-process engine.
  d.SetDrainTime(std::chrono::minutes(3));
  EXPECT_EQ(local->drain, std::chrono::minutes(3));
  local->running = true;
  ASSERT_TRUE(d.UseRemote(true));
  EXPECT_EQ(local->kept_stops, 1);
  EXPECT_EQ(local->stops, 0);
  ASSERT_TRUE(d.Start("{}"));
  // The current engine, the helper's fake, reports no outcome of its own, so the kept count of 2
  // must come from the move the core remembered.
  core::ReloadOutcome o = d.LastReload();
  EXPECT_TRUE(o.reloaded);
  EXPECT_FALSE(o.restarted);
  EXPECT_EQ(o.kept, 2);
  EXPECT_EQ(core::ReloadWords(d), "reloaded; 2 open connections kept, 0 closed");
  ASSERT_TRUE(d.Start("{}"));
  EXPECT_EQ(core::ReloadWords(d), "reloaded");  // the helper does not tell

  // Back: the helper's engine stops, and its connections with it.
  ASSERT_TRUE(d.UseRemote(false));
  ASSERT_TRUE(d.Start("{}"));
  // The move back closed the helper's connections instead of keeping them, so it is reported as a
  // restart.
  EXPECT_TRUE(d.LastReload().restarted);
}

}  // namespace
}  // namespace ostrel::dual
