/*
 * Checks the watchdog at three levels: its timing rules on a hand-set clock, the cutting of the
 * hang file, and dumps of real threads. Manual replaces the clock, the post queue and the report,
 * so a test decides when a tick happens and when the probe is answered. HangFileTest gives a test
 * a log path of its own and reads the file back whole. The tests with real threads rely on sleeps
 * for their order, so their durations must be changed together.
 */
#include "internal/appshell/watchdog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

namespace ostrel::appshell {
namespace {

using namespace std::chrono_literals;
using Clock = Watchdog::Clock;

// The callbacks keep a pointer to this object, so it must stay where it was built. Nothing runs by
// itself: time moves through at, and a probe waits in posted until AnswerAll.
struct Manual {
  Manual() {
    Watchdog::Options o;
    o.limit = 30s;
    o.gap = 10min;
    o.now = [this] { return start + at; };
    o.post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    o.report = [this](std::chrono::milliseconds w) { reports.push_back(w); };
    dog = std::make_unique<Watchdog>(std::move(o));
  }
  void TickAt(std::chrono::seconds t) {
    at = t;
    dog->Tick();
  }
  void AnswerAll() {
    for (auto& fn : posted) fn();
    posted.clear();
  }
  Clock::time_point start = Clock::now();
  std::chrono::seconds at{0};
  std::deque<std::function<void()>> posted;
  std::vector<std::chrono::milliseconds> reports;
  std::unique_ptr<Watchdog> dog;
};

TEST(WatchdogTest, OneReportPerHangAndTheGapBetweenReports) {
  Manual m;
  m.TickAt(0s);  // posts the probe
  ASSERT_EQ(m.posted.size(), 1u);
  for (auto t : {5s, 10s, 25s}) m.TickAt(t);
  EXPECT_TRUE(m.reports.empty());
  EXPECT_EQ(m.posted.size(), 1u);  // no second probe while one waits
  // The limit is inclusive: a wait of exactly 30 s is a hang.
  m.TickAt(30s);
  ASSERT_EQ(m.reports.size(), 1u);
  EXPECT_EQ(m.reports[0], 30s);
  m.TickAt(35s);
  m.TickAt(500s);
  EXPECT_EQ(m.reports.size(), 1u);  // the same hang, reported once

  m.AnswerAll();
  m.TickAt(90s);  // a new hang one minute after the report
  ASSERT_EQ(m.posted.size(), 1u);
  m.TickAt(125s);
  m.TickAt(600s);
  EXPECT_EQ(m.reports.size(), 1u);  // within the gap
  // The report at 30 s holds back the next one until 630 s; at 600 s only 570 s of the gap had
  // passed.
  m.TickAt(630s);
  ASSERT_EQ(m.reports.size(), 2u);
  EXPECT_EQ(m.reports[1], 540s);  // its whole waiting time
}

TEST(WatchdogTest, AnAnswerBeforeTheLimitIsNoHang) {
  Manual m;
  m.TickAt(0s);
  // Moves the clock without a tick, so the answer comes when the probe has waited 29 s of the 30.
  m.at = 29s;
  m.AnswerAll();
  m.TickAt(35s);  // posts a new probe
  EXPECT_EQ(m.posted.size(), 1u);
  EXPECT_TRUE(m.reports.empty());
}

TEST(WatchdogTest, SecondsText) {
  EXPECT_EQ(Seconds(35s), "35s");
  EXPECT_EQ(Seconds(65s), "1m5s");
  // 3612.4 s rounds down, 1.5 s rounds up.
  EXPECT_EQ(Seconds(3612s + 400ms), "1h0m12s");
  EXPECT_EQ(Seconds(1500ms), "2s");
}

class HangFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart. AppendHang adds to what it
    // finds, so a leftover file has to go first.
    path_ = std::filesystem::temp_directory_path() /
            ("hang-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  void Write(const std::string& s) { std::ofstream(path_, std::ios::binary) << s; }
  std::filesystem::path path_;
};

TEST_F(HangFileTest, CutOnlyOverOneMiBToTheReportsOfItsLastHalfMiB) {
  // Exactly 1 MiB: kept whole.
  std::string exact = "=== old ===\n" + std::string((1u << 20) - 12, 'x');
  // The header line is 12 bytes, so the text is exactly 1,048,576 bytes, and the cut needs more
  // than that.
  Write(exact);
  ASSERT_TRUE(AppendHang(path_, "=== new ===\n", "stack\n").has_value());
  EXPECT_EQ(Read(), exact + "=== new ===\nstack\n\n");

  // One byte more: only the reports that begin in the last 512 KiB stay.
  std::string old = std::string(600u << 10, 'a') + "\n=== kept ===\n";
  // The file becomes 1,048,577 bytes, so its last 524,288 begin at offset 524,289, still among the
  // 614,400 'a's. The header after them is found and 434,176 bytes are kept; with the 19 new ones
  // that stays below 512 KiB.
  old += std::string((1u << 20) + 1 - old.size(), 'b');
  Write(old);
  ASSERT_TRUE(AppendHang(path_, "=== new ===\n", "stack\n").has_value());
  std::string got = Read();
  EXPECT_TRUE(got.starts_with("=== kept ===\n"));
  EXPECT_TRUE(got.ends_with("=== new ===\nstack\n\n"));
  EXPECT_LT(got.size(), 512u << 10);

  // No header in the tail: only the new report.
  Write(std::string((1u << 20) + 100, 'z'));
  ASSERT_TRUE(AppendHang(path_, "=== new ===\n", "stack\n").has_value());
  EXPECT_EQ(Read(), "=== new ===\nstack\n\n");
  struct stat st {};
  ::stat(path_.c_str(), &st);
  // The mode given to open applies only to a file it creates, so on this existing file the 0600
  // comes from the cut's fchmod.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A UI thread of its own, blocked for longer than the limit: the report
// names every thread, the blocked one with its stack.
TEST_F(HangFileTest, ABlockedUIThreadIsReportedWithEveryThreadsStack) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stop = false;
  std::thread ui([&] {
    pthread_setname_np(pthread_self(), "test-ui");
    std::unique_lock lock(mu);
    while (!stop) {
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      while (!queue.empty()) {
        auto fn = std::move(queue.front());
        queue.pop_front();
        // The lock is dropped while a task runs; otherwise post, and with it the watchdog's tick,
        // would block behind the long sleep.
        lock.unlock();
        fn();
        lock.lock();
      }
    }
  });
  std::thread idle([] {
    pthread_setname_np(pthread_self(), "test-idle");
    std::this_thread::sleep_for(3s);
  });
  auto post = [&](std::function<void()> fn) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(fn));
    cv.notify_all();
  };
  // The hook: the UI thread blocks for longer than the limit.
  post([] { std::this_thread::sleep_for(1500ms); });
  std::mutex rmu;
  std::vector<std::chrono::milliseconds> reports;
  Watchdog::Options o;
  o.every = 100ms;
  // The first probe is posted after about 100 ms, behind the 1500 ms sleep, so it reaches the
  // limit near 1100 ms while the thread still sleeps. The default gap of ten minutes rules out a
  // second report.
  o.limit = 1s;
  o.post = post;
  o.report = [&](std::chrono::milliseconds w) {
    EXPECT_TRUE(WriteHang(path_, std::chrono::system_clock::now(), w).has_value());
    std::lock_guard lock(rmu);
    reports.push_back(w);
  };
  Watchdog dog(o);
  core::Context ctx = core::Context().WithCancel();
  std::thread run([&] { dog.Run(ctx); });
  std::this_thread::sleep_for(2500ms);
  ctx.Cancel();
  run.join();
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  // Joined before dog goes out of scope, since a queued probe still calls into it.
  ui.join();
  idle.join();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GE(reports[0], 1s);
  std::string log = Read();
  EXPECT_TRUE(log.starts_with("=== ")) << log.substr(0, 200);
  EXPECT_NE(log.find(": the UI thread has not answered for 1s ===\n"), std::string::npos) << log.substr(0, 200);
  EXPECT_NE(log.find("\"test-ui\" state S:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\"test-idle\""), std::string::npos);
  EXPECT_NE(log.find("(the watchdog)"), std::string::npos);
  // The blocked thread's stack goes through the sleep.
  auto ui_at = log.find("\"test-ui\"");
  // With no thread after it, next is npos and substr stops at the end of the log.
  auto next = log.find("\nthread ", ui_at);
  EXPECT_NE(log.substr(ui_at, next - ui_at).find("nanosleep"), std::string::npos) << log.substr(ui_at, next - ui_at);
}

// A thread that blocks every signal is named without a stack; the signal it
// takes late disturbs no later dump.
TEST(AllStacksTest, AThreadThatBlocksSignalsIsNamedWithoutAStack) {
  std::atomic<bool> unblock{false}, done{false};
  std::thread deaf([&] {
    pthread_setname_np(pthread_self(), "test-deaf");
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (!unblock) std::this_thread::sleep_for(10ms);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    while (!done) std::this_thread::sleep_for(10ms);
  });
  std::thread plain([&] {
    pthread_setname_np(pthread_self(), "test-plain");
    while (!done) std::this_thread::sleep_for(10ms);
  });
  // Gives the threads time to set their names, and deaf to block its signals, before the first
  // dump.
  std::this_thread::sleep_for(50ms);
  auto section = [](const std::string& dump, const std::string& name) {
    auto at = dump.find("\"" + name + "\"");
    if (at == std::string::npos) return std::string();
    return dump.substr(at, dump.find("\nthread ", at) - at);
  };
  std::string first = AllStacks();
  EXPECT_NE(section(first, "test-deaf").find("(no answer"), std::string::npos) << first;
  // The pending signal arrives now, while nobody asks that thread.
  unblock = true;
  // Between dumps g_slot is null, so the late handler returns without filling a slot or posting.
  std::this_thread::sleep_for(100ms);
  std::string second = AllStacks();
  // Set only after the second dump, so both threads are still alive for it.
  done = true;
  deaf.join();
  plain.join();
  const std::string p = section(second, "test-plain");
  EXPECT_EQ(p.find("(no answer"), std::string::npos) << p;
  EXPECT_NE(p.find("sleep"), std::string::npos) << p;
  const std::string d = section(second, "test-deaf");
  EXPECT_EQ(d.find("(no answer"), std::string::npos) << d;
}

}  // namespace
}  // namespace ostrel::appshell
