#ifndef OSTREL_INTERNAL_CLI_DAEMON_RUN_H_
#define OSTREL_INTERNAL_CLI_DAEMON_RUN_H_

// `daemon run` and the small pieces other commands share with it: the
// flavour's helper defaults, the helper command line shown in the status,
// the client of the root helper's engine, and taking a data folder.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "internal/api/api.h"
#include "internal/cli/cli.h"
#include "internal/core/context.h"
#include "internal/core/remote/client.h"
#include "internal/instance/instance.h"
#include "internal/tree/record.h"

namespace ostrel::cli {

// The program name shown in helper command lines ("ostrel", or
// "ostrel-preview" in the preview build) and the default helper label.
std::string_view FlavourCommand();
std::string_view DefaultHelperLabel();

// The command that installs or runs the root helper for `label`, and the
// mode: "install" when systemd runs, else "run".
api::HelperSetup HelperSetupFor(std::string_view label);

// The root helper's engine for `label`, over "/run/<label>.sock". `local`
// is not used on Linux.
std::shared_ptr<remote::Client> PlatformRemote(const std::shared_ptr<core::Core>& local, std::string_view label);

// What `daemon run` answers when another service serves the folder.
struct DaemonRunning {
  bool already_running = true;
  std::int64_t pid = 0;
  std::string message;

  static constexpr auto kFields = std::tuple{
      tree::Always("already_running", &DaemonRunning::already_running),
      tree::Omitempty("pid", &DaemonRunning::pid),
      tree::Always("message", &DaemonRunning::message),
  };
};

// Whether a service answers "GET /v1/status" for the folder within `limit`.
bool Answers(const core::Context& ctx, const std::string& home,
             std::chrono::milliseconds limit = std::chrono::seconds(3));

// How long ClaimDaemon waits for a holder's lock: one that is gone, then
// one that is hung or not ours.
struct ClaimWaits {
  std::chrono::milliseconds gone = std::chrono::seconds(3);
  std::chrono::milliseconds stuck = std::chrono::seconds(5);
};

// The folder's lock, or the record of the service that already answers
// for it. A holder that keeps the lock without answering through the
// waits: "unavailable" "another Ostrel (process %d) holds %s but does not
// answer" (retryable). The holder is never signalled.
api::Result<std::variant<instance::Lock, DaemonRunning>> ClaimDaemon(const core::Context& ctx,
                                                                     const std::string& home, ClaimWaits waits = {});

// The handler of `daemon run`.
api::Result<Value> DaemonRun(const core::Context& ctx, Env& env);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_DAEMON_RUN_H_
