#ifndef OSTREL_CMD_OSTREL_APP_INSTANCE_CLAIM_H_
#define OSTREL_CMD_OSTREL_APP_INSTANCE_CLAIM_H_

// One desktop program per data folder: taking the folder's lock, handing a
// launch to the instance that runs, waiting for a restarting predecessor,
// and restarting this process.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/instance/instance.h"

namespace ostrel::app {

struct InstanceTexts {
  std::string title, hung_question, end_label, cancel_label, end_failed, daemon_running, foreign_holder, not_quit;
};
InstanceTexts TextsFor(std::string_view lang, std::string_view title);

// Message boxes through zenity; they work before any window exists.
bool NativeConfirm(const std::string& title, const std::string& text, const std::string& ok,
                   const std::string& cancel);
void NativeAlert(const std::string& title, const std::string& text);

struct ShowAnswer {
  bool answered = false;  // a service answered for the folder
  bool shown = false;     // it was a desktop program and took the launch
};
// Sends the launch's arguments (after the program path) to the service of
// the folder.
ShowAnswer AskToShow(const std::string& home, const std::vector<std::string>& args);

struct Claim {
  std::optional<instance::Lock> lock;
  bool handled = false;  // the launch is over
};
// `args` is the whole argument list, program path first.
Claim ClaimInstance(const std::string& home, const std::vector<std::string>& args, std::string_view title);

// Whether the process exists (also when it belongs to another user).
bool ProcessAlive(std::int64_t pid);

// With OSTREL_RESTARTED set: waits (at most 15 s) until that process and
// its service are gone; removes the variable first.
failure::Status WaitForPrevious(const std::string& home);

struct RestartDeps {
  // Hands the running engine to the root helper; none: no hand-over.
  std::function<void()> prepare;
  std::function<void()> cancel;
  std::vector<std::string> args;  // this process's arguments, without the program path
  std::function<void()> quit;     // quitApp
};
// Starts a new copy of this program in a new session and quits this one.
failure::Status RestartApp(const RestartDeps& deps);

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_INSTANCE_CLAIM_H_
