#include "internal/proxycore/adapter/burst.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace ostrel::proxycore::adapter {

void RunWorker(asio::io_context& io) {
  // A splice(2) into a socket whose peer left raises SIGPIPE: keep it
  // pending on this thread and take the EPIPE instead.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A handler that threw: the connection it served is gone; go on.
    }
  }
}

namespace {

class BurstContext : public asio::io_context {
 public:
  BurstContext() : io_context(1) {}
  using asio::execution_context::shutdown;
};

// An executor of `Inner` that holds `users` while any copy of it lives.
template <class Inner>
class HeldExecutor {
 public:
  HeldExecutor(Inner inner, std::shared_ptr<void> users) noexcept
      : inner_(std::move(inner)), users_(std::move(users)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }
  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> HeldExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), users_};
  }
  friend bool operator==(const HeldExecutor& a, const HeldExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const HeldExecutor& a, const HeldExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<void> users_;
};

}  // namespace

struct BurstWorker::Run {
  std::mutex mu;
  std::unique_ptr<BurstContext> io = std::make_unique<BurstContext>();  // under mu once the thread runs
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;  // the thread's
  std::weak_ptr<Users> users;  // under BurstWorker::mu_
  std::thread thread;
  bool stopping = false;  // under mu
  std::atomic<bool> ended{false};
};

// The last executor copy gone: the context runs what it still has queued,
// then its thread ends.
struct BurstWorker::Users {
  std::shared_ptr<Run> run;
  ~Users() {
    std::lock_guard lock(run->mu);
    if (run->io && !run->stopping) asio::post(run->io->get_executor(), [r = run] { r->guard.reset(); });
  }
};

BurstWorker::~BurstWorker() {
  Stop();
  // Twice, as a destroyed handler may post to a context emptied already.
  Shutdown();
  Shutdown();
  std::lock_guard lock(mu_);
  runs_.clear();
}

Executor BurstWorker::Get() {
  std::lock_guard lock(mu_);
  // Once stopped, Stop joins them.
  std::erase_if(runs_, [this](const std::shared_ptr<Run>& r) {
    if (stopped_ || !r->ended.load()) return false;
    r->thread.join();
    return true;
  });
  for (const auto& r : runs_) {
    if (auto users = r->users.lock()) return HeldExecutor(r->io->get_executor(), std::move(users));
  }
  auto r = std::make_shared<Run>();
  r->guard.emplace(r->io->get_executor());
  auto users = std::make_shared<Users>();
  users->run = r;
  r->users = users;
  runs_.push_back(r);
  if (!stopped_) {
    r->thread = std::thread([run = r.get()] {
      RunWorker(*run->io);
      std::unique_ptr<BurstContext> io;
      {
        std::lock_guard lock(run->mu);
        if (!run->stopping) io = std::move(run->io);
      }
      // Nothing holds the context any more: it goes with this thread, and
      // the pages the burst freed go back to the system.
      io.reset();
      ::malloc_trim(0);
      run->ended.store(true);
    });
  }
  return HeldExecutor(r->io->get_executor(), std::move(users));
}

void BurstWorker::Stop() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    runs = runs_;
  }
  for (const auto& r : runs) {
    {
      std::lock_guard lock(r->mu);
      r->stopping = true;
      if (r->io) r->io->stop();
    }
    if (r->thread.joinable()) r->thread.join();
  }
}

void BurstWorker::Shutdown() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    runs = runs_;
  }
  for (const auto& r : runs) {
    BurstContext* io = nullptr;
    {
      std::lock_guard lock(r->mu);
      io = r->io.get();
    }
    if (io != nullptr) io->shutdown();
  }
}

}  // namespace ostrel::proxycore::adapter
