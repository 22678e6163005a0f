#ifndef OSTREL_INTERNAL_HTTPSERVE_WORKERS_H_
#define OSTREL_INTERNAL_HTTPSERVE_WORKERS_H_

// The server's handler threads.
//
//   Workers w(64, std::chrono::microseconds(50));
//   w.Run([] { ... });   // never blocks
//   w.Join();            // runs what is queued, then ends the threads
//
// A job goes to the worker that went idle last, whose caches are still
// warm; jobs queue only when every worker is busy. A worker that has just
// gone idle spins for `spin` before it sleeps, so that under load a job is
// handed over without waking a sleeping thread (each wake-up costs tens of
// microseconds, far more than a short handler).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::httpserve {

class Workers {
 public:
  using Job = std::move_only_function<void()>;

  Workers(int n, std::chrono::microseconds spin);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands `job` to an idle worker, or queues it when none is idle. After
  // Join the job runs on the caller's thread.
  void Run(Job job);
  // Lets queued and running jobs finish, then ends every thread.
  // Idempotent.
  void Join();

  // How many workers sleep or spin waiting for a job (for tests).
  int Idle();

 private:
  struct Worker {
    // kSpinning -> kSleeping by the worker; either -> kHasJob or kStop by
    // whoever hands it something.
    std::atomic<std::uint32_t> state{0};
    Job job;
    std::thread thread;
  };
  void Loop(Worker& w);
  static void Wake(Worker& w, std::uint32_t to);

  const std::chrono::microseconds spin_;
  std::mutex mu_;
  std::vector<Worker*> idle_;  // most recently idle last
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> all_;
  std::atomic<int> spinning_{0};
};

}  // namespace ostrel::httpserve

#endif  // OSTREL_INTERNAL_HTTPSERVE_WORKERS_H_
