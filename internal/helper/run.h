#ifndef OSTREL_INTERNAL_HELPER_RUN_H_
#define OSTREL_INTERNAL_HELPER_RUN_H_

// Running an outside tool directly (never through a shell) with its
// standard output and standard error captured together.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::helper {

struct ToolRun {
  std::string output;      // stdout and stderr as they came
  int exit_code = -1;      // when it exited
  bool signaled = false;   // killed by a signal (the deadline included)
  std::string start_error; // set when it could not be started
  bool ok() const { return start_error.empty() && !signaled && exit_code == 0; }
  // "exit status 3", "signal: killed" or the start error; empty when ok.
  std::string Problem() const;
};

// `program` is looked up on PATH unless it holds a "/". A zero deadline
// waits for ever; at the deadline the tool's process group is killed.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_RUN_H_
