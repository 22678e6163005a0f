/*
 * Tests how the daemon starts on a data folder: which helper command it suggests, who gets the
 * folder's lock, and which runs are refused. ClaimDaemon yields either the lock or a report on the
 * holder that already runs, and the tests tell the two apart by the type they get. Where a case
 * needs a holder, the test takes the lock itself, so the expected pid is its own. Direct
 * ClaimDaemon calls can pass short waits, while RunIn goes through the whole command row.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/cli/daemon_run.h"
#include "internal/cli/hosting_fixture_test.h"
#include "internal/helper/helper.h"
#include "internal/instance/instance.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;
using testing::FakeService;
using testing::RunIn;

// Replaces the process-wide helper::Systemd hook with a fixed answer for one scope. The destructor
// puts the saved hook back, so instances must end in reverse order of creation.
class SystemdAs {
 public:
  explicit SystemdAs(bool runs) : saved_(helper::Systemd) {
    // The flag is captured by value because the hook is called after the constructor's parameter
    // is gone.
    helper::Systemd = [runs] { return runs; };
  }
  ~SystemdAs() { helper::Systemd = saved_; }

 private:
  std::function<bool()> saved_;
};

TEST(HelperSetupTest, ModeFollowsSystemdAndOtherLabelsAreNamed) {
  struct Case {
    bool systemd;
    std::string label;
    std::string command;
    std::string mode;
  };
  const std::string def(DefaultHelperLabel());
  // Systemd chooses between install and run, and --label is added when the label differs from the
  // default. The last row extends the default with ".x", so a prefix match would not be enough.
  const Case cases[] = {
      {true, def, "sudo ostrel helper install", "install"},
      {false, def, "sudo ostrel helper run", "run"},
      {false, "my.helper", "sudo ostrel helper run --label my.helper", "run"},
      {true, def + ".x", "sudo ostrel helper install --label " + def + ".x", "install"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the next pass saves the real hook and not this fake.
    SystemdAs systemd(c.systemd);
    auto got = HelperSetupFor(c.label);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.mode, c.mode);
  }
}

TEST(ClaimDaemonTest, FreeFolderGivesTheLockAndNamesThisProcess) {
  TempDir dir;
  // The test does not create this folder, so the claim must also work when it does not exist yet.
  const std::string home = (dir.path() / "home").string();
  auto claim = ClaimDaemon(core::Context(), home);
  ASSERT_TRUE(claim) << claim.error().message;
  auto* lock = std::get_if<instance::Lock>(&*claim);
  ASSERT_NE(lock, nullptr);
  auto holder = instance::ReadHolder(home);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  lock->Release();
  // Releasing the lock also removes the holder record, so no stale pid is left for a later reader.
  EXPECT_FALSE(fs::exists(fs::path(home) / "instance.json"));
}

TEST(ClaimDaemonTest, AnsweringHolderIsReportedNotReplaced) {
  FakeService svc;
  svc.Answer("GET /v1/status", R"({"version":"v0"})");
  auto held = instance::Acquire(svc.home());
  ASSERT_TRUE(held);

  auto v = RunIn(svc.home(), "daemon run", {{"addr", "127.0.0.1:1"}});
  ASSERT_TRUE(v) << v.error().message;
  const auto& j = v->json();
  EXPECT_EQ(j["already_running"], true);
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_EQ(j["message"], "Ostrel is already running for " + svc.home() + " (process " +
                              std::to_string(::getpid()) + "); use it (ostrel status)");
  // The holder is asked over its API; a taken lock alone does not count as a running service.
  EXPECT_EQ(svc.Last().Line(), "GET /v1/status");
  EXPECT_TRUE(held->Held());
}

TEST(ClaimDaemonTest, SilentHolderFailsAfterTheWaitsWithItsPid) {
  FakeService svc;  // nothing answers /v1/status
  auto held = instance::Acquire(svc.home());
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  // The claim must not give up before the second wait of 300 ms has passed. No upper bound is
  // checked, so a slow machine cannot fail the test.
  auto claim = ClaimDaemon(core::Context(), svc.home(), {std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(claim);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(claim.error().code, "unavailable");
  EXPECT_EQ(claim.error().message, "another Ostrel (process " + pid + ") holds " + svc.home() + " but does not answer");
  EXPECT_EQ(claim.error().suggestion, "quit it (or `kill " + pid + "` if it is stuck), then try again");
  EXPECT_TRUE(claim.error().retryable);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_TRUE(held->Held());
}

TEST(ClaimDaemonTest, LockFreedDuringTheWaitIsTaken) {
  TempDir dir;
  const std::string home = dir.path().string();
  auto held = instance::Acquire(home);
  ASSERT_TRUE(held);
  // Frees the lock after about 150 ms, well within the 5 s allowed, so the claim succeeds only if
  // it tries again.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held->Release();
  });
  auto claim = ClaimDaemon(core::Context(), home, {std::chrono::milliseconds(20), std::chrono::seconds(5)});
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  releaser.join();
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_NE(std::get_if<instance::Lock>(&*claim), nullptr);
}

TEST(ClaimDaemonTest, FolderThatCannotHoldALock) {
  TempDir dir;
  // A regular file stands where the parent folder should be, so the home cannot be created, even
  // by root. Waiting would not change that, hence retryable is false here, unlike with a silent
  // holder.
  const std::string file = dir.Write("plain", "x");
  auto claim = ClaimDaemon(core::Context(), file + "/home");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().code, "unavailable");
  EXPECT_TRUE(claim.error().message.starts_with("instance lock: ")) << claim.error().message;
  EXPECT_FALSE(claim.error().retryable);
}

TEST(DaemonRunTest, NonLoopbackAddressIsRefusedBeforeTheLock) {
  TempDir dir;
  const std::string home = (dir.path() / "home").string();
  for (const char* addr : {"0.0.0.0:9097", "192.168.1.1:9097"}) {
    auto v = RunIn(home, "daemon run", {{"addr", addr}});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, "bad_request");
    EXPECT_EQ(v.error().message,
              std::string("listen ") + addr + ": the API listens on this computer only; use 127.0.0.1");
  }
  // The missing lock file shows that the address is checked before the data folder is touched.
  EXPECT_FALSE(fs::exists(fs::path(home) / "instance.lock"));
}

TEST(DaemonRunTest, BuildWithoutACoreReleasesTheLock) {
  TempDir dir;
  const std::string home = (dir.path() / "home").string();
  auto saved = NewCore;
  NewCore = nullptr;
  auto v = RunIn(home, "daemon run", {{"addr", "127.0.0.1:0"}});
  // Restored before the assertions, since a failed ASSERT would leave the hook empty for later
  // tests.
  NewCore = saved;
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "unsupported");
  EXPECT_EQ(v.error().message, "this build has no proxy core");
  EXPECT_FALSE(fs::exists(fs::path(home) / "instance.json"));
  // Taking the lock again proves that the failed run gave it up, beyond the removal of its record.
  EXPECT_TRUE(instance::Acquire(home).has_value());
}

}  // namespace
}  // namespace ostrel::cli
