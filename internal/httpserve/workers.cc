/*
 * Runs jobs on a fixed set of threads, handing each job straight to an idle worker or queueing it
 * when none is idle. A worker's loop empties the queue first; otherwise it lists itself as idle
 * and waits on its own state word, spinning and then sleeping in a futex. Run and Join take a
 * worker off the idle list under the mutex before changing that word, so one wait ends in either a
 * job or a stop.
 */
#include "internal/httpserve/workers.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace ostrel::httpserve {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSpinning = 0;
constexpr std::uint32_t kSleeping = 1;
constexpr std::uint32_t kHasJob = 2;
constexpr std::uint32_t kStop = 3;

// At most this many idle workers spin at once; the others sleep at once,
// leaving the cores to the busy ones.
constexpr int kMaxSpinning = 4;

// The kernel sleeps only while the word still equals `expect`, so a change made just before the
// call is not missed. Wake-ups can be spurious, so the caller rechecks the word.
void FutexWait(std::atomic<std::uint32_t>& a, std::uint32_t expect) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&a), FUTEX_WAIT_PRIVATE, expect, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& a) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

Workers::Workers(int n, std::chrono::microseconds spin) : spin_(spin) {
  if (n < 1) n = 1;
  for (int i = 0; i < n; ++i) all_.push_back(std::make_unique<Worker>());
  for (auto& w : all_) w->thread = std::thread([this, w = w.get()] { Loop(*w); });
}

Workers::~Workers() { Join(); }

void Workers::Wake(Worker& w, std::uint32_t to) {
  // The exchange publishes the job written before it. Its old value shows whether the system call
  // is needed: a spinning worker sees the change by itself.
  if (w.state.exchange(to, std::memory_order_acq_rel) == kSleeping) FutexWake(w.state);
}

void Workers::Run(Job job) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
    } else if (!stopping_) {
      queue_.push_back(std::move(job));
      return;
    }
  }
  if (w != nullptr) {
    Wake(*w, kHasJob);
    return;
  }
  job();  // the threads are ending: nothing may be left behind in the queue
}

void Workers::Join() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    idle.swap(idle_);
  }
  // An idle worker implies an empty queue, as both change under mu_. Jobs still queued are drained
  // by busy workers before they look at stopping_.
  for (Worker* w : idle) Wake(*w, kStop);
  for (auto& w : all_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

int Workers::Idle() {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

void Workers::Loop(Worker& w) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        w.state.store(kSpinning, std::memory_order_relaxed);
        idle_.push_back(&w);
      }
    }
    if (!job) {
      std::uint32_t s = w.state.load(std::memory_order_acquire);
      if (spinning_.fetch_add(1, std::memory_order_relaxed) < kMaxSpinning) {
        const auto until = Clock::now() + spin_;
        for (int i = 1; s == kSpinning; ++i) {
          Pause();
          // The clock is read on every 64th turn, so even a spin of 0 pauses 64 times.
          if (i % 64 == 0 && Clock::now() >= until) break;
          s = w.state.load(std::memory_order_acquire);
        }
      }
      spinning_.fetch_sub(1, std::memory_order_relaxed);
      std::uint32_t expect = kSpinning;
      // Fails if a job or stop arrived since the last load; the else branch then picks it up
      // without sleeping.
      if (s == kSpinning && w.state.compare_exchange_strong(expect, kSleeping, std::memory_order_acq_rel)) {
        while ((s = w.state.load(std::memory_order_acquire)) == kSleeping) FutexWait(w.state, kSleeping);
      } else {
        s = w.state.load(std::memory_order_acquire);
      }
      if (s == kStop) return;
      job = std::move(w.job);
      w.job = nullptr;
    }
    job();
  }
}

}  // namespace ostrel::httpserve
