#ifndef OSTREL_INTERNAL_DAEMON_UPDATE_UPDATE_H_
#define OSTREL_INTERNAL_DAEMON_UPDATE_UPDATE_H_

// The update slice: the last release found, reminders of it, the one
// download of this system's release file with its signed checksum, and the
// install through the installer the owning program provides. Its state has
// a lock of its own, never held together with the kernel's.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/error.h"
#include "internal/api/update.h"
#include "internal/core/context.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/update/update.h"

namespace ostrel::daemon::update {

inline constexpr std::string_view kDefaultReleaseAPI = "https://api.github.com/repos/ostrel/ostrel/releases/latest";

// The release address: `given`, else (in test builds only) $OSTREL_UPDATE_API,
// else the public one.
std::string ReleaseAPI(const std::string& given);

// The keys a SHA256SUMS list may be signed by: the release key, and in test
// builds also the key of TestSigningSeed.
std::vector<ostrel::update::PublicKey> TrustedKeys();
// The seed of the test builds' signing key (tests sign with it).
const std::array<unsigned char, 32>& TestSigningSeed();

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  // "GET /v1/update": asks the release address first when forced or when
  // an automatic check is due. Never fails.
  virtual api::UpdateInfo UpdateInfo(const core::Context& ctx, bool force) = 0;
  // "POST /v1/update/dismiss". Never fails.
  virtual api::Result<api::UpdateInfo> DismissUpdate(const core::Context& ctx, const api::UpdateDismiss& req) = 0;
  // "POST /v1/update/download": downloads and verifies this system's file.
  // A download still running after the answer limit goes on, and the
  // answer shows its progress.
  virtual api::Result<api::UpdateInfo> DownloadUpdate(const core::Context& ctx) = 0;
  // "POST /v1/update/cancel". Never fails.
  virtual api::UpdateInfo CancelUpdateDownload(const core::Context& ctx) = 0;
  // "POST /v1/update/install": the download, then the installer.
  virtual api::Result<api::UpdateInfo> InstallUpdate(const core::Context& ctx) = 0;
};

// Downloads `url` into `folder`/`name` checking its digest, as
// ostrel::update::DownloadProgress does.
using DownloadFunc = std::function<failure::Result<std::string>(
    const core::Context& ctx, const HTTPClient& client, const std::string& url, const std::string& folder,
    const std::string& name, const std::string& digest,
    const std::function<void(std::int64_t done, std::int64_t total)>& progress)>;

struct SliceOptions {
  // Why this service never updates itself; empty: it does.
  std::string no_updates;
  // Installs a verified download; empty: this process cannot install.
  std::function<failure::Status(const std::string& path)> install;
  // The release address (see ReleaseAPI).
  std::string release_api;
  // The running version and architecture; empty: this build's.
  std::string version;
  std::string arch;
  // Whose signatures a SHA256SUMS list may carry; empty: TrustedKeys().
  std::vector<ostrel::update::PublicKey> trusted;
  // Fetches the release record and the lists; empty: the kernel's Download.
  ostrel::update::Fetch fetch;
  // Downloads the file; empty: DownloadProgress through the direct client,
  // then through the own listener while the engine runs.
  DownloadFunc download;
  // Moves the running engine into the root helper before an install.
  std::function<void()> hand_off;
  // How long a download request waits for the download before it answers
  // with its progress.
  std::chrono::milliseconds answer_within = std::chrono::seconds(20);
  // The loop's first wait and its interval.
  std::chrono::milliseconds first_wait = std::chrono::minutes(2);
  std::chrono::milliseconds every = std::chrono::hours(1);
};

class Slice final : public Operations {
 public:
  Slice(kernel::Kernel& kernel, SliceOptions opts);
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  api::UpdateInfo UpdateInfo(const core::Context& ctx, bool force) override;
  api::Result<api::UpdateInfo> DismissUpdate(const core::Context& ctx, const api::UpdateDismiss& req) override;
  api::Result<api::UpdateInfo> DownloadUpdate(const core::Context& ctx) override;
  api::UpdateInfo CancelUpdateDownload(const core::Context& ctx) override;
  api::Result<api::UpdateInfo> InstallUpdate(const core::Context& ctx) override;

  // The desktop program's self-restart: before its new copy starts, the
  // running engine moves into the root helper and the restart is recorded;
  // when the copy cannot be started, the hand-over is undone.
  void PrepareRestart();
  void CancelRestart();

  // The release check of the background group: after the first wait, then
  // at every interval, a check when one is due.
  void UpdateLoop(const core::Context& ctx);
  // One pass of the loop.
  void LoopPass(const core::Context& ctx);

 private:
  struct Reminders {
    bool on = true;
    std::string dismissed;
  };
  Reminders RemindersNow();
  void Check(const core::Context& ctx, bool notify);
  api::UpdateInfo Fill(api::UpdateInfo info);
  // The download itself, on a task of its own; its outcome is published
  // in `outcome_`.
  api::Result<std::string> Fetch(const core::Context& dl, const ostrel::update::Release& rel,
                                 const std::string& asset, std::int64_t size);
  api::Error Failed(const core::Context& dl, const std::string& asset, const failure::Error& e,
                    std::string message, std::string suggestion);
  std::vector<HTTPClient> Clients();

  kernel::Kernel& kernel_;  // set once at construction
  const SliceOptions opts_;

  // The update lock: never held with the kernel's, nor over a check or a
  // download.
  std::mutex mu_;
  std::optional<ostrel::update::Release> rel_;
  core::Instant checked_;
  std::string err_;
  std::string downloaded_;
  bool downloading_ = false;
  std::int64_t done_ = 0, total_ = 0;
  std::optional<core::Context> cancel_;  // the running download's context
  std::string dl_err_, dl_err_code_;
  std::uint64_t run_ = 0;                             // downloads started so far
  std::uint64_t outcome_run_ = 0;                      // the download `outcome_` answers
  std::optional<api::Result<api::UpdateInfo>> outcome_;  // the last finished download's answer
  std::condition_variable finished_;                   // a download ended
};

// The reason code of a failed download: "update.checksum", "update.server"
// or "update.network".
std::string Reason(const failure::Error& e);

// The rows of the route table this slice answers: "GET /v1/update",
// "POST /v1/update/download", "POST /v1/update/install",
// "POST /v1/update/cancel" and "POST /v1/update/dismiss".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::update

#endif  // OSTREL_INTERNAL_DAEMON_UPDATE_UPDATE_H_
