#include "internal/httpserve/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ostrel::httpserve {
namespace {

using namespace std::chrono_literals;

void WaitIdle(Workers& w, int n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (w.Idle() != n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(w.Idle(), n);
}

// Jobs handed in from many threads at once, with workers spinning and
// sleeping, all run exactly once and never on the thread that handed them in.
TEST(WorkersTest, EveryJobRunsOnceOffTheCaller) {
  struct Case {
    int workers;
    std::chrono::microseconds spin;
  };
  for (const Case tc : {Case{1, 0us}, Case{4, 0us}, Case{4, 200us}, Case{64, 50us}}) {
    SCOPED_TRACE(testing::Message() << tc.workers << " workers, spin " << tc.spin.count() << "us");
    constexpr int kCallers = 8, kEach = 2000;
    std::atomic<int> ran{0}, on_caller{0};
    {
      Workers w(tc.workers, tc.spin);
      std::vector<std::thread> callers;
      for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
          const auto me = std::this_thread::get_id();
          for (int i = 0; i < kEach; ++i) {
            w.Run([&, me] {
              if (std::this_thread::get_id() == me) on_caller.fetch_add(1);
              ran.fetch_add(1);
            });
          }
        });
      }
      for (auto& t : callers) t.join();
      w.Join();
    }
    EXPECT_EQ(ran.load(), kCallers * kEach);
    EXPECT_EQ(on_caller.load(), 0);
  }
}

// With every worker busy a job waits in the queue and runs when one frees
// up; Join lets queued jobs finish; after Join a job runs on the caller.
TEST(WorkersTest, QueuesWhenAllBusyAndJoinDrains) {
  Workers w(2, 0us);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch started(2);
  for (int i = 0; i < 2; ++i) {
    w.Run([&, gate] {
      started.count_down();
      gate.wait();
    });
  }
  started.wait();
  EXPECT_EQ(w.Idle(), 0);
  std::atomic<int> queued{0};
  for (int i = 0; i < 3; ++i) w.Run([&] { queued.fetch_add(1); });
  EXPECT_EQ(queued.load(), 0);  // nobody was free to take them
  release.set_value();
  w.Join();
  EXPECT_EQ(queued.load(), 3);

  std::thread::id where;
  w.Run([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
  w.Join();  // again: nothing happens
}

// The job goes to the worker that went idle last, whose caches are warm.
TEST(WorkersTest, ReusesTheLastIdleWorker) {
  for (auto spin : {0us, 1000us}) {
    Workers w(8, spin);
    WaitIdle(w, 8);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 20; ++i) {
      std::promise<std::thread::id> got;
      w.Run([&] { got.set_value(std::this_thread::get_id()); });
      threads.insert(got.get_future().get());
      WaitIdle(w, 8);
    }
    EXPECT_EQ(threads.size(), 1u) << "spin " << spin.count() << "us";
  }
}

}  // namespace
}  // namespace ostrel::httpserve
