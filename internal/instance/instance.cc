/*
 * Keeps one process per data folder: Acquire takes a flock and then writes a JSON record, which a
 * refused starter reads back to learn who holds the folder. Decide weighs that record against a
 * probe and the state of the process, WaitFree retries Acquire up to a deadline, and End stops a
 * process. Ownership rests on the lock alone; the record only informs, so it is written after
 * locking and removed before unlocking.
 */
#include "internal/instance/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

#include "internal/failure/try.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/sysproxy/sysproxy.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::instance {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLockFile = "instance.lock";
constexpr std::string_view kRecordFile = "instance.json";
constexpr std::chrono::milliseconds kWaitStep{150};
constexpr std::chrono::milliseconds kEndStep{100};
constexpr std::chrono::milliseconds kPsLimit{3000};

std::string SystemError(int err) { return text::AsciiLower(std::strerror(err)); }

// The lock lasts as long as the descriptor stays open.
class FlockLock final : public PlatformLock {
 public:
  // Takes over the descriptor, which must already be locked.
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { Release(); }
  void Release() override {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // Marks the lock as released, so the destructor cannot close a descriptor number that has
    // since been given to another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

// The path with links resolved, else the path as given.
std::string Resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p.string() : r.string();
}

failure::Status Signal(std::int64_t pid, int sig) {
  if (::kill(static_cast<pid_t>(pid), sig) != 0) {
    return failure::Fail(strfmt::Sprintf("signal process %d: %s", pid, SystemError(errno)));
  }
  return failure::Ok();
}

}  // namespace

std::string_view VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kForward: return "forward";
    case Verdict::kHung: return "hung";
    case Verdict::kGone: return "gone";
    case Verdict::kForeign: return "foreign";
  }
  return "unknown";
}

const failure::Error& ErrRunning() {
  static const failure::Error e{"running", "another Ostrel is running for this folder", {}};
  return e;
}

bool IsRunning(const failure::Error& e) {
  // Code and message must both match, so ErrRunning has to be passed on unchanged for callers to
  // recognise it.
  return e.code == ErrRunning().code && e.message == ErrRunning().message;
}

void Lock::Release() {
  // A null plat_ is the state of a default, moved-from or already released Lock.
  if (plat_ == nullptr) return;
  // The record goes first, so the next holder never reads a stale one.
  std::error_code ec;
  // The error is ignored on purpose: a record that is missing or cannot be removed must not keep
  // the lock from being dropped.
  fs::remove(home_ / kRecordFile, ec);
  plat_->Release();
  plat_.reset();
}

namespace internal {

failure::Result<std::unique_ptr<PlatformLock>> LockPlatform(const fs::path& home) {
  fs::path path = home / kLockFile;
  // Close-on-exec matters because a flock belongs to the open file, which children inherit: a
  // started program would otherwise keep the folder locked after this process ends. Release leaves
  // the file in place, since deleting it would let one process lock the old file while another
  // locks a new one.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failure::Fail(strfmt::Sprintf("open %s: %s", path.string(), SystemError(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return failure::Fail(ErrRunning());
    return failure::Fail(strfmt::Sprintf("lock %s: %s", path.string(), SystemError(err)));
  }
  return std::make_unique<FlockLock>(fd);
}

bool SameExe(std::string_view a, std::string_view b) {
  // Without this, two unknown paths would compare as equal.
  if (a.empty() || b.empty()) return false;
  // Cleaning comes first so that "/a//./b" and "/a/b" still match when the file does not exist and
  // cannot be resolved.
  auto norm = [](std::string_view p) { return Resolved(fs::path(p).lexically_normal()); };
  return norm(a) == norm(b);
}

failure::Status Terminate(std::int64_t pid) {
  // SameUser is also false when the process cannot be found, so a pid that has already ended fails
  // here too.
  if (!SameUser(pid)) return failure::Fail(strfmt::Sprintf("process %d belongs to another user", pid));
  return Signal(pid, SIGTERM);
}

}  // namespace internal

std::string SelfExe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // An empty path never matches in SameExe, so Decide then cannot answer kHung.
  if (ec) return {};
  return Resolved(p);
}

failure::Result<Holder> ReadHolder(const fs::path& home) {
  OSTREL_TRY_ASSIGN(auto body, safefile::ReadFile(home / kRecordFile));
  auto t = tree::ReadJSON(body);
  if (!t) return std::unexpected(t.error().Wrap(kRecordFile));
  auto h = tree::Decode<Holder>(*t);
  if (!h) return std::unexpected(h.error().Wrap(kRecordFile));
  return *h;
}

failure::Result<Lock> Acquire(const fs::path& home, Holder* running) {
  OSTREL_RETURN_IF_ERROR(safefile::MakeDirs(home, 0700));
  auto plat = internal::LockPlatform(home);
  if (!plat) {
    if (IsRunning(plat.error()) && running != nullptr) {
      // The holder writes its record only after locking, so a starter arriving in between may find
      // none. It then gets pid 0, which Decide takes as gone unless the probe answers.
      auto h = ReadHolder(home);
      *running = h ? *h : Holder{};
    }
    return std::unexpected(plat.error());
  }
  Holder me{static_cast<std::int64_t>(::getpid()), SelfExe(), core::Instant::Now()};
  std::string body = tree::WriteJSON(tree::Encode(me, tree::Form::kJSON));
  // Only the owner of the lock gets here, so a record left by a killed holder is simply
  // overwritten. When the write fails, the lock is given back before the error is returned.
  if (auto s = safefile::WriteFile(home / kRecordFile, body, {.mode = 0600, .atomic = false, .sync = true});
      !s) {
    (*plat)->Release();
    return std::unexpected(s.error());
  }
  return Lock(home, std::move(*plat));
}

Verdict Decide(const Holder& holder, const std::function<bool()>& probe, const AliveFunc& alive,
               const ExeFunc& exe_of, std::string_view self_exe) {
  // The probe outranks the record: a service that answers can be forwarded to even if its record
  // is unreadable.
  if (probe && probe()) return Verdict::kForward;
  if (holder.pid <= 0) return Verdict::kGone;
  if (!alive(holder.pid)) return Verdict::kGone;
  auto exe = exe_of(holder.pid);
  // A process that cannot be identified counts as foreign, not as a hung copy of this program.
  if (!exe) return Verdict::kForeign;
  if (!internal::SameExe(*exe, self_exe)) return Verdict::kForeign;
  // A reused pid: the running process is not the one that wrote the record.
  if (!holder.exe.empty() && !internal::SameExe(holder.exe, *exe)) return Verdict::kForeign;
  return Verdict::kHung;
}

Clock Clock::Real() {
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

failure::Result<Lock> WaitFree(const fs::path& home, std::chrono::steady_clock::duration limit,
                               const Clock& clock) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    auto lock = Acquire(home);
    // Only a held lock is worth waiting for; other failures are returned at once.
    if (lock || !IsRunning(lock.error())) return lock;
    // Tested after the attempt, so a zero limit still tries once. With 3 s and steps of 150 ms
    // there are 20 sleeps and 21 attempts.
    if (clock.now() >= deadline) return failure::Fail(ErrRunning());
    clock.sleep(kWaitStep);
  }
}

failure::Status End(std::int64_t pid, std::chrono::steady_clock::duration limit, const Clock& clock) {
  if (auto s = internal::Terminate(pid); !s) return s;
  const auto deadline = clock.now() + limit;
  // With a zero limit the loop is skipped and SIGKILL follows SIGTERM directly if the process is
  // still there. Success after SIGKILL means that the signal was sent, not that the process has
  // ended.
  while (clock.now() < deadline) {
    if (!Alive(pid)) return failure::Ok();
    clock.sleep(kEndStep);
  }
  if (Alive(pid)) return Signal(pid, SIGKILL);
  return failure::Ok();
}

bool Alive(std::int64_t pid) {
  // kill gives zero and negative ids a meaning of their own, such as whole process groups.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks. EPERM means that the process exists but may not be
  // signalled. A zombie still counts as alive until its parent reaps it.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<std::string> ExeOf(std::int64_t pid) {
  std::error_code ec;
  fs::path target = fs::read_symlink(strfmt::Sprintf("/proc/%d/exe", pid), ec);
  if (ec) return std::nullopt;
  std::string s = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file has been unlinked; without the cut, a replaced
  // program would no longer match its own record.
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

bool SameUser(std::int64_t pid) {
  const auto uid = static_cast<std::int64_t>(::getuid());
  auto out = sysproxy::RunCommand("/bin/ps", {"-o", "uid=", "-p", std::to_string(pid)}, kPsLimit);
  if (out) {
    std::string_view t = text::AsciiTrimSpace(*out);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole trimmed output must be one number equal to this user's id: "  1000\n" passes for
    // user 1000, and empty output is a no. /proc is asked only when the command itself fails.
    return ec == std::errc() && end == t.data() + t.size() && v == uid;
  }
  struct stat st {};
  if (::stat(strfmt::Sprintf("/proc/%d", pid).c_str(), &st) != 0) return false;
  return static_cast<std::int64_t>(st.st_uid) == uid;
}

}  // namespace ostrel::instance

namespace ostrel::instance {

failure::Status SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // posix_spawn wants writable char pointers, hence the copies. The pointers lead into these
  // strings, so both vectors must stay unchanged until the spawn is done.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& x : a) av.push_back(x.data());
  for (auto& x : e) ev.push_back(x.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps the child clear of this terminal's hangup and job-control signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return failure::Fail("start " + argv[0] + ": " + std::strerror(rc));
  // Reaped so that no zombie stays behind while this process runs on.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return failure::Ok();
}

}  // namespace ostrel::instance
