/*
 * Checks the two size limits, the event texts and their JSON form, and the path from a coded event
 * to a notification. Time comes from FakeClock, so the hour-long throttle and the time stamps are
 * exact and no test has to wait.
 */
#include "internal/daemon/records/events.h"

#include <gtest/gtest.h>

#include "internal/daemon/base/summary.h"

namespace ostrel::daemon::records {
namespace {

using namespace std::chrono_literals;

// Starts at a fixed instant so that JSON texts can be compared literally. The function from Fn
// reads this object at each call, so the clock must outlive the log that uses it.
struct FakeClock {
  core::Instant now;
  FakeClock() { now.at = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1767000000)); }
  InstantClock Fn() {
    return [this] { return now; };
  }
  void Advance(std::chrono::nanoseconds d) { now.at += d; }
};

// One event more than the limit: "event 0" falls out, and 1 to 300 remain, 299 seconds apart from
// first to last.
TEST(EventLog, KeepsTheNewest300) {
  FakeClock clock;
  EventLog log(clock.Fn());
  for (int i = 0; i < 301; ++i) {
    RecordEvent(log, "rules", "event %d", i);
    clock.Advance(1s);
  }
  auto all = log.Events(0);
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().text, "event 1");
  EXPECT_EQ(log.Events(300).size(), 300u);
  // A negative count means all events, as 0 does.
  EXPECT_EQ(log.Events(-4).size(), 300u);
  auto last = log.Events(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].text, "event 300");
  EXPECT_EQ(last[0].time.at - all.front().time.at, 299s);
}

TEST(EventLog, TextsCodesAndArguments) {
  FakeClock clock;
  EventLog log(clock.Fn());
  NoteStore notes;
  const auto plain = RecordEvent(log, "stop", "Ostrel stopped");
  // RecordEvent treats its text as a format. In "% d" the space is a flag and d the verb, so with
  // no value given the output has the MISSING mark followed by the remaining "one".
  const auto percent = RecordEvent(log, "stop", "100% done");
  const auto coded = RecordEventCode(log, notes, "start", "helper.lost", "text", {});
  // The code, text and arguments of a failover come from the same summary, so the three agree.
  const Summary s = Sum(kGroupFailover, "group", "G", "from", "a", "to", "b");
  const auto failover = RecordEventCode(log, notes, "select", s.code, s.text, s.args);
  EXPECT_EQ(plain.text, "Ostrel stopped");
  EXPECT_EQ(percent.text, "100%!d(MISSING)one") << "a format is read as one";
  EXPECT_EQ(api::JSON(plain), R"({"time":"2025-12-29T09:20:00Z","kind":"stop","text":"Ostrel stopped"})");
  EXPECT_EQ(api::JSON(coded), R"({"time":"2025-12-29T09:20:00Z","kind":"start","text":"text","code":"helper.lost"})");
  EXPECT_EQ(failover.args.at("from"), "a");
  EXPECT_EQ(log.Events(0).size(), 4u);
  // helper.lost is on by default; failover is off by default.
  auto n = notes.Notifications(0);
  ASSERT_EQ(n.recent.size(), 1u);
  EXPECT_EQ(n.recent[0].code, "helper.lost");
  EXPECT_EQ(n.recent[0].page, "home");
}

TEST(NoteStore, ThrottleAndSwitches) {
  FakeClock clock;
  EventLog log(clock.Fn());
  NoteStore notes;
  // Records one failover for the named group; the group is what tells the throttled series apart.
  auto failover = [&](const char* group) {
    const Summary s = Sum(kGroupFailover, "group", group, "from", "a", "to", "b");
    RecordEventCode(log, notes, "select", s.code, s.text, s.args);
  };
  failover("G");  // off by default: an event, no notification
  EXPECT_EQ(log.Events(0).size(), 1u);
  EXPECT_TRUE(notes.Notifications(0).recent.empty());

  // The answer shows the switch on, yet the event recorded above is not looked at again.
  auto set = notes.SetNotifications({{"failover", true}}, false);
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->answer.settings.at("failover"));
  EXPECT_EQ(set->save, (std::map<std::string, bool>{{"failover", true}}));
  EXPECT_TRUE(set->answer.recent.empty()) << "earlier events make no notification";

  // Offers at 0, 10 and 60 minutes for G, and one for H at 10. The G at 10 is suppressed; the one
  // at 60 passes because the hour counts from the first, not from the suppressed one.
  failover("G");
  clock.Advance(10min);
  failover("G");  // same group within the hour
  failover("H");  // another group at once
  clock.Advance(50min);
  failover("G");  // an hour after the first
  auto n = notes.Notifications(0);
  ASSERT_EQ(n.recent.size(), 3u);
  EXPECT_EQ(n.recent[0].args.at("group"), "G");
  EXPECT_EQ(n.recent[1].args.at("group"), "H");
  EXPECT_EQ(n.recent[2].args.at("group"), "G");
  // The suppressed event used up no id, so the numbers have no gap.
  EXPECT_EQ((std::vector<std::int64_t>{n.recent[0].id, n.recent[1].id, n.recent[2].id}),
            (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(n.recent[2].time.at - n.recent[0].time.at, 60min);

  // Only ids strictly above `since` are returned, while the switches of all nine categories come
  // with each answer.
  auto none = notes.Notifications(3);
  EXPECT_TRUE(none.recent.empty());
  EXPECT_EQ(none.settings.size(), 9u);
}

TEST(NoteStore, KeepsTheNewest50) {
  FakeClock clock;
  EventLog log(clock.Fn());
  NoteStore notes;
  for (int i = 0; i < 51; ++i) {
    // Each name differs, so the throttle does not hold these back although the clock stands still.
    // 51 notifications leave ids 2 to 51.
    const Summary s = Note("sub.expiring", "expiring", "name", "sub" + std::to_string(i));
    RecordEventCode(log, notes, "subscription", s.code, s.text, s.args);
  }
  auto n = notes.Notifications(0);
  ASSERT_EQ(n.recent.size(), 50u);
  EXPECT_EQ(n.recent.front().id, 2);
  EXPECT_EQ(n.recent.back().id, 51);
  EXPECT_EQ(notes.Notifications(50).recent.size(), 1u);
}

TEST(NoteStore, SetNotificationsChecksAndDryRun) {
  NoteStore notes;
  // One saved switch that differs from its default; the other categories must still show theirs.
  notes.LoadSettings(std::map<std::string, bool>{{"update", false}});
  auto before = notes.Notifications(0);
  EXPECT_FALSE(before.settings.at("update")) << "saved switch";
  EXPECT_TRUE(before.settings.at("backup")) << "default";
  EXPECT_EQ(api::JSON(before),
            R"({"settings":{"backup":true,"enhanced":true,"failover":false,"modules":true,"network":false,"smart":false,"subscription":true,"temporary":false,"update":false},"recent":[]})");

  // The valid "failover" sorts before the misspelt name, so this would reveal a store that applies
  // entries while still checking them.
  auto bad = notes.SetNotifications({{"failover", true}, {"failovr", true}}, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "bad_request");
  EXPECT_EQ(bad.error().message, "unknown notification category \"failovr\"");
  EXPECT_EQ(bad.error().suggestion,
            "categories: subscription, enhanced, update, failover, network, temporary, modules, smart, backup");
  EXPECT_FALSE(bad.error().retryable);
  EXPECT_FALSE(notes.Notifications(0).settings.at("failover")) << "nothing changed";

  auto dry = notes.SetNotifications({{"failover", true}, {"update", true}}, true);
  ASSERT_TRUE(dry.has_value());
  EXPECT_TRUE(dry->answer.settings.at("failover"));
  EXPECT_TRUE(dry->answer.settings.at("update"));
  // No map to save tells the caller to write nothing to the state.
  EXPECT_FALSE(dry->save.has_value());
  EXPECT_EQ(notes.Notifications(0).settings, before.settings);

  auto real = notes.SetNotifications({{"smart", true}}, false);
  ASSERT_TRUE(real.has_value());
  // The loaded "update" switch is still in the map to save, and nothing from the dry run has
  // slipped in.
  EXPECT_EQ(real->save, (std::map<std::string, bool>{{"smart", true}, {"update", false}}));
}

}  // namespace
}  // namespace ostrel::daemon::records
