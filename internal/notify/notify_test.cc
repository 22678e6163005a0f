/*
 * Tests Decide against a fixed history of sent notifications, and checks the rule table against
 * the known categories. Times are minutes from one base instant made by Minute, and the history
 * sits at minute 0, so a case's minute is also the time since the last notification. No test
 * depends on another, as Decide gets all its state through its arguments.
 */
#include "internal/notify/notify.h"

#include <gtest/gtest.h>

namespace ostrel::notify {
namespace {

using namespace std::chrono_literals;

// The base is arbitrary to these tests, since Decide only looks at the difference between two
// instants.
core::Instant Minute(int m) {
  core::Instant t;
  t.at = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1767000000) + std::chrono::minutes(m));
  return t;
}

TEST(Decide, RulesSwitchesAndThrottle) {
  const std::map<std::string, bool> failover_on = {{"failover", true}};
  const std::map<std::string, bool> subs_off = {{"subscription", false}};
  // Throttle keys as Decide builds them, the code and then its argument values; a key in any other
  // form would never match.
  const std::map<std::string, core::Instant> sent = {
      {"sub.expiring|A", Minute(0)},
      {"group.failover|G", Minute(0)},
      {"update.available|v2", Minute(0)},
  };
  struct Case {
    const char* name;
    // Null means that no switches are saved, so the category default applies.
    const std::map<std::string, bool>* settings;
    int minute;
    const char* code;
    api::Args args;
    bool want;
    // An empty key in a refused case means the key is not checked.
    const char* key;
    const char* category;
    const char* page;
  } cases[] = {
      {"subscription on by default, new key", nullptr, 5, "sub.expiring", {{"name", "B"}}, true,
       "sub.expiring|B", "subscription", "subscriptions"},
      {"same subscription 30 minutes later", nullptr, 30, "sub.expiring", {{"name", "A"}}, false,
       "sub.expiring|A", "", ""},
      {"exactly one hour later notifies", nullptr, 60, "sub.expiring", {{"name", "A"}}, true, "sub.expiring|A",
       "subscription", "subscriptions"},
      {"saved switch turns a default-on category off", &subs_off, 90, "sub.expired", {{"name", "A"}}, false,
       "", "", ""},
      {"failover off by default", nullptr, 90, "group.failover", {{"group", "H"}}, false, "", "", ""},
      {"failover switched on, other group", &failover_on, 10, "group.failover",
       {{"group", "H"}, {"from", "a"}, {"to", "b"}}, true, "group.failover|H", "failover", "locations"},
      {"failover switched on, throttled group", &failover_on, 10, "group.failover", {{"group", "G"}}, false,
       "group.failover|G", "", ""},
      {"key joins the four arguments in order", nullptr, 0, "temp.expired",
       {{"subject", "s"}, {"version", "v"}, {"name", "n"}, {"group", ""}}, false, "", "", ""},
      {"update key carries the version", nullptr, 61, "update.available", {{"version", "v2"}}, true,
       "update.available|v2", "update", "whats-new"},
      {"code without a rule", nullptr, 0, "group.selected", {{"group", "G"}}, false, "", "", ""},
      {"empty code", nullptr, 0, "", {}, false, "", "", ""},
      {"helper lost", nullptr, 0, "helper.lost", {}, true, "helper.lost", "enhanced", "home"},
  };
  for (const auto& c : cases) {
    const auto d = Decide(c.settings, sent, Minute(c.minute), "start", "text", c.code, c.args);
    EXPECT_EQ(d.notify, c.want) << c.name;
    if (c.want || std::string_view(c.key).size() > 0) EXPECT_EQ(d.key, c.key) << c.name;
    // A refused decision returns before its note is filled, so there is nothing more to compare.
    if (!c.want) continue;
    EXPECT_EQ(d.note.category, c.category) << c.name;
    EXPECT_EQ(d.note.page, c.page) << c.name;
    EXPECT_EQ(d.note.code, c.code) << c.name;
    EXPECT_EQ(d.note.args, c.args) << c.name;
    EXPECT_EQ(d.note.text, "text") << c.name;
    EXPECT_EQ(d.note.time, Minute(c.minute)) << c.name;
    // Decide leaves the id unset for its caller.
    EXPECT_EQ(d.note.id, 0) << c.name;
  }
}

TEST(Decide, TemporaryKeyOrder) {
  // The table above has this event with the category off, where no key is built. Switching it on
  // shows the order name, group, version, subject, whatever order the arguments are given in.
  const std::map<std::string, bool> on = {{"temporary", true}};
  const auto d = Decide(&on, {}, Minute(0), "rules", "t", "temp.expired",
                        {{"subject", "s"}, {"version", "v"}, {"name", "n"}, {"group", ""}});
  EXPECT_TRUE(d.notify);
  EXPECT_EQ(d.key, "temp.expired|n|v|s");
}

TEST(Decide, EveryRuleHasAKnownCategory) {
  // Adding or removing a rule means changing this count as well.
  EXPECT_EQ(NotifyRules().size(), 14u);
  for (const auto& [code, rule] : NotifyRules()) {
    // A misspelt category would not fail in Decide: it would have no default and stay off unless a
    // switch was saved under that same name.
    EXPECT_TRUE(api::NotificationDefault(rule.category).has_value()) << code;
  }
}

}  // namespace
}  // namespace ostrel::notify
