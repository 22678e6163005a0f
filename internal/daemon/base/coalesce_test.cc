#include "internal/daemon/base/coalesce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel::daemon {
namespace {

// Each caller bumps the state, then reads it: whatever computation it
// shares must have begun after its bump, however many callers overlap;
// with slow computations the waiters fall asleep instead of waiting awake.
TEST(CoalescedTest, NoCallerGetsAReadingOlderThanItsCall) {
  struct Case {
    std::chrono::microseconds compute;
    int each;
  };
  for (const Case tc : {Case{std::chrono::microseconds(0), 500}, Case{std::chrono::microseconds(1500), 10}}) {
    SCOPED_TRACE(tc.compute.count());
    Coalesced<int> share;
    std::atomic<int> state{0};
    std::atomic<int> stale{0};
    constexpr int kThreads = 16;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < tc.each; ++i) {
          const int mine = state.fetch_add(1) + 1;
          const int got = share.Get([&] {
            const int v = state.load();
            if (tc.compute.count() > 0) std::this_thread::sleep_for(tc.compute);
            return v;
          });
          if (got < mine) stale.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(share.Get([] { return -1; }), -1);  // alone, a caller computes its own
  }
}

// A computation that throws reaches its caller and leaves the next
// caller free to compute.
TEST(CoalescedTest, AThrowingComputationDoesNotWedgeTheNext) {
  Coalesced<int> share;
  EXPECT_THROW(share.Get([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(share.Get([] { return 7; }), 7);
}

}  // namespace
}  // namespace ostrel::daemon
