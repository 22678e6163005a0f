#ifndef OSTREL_CMD_OSTREL_APP_JUMP_RUNNER_H_
#define OSTREL_CMD_OSTREL_APP_JUMP_RUNNER_H_

// Runs jump arguments as tray actions once the tray exists; up to four that
// arrive earlier wait, in order, and later ones are dropped.

#include <functional>
#include <mutex>
#include <vector>

#include "internal/jumplist/jumplist.h"
#include "internal/traymenu/traymenu.h"

namespace ostrel::app {

class JumpRunner {
 public:
  using RunFn = std::function<void(const traymenu::Action&)>;
  using SpawnFn = std::function<void(std::function<void()>)>;

  // `spawn` starts a task; empty: a detached thread.
  explicit JumpRunner(SpawnFn spawn = {});

  // Never waits for the action.
  void Handle(const jumplist::Action& a);
  // Once, when the tray exists; runs what waited on one task, in order.
  void Ready(RunFn run);

 private:
  void Spawn(std::function<void()> fn);

  SpawnFn spawn_;
  std::mutex mu_;
  RunFn run_;
  std::vector<jumplist::Action> waiting_;
};

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_JUMP_RUNNER_H_
