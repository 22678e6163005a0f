/*
 * Checks the plan functions table by table: headers in, usage, interval, alert word, API record
 * and notification out. The time is passed in as an argument, so cases are laid out around one
 * fixed noon and need no clock. Tests whose texts carry a local date run in a fixture that pins
 * the zone. The last test hands the returned word back into the next call, because NextAlert
 * learns the earlier word from its caller.
 */
#include "internal/daemon/subscriptions/usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace ostrel::daemon::subscriptions {
namespace {

using namespace std::chrono_literals;

core::Instant At(std::int64_t unix_seconds) { return core::Instant(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))); }

// 2026-01-31T12:00:00Z: the same calendar day in every zone from -11 to +11.
constexpr std::int64_t kJan31Noon = 1769860800;

// A bad value drops its own key, and the answer is none once no key is left, as with "expire=0"
// alone. The upper bound is inclusive and exact: 2^62 passes while 2^62 + 1 is refused, although
// both become the same number once rounded to a double. An expiry of 1e18 is held at 9223372036,
// the last whole second that fits 64-bit nanoseconds.
TEST(ParseUserinfo, Table) {
  struct Case {
    const char* header;
    std::optional<SubUsage> want;
  } cases[] = {
      {"upload=1024; download=2048; total=10240; expire=1767225600",
       SubUsage{1024, 2048, 10240, At(1767225600)}},
      {" Upload = 5 ; TOTAL=1e3", SubUsage{5, 0, 1000, std::nullopt}},
      {"download=12.9", SubUsage{0, 12, 0, std::nullopt}},
      {"upload=+7;download=2.5E1", SubUsage{7, 25, 0, std::nullopt}},
      {"upload=-1; total=abc; foo=3", std::nullopt},
      {"expire=0", std::nullopt},
      {"total=4611686018427387905", std::nullopt},  // 2^62 + 1
      {"total=4611686018427387904", SubUsage{0, 0, 4611686018427387904LL, std::nullopt}},
      {"total=inf; upload=nan; download=1e400", std::nullopt},
      {"upload=1 2; download=0x10; total=", std::nullopt},
      {"no equals sign at all", std::nullopt},
      {"", std::nullopt},
      {"total=10;total=20", SubUsage{0, 0, 20, std::nullopt}},
      {"upload=1;;=5;download", SubUsage{1, 0, 0, std::nullopt}},
      {"expire=1767225600.9", SubUsage{0, 0, 0, At(1767225600)}},
      {"expire=1e18", SubUsage{0, 0, 0, At(9223372036)}},  // the last second an Instant holds
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUserinfo(c.header), c.want) << c.header;
}

// "0s" and "" mean different things: 0.005 h is 18 s, a valid number that rounds down to no
// minutes, while "0", "8761" or "24h" are refused with the empty string. The upper bound of 8760
// itself is accepted.
TEST(ParseUpdateInterval, Table) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"24", "24h0m0s"},   {" 12 ", "12h0m0s"},   {"0.5", "30m0s"},  {"0.25", "15m0s"}, {"8760", "8760h0m0s"},
      {"1.5", "1h30m0s"},  {"0.005", "0s"},      {"0.0083333", "0s"},  {"1e1", "10h0m0s"},
      {"8761", ""},        {"0", ""},            {"-3", ""},        {"NaN", ""},        {"abc", ""},
      {"", ""},            {"inf", ""},          {"24h", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUpdateInterval(c.header), c.want) << c.header;
  // Whole minutes: 30.24 s rounds up, 1.5 min away from zero; 0.0083333 h
  // above is just under half a minute.
  EXPECT_EQ(ParseUpdateInterval("0.0084"), "1m0s");
  EXPECT_EQ(ParseUpdateInterval("0.025"), "2m0s");
}

// The limits count as reached: 50 + 40 of 100 is already low, exactly 604800 s ahead is already
// expiring, and an expiry equal to now has passed. In the case of the largest values, upload plus
// download is 2^63, one more than a signed 64-bit integer holds, so a plain sum would overflow.
TEST(SubAlert, Table) {
  const core::Instant now = At(kJan31Noon);
  const auto in = [&](std::chrono::seconds d) { return core::Instant(now.at + d); };
  struct Case {
    const char* name;
    SubUsage usage;
    const char* want;
  } cases[] = {
      {"90 % used is low", {50, 40, 100, std::nullopt}, "low"},
      {"89 % used is fine", {50, 39, 100, std::nullopt}, ""},
      {"all used is exhausted", {60, 40, 100, std::nullopt}, "exhausted"},
      {"no allowance known", {600, 400, 0, std::nullopt}, ""},
      {"7 days ahead is expiring", {0, 10, 100, in(604800s)}, "expiring"},
      {"7 days and a second ahead with 10 % used", {0, 10, 100, in(604801s)}, ""},
      {"expiry now has passed", {0, 0, 0, now}, "expired"},
      {"expired wins over exhausted", {100, 100, 100, in(-1s)}, "expired"},
      {"exhausted wins over expiring", {100, 0, 100, in(3600s)}, "exhausted"},
      {"expiring wins over low", {95, 0, 100, in(3600s)}, "expiring"},
      {"the largest values do not overflow", {1LL << 62, 1LL << 62, 1LL << 62, std::nullopt}, "exhausted"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubAlert(c.usage, now), c.want) << c.name;
}

// Days left round up, towards the future: 36 h is 1.5 days and gives 2, 12 h past is -0.5 and
// gives 0, 36 h past is -1.5 and gives -1. A plan with 0 days left can therefore be expired
// already; the alert word tells.
TEST(UsageInfo, Table) {
  const core::Instant now = At(kJan31Noon);
  const auto in = [&](std::chrono::hours d) { return core::Instant(now.at + d); };
  EXPECT_EQ(UsageInfo(std::nullopt, now), std::nullopt);
  struct Case {
    const char* name;
    SubUsage usage;
    api::SubscriptionUsage want;
  } cases[] = {
      {"no total", {5, 7, 0, std::nullopt}, {.upload = 5, .download = 7, .used = 12, .total = 0, .remaining = 0}},
      {"remaining", {10, 20, 100, std::nullopt},
       {.upload = 10, .download = 20, .used = 30, .total = 100, .remaining = 70}},
      {"overdrawn stays at 0 and is exhausted", {80, 40, 100, std::nullopt},
       {.upload = 80, .download = 40, .used = 120, .total = 100, .remaining = 0, .alert = "exhausted"}},
      {"36 hours ahead is 2 days", {0, 0, 0, in(36h)},
       {.expire = "2026-02-02T00:00:00Z", .days_left = 2, .alert = "expiring"}},
      {"12 hours past is 0 days", {0, 0, 0, in(-12h)}, {.expire = "2026-01-31T00:00:00Z", .days_left = 0, .alert = "expired"}},
      {"36 hours past is -1 days", {0, 0, 0, in(-36h)},
       {.expire = "2026-01-30T00:00:00Z", .days_left = -1, .alert = "expired"}},
      {"30 days ahead", {0, 0, 0, in(720h)}, {.expire = "2026-03-02T12:00:00Z", .days_left = 30}},
  };
  for (const auto& c : cases) EXPECT_EQ(UsageInfo(c.usage, now), c.want) << c.name;
}

// Dates are local; the zone is pinned for the test and put back after.
class LocalZone : public ::testing::Test {
 protected:
  // The old value is copied into a string before setenv, since the pointer from getenv may no
  // longer hold it afterwards. The C library takes up the new zone through tzset.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // None means TZ was not set at all, which TearDown restores by unsetting it; an empty value
  // would be a different setting.
  std::optional<std::string> saved_;
};

// The usage has an expiry in all four cases, so it is the alert word that decides whether a date
// appears. The 90% in the "low" text is fixed as well: this usage has used nothing.
TEST_F(LocalZone, SubAlertEventTexts) {
  const SubUsage u{0, 0, 100, At(kJan31Noon)};
  struct Case {
    const char* alert;
    Summary want;
  } cases[] = {
      {"expiring", {"sub.expiring", "Work: the plan expires on 2026-01-31", {{"name", "Work"}, {"date", "2026-01-31"}}}},
      {"expired", {"sub.expired", "Work: the plan expired on 2026-01-31", {{"name", "Work"}, {"date", "2026-01-31"}}}},
      {"exhausted", {"sub.exhausted", "Work: the plan has no data left", {{"name", "Work"}}}},
      {"low", {"sub.low", "Work: the plan has used 90% of its data", {{"name", "Work"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SubAlertEvent("Work", c.alert, u), c.want) << c.alert;
}

// One plan over successive downloads: each new word notifies once, the
// same word again nothing, a plan back in order clears the word silently.
TEST_F(LocalZone, AlertNotifiesOncePerChange) {
  const core::Instant now = At(kJan31Noon);
  const SubUsage steps[] = {
      {0, 91, 100, std::nullopt},   // low
      {0, 95, 100, std::nullopt},   // still low
      {0, 100, 100, std::nullopt},  // exhausted
      {0, 120, 100, std::nullopt},  // still exhausted
      {0, 0, 200, std::nullopt},    // renewed
      {0, 190, 200, std::nullopt},  // low again
  };
  std::string word;
  std::vector<std::string> notes, words;
  for (const auto& u : steps) {
    // The word goes in as the one already notified. 95 of 100 after 91 is "low" again and gives no
    // note; 0 of 200 clears the word, which is why 190 of 200 raises "low" a second time.
    AlertStep step = NextAlert("Work", word, u, now);
    if (step.note) notes.push_back(step.note->code);
    word = step.word;
    words.push_back(word);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"sub.low", "sub.exhausted", "sub.low"}));
  EXPECT_EQ(words, (std::vector<std::string>{"low", "low", "exhausted", "exhausted", "", "low"}));
}

}  // namespace
}  // namespace ostrel::daemon::subscriptions
