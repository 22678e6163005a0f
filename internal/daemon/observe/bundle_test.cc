// The CPU profile with the thread stacks.

#include <gtest/gtest.h>

#include <thread>

#include "internal/daemon/observe/fake_test.h"

namespace ostrel::daemon::observe {

failure::Result<std::string> ThreadStacks();  // bundle.cc

namespace {

using namespace std::chrono_literals;

// A thread whose stack the dump must show by name.
[[gnu::noinline]] void ParkedObserveThread(std::atomic<bool>& started, std::atomic<bool>& stop) {
  started = true;
  while (!stop.load()) std::this_thread::sleep_for(1ms);
}

TEST(ThreadStacksTest, EveryThreadWithItsFrames) {
  std::atomic<bool> started{false}, stop{false};
  std::thread t([&] { ParkedObserveThread(started, stop); });
  while (!started) std::this_thread::sleep_for(1ms);
  auto dump = ThreadStacks();
  stop = true;
  t.join();
  ASSERT_TRUE(dump) << dump.error().message;
  EXPECT_NE(dump->find("ParkedObserveThread"), std::string::npos) << *dump;
  EXPECT_NE(dump->find("ThreadStacksTest"), std::string::npos);  // the calling thread too
  EXPECT_NE(dump->find(" state "), std::string::npos);
}

TEST_F(ObserveTest, ProfileOneAtATime) {
  Open();
  struct Case {
    std::int64_t seconds;
    std::string message;
  };
  for (const Case& c : {Case{61, "bad seconds 61"}, Case{-1, "bad seconds -1"}}) {
    auto r = slice_->Profile(core::Context(), c.seconds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().suggestion, "use 1 to 60 seconds");
  }
  core::Context first = core::Context().WithCancel();
  std::optional<api::Result<api::CPUReport>> slow;
  std::thread t([&] { slow = slice_->Profile(first, 30); });
  std::this_thread::sleep_for(200ms);  // let the first one take the lock
  // The second request fails at once while the first records.
  api::Result<api::CPUReport> second = std::unexpected(api::Error{});
  for (int i = 0; i < 200; ++i) {
    second = slice_->Profile(core::Context().WithTimeout(10ms), 1);
    if (!second && second.error().Is(api::kConflict)) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "a profile is already being recorded");
  EXPECT_TRUE(second.error().retryable);
  // A client that goes away ends the profile at once, and the lock is free.
  first.Cancel();
  t.join();
  ASSERT_TRUE(slow);
  EXPECT_FALSE(*slow);
  auto done = slice_->Profile(core::Context(), 1);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->seconds, 1);
  EXPECT_FALSE(done->goroutines.empty());
  EXPECT_FALSE(done->cpu.data.empty());
}

}  // namespace
}  // namespace ostrel::daemon::observe
