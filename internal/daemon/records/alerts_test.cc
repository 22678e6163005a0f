/*
 * Drives the alert comparison, the connection closers and the tick loop against a fake engine.
 * Rig::Look does what one tick does: it takes a look, lets the watch compare it with the one
 * before, and returns just the event texts that this look added. The table tests run their steps
 * on one Rig, so a step depends on the state left by those above it and the order of rows matters.
 * Rig's clock never moves, which keeps all notifications of a test inside one throttle window.
 */
#include "internal/daemon/records/alerts.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace ostrel::daemon::records {
namespace {

// Implements the engine, its URL-test history and its connection statistics in one object, so code
// that is handed a core::Core can also reach the other two. The public fields are the script:
// tests set them between calls and read `closed` afterwards.
class FakeEngine : public core::Core, public core::URLTestHistory, public core::Stats {
 public:
  bool running = false;
  failure::Result<std::vector<core::GroupState>> groups = std::vector<core::GroupState>{};
  // std::less<> lets URLTestAlive search with a string_view without building a string.
  std::map<std::string, core::URLTestState, std::less<>> history;
  std::vector<core::Connection> conns;
  std::set<std::string> failing_close;
  std::vector<std::string> closed;

  failure::Status Check(std::string_view) override { return {}; }
  failure::Result<std::vector<core::GroupState>> Groups() override { return groups; }
  std::string Name() override { return "fake"; }
  bool Running() override { return running; }
  failure::Status Select(std::string_view, std::string_view) override { return {}; }
  failure::Status Start(std::string_view) override { return {}; }
  failure::Status Stop() override { return {}; }
  failure::Result<std::vector<core::Delay>> Test(const core::Context&, const std::vector<std::string>&,
                                                 std::string_view, std::chrono::nanoseconds) override {
    return std::vector<core::Delay>{};
  }
  std::string Version() override { return "0"; }
  core::URLTestState URLTestAlive(std::string_view tag) override {
    auto it = history.find(tag);
    // A tag without an entry gets the default state, which LineFailed must take as "not known
    // here" and then turn to the latency results.
    return it == history.end() ? core::URLTestState{} : it->second;
  }
  failure::Status CloseConnection(std::string_view id) override {
    // A refused close is not added to `closed`, so the list holds the successful ones in call
    // order.
    if (failing_close.contains(std::string(id))) return failure::Fail("no such connection");
    closed.emplace_back(id);
    return {};
  }
  failure::Result<std::vector<core::Connection>> Connections() override { return conns; }
  failure::Result<core::Traffic> Totals() override { return core::Traffic{}; }
};

core::GroupState Group(std::string name, std::string type, std::string now) {
  core::GroupState g;
  g.name = std::move(name);
  g.type = std::move(type);
  g.now = std::move(now);
  return g;
}

// The lambda given to `events` captures this, so a Rig must stay where it was built and not be
// copied or moved.
struct Rig {
  FakeEngine engine;
  bool tun = true;
  std::string helper = "ready";
  // Counts how often the helper state was asked for, since asking is meant to happen under certain
  // conditions only.
  int helper_asked = 0;
  std::map<std::string, core::Delay> latency;
  core::Instant t;
  EventLog events{[this] { return t; }};
  NoteStore notes;
  AlertWatch watch;

  // One look and its comparison; the texts of the events it recorded.
  std::vector<std::string> Look() {
    // The count before the look marks where new events begin. This holds while a test records
    // fewer than EventLog::kMax events, because trimming would shift the positions.
    const std::size_t before = events.Events(0).size();
    AlertLook look = LookForAlerts(engine, [this] { return tun; }, [this] {
      ++helper_asked;
      return helper;
    });
    watch.Compare(look, events, notes, [this](std::string_view name) {
      return LineFailed(engine, name, [this](std::string_view n, std::chrono::seconds within) -> std::optional<core::Delay> {
        // Pins the window LineFailed passes on to the lookup, the 600 seconds of
        // kLineFailedWindow.
        EXPECT_EQ(within, std::chrono::seconds(600));
        auto it = latency.find(std::string(n));
        // No entry means the line was never measured, which must not count as a failure.
        if (it == latency.end()) return std::nullopt;
        return it->second;
      });
    });
    std::vector<std::string> texts;
    auto all = events.Events(0);
    for (std::size_t i = before; i < all.size(); ++i) texts.push_back(all[i].text);
    return texts;
  }
};

using Texts = std::vector<std::string>;
// Spelled out in full, so a change of wording fails the test; the next two follow the header's
// constants.
const std::string kLost = "the Ostrel Helper stopped answering; enhanced mode is not working";
const std::string kAgain(kHelperAnswersAgain);
const std::string kStale(kHelperStale);

// Walks the helper through its states. A change is reported once, the first look with engine and
// TUN on has nothing to compare with, and the stale notice comes once per engine run: the second
// "outdated" gives only kAgain, while the one after the engine stopped gives kStale again.
TEST(Alerts, HelperLookByLook) {
  Rig r;
  r.engine.running = true;
  struct Step {
    const char* name;
    bool running;
    bool tun;
    const char* helper;
    Texts want;
  } steps[] = {
      {"first look after start only sets the baseline", true, true, "missing", {}},
      {"still missing: nothing", true, true, "missing", {}},
      {"answers again", true, true, "ready", {kAgain}},
      {"stops answering", true, true, "missing", {kLost}},
      {"stays silent: reported once", true, true, "missing", {}},
      {"outdated answers and is reported", true, true, "outdated", {kAgain, kStale}},
      {"lost again", true, true, "missing", {kLost}},
      {"outdated again: stale only once per run", true, true, "outdated", {kAgain}},
      {"tun off clears the baseline", true, false, "ready", {}},
      {"first look with tun again: no lost event", true, true, "missing", {}},
      {"engine stops", false, true, "ready", {}},
      {"first look after a restart, outdated: stale at once", true, true, "outdated", {kStale}},
  };
  for (const auto& s : steps) {
    r.engine.running = s.running;
    r.tun = s.tun;
    r.helper = s.helper;
    EXPECT_EQ(r.Look(), s.want) << s.name;
  }
  auto lost = r.events.Events(0);
  const auto coded = std::count_if(lost.begin(), lost.end(), [](const api::Event& e) { return e.code == "helper.lost"; });
  // The two losses are the "stops answering" and "lost again" rows. A "missing" on a first look is
  // not one.
  EXPECT_EQ(coded, 2);
  // Both losses carry the same time, so the second is recorded as an event but throttled as a
  // notification.
  EXPECT_EQ(r.notes.Notifications(0).recent.size(), 1u) << "the second loss is within the hour";
}

// Three looks, of which only the last has both the engine running and TUN on, so the helper is
// asked once.
TEST(Alerts, HelperStateAskedOnlyWhenRunningWithTun) {
  Rig r;
  r.engine.running = false;
  r.Look();
  r.engine.running = true;
  r.tun = false;
  r.Look();
  EXPECT_EQ(r.helper_asked, 0);
  r.tun = true;
  r.Look();
  EXPECT_EQ(r.helper_asked, 1);
}

TEST(Alerts, FailoverLookByLook) {
  Rig r;
  r.engine.running = true;
  // With TUN off no helper events mix with the group events under test.
  r.tun = false;
  // "dead" and "alive" are known to the history, the "cached-" names only to the latency results
  // and "unknown" to neither, which covers each way LineFailed can decide.
  r.engine.history["dead"] = {false, true};
  r.engine.history["alive"] = {true, true};
  r.latency["cached-bad"] = core::Delay{"cached-bad", 0, "timeout", ""};
  r.latency["cached-good"] = core::Delay{"cached-good", 120, "", ""};
  const std::string failover = "Auto: dead stopped answering; now on alive";
  struct Step {
    const char* name;
    bool running;
    std::vector<core::GroupState> groups;
    // Kept apart from an empty list: a failed Groups() call must leave the remembered members
    // alone. That is why the row after it still reports the move from cached-bad to cached-good.
    bool groups_fail;
    Texts want;
  } steps[] = {
      {"baseline", true, {Group("Auto", "url-test", "dead"), Group("Sel", "select", "dead")}, false, {}},
      {"moves away from a line the history says is down", true,
       {Group("Auto", "url-test", "alive"), Group("Sel", "select", "alive")}, false, {failover}},
      {"moves away from an alive line: nothing", true, {Group("Auto", "url-test", "cached-bad")}, false, {}},
      {"groups unavailable: the last look stays", true, {}, true, {}},
      {"unknown to the history, cached error", true, {Group("Auto", "url-test", "cached-good")}, false,
       {"Auto: cached-bad stopped answering; now on cached-good"}},
      {"unknown to the history, cached success", true, {Group("Auto", "url-test", "unknown")}, false, {}},
      {"unknown everywhere", true, {Group("Auto", "url-test", "dead")}, false, {}},
      {"engine stops", false, {}, false, {}},
      {"first look after restart has no previous member", true, {Group("Auto", "url-test", "alive")}, false, {}},
      {"empty chosen member is skipped", true, {Group("Auto", "url-test", "")}, false, {}},
      {"and gives no previous member", true, {Group("Auto", "url-test", "cached-good")}, false, {}},
  };
  for (const auto& s : steps) {
    r.engine.running = s.running;
    if (s.groups_fail) {
      // The fake returns this error as its Groups() result, although the engine counts as running.
      r.engine.groups = std::unexpected(failure::Error{"", "groups: core is not running", {}});
    } else {
      r.engine.groups = s.groups;
    }
    EXPECT_EQ(r.Look(), s.want) << s.name;
  }
  auto all = r.events.Events(0);
  // Two events in eleven rows. "Sel" makes the same move from dead to alive as "Auto" but is no
  // url-test group, and the move after the restart has no previous member to blame.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, "group.failover");
  EXPECT_EQ(all[0].kind, "select");
  EXPECT_EQ(all[0].args, (api::Args{{"group", "Auto"}, {"from", "dead"}, {"to", "alive"}}));
}

// The filter matches "a" and "c", but closing "c" fails, so the count is 1 and only "a" is listed
// as closed.
TEST(Alerts, CloseConns) {
  FakeEngine e;
  int asked = 0;
  auto all = [&](const core::Connection&) {
    ++asked;
    return true;
  };
  e.conns = {core::Connection{.id = "a", .host = "x.example"}, core::Connection{.id = "b", .host = "y.example"},
             core::Connection{.id = "c", .host = "x.example"}};
  EXPECT_EQ(CloseConns(e, all), 0);
  EXPECT_EQ(asked, 0) << "a stopped engine is not asked";
  e.running = true;
  e.failing_close = {"c"};
  EXPECT_EQ(CloseConns(e, [](const core::Connection& c) { return c.host == "x.example"; }), 1);
  EXPECT_EQ(e.closed, (std::vector<std::string>{"a"}));
}

// An engine without its own form of the call gets the listing one: it
// closes what passes through the group but not through the member, and
// counts only the closes that worked.
TEST(Alerts, CloseThroughFallsBackToOneByOne) {
  // Asked to close what runs through "Main" but not "n2": "a" and "d" go, "d" showing that the
  // group may sit anywhere in the chain. "b" uses n2, "c" never passes Main, "f" has no chain, and
  // "e" matches but fails to close, which leaves 2.
  FakeEngine e;
  e.conns = {core::Connection{.id = "a", .chain = {"Main", "n1"}}, core::Connection{.id = "b", .chain = {"Main", "n2"}},
             core::Connection{.id = "c", .chain = {"Side", "n1"}}, core::Connection{.id = "d", .chain = {"Outer", "Main", "n1"}},
             core::Connection{.id = "e", .chain = {"Main", "n1"}}, core::Connection{.id = "f"}};
  EXPECT_EQ(CloseThrough(e, "Main", "n2"), 0) << "a stopped engine is not asked";
  EXPECT_TRUE(e.closed.empty());
  e.running = true;
  e.failing_close = {"e"};
  EXPECT_EQ(CloseThrough(e, "Main", "n2"), 2);
  EXPECT_EQ(e.closed, (std::vector<std::string>{"a", "d"}));
}

TEST(Alerts, WatchRunsAtEveryTick) {
  int ticks = 0, checks = 0;
  // The ticker answers true three times and false on the fourth call, which ends the loop without
  // another check.
  WatchAlerts(core::Context(), [&] { ++checks; }, [&](const core::Context&) { return ++ticks <= 3; });
  EXPECT_EQ(checks, 3);

  core::Context ctx = core::Context().WithCancel();
  checks = 0;
  // Here the check itself cancels the context, so the next call of the ticker ends the loop after
  // a single check.
  WatchAlerts(ctx, [&] {
    ++checks;
    ctx.Cancel();
  }, [](const core::Context& c) { return !c.Done(); });
  EXPECT_EQ(checks, 1);

  // The real ticker ends at once on a cancelled context.
  core::Context gone = core::Context().WithCancel();
  gone.Cancel();
  auto ticker = IntervalTicker(kAlertInterval);
  EXPECT_FALSE(ticker(gone));
  core::Context later = core::Context().WithCancel();
  // The cancel comes from another thread and may land before or during the wait. Either way the
  // ticker must answer false and not sit out its 15 seconds, after which it would answer true.
  std::thread canceller([&] { later.Cancel(); });
  EXPECT_FALSE(ticker(later));
  canceller.join();
}

}  // namespace
}  // namespace ostrel::daemon::records
