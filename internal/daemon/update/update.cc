/*
 * Looks up the latest release, downloads its file against a signed checksum list, and hands that
 * file to an installer callback. UpdateInfo is the hub: it refreshes a stale release through Check
 * and builds the reply with Fill. DownloadUpdate runs Fetch in the background and waits a limited
 * time for its outcome, and InstallUpdate goes through DownloadUpdate first. Release, progress and
 * outcome fields are shared between threads under mu_, while reminder settings sit in kernel state
 * under the kernel's own lock.
 */
#include "internal/daemon/update/update.h"

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "internal/daemon/base/download.h"
#include "internal/daemon/base/engine.h"
#include "internal/daemon/base/summary.h"
#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace ostrel::daemon::update {

namespace fs = std::filesystem;
namespace upd = ostrel::update;
using namespace std::chrono_literals;
using strfmt::Sprintf;

namespace {

constexpr auto kCheckLimit = 30s;
constexpr auto kCheckAge = std::chrono::hours(6);
// Applies to each client in turn, so a download that tries two clients can take up to 30 minutes.
constexpr auto kAttemptLimit = 15min;
constexpr auto kHeaderLimit = 20s;
constexpr auto kCancelWait = 5s;
constexpr auto kCancelLook = 20ms;

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "";
#endif
}

bool IsHTTPS(std::string_view url) {
  auto u = netaddr::ParseURLQuiet(url);
  return u && u->scheme == "https";
}

// Where a release file is, when the release names it over https.
failure::Result<std::string> FileURL(const upd::Release& rel, std::string_view name) {
  auto it = rel.assets.find(std::string(name));
  // An asset listed with an empty address counts as missing.
  if (it == rel.assets.end() || it->second.empty()) return failure::Fail(Sprintf("the release has no %s", name));
  if (!IsHTTPS(it->second)) return failure::Fail(Sprintf("%s is not on an https address", name));
  return it->second;
}

}  // namespace

// An address given in the options wins over the environment, which is read in test builds only.
// Check still refuses the result unless it is https.
std::string ReleaseAPI(const std::string& given) {
  if (!given.empty()) return given;
#ifdef OSTREL_TEST_BUILD
  if (const char* u = std::getenv("OSTREL_UPDATE_API"); u != nullptr && *u != '\0') return u;
#endif
  return std::string(kDefaultReleaseAPI);
}

const std::array<unsigned char, 32>& TestSigningSeed() {
  static constexpr std::array<unsigned char, 32> kSeed = {'o', 's', 't', 'r', 'e', 'l', '-', 't', 'e', 's', 't',
                                                          '-', 'r', 'e', 'l', 'e', 'a', 's', 'e', '-', 's', 'i',
                                                          'g', 'n', 'i', 'n', 'g', '-', 'k', 'e', 'y', '!'};
  return kSeed;
}

// The seed yields the same key pair on each run, so test builds accept releases signed with it
// besides the release key. Only the public half is needed, hence the wipe of sk. If libsodium
// cannot start, the release key stands alone.
std::vector<upd::PublicKey> TrustedKeys() {
  std::vector<upd::PublicKey> keys = {upd::ReleaseKey()};
#ifdef OSTREL_TEST_BUILD
  upd::PublicKey pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (sodium_init() >= 0 && crypto_sign_seed_keypair(pk.data(), sk, TestSigningSeed().data()) == 0) {
    keys.push_back(pk);
  }
  sodium_memzero(sk, sizeof sk);
#endif
  return keys;
}

// Turns an error into the stable code that Fill reports beside the message. Whatever is neither a
// checksum mismatch nor an HTTP status falls through to the network code, including a refused
// signature unless it carries one of those codes.
std::string Reason(const failure::Error& e) {
  if (e.code == upd::kChecksumMismatch) return "update.checksum";
  if (e.code == upd::kHTTPStatus || AsHTTPStatusError(e)) {
    return "update.server";
  }
  return "update.network";
}

// Empty options are filled in before opts_ is initialised, so the other methods can use version,
// trusted keys and release address without checking for defaults.
Slice::Slice(kernel::Kernel& kernel, SliceOptions opts) : kernel_(kernel), opts_([&] {
  if (opts.version.empty()) opts.version = std::string(version::kVersion);
  if (opts.arch.empty()) opts.arch = BuildArch();
  if (opts.trusted.empty()) opts.trusted = TrustedKeys();
  opts.release_api = ReleaseAPI(opts.release_api);
  return std::move(opts);
}()) {}

// Copies both settings under the kernel lock and releases it, so no caller holds that lock during
// a network check.
Slice::Reminders Slice::RemindersNow() {
  auto lock = kernel_.Lock();
  const auto& st = kernel_.StateLocked();
  return {.on = !st.no_update_reminders, .dismissed = st.update_dismissed};
}

// Fetches without holding mu_, so status requests are not blocked by a slow server, then stores
// the result under it.
void Slice::Check(const core::Context& ctx, bool notify) {
  // This starting value is the error reported when the address test below skips the lookup.
  failure::Result<upd::Release> got = failure::Fail("the release address is not https");
  if (IsHTTPS(opts_.release_api)) {
    upd::Fetch fetch = opts_.fetch ? opts_.fetch : [this](const core::Context& c, std::string_view url) {
      return kernel_.Download(c, url);
    };
    got = upd::Latest(ctx.WithTimeout(kCheckLimit), fetch, opts_.release_api);
  }
  std::lock_guard lock(mu_);
  // Set on failure too, so an unreachable server is not asked again on each status request; the
  // next unforced check waits for kCheckAge.
  checked_ = kernel_.Now();
  if (!got) {
    // rel_ is left alone, so a release found earlier stays on offer beside the error.
    err_ = ShortError(got.error());
    return;
  }
  // Must be worked out before rel_ is overwritten. Repeated checks that find the same tag raise no
  // second event.
  const bool is_new = !rel_ || rel_->tag != got->tag;
  rel_ = std::move(*got);
  err_.clear();
  if (is_new && notify && upd::Newer(opts_.version, rel_->tag)) {
    kernel_.EventCode("update", "update.available", {{"version", rel_->tag}, {"current", opts_.version}},
                      Sprintf("Ostrel %s is out (this is %s)", rel_->tag, opts_.version));
  }
}

api::UpdateInfo Slice::Fill(api::UpdateInfo info) {
  std::lock_guard lock(mu_);
  info.checked_at.at = checked_;
  info.error = err_;
  if (rel_) {
    info.latest = rel_->tag;
    info.notes = rel_->notes;
    info.url = rel_->url;
    info.published.at = rel_->published;
    info.newer = upd::Newer(opts_.version, rel_->tag);
    const std::string asset = upd::AssetName(rel_->tag, "linux", opts_.arch);
    // info.asset stays empty unless the release really lists a file for this system, and
    // can_install and DownloadUpdate rely on that.
    if (auto it = rel_->assets.find(asset); !asset.empty() && it != rel_->assets.end() && !it->second.empty()) {
      info.asset = asset;
    }
    std::error_code ec;
    // The file must belong to the current release and still be on disk. Once a newer release
    // changes the asset name, an older download no longer counts. The error_code overload keeps a
    // failed lookup from throwing.
    info.downloaded = !downloaded_.empty() && !info.asset.empty() &&
                      fs::path(downloaded_).filename() == info.asset && fs::exists(downloaded_, ec);
  }
  info.can_install = static_cast<bool>(opts_.install) && !info.asset.empty();
  if (downloading_) {
    info.downloading = true;
    info.progress = api::UpdateProgress{.done = done_, .total = total_};
  }
  info.download_error = dl_err_;
  info.download_error_code = dl_err_code_;
  return info;
}

// With updates disabled it returns before any network access, and even force does not change that.
// With reminders off, only force triggers a check, and Fill then reports what is already known.
api::UpdateInfo Slice::UpdateInfo(const core::Context& ctx, bool force) {
  api::UpdateInfo info{.current = opts_.version};
  const Reminders rem = RemindersNow();
  info.reminders = rem.on;
  info.dismissed = rem.dismissed;
  if (!opts_.no_updates.empty()) {
    info.disabled = opts_.no_updates;
    return info;
  }
  bool due = force;
  if (!due && rem.on) {
    std::lock_guard lock(mu_);
    // The age must exceed the limit: a check made at 12:00 is still fresh at 18:00 and due just
    // after. A zero time means no check has run yet.
    due = checked_.IsZero() || kernel_.Now().at - checked_.at > kCheckAge;
  }
  if (due) Check(ctx, rem.on);
  return Fill(std::move(info));
}

api::Result<api::UpdateInfo> Slice::DismissUpdate(const core::Context& ctx, const api::UpdateDismiss& req) {
  const std::string version(text::TrimSpace(req.version));
  if (!req.dry_run) {
    // The lock ends with this block because UpdateInfo takes it again through RemindersNow.
    auto lock = kernel_.Lock();
    auto& st = kernel_.StateLocked();
    if (st.update_dismissed != version) {
      st.update_dismissed = version;
      kernel_.SaveState();
    }
  }
  api::UpdateInfo info = UpdateInfo(ctx, false);
  // A dry run saves nothing, so the version is put into the reply alone to show what would result.
  if (req.dry_run) info.dismissed = version;
  return info;
}

// The order is the order of attempts in Fetch: direct first, then through Ostrel when that route
// exists. The short header limit on the direct client lets a silent server fail in 20 seconds
// rather than use up the 15-minute attempt.
std::vector<HTTPClient> Slice::Clients() {
  HTTPClient direct = kernel_.HTTP();
  direct.timeout = kAttemptLimit;
  direct.header_timeout = kHeaderLimit;
  std::vector<HTTPClient> out = {direct};
  if (auto via = kernel_.ViaOstrel()) {
    via->timeout = kAttemptLimit;
    out.push_back(*via);
  }
  return out;
}

api::Error Slice::Failed(const core::Context& dl, const std::string& asset, const failure::Error& e,
                         std::string message, std::string suggestion) {
  // Cancellation is tested first, so a stopped download leaves no download error behind for later
  // status replies.
  if (dl.Done()) {
    kernel_.Record("update", "download of %s cancelled", asset);
    return api::NewError(api::kConflict, "the download was cancelled");
  }
  std::lock_guard lock(mu_);
  dl_err_ = message;
  dl_err_code_ = Reason(e);
  return api::NewError(api::kUnavailable, std::move(message), std::move(suggestion), true);
}

// Works in a fixed order: checksum list, its signature, the digest for this asset, then the file.
// The digest is read only after VerifySums accepts the list, because the download is checked
// against it.
api::Result<std::string> Slice::Fetch(const core::Context& dl, const upd::Release& rel, const std::string& asset,
                                      std::int64_t size) {
  auto fetch = [&](const std::string& url) -> failure::Result<std::string> {
    return opts_.fetch ? opts_.fetch(dl, url) : kernel_.Download(dl, url);
  };
  const std::string later = "try again later";
  failure::Result<std::string> sums = FileURL(rel, upd::kSumsName);
  if (sums) sums = fetch(*sums);
  if (!sums) return std::unexpected(Failed(dl, asset, sums.error(), "SHA256SUMS: " + ShortError(sums.error()), later));
  // An unsigned list is refused like a forged one.
  failure::Result<std::string> sig = FileURL(rel, upd::kSumsSignatureName);
  // A release without a signature address goes on with an empty signature for VerifySums to judge,
  // while a signature that fails to download ends here with a message to try later.
  if (sig) {
    sig = fetch(*sig);
    if (!sig) {
      return std::unexpected(
          Failed(dl, asset, sig.error(), "SHA256SUMS.sig: " + ShortError(sig.error()), later));
    }
  }
  const failure::Status signed_by = upd::VerifySums(*sums, sig ? *sig : std::string(), opts_.trusted);
  if (!signed_by) return std::unexpected(Failed(dl, asset, signed_by.error(), signed_by.error().message, ""));
  auto digest = upd::Checksum(*sums, asset);
  if (!digest) return std::unexpected(Failed(dl, asset, digest.error(), digest.error().message, ""));

  const std::string home_updates = (fs::path(kernel_.Home()) / "updates").string();
  auto progress = [this, size](std::int64_t done, std::int64_t total) {
    std::lock_guard lock(mu_);
    done_ = done;
    // When the server gives no length, the size from the release is used: done 1000, total 0 and
    // size 5000 show as 1000 of 5000.
    total_ = total > 0 ? total : size;
  };
  DownloadFunc download = opts_.download;
  if (!download) {
    download = [](const core::Context& ctx, const HTTPClient& client, const std::string& url,
                  const std::string& folder, const std::string& name, const std::string& want,
                  const std::function<void(std::int64_t, std::int64_t)>& report) -> failure::Result<std::string> {
      auto first = netaddr::ParseURLQuiet(url);
      if (!first) return failure::Fail("bad address: " + first.error().message);
      return upd::DownloadProgress(ctx, RequestOptions(client, *first), url, folder, name, want, report);
    };
  }
  failure::Result<std::string> got = FileURL(rel, asset);
  if (got) {
    const std::string url = *got;
    for (const HTTPClient& client : Clients()) {
      got = download(dl.WithTimeout(kAttemptLimit), client, url, home_updates, asset, *digest, progress);
      // A checksum mismatch ends the loop because the file did arrive but was the wrong content;
      // other failures move on to the next client.
      if (got || dl.Done() || got.error().code == upd::kChecksumMismatch) break;
    }
  }
  if (!got) {
    return std::unexpected(Failed(dl, asset, got.error(), "download: " + ShortError(got.error()),
                                  "try again later, or download it from " + rel.url));
  }
  return *got;
}

// Starts at most one background download and answers with its outcome, or with current progress if
// that takes longer than answer_within. A file already downloaded is returned at once.
api::Result<api::UpdateInfo> Slice::DownloadUpdate(const core::Context& ctx) {
  api::UpdateInfo info = UpdateInfo(ctx, false);
  if (!info.disabled.empty()) {
    return std::unexpected(api::NewError(api::kUnsupported, "this build does not update itself: " + info.disabled));
  }
  if (!info.newer) return std::unexpected(api::NewError(api::kInvalid, Sprintf("Ostrel %s is up to date", info.current)));
  if (info.asset.empty()) {
    return std::unexpected(api::NewError(api::kUnsupported, "the release has no app for this system",
                                         "download the release yourself: " + info.url));
  }
  if (info.downloaded) return info;

  std::uint64_t run = 0;
  upd::Release rel;
  // The download ends only when cancelled or when the service stops, not
  // with the request.
  const core::Context dl = core::Context().WithCancel();
  std::int64_t size = 0;
  {
    std::lock_guard lock(mu_);
    // Test and set happen under one lock, so of two simultaneous requests one starts the download
    // and the other gets the conflict.
    if (downloading_) {
      return std::unexpected(
          api::NewError(api::kConflict, "already downloading", "wait for the download in progress", true));
    }
    // rel_ is set here: info.newer can be true only when Fill found a release, and rel_ is never
    // cleared. The copy keeps the background task on this release even if a later check replaces
    // it.
    rel = *rel_;
    if (auto it = rel.sizes.find(info.asset); it != rel.sizes.end()) size = it->second;
    downloading_ = true;
    cancel_ = dl;
    done_ = 0;
    total_ = size;
    dl_err_.clear();
    dl_err_code_.clear();
    // Numbers the run so a waiter can tell its own outcome from an older one: while run 2 is
    // going, outcome_run_ is still 1 and the wait continues.
    run = ++run_;
  }
  kernel_.GoBackground(dl, [this, run, rel, asset = info.asset, size](const core::Context& c) {
    api::Result<std::string> path = Fetch(c, rel, asset, size);
    api::Result<api::UpdateInfo> answer = std::unexpected(path ? api::Error() : path.error());
    if (path) {
      {
        std::lock_guard lock(mu_);
        downloaded_ = *path;
      }
      kernel_.Record("update", "downloaded and verified %s", asset);
      // Built before mu_ is taken below, since Fill locks it too. The fresh context is used
      // because the request may have ended by now.
      answer = UpdateInfo(core::Context(), false);
    }
    c.Cancel();
    std::lock_guard lock(mu_);
    // The flag, the outcome and its run number change under one lock, so a waiter that sees its
    // run number also finds the matching outcome.
    downloading_ = false;
    cancel_.reset();
    outcome_ = std::move(answer);
    outcome_run_ = run;
    finished_.notify_all();
  });

  // A long download answers with its progress; the client asks again.
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + opts_.answer_within;
  while (outcome_run_ != run && !ctx.Done() && std::chrono::steady_clock::now() < until) {
    // Waits in short slices because the end of the request does not signal finished_; ctx.Done()
    // is looked at again between slices.
    finished_.wait_for(lock, 50ms);
  }
  if (outcome_run_ == run && outcome_) return *outcome_;
  // Released first, as UpdateInfo takes mu_ again.
  lock.unlock();
  return UpdateInfo(core::Context(), false);
}

// Cancels the running download, if there is one, and polls until the background task clears
// downloading_, so the reply normally shows it stopped. After five seconds it answers with
// whatever the state is then.
api::UpdateInfo Slice::CancelUpdateDownload(const core::Context& ctx) {
  std::optional<core::Context> cancel;
  {
    std::lock_guard lock(mu_);
    // Copied so that Cancel and the wait run without mu_, which the background task needs in order
    // to finish.
    cancel = cancel_;
  }
  if (cancel) {
    cancel->Cancel();
    const auto until = std::chrono::steady_clock::now() + kCancelWait;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (!downloading_) break;
      }
      std::this_thread::sleep_for(kCancelLook);
    }
  }
  return UpdateInfo(ctx, false);
}

// Going through DownloadUpdate applies its refusals here too, such as no newer release or no file
// for this system. An existing download passes straight through to the install.
api::Result<api::UpdateInfo> Slice::InstallUpdate(const core::Context& ctx) {
  auto got = DownloadUpdate(ctx);
  if (!got) return got;
  // Still downloading: the client asks again once the file is in.
  if (!got->downloaded) return got;
  if (!opts_.install) {
    return std::unexpected(api::NewError(api::kUnsupported, "this Ostrel cannot install updates itself",
                                         "open the release page and install it yourself: " + got->url));
  }
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = downloaded_;
  }
  if (opts_.hand_off) opts_.hand_off();
  kernel_.Record("update", "installing %s; Ostrel restarts", got->latest);
  if (auto s = opts_.install(path); !s) {
    {
      auto lock = kernel_.Lock();
      // hand_off has already run by this point, so a failed install clears the flag and saves it
      // before reporting the error.
      kernel_.StateLocked().helper_core = false;
      kernel_.SaveState();
    }
    return std::unexpected(api::NewError(api::kInternal, "install: " + s.error().message,
                                         "download it from " + got->url));
  }
  return got;
}

// Calls hand_off before taking the kernel lock, so the callback does not run under it.
void Slice::PrepareRestart() {
  if (opts_.hand_off) opts_.hand_off();
  auto lock = kernel_.Lock();
  kernel_.Record("restart", "Ostrel restarts");
}

// Clears and saves the same flag as a failed install, for a restart that did not go through.
void Slice::CancelRestart() {
  auto lock = kernel_.Lock();
  kernel_.StateLocked().helper_core = false;
  kernel_.SaveState();
  kernel_.Record("restart", "restart cancelled: the new Ostrel could not be started");
}

// The reply is dropped; the pass matters for the check and the event it may raise.
void Slice::LoopPass(const core::Context& ctx) { (void)UpdateInfo(ctx, false); }

void Slice::UpdateLoop(const core::Context& ctx) {
  if (!opts_.no_updates.empty()) return;
  const Ticker every = IntervalTicker(opts_.every);
  // A false return from a ticker ends the loop, here before the first pass. Passes may come more
  // often than kCheckAge, as UpdateInfo decides whether a check is due.
  if (!IntervalTicker(opts_.first_wait)(ctx)) return;
  do {
    LoopPass(ctx);
  } while (every(ctx));
}

}  // namespace ostrel::daemon::update
