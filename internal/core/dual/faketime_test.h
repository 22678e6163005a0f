#ifndef OSTREL_INTERNAL_CORE_DUAL_FAKETIME_TEST_H_
#define OSTREL_INTERNAL_CORE_DUAL_FAKETIME_TEST_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/core/dual/dual.h"

namespace ostrel::dual::testing {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Time that moves only when the test says. `sleep` either moves it at once
// (auto) or waits for the test's Tick.
class FakeTime {
 public:
  explicit FakeTime(SysTime start) : now_(start) {}
  Clock clock() {
    return Clock{[this] {
                   std::lock_guard lock(mu_);
                   return now_;
                 },
                 [this](std::chrono::nanoseconds d) { Sleep(d); }};
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  SysTime now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Lets one waiting sleep return and waits until the sleeper is back
  // asleep (its work for the tick done) or has ended.
  bool Tick() {
    std::unique_lock lock(mu_);
    const int target = ++ticks_;
    cv_.notify_all();
    return cv_.wait_for(lock, 5s, [&] { return entered_ > target || ended_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool auto_advance = true;
  std::function<void(int)> on_sleep;  // called with the sleep's number
  int sleeps = 0;

 private:
  void Sleep(std::chrono::nanoseconds d) {
    if (auto_advance) {
      Advance(d);
      ++sleeps;
      if (on_sleep) on_sleep(sleeps);
      return;
    }
    std::unique_lock lock(mu_);
    const int mine = ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return ticks_ >= mine || released_; });
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  SysTime now_;
  int ticks_ = 0, entered_ = 0;
  bool released_ = false, ended_ = false;
};

}  // namespace ostrel::dual::testing

#endif  // OSTREL_INTERNAL_CORE_DUAL_FAKETIME_TEST_H_
