// The update slice on a real service, with a release source and a download
// of the test's own and a clock it moves: checks and reminders, the
// signed checksum list, the one download and its cancel, the install.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/daemon/update/update.h"
#include "internal/update/sign_test.h"

namespace ostrel::daemon::update {
namespace {

namespace fs = std::filesystem;
namespace upd = ostrel::update;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Each test runs a Slice over a real Service and replaces only the outside world: fetches are
// answered from the files_ map, downloads by a lambda that hold_ and fail_code_ steer, and the
// service's clock reads now_. A test arranges these, builds its own Slice, calls an operation,
// then checks the answer against the recorded events, the counters and the files on disk. A Slice
// keeps its release and download state to itself, while dismissals, events and the hand-over flag
// live in the shared service and outlast it. Fetches and downloads may run on other threads, so
// fail_code_, which has no lock, has to be set before a download starts.
constexpr const char* kAsset = "Ostrel_v0.4.0_linux_amd64.AppImage";

using ostrel::update::testing::Sign;

// The asset name is derived from the tag, so "v0.4.0" gives exactly kAsset. Only the app's address
// takes `scheme`; the list and its signature stay on https, so an "http" release is refused for
// the file itself. The size of 1000 is what a download of unknown length is later measured
// against.
std::string ReleaseJSON(const std::string& tag, bool with_sig = true, const std::string& scheme = "https") {
  const std::string asset = "Ostrel_" + tag + "_linux_amd64.AppImage";
  std::string assets = R"({"name":")" + asset + R"(","browser_download_url":")" + scheme + "://r.test/" + asset +
                       R"(","size":1000},{"name":"SHA256SUMS","browser_download_url":"https://r.test/sums"})";
  if (with_sig) assets += R"(,{"name":"SHA256SUMS.sig","browser_download_url":"https://r.test/sig"})";
  return R"({"tag_name":")" + tag + R"(","body":"notes","html_url":"https://r.test/page","published_at":)"
         R"("2026-12-01T00:00:00Z","assets":[)" + assets + "]}";
}

class UpdateSliceTest : public ::testing::Test {
 public:
  // APPIMAGE has to be set before a Slice looks for a release: without it no asset is chosen for
  // this system, and downloads are refused as unsupported.
  void SetUp() override {
    ::setenv("APPIMAGE", (home_.path / "Ostrel.AppImage").c_str(), 1);
    auto o = FakeOptions(home_.path, std::make_shared<FakeEngine>());
    // The clock reads now_ at every call, so Advance moves time for a service and Slice that
    // already exist.
    o.clock = [this] { return core::Instant(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(now_.load()))); };
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
    SetRelease("v0.4.0");
  }
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run next.
  void TearDown() override { ::unsetenv("APPIMAGE"); }

  // `asset` changes only the name inside the checksum list, since the record takes its own from
  // the tag. A later tag therefore needs its matching name passed too; a name that differs makes a
  // correctly signed list that lacks the file.
  void SetRelease(const std::string& tag, const std::string& asset = kAsset) {
    std::lock_guard lock(mu_);
    files_["https://api.test/latest"] = ReleaseJSON(tag);
    // The star is the binary-mode mark of the sha256sum format and no part of the name, so the
    // reader of the list has to drop it to find the asset.
    files_["https://r.test/sums"] = std::string(64, 'a') + "  *" + asset + "\n";
    // The signature covers the exact bytes of the list, so it is made after the list is stored.
    files_["https://r.test/sig"] = Sign(files_["https://r.test/sums"], TestSigningSeed());
  }
  // Replaces one file and leaves the others alone. A list changed this way keeps its old
  // signature, which is how a list altered after signing is arranged.
  void Put(const std::string& url, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[url] = body;
  }

  // Fixed version and architecture keep the outcome independent of the build and host: v0.3.29 is
  // older than v0.4.0, and amd64 matches the asset name. `install`, `hand_off` and `trusted` stay
  // empty, so a Slice made from these cannot install, and accepts the keys of TrustedKeys().
  SliceOptions Options() {
    SliceOptions o;
    o.release_api = "https://api.test/latest";
    o.version = "v0.3.29";
    o.arch = "amd64";
    o.fetch = [this](const core::Context&, std::string_view url) -> failure::Result<std::string> {
      std::lock_guard lock(mu_);
      // Counted before the lookup, so a request that ends in a 404 counts as well.
      ++fetches_[std::string(url)];
      auto it = files_.find(std::string(url));
      // The error carries kHTTPStatus because the reason shown to the user comes from the code,
      // not the text; this one becomes "update.server".
      if (it == files_.end()) return failure::Fail("download: HTTP 404 Not Found", upd::kHTTPStatus);
      return it->second;
    };
    o.download = [this](const core::Context& ctx, const HTTPClient&, const std::string& url, const std::string& folder,
                        const std::string& name, const std::string& digest,
                        const std::function<void(std::int64_t, std::int64_t)>& progress) -> failure::Result<std::string> {
      // Counts attempts, not finished files, so a second try after a failure would show.
      ++downloads_;
      // These checks also guard the order of work: a plain http address or a file without a listed
      // digest must be refused before the download function is called, or the expectation here
      // fails.
      EXPECT_EQ(url, "https://r.test/" + name);
      EXPECT_EQ(digest, std::string(64, 'a'));
      // A total of 0 means the length is unknown. The Slice then shows the release's size instead,
      // so the second report reads as 10 of 1000.
      progress(0, 0);
      progress(10, 0);
      // Progress is reported before this wait, so a test can watch a held download. Only the end
      // of its context releases it, and the context's error is what marks the outcome as a cancel.
      if (hold_) {
        while (!ctx.Done()) std::this_thread::sleep_for(5ms);
        return std::unexpected(ctx.Err());
      }
      // The long text names both digests on purpose: the user must see only "download: checksum
      // mismatch", while the code selects the reason.
      if (!fail_code_.empty()) return failure::Fail("x: checksum aaa does not match SHA256SUMS (bbb): checksum mismatch", fail_code_);
      fs::create_directories(folder);
      const fs::path path = fs::path(folder) / name;
      std::ofstream(path) << "app";
      return path.string();
    };
    return o;
  }

  // A URL that was never asked for reads as 0, because the map's operator[] inserts a zero count.
  // That insertion is a write, so the lock is needed even here.
  int Fetches(const std::string& url) {
    std::lock_guard lock(mu_);
    return fetches_[url];
  }
  std::vector<api::Event> Events(std::string_view kind) {
    std::vector<api::Event> out;
    for (auto& e : svc_->RecordsSlice().Events(1000)) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Each match adds 1 through the bool. Only events of kind "update" are searched, so restart
  // events have to be read through Events.
  int EventsWith(std::string_view text) {
    int n = 0;
    for (const auto& e : Events("update")) n += e.text.find(text) != std::string::npos;
    return n;
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }

  // Declared before svc_, so the folder is destroyed after the service that uses it.
  TempHome home_;
  std::unique_ptr<Service> svc_;
  // Nanoseconds since the epoch, starting at 20,000 days: 1.728e18, well inside the 64-bit limit
  // of about 9.22e18. It is atomic because the clock may be read from a loop or download thread.
  std::atomic<std::int64_t> now_{std::chrono::nanoseconds(std::chrono::hours(24 * 20000)).count()};
  // Guards files_ and fetches_; the atomics below do without it.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> fetches_;
  std::atomic<int> downloads_{0};
  std::atomic<bool> hold_{false};
  std::string fail_code_;
};

TEST_F(UpdateSliceTest, ANewerReleaseIsFoundAndAnnouncedOncePerTag) {
  Slice s(*svc_, Options());
  // Not forced, but this Slice has never checked, so a check is due and the release is asked for.
  api::UpdateInfo info = s.UpdateInfo(core::Context(), false);
  EXPECT_EQ(info.current, "v0.3.29");
  EXPECT_EQ(info.latest, "v0.4.0");
  EXPECT_TRUE(info.newer);
  EXPECT_EQ(info.asset, kAsset);
  EXPECT_EQ(info.url, "https://r.test/page");
  EXPECT_EQ(info.notes, "notes");
  EXPECT_FALSE(info.can_install) << "no installer";
  EXPECT_TRUE(info.reminders);
  EXPECT_FALSE(info.checked_at.at.IsZero());
  auto announced = Events("update");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].code, "update.available");
  EXPECT_EQ(announced[0].text, "Ostrel v0.4.0 is out (this is v0.3.29)");
  EXPECT_EQ(announced[0].args, (api::Args{{"version", "v0.4.0"}, {"current", "v0.3.29"}}));

  // Within 6 hours the loop asks nothing; after them it asks, and the same
  // tag is not announced again; a later tag is.
  s.LoopPass(core::Context());
  EXPECT_EQ(Fetches("https://api.test/latest"), 1);
  // The extra second puts the last check past the 6-hour limit instead of exactly on it.
  Advance(std::chrono::hours(6) + 1s);
  s.LoopPass(core::Context());
  EXPECT_EQ(Fetches("https://api.test/latest"), 2);
  EXPECT_EQ(Events("update").size(), 1u);
  SetRelease("v0.4.1", "Ostrel_v0.4.1_linux_amd64.AppImage");
  // Forced, because the clock has not moved since the last check and an unforced call would answer
  // with v0.4.0.
  EXPECT_EQ(s.UpdateInfo(core::Context(), true).latest, "v0.4.1");
  EXPECT_EQ(Events("update").size(), 2u);

  // A failed check keeps the release and shows its short error.
  Put("https://api.test/latest", "{");
  // The fetch itself succeeds here and the body does not parse, so a broken record has to be
  // treated like a failed request: the old release stays beside the error.
  info = s.UpdateInfo(core::Context(), true);
  EXPECT_EQ(info.latest, "v0.4.1");
  EXPECT_FALSE(info.error.empty());
}

TEST_F(UpdateSliceTest, RemindersOffAskOnlyWhenForcedAndAnnounceNothing) {
  {
    // The block releases the service's lock before the Slice reads the same state.
    auto lock = svc_->Lock();
    svc_->StateLocked().no_update_reminders = true;
  }
  Slice s(*svc_, Options());
  api::UpdateInfo info = s.UpdateInfo(core::Context(), false);
  EXPECT_FALSE(info.reminders);
  EXPECT_TRUE(info.checked_at.at.IsZero());
  EXPECT_EQ(Fetches("https://api.test/latest"), 0);
  // Forcing overrides the reminder setting for the question only: the newer release is found, yet
  // no event is recorded for it.
  EXPECT_TRUE(s.UpdateInfo(core::Context(), true).newer);
  EXPECT_EQ(Fetches("https://api.test/latest"), 1);
  EXPECT_TRUE(Events("update").empty());
}

TEST_F(UpdateSliceTest, DismissTrimsAndADryRunSavesNothing) {
  Slice s(*svc_, Options());
  auto dry = s.DismissUpdate(core::Context(), {.version = " v0.4.0 ", .dry_run = true});
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->dismissed, "v0.4.0");
  {
    auto lock = svc_->Lock();
    // The dry run's answer shows the version that would be dismissed, while the saved state stays
    // empty.
    EXPECT_EQ(svc_->StateLocked().update_dismissed, "");
  }
  auto real = s.DismissUpdate(core::Context(), {.version = "v0.4.0\n"});
  ASSERT_TRUE(real);
  EXPECT_EQ(real->dismissed, "v0.4.0");
  EXPECT_EQ(s.UpdateInfo(core::Context(), false).dismissed, "v0.4.0");
  // An empty version is valid input and clears the earlier dismissal.
  ASSERT_TRUE(s.DismissUpdate(core::Context(), {.version = ""}));
  EXPECT_EQ(s.UpdateInfo(core::Context(), false).dismissed, "");
}

TEST_F(UpdateSliceTest, ABuildWithoutUpdatesAsksNothingAndRefusesDownloads) {
  SliceOptions o = Options();
  o.no_updates = "this Ostrel is updated by its package manager";
  Slice s(*svc_, o);
  // Even a forced check must not reach the network when `no_updates` is set; the answer carries
  // the reason instead.
  api::UpdateInfo info = s.UpdateInfo(core::Context(), true);
  EXPECT_EQ(info.disabled, o.no_updates);
  EXPECT_TRUE(info.latest.empty());
  EXPECT_EQ(Fetches("https://api.test/latest"), 0);
  auto dl = s.DownloadUpdate(core::Context());
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().code, "unsupported");
  EXPECT_EQ(dl.error().message, "this build does not update itself: this Ostrel is updated by its package manager");
  // The loop returns at once.
  s.UpdateLoop(core::Context());
}

TEST_F(UpdateSliceTest, UpToDateAndNoAssetAreRefused) {
  SliceOptions o = Options();
  // Running the released version itself means nothing newer exists, so the request is refused as
  // invalid before any download.
  o.version = "v0.4.0";
  Slice current(*svc_, o);
  auto dl = current.DownloadUpdate(core::Context());
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().code, "invalid");
  EXPECT_EQ(dl.error().message, "Ostrel v0.4.0 is up to date");

  ::unsetenv("APPIMAGE");
  // A second Slice with the older version is needed: the first would be refused as up to date
  // before the missing asset mattered.
  Slice other(*svc_, Options());
  EXPECT_TRUE(other.UpdateInfo(core::Context(), false).asset.empty());
  dl = other.DownloadUpdate(core::Context());
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().code, "unsupported");
  EXPECT_EQ(dl.error().message, "the release has no app for this system");
  EXPECT_EQ(dl.error().suggestion, "download the release yourself: https://r.test/page");
}

TEST_F(UpdateSliceTest, AVerifiedDownloadAnswersWithItsProgressAndIsKept) {
  Slice s(*svc_, Options());
  // No check ran beforehand, so the download request has to look up the release on its own.
  auto dl = s.DownloadUpdate(core::Context());
  ASSERT_TRUE(dl) << dl.error().message;
  EXPECT_TRUE(dl->downloaded);
  EXPECT_TRUE(dl->downloading) << "the download's own answer shows its last progress";
  ASSERT_TRUE(dl->progress);
  EXPECT_EQ(dl->progress->done, 10);
  EXPECT_EQ(dl->progress->total, 1000) << "an unknown total is the release's size";
  // Once the download has ended, the running flag and the progress are gone and only the finished
  // file is reported.
  api::UpdateInfo after = s.UpdateInfo(core::Context(), false);
  EXPECT_TRUE(after.downloaded);
  EXPECT_FALSE(after.downloading);
  EXPECT_FALSE(after.progress);
  EXPECT_TRUE(fs::exists(home_.path / "updates" / kAsset));
  EXPECT_EQ(EventsWith("downloaded and verified " + std::string(kAsset)), 1);
  // Already there: nothing is downloaded again.
  ASSERT_TRUE(s.DownloadUpdate(core::Context()));
  // The second request succeeds without calling the download function again, so the count stays at
  // 1.
  EXPECT_EQ(downloads_.load(), 1);
}

TEST_F(UpdateSliceTest, TheChecksumListMustBeSignedAndNameTheFile) {
  struct Case {
    std::string name;
    std::function<void(UpdateSliceTest&)> arrange;
    std::string message, suggestion, reason;
  };
  std::array<unsigned char, 32> other{};
  other[0] = 1;
  const std::string sums = std::string(64, 'a') + "  " + kAsset + "\n";
  const Case cases[] = {
      {"signed by another key",
       [&](UpdateSliceTest& t) { t.Put("https://r.test/sig", Sign(sums, other)); },
       "SHA256SUMS is not signed by the release key", "", "update.checksum"},
      {"a list changed after signing",
       [&](UpdateSliceTest& t) { t.Put("https://r.test/sums", sums + std::string(64, 'b') + "  extra\n"); },
       "SHA256SUMS is not signed by the release key", "", "update.checksum"},
      {"no signature published",
       [&](UpdateSliceTest& t) { t.Put("https://api.test/latest", ReleaseJSON("v0.4.0", false)); },
       "SHA256SUMS is not signed by the release key", "", "update.checksum"},
      {"the file not in the list",
       [&](UpdateSliceTest& t) { t.SetRelease("v0.4.0", "Other.AppImage"); },
       std::string(kAsset) + " is not in SHA256SUMS: checksum mismatch", "", "update.checksum"},
      {"no list",
       [&](UpdateSliceTest& t) {
         // Put can replace a file but not remove it, so this case takes the lock and erases the
         // entry; the fetch then answers with a 404.
         std::lock_guard lock(t.mu_);
         t.files_.erase("https://r.test/sums");
       },
       "SHA256SUMS: HTTP 404 Not Found", "try again later", "update.server"},
      {"the file over http",
       [&](UpdateSliceTest& t) { t.Put("https://api.test/latest", ReleaseJSON("v0.4.0", true, "http")); },
       "download: " + std::string(kAsset) + " is not on an https address",
       "try again later, or download it from https://r.test/page", "update.network"},
      {"a digest that differs",
       [&](UpdateSliceTest& t) { t.fail_code_ = std::string(upd::kChecksumMismatch); },
       "download: checksum mismatch", "try again later, or download it from https://r.test/page", "update.checksum"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The reset comes before `arrange`, which overwrites parts of a good release. The fresh Slice
    // below keeps a release or download error of the previous case from leaking into this one.
    SetRelease("v0.4.0");
    fail_code_.clear();
    downloads_ = 0;
    tc.arrange(*this);
    Slice s(*svc_, Options());
    auto dl = s.DownloadUpdate(core::Context());
    ASSERT_FALSE(dl);
    EXPECT_EQ(dl.error().code, "unavailable");
    EXPECT_EQ(dl.error().message, tc.message);
    EXPECT_EQ(dl.error().suggestion, tc.suggestion);
    EXPECT_TRUE(dl.error().retryable);
    // The failure is kept after the request has ended: a later plain query repeats the same
    // message, with the reason code beside it.
    api::UpdateInfo info = s.UpdateInfo(core::Context(), false);
    EXPECT_EQ(info.download_error, tc.message);
    EXPECT_EQ(info.download_error_code, tc.reason);
    EXPECT_FALSE(info.downloaded);
    EXPECT_LE(downloads_.load(), 1) << "a checksum mismatch is not tried again through the listener";
    EXPECT_FALSE(fs::exists(home_.path / "updates" / kAsset));
  }
}

TEST_F(UpdateSliceTest, OneDownloadAtATimeAndCancelStopsIt) {
  hold_ = true;
  SliceOptions o = Options();
  // Long enough that the first request is still waiting when the cancel comes, so it receives the
  // cancel as its own answer instead of a progress report.
  o.answer_within = 30s;
  Slice s(*svc_, o);
  api::Result<api::UpdateInfo> first;
  // `first` is written on this thread and read only after the join, so it needs no lock.
  std::thread t([&] { first = s.DownloadUpdate(core::Context()); });
  api::UpdateInfo info;
  // The download starts on another thread, so this polls for its progress for up to about 10
  // seconds (1000 waits of 10 ms).
  for (int i = 0; i < 1000 && !(info = s.UpdateInfo(core::Context(), false)).progress; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(info.downloading);
  ASSERT_TRUE(info.progress);
  EXPECT_EQ(info.progress->done, 10);
  auto second = s.DownloadUpdate(core::Context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "conflict");
  EXPECT_EQ(second.error().message, "already downloading");
  EXPECT_EQ(second.error().suggestion, "wait for the download in progress");
  EXPECT_TRUE(second.error().retryable);

  // The cancel answers at once with the flag already cleared; it is called while the first
  // request's thread may still be finishing.
  api::UpdateInfo cancelled = s.CancelUpdateDownload(core::Context());
  EXPECT_FALSE(cancelled.downloading);
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "conflict");
  EXPECT_EQ(first.error().message, "the download was cancelled");
  // Both refusals have the code "conflict", but only "already downloading" is worth retrying; a
  // cancel was asked for. It is not shown as a download error either.
  EXPECT_FALSE(first.error().retryable);
  EXPECT_TRUE(cancelled.download_error.empty());
  EXPECT_EQ(EventsWith("download of " + std::string(kAsset) + " cancelled"), 1);
  // Nothing running: cancel answers the state unchanged.
  EXPECT_FALSE(s.CancelUpdateDownload(core::Context()).downloading);
}

TEST_F(UpdateSliceTest, ALongDownloadAnswersWithItsProgressAndGoesOn) {
  hold_ = true;
  SliceOptions o = Options();
  // Shorter than the held download, so the request ends first and answers successfully with the
  // progress instead of an error.
  o.answer_within = 100ms;
  Slice s(*svc_, o);
  auto dl = s.DownloadUpdate(core::Context());
  ASSERT_TRUE(dl) << dl.error().message;
  EXPECT_TRUE(dl->downloading);
  EXPECT_FALSE(dl->downloaded);
  EXPECT_TRUE(s.UpdateInfo(core::Context(), false).downloading) << "the request's end does not stop it";
  // Ends the held download, which would otherwise keep waiting on its context.
  EXPECT_FALSE(s.CancelUpdateDownload(core::Context()).downloading);
}

TEST_F(UpdateSliceTest, InstallNeedsAnInstallerAndUndoesTheHandOverWhenItFails) {
  {
    // The missing installer is reported only after the file has been downloaded, so the user can
    // still install it by hand.
    Slice none(*svc_, Options());
    auto r = none.InstallUpdate(core::Context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "unsupported");
    EXPECT_EQ(r.error().message, "this Ostrel cannot install updates itself");
    EXPECT_EQ(r.error().suggestion, "open the release page and install it yourself: https://r.test/page");
    EXPECT_TRUE(fs::exists(home_.path / "updates" / kAsset)) << "the download stays for later";
  }
  std::string given;
  int handed = 0;
  SliceOptions o = Options();
  // Imitates the move into the root helper by setting its flag, so the test can see whether a
  // failed install clears it again.
  o.hand_off = [&] {
    ++handed;
    auto lock = svc_->Lock();
    svc_->StateLocked().helper_core = true;
  };
  o.install = [&](const std::string& path) -> failure::Status {
    given = path;
    return failure::Fail("cannot write next to Ostrel.AppImage");
  };
  // The Slice keeps its own copy of the options, so giving `o` another installer later does not
  // change this one. Both copies still share `handed` and `given`, which are captured by
  // reference.
  Slice failing(*svc_, o);
  EXPECT_TRUE(failing.UpdateInfo(core::Context(), false).can_install);
  auto r = failing.InstallUpdate(core::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  EXPECT_EQ(r.error().message, "install: cannot write next to Ostrel.AppImage");
  EXPECT_EQ(r.error().suggestion, "download it from https://r.test/page");
  EXPECT_EQ(given, (home_.path / "updates" / kAsset).string());
  EXPECT_EQ(handed, 1);
  {
    auto lock = svc_->Lock();
    EXPECT_FALSE(svc_->StateLocked().helper_core);
  }
  // The event is there although the install failed, so it announces the attempt and not its
  // success.
  EXPECT_EQ(EventsWith("installing v0.4.0; Ostrel restarts"), 1);

  o.install = [&](const std::string&) { return failure::Ok(); };
  Slice working(*svc_, o);
  EXPECT_TRUE(working.InstallUpdate(core::Context()));
}

TEST_F(UpdateSliceTest, ARestartHandsTheEngineOverAndACancelTakesItBack) {
  SliceOptions o = Options();
  o.hand_off = [&] {
    auto lock = svc_->Lock();
    svc_->StateLocked().helper_core = true;
  };
  Slice s(*svc_, o);
  s.PrepareRestart();
  {
    auto lock = svc_->Lock();
    EXPECT_TRUE(svc_->StateLocked().helper_core);
  }
  // Reads the events afresh at each call, so it shows what was added between PrepareRestart and
  // CancelRestart.
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : Events("restart")) out.push_back(e.text);
    return out;
  };
  EXPECT_THAT(texts(), testing::ElementsAre("Ostrel restarts"));
  s.CancelRestart();
  {
    auto lock = svc_->Lock();
    EXPECT_FALSE(svc_->StateLocked().helper_core);
  }
  // The first restart event is still recorded, so this looks for the new text among several
  // instead of expecting it alone.
  EXPECT_THAT(texts(), testing::Contains("restart cancelled: the new Ostrel could not be started"));
  // Saved: a service reading the folder again finds no hand-over.
  std::ifstream in(home_.path / "state.json");
  // The extra parentheses keep the line from being parsed as a function declaration.
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both spacings are searched, so the check does not depend on how the JSON is laid out; a file
  // that omits the key passes too.
  EXPECT_EQ(saved.find("\"helper_core\": true"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"helper_core\":true"), std::string::npos) << saved;
}

TEST_F(UpdateSliceTest, TheLoopChecksAfterItsFirstWait) {
  SliceOptions o = Options();
  o.first_wait = 10ms;
  // Passes follow each other quickly in real time, but the service's clock stands still, so the
  // first check never grows old enough for a second one.
  o.every = 10ms;
  Slice s(*svc_, o);
  core::Context ctx = core::Context().WithCancel();
  std::thread t([&] { s.UpdateLoop(ctx); });
  for (int i = 0; i < 2000 && Fetches("https://api.test/latest") == 0; ++i) std::this_thread::sleep_for(5ms);
  // The loop runs until its context ends, so the cancel has to come before the join.
  ctx.Cancel();
  t.join();
  EXPECT_EQ(Fetches("https://api.test/latest"), 1) << "later passes wait for the check to be 6 hours old";
}

TEST(UpdateReasonTest, Codes) {
  // The message says nothing useful here, so the result can come only from the code.
  EXPECT_EQ(Reason(failure::Error{std::string(upd::kChecksumMismatch), "x", {}}), "update.checksum");
  EXPECT_EQ(Reason(failure::Error{std::string(upd::kHTTPStatus), "download: HTTP 500", {}}), "update.server");
  // Only the code decides: a message that merely mentions HTTP is a network failure.
  EXPECT_EQ(Reason(failure::Error{"", "proxy said HTTP 404 Not Found", {}}), "update.network");
  EXPECT_EQ(Reason(failure::Error{"", "dial tcp: connection refused", {}}), "update.network");
}

TEST(ReleaseAddressTest, OnlyATestBuildTakesTheEnvironment) {
  ::setenv("OSTREL_UPDATE_API", "https://env.test/latest", 1);
  // A given address wins over the environment in both kinds of build.
  EXPECT_EQ(ReleaseAPI("https://given.test/latest"), "https://given.test/latest");
#ifdef OSTREL_TEST_BUILD
  EXPECT_EQ(ReleaseAPI(""), "https://env.test/latest");
  EXPECT_EQ(TrustedKeys().size(), 2u);
#else
  EXPECT_EQ(ReleaseAPI(""), std::string(kDefaultReleaseAPI));
  EXPECT_EQ(TrustedKeys().size(), 1u);
#endif
  ::unsetenv("OSTREL_UPDATE_API");
  // With the variable gone both builds use the public address, so the environment is read at each
  // call and not remembered.
  EXPECT_EQ(ReleaseAPI(""), std::string(kDefaultReleaseAPI));
  // The release key comes first in either build; a test build adds its own key after it.
  EXPECT_EQ(TrustedKeys().front(), upd::ReleaseKey());
}

}  // namespace
}  // namespace ostrel::daemon::update
