/*
 * Checks how a Sampler turns connection counters into byte growth and how a Store keeps that
 * growth by app, line and device under day and hour keys. The sampler tests feed made-up listings
 * and closed records and read the day's totals back. The file tests save with one Store and read
 * with a second, so what they compare has been through disk. The keys follow the local time zone,
 * so it is set to UTC before the tests start.
 */
#include "internal/daemon/usage/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/tree/tree.h"

namespace ostrel::daemon::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every key below is read in UTC.
const bool kUTC = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

core::Instant At(int y, unsigned m, unsigned d, int h = 12) {
  using namespace std::chrono;
  return core::Instant(system_clock::time_point(sys_days{year{y} / month{m} / day{d}} + hours{h}));
}

// The defaults lead to the app curl and the line JP 01, the last entry of the chain, and the
// loopback source yields no device. up and down are running totals.
core::Connection Conn(std::string id, std::int64_t up, std::int64_t down, std::string process = "/usr/bin/curl") {
  core::Connection c;
  c.id = std::move(id);
  c.upload = up;
  c.download = down;
  c.process = std::move(process);
  c.chain = {"Proxy", "JP 01"};
  c.inbound = "mixed/mixed-in";
  c.source_ip = "127.0.0.1";
  return c;
}

// A missing day or app gives a zero pair, so this cannot tell an absent entry from a zero count.
Pair AppBytes(const Store& s, std::string_view day, std::string_view app) {
  Pair p;
  s.ReadDays([&](const Buckets& days) {
    auto b = days.find(day);
    if (b == days.end()) return;
    if (auto it = b->second.apps.find(app); it != b->second.apps.end()) p = it->second;
  });
  return p;
}

using Conns = std::vector<core::Connection>;
}  // namespace

// Stands outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup, which does not look into a nested unnamed namespace. With it a failed comparison shows
// both counts.
void PrintTo(const Pair& p, std::ostream* os) { *os << "{up " << p.up << ", down " << p.down << "}"; }

namespace {

// One sample: what the engine showed and what the history delivered.
struct Step {
  bool running = true;
  std::optional<Conns> live;             // none: the listing failed
  // The default is a poll that succeeded without records, unlike live, whose default is a failure.
  std::optional<Conns> closed = Conns{};  // none: the poll failed
  Pair want;                              // the day's count after it
};

// The expected pair is the day's running total, not the step's growth. When a counter goes from
// 1000 back to 800 and then to 1200, only 200 is added, since growth is taken from the largest
// pair seen. A stopped engine drops that memory: 1000 before and 300 after make 1300.
TEST(Sampler, EveryByteOnce) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Where a connection closes between listing and poll, one sample carries it twice, as 1000/1000
  // live and 1200/1100 closed. The closed record adds only the missing 200 and 100.
  const Case cases[] = {
      {"first sample counts all, then the growth",
       {{.live = Conns{Conn("a", 1000, 5000)}, .want = {1000, 5000}},
        {.live = Conns{Conn("a", 1500, 5000)}, .want = {1500, 5000}}}},
      {"counters going back add nothing and keep the larger pair",
       {{.live = Conns{Conn("a", 1000, 5000)}, .want = {1000, 5000}},
        {.live = Conns{Conn("a", 800, 4000)}, .want = {1000, 5000}},
        {.live = Conns{Conn("a", 1200, 5000)}, .want = {1200, 5000}}}},
      {"closed between samples: counted once from its record",
       {{.live = Conns{}, .closed = Conns{Conn("a", 3000, 6000)}, .want = {3000, 6000}},
        {.live = Conns{}, .want = {3000, 6000}}}},
      {"seen live, then closed: the rest",
       {{.live = Conns{Conn("a", 1000, 1000)}, .want = {1000, 1000}},
        {.live = Conns{}, .closed = Conns{Conn("a", 2500, 3000)}, .want = {2500, 3000}}}},
      {"closed between the listing and the poll of one sample",
       {{.live = Conns{Conn("a", 1000, 1000)}, .closed = Conns{Conn("a", 1200, 1100)}, .want = {1200, 1100}},
        {.live = Conns{}, .want = {1200, 1100}}}},
      {"a failed poll keeps the pair until the closed record comes",
       {{.live = Conns{Conn("a", 1000, 1000)}, .want = {1000, 1000}},
        {.live = Conns{}, .closed = std::nullopt, .want = {1000, 1000}},
        {.live = Conns{}, .closed = Conns{Conn("a", 1500, 1500)}, .want = {1500, 1500}}}},
      {"a failed listing keeps every pair",
       {{.live = Conns{Conn("a", 1000, 1000)}, .want = {1000, 1000}},
        {.live = std::nullopt, .want = {1000, 1000}},
        {.live = Conns{Conn("a", 1200, 1000)}, .want = {1200, 1000}}}},
      {"vanished without a record: later bytes are lost, none counted twice",
       {{.live = Conns{Conn("a", 1000, 1000)}, .want = {1000, 1000}},
        {.live = Conns{}, .want = {1000, 1000}},
        {.live = Conns{Conn("b", 10, 10)}, .want = {1010, 1010}}}},
      {"engine stopped: pairs forgotten, a restart counts anew",
       {{.live = Conns{Conn("a", 1000, 1000)}, .want = {1000, 1000}},
        {.running = false, .live = std::nullopt, .want = {1000, 1000}},
        {.live = Conns{Conn("a", 300, 300)}, .want = {1300, 1300}}}},
  };
  const core::Instant t = At(2026, 12, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids repeat across the cases and a Sampler remembers them, so each case needs fresh objects.
    Store store;
    Sampler sampler;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& st = c.steps[i];
      sampler.Sample(
          t,
          [&] {
            Sampler::Input in{.running = st.running, .live = st.live};
            // An empty list and a failed poll must stay different: after a failure the closed
            // record may still come, so the remembered pair has to be kept.
            if (st.closed) {
              in.closed = *st.closed;
            } else {
              in.closed = std::unexpected(failure::Error{.message = "history: timeout"});
            }
            return in;
          },
          store);
      EXPECT_EQ(AppBytes(store, "2026-12-01", "curl"), st.want);
    }
  }
}

TEST(Sampler, NamesAndDevices) {
  Store store;
  Sampler sampler;
  core::Connection bare = Conn("a", 10, 20, "");
  bare.chain.clear();
  core::Connection lan = Conn("b", 5, 5, "/opt/apps/Tool.exe");
  lan.source_ip = "192.168.1.20";
  core::Connection mac = Conn("c", 1, 1, "/Applications/Safari.app/Contents/MacOS/Safari");
  // The IPv4-mapped form of lan's address. The device table must still hold 5/5 from lan alone,
  // while the line JP 01 takes both connections and reaches 6/6.
  mac.source_ip = "::ffff:192.168.1.20";
  mac.inbound = "tun/tun-in";  // not a device without router mode
  sampler.Sample(
      At(2026, 12, 1), [&] { return Sampler::Input{.running = true, .live = Conns{bare, lan, mac}}; }, store);
  store.ReadDays([](const Buckets& days) {
    const Bucket& b = days.at("2026-12-01");
    EXPECT_EQ(b.apps.at("Other"), (Pair{10, 20}));
    EXPECT_EQ(b.apps.at("Tool"), (Pair{5, 5}));
    EXPECT_EQ(b.apps.at("Safari"), (Pair{1, 1}));
    EXPECT_EQ(b.vias.at("Other"), (Pair{10, 20}));
    EXPECT_EQ(b.vias.at("JP 01"), (Pair{6, 6}));
    ASSERT_EQ(b.devices.size(), 1u);
    EXPECT_EQ(b.devices.at("192.168.1.20"), (Pair{5, 5}));
  });
}

// A connection's names are remembered between samples; what they came from
// changing (its chain once dialled, this computer's addresses) names the
// next bytes anew.
TEST(Sampler, RememberedNamesFollowChanges) {
  // The totals 10, 30, 100 and 101 mean growth of 10, 20, 70 and 1. Other takes the first 10 and
  // JP 01 the remaining 91. The device stops at 10 + 20 = 30 once its address is in own, and wget
  // gets just the last byte.
  Store store;
  Sampler sampler;
  core::Connection c = Conn("a", 10, 10);
  c.source_ip = "192.168.1.20";
  c.chain.clear();
  AddrSet own;
  auto sample = [&] {
    sampler.Sample(
        At(2026, 12, 1), [&] { return Sampler::Input{.running = true, .live = std::vector{c}, .own = own}; }, store);
  };
  sample();
  c.chain = {"Proxy", "JP 01"};
  c.upload = c.download = 30;
  sample();
  own.insert(*ClientIP("192.168.1.20"));  // the address is now this computer's own
  c.upload = c.download = 100;
  sample();
  c.process = "/usr/bin/wget";
  c.upload = c.download = 101;
  sample();
  store.ReadDays([](const Buckets& days) {
    const Bucket& b = days.at("2026-12-01");
    EXPECT_EQ(b.vias.at("Other"), (Pair{10, 10}));
    EXPECT_EQ(b.vias.at("JP 01"), (Pair{91, 91}));
    EXPECT_EQ(b.devices.at("192.168.1.20"), (Pair{30, 30}));
    EXPECT_EQ(b.devices.size(), 1u);
    EXPECT_EQ(b.apps.at("curl"), (Pair{100, 100}));
    EXPECT_EQ(b.apps.at("wget"), (Pair{1, 1}));
  });
}

// A day's table holds 100 named apps. A later name is added to Other, while a known one keeps
// counting, so app0 reaches 2 and the size is 100 names plus Other. A count without positive bytes
// leaves no entry.
TEST(Store, CapsSendNewNamesToOther) {
  Store store;
  for (int i = 0; i < 100; ++i) store.CountAt("2026-12-01", "2026-12-01T10", "app" + std::to_string(i), "v", 1, 0);
  store.CountAt("2026-12-01", "2026-12-01T10", "late", "v", 7, 0);
  store.CountAt("2026-12-01", "2026-12-01T10", "app0", "v", 1, 0);
  store.CountAt("2026-12-01", "", "none", "v", 0, -5);  // nothing to count
  store.ReadDays([](const Buckets& days) {
    const Table& apps = days.at("2026-12-01").apps;
    EXPECT_EQ(apps.size(), 101u);
    EXPECT_EQ(apps.at("Other").up, 7);
    EXPECT_EQ(apps.at("app0").up, 2);
    EXPECT_FALSE(apps.contains("late"));
    EXPECT_FALSE(apps.contains("none"));
  });
  // The hour bucket fills at 50.
  auto series = store.Series(At(2026, 12, 1), "app", "today", 50, {}, {});
  // Guards back() below. app0 to app49 take the hour's 50 places, app50 to app99 send 50 bytes to
  // Other, and late adds 7.
  ASSERT_FALSE(series.items.empty());
  EXPECT_EQ(series.items.back().name, "Other");
  EXPECT_EQ(series.items.back().up, 50 + 7);
}

// Gives each file test its own directory; the process id and test name in the path keep parallel
// runs apart. path_ is just a name until something writes the file.
class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("usage-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "stats.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

// With now on 2026-12-01, 90 days back is 2026-09-02, which is dropped, and 89 is 2026-09-03,
// which stays. Day and hour keys are separate arguments: both curl counts add up to today's 8/10
// although their hours lie on the two days before.
TEST_F(StoreFile, SavesLoadsAndPrunes) {
  const core::Instant now = At(2026, 12, 1, 15);
  {
    Store s;
    s.Load(path_);
    EXPECT_TRUE(s.Save(now));
    EXPECT_FALSE(fs::exists(path_)) << "nothing counted, nothing written";
    s.CountAt(DayKeyBefore(now, 90), "", "old", "v", 1, 1);
    s.CountAt(DayKeyBefore(now, 89), "", "kept", "v", 2, 2);
    s.CountAt(DayKey(now), DayKeyBefore(now, 2) + "T23", "curl", "JP 01", 3, 4, "192.168.1.9");
    s.CountAt(DayKey(now), DayKeyBefore(now, 1) + "T00", "curl", "JP 01", 5, 6);
    ASSERT_TRUE(s.Save(now));
  }
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  Store s;
  s.Load(path_);
  s.ReadDays([&](const Buckets& days) {
    EXPECT_FALSE(days.contains(DayKeyBefore(now, 90)));
    EXPECT_TRUE(days.contains(DayKeyBefore(now, 89)));
    EXPECT_EQ(days.at("2026-12-01").apps.at("curl"), (Pair{8, 10}));
    EXPECT_EQ(days.at("2026-12-01").devices.at("192.168.1.9"), (Pair{3, 4}));
  });
  // Yesterday's hours stay, the day before's go.
  auto series = s.Series(now, "app", "today", 10, {}, {});
  EXPECT_EQ(series.buckets.size(), 24u);
  // A series of 24 buckets does not tell which hours the file holds, so the keys are read through
  // SQLite. As text they sort in time order: yesterday's 2026-11-30T00 is there, the T23 hour of
  // 2026-11-29 was pruned.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT DISTINCT bucket FROM usage ORDER BY bucket", -1, &q, nullptr), SQLITE_OK);
  std::vector<std::string> keys;
  while (sqlite3_step(q) == SQLITE_ROW) keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close(db);
  EXPECT_THAT(keys, testing::ElementsAre(DayKeyBefore(now, 89), "2026-11-30T00", "2026-12-01"));
}

TEST_F(StoreFile, UnreadableFileGivesAnEmptyStoreAndIsReplaced) {
  { std::ofstream(path_) << "not a database at all, just text that is long enough to be a header\n"; }
  // Load reports nothing for a file that is no database. The second store below shows that Save
  // replaced it.
  Store s;
  s.Load(path_);
  EXPECT_TRUE(s.Report(At(2026, 12, 1), 30).days.empty());
  s.CountAt("2026-12-01", "", "curl", "v", 1, 2);
  ASSERT_TRUE(s.Save(At(2026, 12, 1)));
  Store again;
  again.Load(path_);
  EXPECT_EQ(AppBytes(again, "2026-12-01", "curl"), (Pair{1, 2}));
}

TEST_F(StoreFile, FailedWriteKeepsTheChanges) {
  Store s;
  // The parent directory is missing, so the first Save fails. Nothing is counted between the two
  // saves, so the second can write curl only if the failed one kept it as unsaved.
  s.Load((dir_ / "missing" / "stats.db").string());
  s.CountAt("2026-12-01", "", "curl", "v", 1, 2);
  EXPECT_FALSE(s.Save(At(2026, 12, 1)));
  fs::create_directories(dir_ / "missing");
  EXPECT_TRUE(s.Save(At(2026, 12, 1)));
  Store again;
  again.Load((dir_ / "missing" / "stats.db").string());
  EXPECT_EQ(AppBytes(again, "2026-12-01", "curl"), (Pair{1, 2}));
}

// A writer killed at any moment leaves a file that opens whole, holding one
// of the states it committed: every app of the bucket counted alike.
TEST_F(StoreFile, KilledMidWriteLoadsTheLastCommittedState) {
  // The child inherits path_ and stays in its loop until killed, so the rest is run by the parent
  // alone. Each round adds 1 to all 100 apps before saving; unequal counts afterwards would mean
  // that half a save was read.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Store s;
    s.Load(path_);
    for (;;) {
      // 100 names just fill the day's table, so none goes to Other and the later size check
      // expects 100.
      for (int a = 0; a < 100; ++a) s.CountAt("2026-12-01", "2026-12-01T10", "app" + std::to_string(a), "v", 1, 1);
      (void)s.Save(At(2026, 12, 1));
    }
  }
  // Wait until a few saves went through, then kill it wherever it is.
  for (int i = 0; i < 500 && (!fs::exists(path_ + "-wal") || fs::file_size(path_ + "-wal") < 200000); ++i) {
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  // Once waitpid returns the child is gone, and its file locks with it, before the database is
  // opened below.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
  sqlite3_finalize(q);
  sqlite3_close(db);

  Store s;
  s.Load(path_);
  s.ReadDays([](const Buckets& days) {
    ASSERT_TRUE(days.contains("2026-12-01"));
    const Table& apps = days.at("2026-12-01").apps;
    ASSERT_EQ(apps.size(), 100u);
    const Pair first = apps.begin()->second;
    EXPECT_GT(first.up, 0);
    for (const auto& [name, p] : apps) EXPECT_EQ(p, first) << name;
  });
}

// Months also take days older than the window: 2026-10-20 is outside the 30 days and still gives
// 2026-10. On 2026-12-02 up is 5 + 4 + 1 = 10 and down 5 + 6 = 11; December adds the next day's
// byte to reach 11 up.
TEST(Report, DaysMonthsAndOrder) {
  Store s;
  const core::Instant now = At(2026, 12, 3);
  EXPECT_EQ(tree::WriteJSON(tree::Encode(s.Report(now, 30), tree::Form::kJSON)), R"({"days":[],"months":[]})");
  s.CountAt("2026-10-20", "", "old", "v", 100, 0);
  s.CountAt("2026-12-02", "", "b", "x", 5, 5);
  s.CountAt("2026-12-02", "", "a", "x", 4, 6);
  s.CountAt("2026-12-02", "", "c", "x", 1, 0);
  s.CountAt("2026-12-03", "", "a", "y", 1, 1, "10.0.0.2");
  const api::Usage one = s.Report(now, 1);
  ASSERT_EQ(one.days.size(), 1u);
  EXPECT_EQ(one.days[0].date, "2026-12-03");
  const api::Usage u = s.Report(now, 30);
  ASSERT_EQ(u.days.size(), 2u);
  const api::UsageDay& d = u.days[0];
  ASSERT_EQ(d.apps.size(), 3u);
  EXPECT_EQ(d.apps[0].name, "a");  // 10 bytes like b: by name
  EXPECT_EQ(d.apps[1].name, "b");
  EXPECT_EQ(d.up, 10);
  EXPECT_EQ(d.down, 11);
  ASSERT_EQ(u.months.size(), 2u);
  EXPECT_EQ(u.months[0].date, "2026-10");  // before the window, still a month
  EXPECT_EQ(u.months[1].date, "2026-12");
  EXPECT_EQ(u.months[1].up, 11);
  EXPECT_EQ(u.months[1].devices.size(), 1u);
}

// The apps carry 100 to 111 bytes. With top 10, app0 and app1 join the stored Other: 100 + 101 + 3
// = 204. The 7d range starts on 2026-11-27, so 2026-12-01 has index 4 and holds the 3.
TEST(Report, SeriesTopOtherAndDevices) {
  Store s;
  const core::Instant now = At(2026, 12, 3);
  for (int i = 0; i < 12; ++i) s.CountAt("2026-12-03", "", "app" + std::to_string(i), "v", 100 + i, 0);
  s.CountAt("2026-12-01", "", "Other", "v", 3, 0);
  api::UsageSeries top = s.Series(now, "app", "7d", 10, {}, {});
  EXPECT_EQ(top.buckets.front(), "2026-11-27");
  EXPECT_EQ(top.buckets.back(), "2026-12-03");
  ASSERT_EQ(top.items.size(), 11u);
  EXPECT_EQ(top.items[0].name, "app11");
  EXPECT_TRUE(top.items[10].other);
  EXPECT_EQ(top.items[10].up, 100 + 101 + 3);
  EXPECT_EQ(top.items[10].series[4].up, 3);
  EXPECT_EQ(top.up, 12 * 100 + 66 + 3);

  Store dev;
  const AddrSet own = {*netaddr::Addr::Parse("192.168.1.2")};
  for (const char* name : {"192.168.1.2", "127.0.0.1", "laptop", "192.168.1.7", "Other"}) {
    dev.CountAt("2026-12-03", "", "curl", "v", 1, 1, name);
  }
  api::UsageSeries d = dev.Series(now, "device", "30d", 10, {{"192.168.1.7", "Pixel"}}, own);
  EXPECT_EQ(d.buckets.size(), 30u);
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].name, "192.168.1.7");
  EXPECT_EQ(d.items[0].label, "Pixel");
  EXPECT_TRUE(d.items[1].other);
  EXPECT_EQ(d.up, 2);

  // Without data the total still has an entry for each of the 24 hours.
  api::UsageSeries empty = Store().Series(now, "line", "today", 10, {}, {});
  EXPECT_EQ(empty.total.size(), 24u);
  EXPECT_TRUE(empty.items.empty());
}

}  // namespace
}  // namespace ostrel::daemon::usage
