#ifndef OSTREL_INTERNAL_DAEMON_BASE_COALESCE_H_
#define OSTREL_INTERNAL_DAEMON_BASE_COALESCE_H_

// One computation for callers that arrive together.
//
//   Coalesced<api::Status> share;
//   api::Status s = share.Get([&] { return BuildStatus(); });
//
// A caller waits for a computation that began after it arrived and takes
// its result, so what it gets is never older than its call; while one
// computation runs, every caller that arrives meanwhile shares the next.
// Many callers at once thus meet on the locks `compute` takes once per
// round instead of once each.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::daemon {

template <class T>
class Coalesced {
 public:
  T Get(const std::function<T()>& compute) {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = ++asked_;
    // A computation is short: wait awake for a while first, since falling
    // asleep and being woken costs more than most of them.
    const auto awake_until = std::chrono::steady_clock::now() + kSpin;
    while (done_ < ticket) {
      if (running_) {
        if (std::chrono::steady_clock::now() >= awake_until) {
          cv_.wait(lock);
          continue;
        }
        lock.unlock();
        // Until a reading covers this call, or the running one (begun
        // before this call) ends and the next is to be started.
        for (int i = 1; published_.load(std::memory_order_acquire) < ticket && busy_.load(std::memory_order_acquire);
             ++i) {
          if (i % 16 == 0) {
            if (std::chrono::steady_clock::now() >= awake_until) break;
            std::this_thread::yield();
          }
        }
        lock.lock();
        continue;
      }
      running_ = true;
      busy_.store(true, std::memory_order_release);
      const std::uint64_t covers = asked_;
      lock.unlock();
      std::shared_ptr<const T> got;
      try {
        got = std::make_shared<const T>(compute());
      } catch (...) {
        lock.lock();
        running_ = false;
        busy_.store(false, std::memory_order_release);
        cv_.notify_all();
        throw;
      }
      lock.lock();
      last_ = std::move(got);
      done_ = covers;
      published_.store(covers, std::memory_order_release);
      running_ = false;
      busy_.store(false, std::memory_order_release);
      cv_.notify_all();
    }
    std::shared_ptr<const T> mine = last_;
    lock.unlock();
    return *mine;
  }

 private:
  static constexpr std::chrono::microseconds kSpin{200};

  std::mutex mu_;  // guards asked_, done_, running_ and last_; not held while computing
  std::condition_variable cv_;  // waits on mu_
  // done_ and running_, read without the lock; atomic.
  std::atomic<std::uint64_t> published_{0};
  std::atomic<bool> busy_{false};
  std::uint64_t asked_ = 0;  // tickets handed out
  std::uint64_t done_ = 0;   // every ticket up to this one has `last_`
  bool running_ = false;
  std::shared_ptr<const T> last_;
};

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_COALESCE_H_
