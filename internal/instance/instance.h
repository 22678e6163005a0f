#ifndef OSTREL_INTERNAL_INSTANCE_INSTANCE_H_
#define OSTREL_INTERNAL_INSTANCE_INSTANCE_H_

// One service per data folder: an advisory lock on "instance.lock" that the
// system drops when the holder dies, and beside it "instance.json", which
// tells a second starter who holds the folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <tuple>

#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace ostrel::instance {

// The record of instance.json.
struct Holder {
  std::int64_t pid = 0;
  std::string exe;  // symbolic links resolved when possible
  core::Instant start;

  static constexpr auto kFields =
      std::tuple{tree::Always("pid", &Holder::pid), tree::Always("exe", &Holder::exe),
                 tree::Always("start", &Holder::start)};
  friend bool operator==(const Holder&, const Holder&) = default;
};

enum class Verdict { kForward = 0, kHung = 1, kGone = 2, kForeign = 3 };

// "forward", "hung", "gone", "foreign".
std::string_view VerdictText(Verdict v);

// "another Ostrel is running for this folder", code "running".
const failure::Error& ErrRunning();
bool IsRunning(const failure::Error& e);

// The operating-system part of a held lock.
class PlatformLock {
 public:
  virtual ~PlatformLock() = default;
  virtual void Release() = 0;
};

// A held folder lock. Released by Release() or when the value is destroyed.
class Lock {
 public:
  Lock() = default;
  Lock(std::filesystem::path home, std::unique_ptr<PlatformLock> plat)
      : home_(std::move(home)), plat_(std::move(plat)) {}
  Lock(Lock&& other) noexcept = default;
  Lock& operator=(Lock&& other) noexcept {
    if (this != &other) {
      Release();
      home_ = std::move(other.home_);
      plat_ = std::move(other.plat_);
    }
    return *this;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Removes instance.json, then drops the lock. Does nothing when not held.
  void Release();
  bool Held() const { return plat_ != nullptr; }
  const std::filesystem::path& Home() const { return home_; }

 private:
  std::filesystem::path home_;
  std::unique_ptr<PlatformLock> plat_;
};

// Takes the folder's lock, creating the folder (0700) and the lock file
// (0600) when missing. When another process holds it: ErrRunning, and
// `running` (when given) gets that process's record as far as it reads
// (pid 0 when it cannot be read).
failure::Result<Lock> Acquire(const std::filesystem::path& home, Holder* running = nullptr);

// The record in instance.json with its read or decode failure.
failure::Result<Holder> ReadHolder(const std::filesystem::path& home);

// Answers for a process id.
using AliveFunc = std::function<bool(std::int64_t pid)>;
// A process's executable path; empty optional when it cannot be read.
using ExeFunc = std::function<std::optional<std::string>(std::int64_t pid)>;

// What to do about the holder of a folder. `probe` (may be empty) tells
// whether a service answers for the folder.
Verdict Decide(const Holder& holder, const std::function<bool()>& probe, const AliveFunc& alive,
               const ExeFunc& exe_of, std::string_view self_exe);

// The clock and sleep of the waiting loops; tests pass their own.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  static Clock Real();
};

// Acquire, retried every 150 ms until `limit` has passed (at least once).
failure::Result<Lock> WaitFree(const std::filesystem::path& home,
                               std::chrono::steady_clock::duration limit,
                               const Clock& clock = Clock::Real());

// SIGTERM, then SIGKILL when the process still lives after `limit`. A
// process of another user is never signalled.
failure::Status End(std::int64_t pid, std::chrono::steady_clock::duration limit,
                    const Clock& clock = Clock::Real());

bool Alive(std::int64_t pid);
// /proc/<pid>/exe without a " (deleted)" suffix.
std::optional<std::string> ExeOf(std::int64_t pid);
// Whether the process runs as this process's user ("/bin/ps", then /proc).
bool SameUser(std::int64_t pid);

// This program's executable path, symbolic links resolved when possible.
std::string SelfExe();

// Starts `argv` (argv[0] the program's path) in a new session with its
// standard streams on /dev/null and `env` as its environment, and does not
// wait for it. Failure: "start <path>: <reason>".
failure::Status SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env);

namespace internal {

// True when both paths name the same file once cleaned and resolved; false
// when either is empty.
bool SameExe(std::string_view a, std::string_view b);

// SIGTERM to a process of this user.
failure::Status Terminate(std::int64_t pid);

// Opens and locks instance.lock without waiting.
failure::Result<std::unique_ptr<PlatformLock>> LockPlatform(const std::filesystem::path& home);

}  // namespace internal

}  // namespace ostrel::instance

#endif  // OSTREL_INTERNAL_INSTANCE_INSTANCE_H_
