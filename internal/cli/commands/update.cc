// Program releases: `update check`, `update dismiss`, and `update download`,
// `update install` and `update cancel`. A download the service is still
// running when it answers is followed here until it ends.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/update.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/strfmt/format.h"

namespace ostrel::cli::commands {

namespace {

using strfmt::Sprintf;

// How often a running download is asked after, and for how long at most
// (the service gives each of its two attempts 15 minutes).
constexpr auto kPollEvery = std::chrono::milliseconds(500);
// Two attempts of 15 minutes make 30; the extra minute lets the service report its own end first.
constexpr auto kPollFor = std::chrono::minutes(31);

// One error for both ways to stop waiting, a cancelled context and a passed deadline, as the
// download goes on in either case.
const api::Error kStoppedWaiting =
    api::NewError(api::kUnavailable, "stopped waiting for the download",
                  "the download goes on: `ostrel update check` shows it, `ostrel update cancel` stops it", true);

// Follows the download in `info` until it ends: the info once the file is
// in, else the failure it ended with.
api::Result<api::UpdateInfo> Follow(const core::Context& ctx, Env& env, api::UpdateInfo info) {
  const auto until = std::chrono::steady_clock::now() + kPollFor;
  while (info.downloading) {
    // Tested before the sleep. A stop during the sleep takes effect only after the next answer,
    // and if that answer shows the download has ended, its outcome is returned instead.
    if (ctx.Done() || std::chrono::steady_clock::now() >= until) return std::unexpected(kStoppedWaiting);
    std::this_thread::sleep_for(kPollEvery);
    api::UpdateInfo now;  // a fresh record: absent keys read as unset
    OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetUpdate, nullptr, &now));
    info = std::move(now);
  }
  // The order of these tests carries the meaning: a file that is in counts as success, and no file
  // with no error can then only be read as a cancel.
  if (info.downloaded) return info;
  if (info.download_error.empty()) return std::unexpected(api::NewError(api::kConflict, "the download was cancelled"));
  std::string suggestion;
  // The prefix of the service's message picks the hint. `download: timeout` leads to the page
  // address as a way round, a checksum list failure to a plain retry, and any other message gets
  // no hint. `info` is the last polled record here, so the address comes from that one.
  if (info.download_error.starts_with("download: ")) {
    suggestion = "try again later, or download it from " + info.url;
  } else if (info.download_error.starts_with("SHA256SUMS: ")) {
    suggestion = "try again later";
  }
  return std::unexpected(api::NewError(api::kUnavailable, info.download_error, std::move(suggestion), true));
}

// --- handlers ---

api::Result<Value> UpdateCheckRun(const core::Context& ctx, Env& env) {
  // The query is added to the path by hand, which is why method and path are passed separately
  // here instead of the route: `--force` asks for `/v1/update?force=1`.
  const std::string path = std::string(api::routes::kGetUpdate.path) + (env.Bool("force") ? "?force=1" : "");
  return Do<api::UpdateInfo>(ctx, env, "GET", path);
}

api::Result<Value> UpdateDismissRun(const core::Context& ctx, Env& env) {
  api::UpdateDismiss req{.version = env.Str("version"), .dry_run = DryRun(env)};
  // Tests whether the flag was given, not whether it is empty. `--version ""` has a meaning of its
  // own, stop no reminder, and must go through unchanged; only a missing flag looks up the latest
  // release.
  if (!env.Has("version")) {
    api::UpdateInfo info;
    OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetUpdate, nullptr, &info));
    // Refused before the POST, because an empty version sent on would be taken as the request to
    // stop none.
    if (info.latest.empty()) {
      return std::unexpected(api::NewError(api::kBadRequest, "no release known yet",
                                           "run ostrel update check --force, or pass --version"));
    }
    req.version = info.latest;
  }
  return Do<api::UpdateInfo>(ctx, env, api::routes::kPostUpdateDismiss, req);
}

api::Result<Value> UpdateDownloadRun(const core::Context& ctx, Env& env) {
  api::UpdateInfo info;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostUpdateDownload, tree::Tree::object(), &info));
  // A finished or idle answer is returned without polling; only a download still under way is
  // followed.
  if (!info.downloading || info.downloaded) return Value::Of(info);
  // `info` is moved into `Follow` and then filled again from its result, so it is valid for the
  // return below.
  OSTREL_TRY_ASSIGN(info, Follow(ctx, env, std::move(info)));
  return Value::Of(info);
}

api::Result<Value> UpdateInstallRun(const core::Context& ctx, Env& env) {
  api::UpdateInfo info;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostUpdateInstall, tree::Tree::object(), &info));
  // No download is under way, so this first answer is already the outcome and no second request is
  // made.
  if (!info.downloading || info.downloaded) return Value::Of(info);
  // The file came in after the service answered: ask again to install it.
  OSTREL_RETURN_IF_ERROR(Follow(ctx, env, std::move(info)));
  // Reached only when `Follow` saw the file come in; a failure or cancel has returned by now. The
  // record it gave is dropped, since this second answer is the one to show.
  return Do<api::UpdateInfo>(ctx, env, api::routes::kPostUpdateInstall, tree::Tree::object());
}

// --- text ---

void HumanUpdateCheck(std::string& out, const Value& v) {
  Render<api::UpdateInfo>(out, v, [&](const api::UpdateInfo& u) {
    // The first match wins, so the order matters. A disabled updater hides all else, and a failed
    // check is reported even if the record still says `newer` from earlier knowledge.
    if (!u.disabled.empty()) {
      out += Sprintf("Ostrel %s does not update itself: %s\n", u.current, u.disabled);
    } else if (!u.error.empty()) {
      out += Sprintf("could not check: %s\n", u.error);
    } else if (u.downloading) {
      // A total of 0 means no percentage can be given; the test also keeps the division below from
      // dividing by zero.
      if (u.progress && u.progress->total > 0) {
        // Multiplied before dividing, as this is integer arithmetic: 50 of 200 gives 5000 / 200 =
        // 25, while 50 / 200 first would give 0.
        out += Sprintf("downloading Ostrel %s: %d%%\n", u.latest, u.progress->done * 100 / u.progress->total);
      } else {
        out += Sprintf("downloading Ostrel %s\n", u.latest);
      }
    } else if (u.newer && u.downloaded) {
      out += Sprintf("Ostrel %s is downloaded; `ostrel update install` installs it and restarts (this is %s)\n",
                     u.latest, u.current);
    } else if (u.newer) {
      out += Sprintf("Ostrel %s is out (this is %s): %s\n", u.latest, u.current, u.url);
      // A failed download is an extra line here, not a case of its own, because the release is
      // still there to be fetched.
      if (!u.download_error.empty()) out += Sprintf("the last download failed: %s\n", u.download_error);
    } else {
      out += Sprintf("Ostrel %s is up to date (latest %s)\n", u.current, u.latest);
    }
  });
}

// --- the rows of these commands ---

using rows::Switch;
using rows::Text;

// No row sets a renderer; `RegisterUpdate` passes one for `update check` alone.
std::vector<Command> UpdateRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "update",
      .verb = "check",
      .summary = "is a newer Ostrel released? (Ostrel also checks by itself every few hours)",
      .flags = {Switch("force", "ask GitHub now instead of using the last answer")},
  });
  r.push_back({
      .noun = "update",
      .verb = "dismiss",
      .summary = "stop reminding of a release (the app's new-version card); a later release reminds again",
      .flags = {Text("version", "the release, e.g. v0.4.0 (default: the latest); \"\" stops none")},
      .dry_run = true,
      .example = "ostrel update dismiss --version v0.4.0",
  });
  r.push_back({
      .noun = "update",
      .verb = "download",
      .summary = "download and verify the latest release without installing it (the app installs it on its next "
                 "update install or restart)",
  });
  r.push_back({
      .noun = "update",
      .verb = "install",
      .summary = "download the latest release, verify it, and let the app install it and restart (desktop app only)",
  });
  r.push_back({
      .noun = "update",
      .verb = "cancel",
      .summary = "stop the update download under way (its partial file is removed)",
  });
  return r;
}

}  // namespace

void RegisterUpdate() {
  RegisterRows(UpdateRows());
  Register("update check", UpdateCheckRun, HumanUpdateCheck);
  Register("update dismiss", UpdateDismissRun);
  Register("update download", UpdateDownloadRun);
  Register("update install", UpdateInstallRun);
  // Sends an empty object as its body, as download and install do, and returns the service's
  // record after the cancel.
  Register("update cancel", [](const core::Context& ctx, Env& env) {
    return Do<api::UpdateInfo>(ctx, env, api::routes::kPostUpdateCancel, tree::Tree::object());
  });
}

}  // namespace ostrel::cli::commands
