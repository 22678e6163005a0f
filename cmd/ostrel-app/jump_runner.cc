/*
 * Keeps tray actions off the caller's thread and holds early ones back. Handle stores actions
 * until Ready has set run_, then gives each its own task.
 */
#include "cmd/ostrel-app/jump_runner.h"

#include <thread>
#include <utility>

namespace ostrel::app {
namespace {

constexpr std::size_t kMaxWaiting = 4;

}  // namespace

JumpRunner::JumpRunner(SpawnFn spawn) : spawn_(std::move(spawn)) {}

void JumpRunner::Spawn(std::function<void()> fn) {
  if (spawn_) {
    spawn_(std::move(fn));
  } else {
    std::thread(std::move(fn)).detach();
  }
}

void JumpRunner::Handle(const jumplist::Action& a) {
  RunFn run;
  {
    std::lock_guard lock(mu_);
    if (!run_) {
      if (waiting_.size() < kMaxWaiting) waiting_.push_back(a);
      return;
    }
    run = run_;
  }
  Spawn([run = std::move(run), act = jumplist::ToTray(a)] { run(act); });
}

void JumpRunner::Ready(RunFn run) {
  std::vector<jumplist::Action> waiting;
  {
    // Setting run_ and taking the queue under one lock means an action is either in the swapped
    // list or sees run_; none falls between.
    std::lock_guard lock(mu_);
    run_ = run;
    waiting.swap(waiting_);
  }
  if (waiting.empty()) return;
  Spawn([run = std::move(run), waiting = std::move(waiting)] {
    for (const auto& a : waiting) run(jumplist::ToTray(a));
  });
}

}  // namespace ostrel::app
