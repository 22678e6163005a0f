/*
 * Runs the folder lock and the process helpers against real files and real child processes, while
 * a fake clock lets waits of several seconds pass at once. Children are started through two
 * helpers that return only when the child has reached a known state, so the tests need not guess
 * at timing. A child that a test does not reap itself is killed and reaped when its Child value
 * goes out of scope.
 */
#include "internal/instance/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"

namespace ostrel::instance {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using proxycore::prototest::TempDir;

std::string Slurp(const fs::path& p) {
  auto body = safefile::ReadFile(p);
  // A failed read marks the test as failed but lets it run on with an empty string.
  EXPECT_TRUE(body) << p;
  return body ? *body : std::string();
}

// A child process; killed and reaped when the test ends.
struct Child {
  pid_t pid = -1;
  ~Child() {
    // The guard matters: kill with pid -1 would signal every process this user may reach.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The wait status once the child ends; -1 when still running.
  int Reap(bool block) {
    if (pid <= 0) return -1;
    int status = 0;
    // With WNOHANG, waitpid returns 0 for a child that is still running, which ends up as -1 here.
    if (::waitpid(pid, &status, block ? 0 : WNOHANG) != pid) return -1;
    // Once reaped, the number may go to another process, so the destructor must not signal it.
    pid = -1;
    return status;
  }
};

// Runs `program` with `args`; the child stands still until killed. Returns
// once the child runs the program: its end of a close-on-exec pipe closes
// at the exec, so the child's executable is the program from then on.
Child SpawnProgram(const std::string& program, const std::string& arg) {
  int execd[2];
  EXPECT_EQ(::pipe2(execd, O_CLOEXEC), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(execd[0]);
    ::execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(execd[1]);
  char b;
  // The read returns 0 when the last write end closes, which is why the parent has closed its own
  // copy first. A failed exec ends the wait too, through the exit. Only an interrupted read is
  // repeated.
  while (::read(execd[0], &b, 1) < 0 && errno == EINTR) {
  }
  ::close(execd[0]);
  return c;
}

// A fork of this test binary, running `body` and then waiting for signals.
template <class F>
Child ForkSelf(F body) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(ready[0]);
    // Runs before the ready byte is sent, so whatever it sets up is in place when ForkSelf
    // returns. If it exits instead, the parent reads 0 bytes and the expectation fails.
    body();
    char b = 'x';
    (void)!::write(ready[1], &b, 1);
    // The child must never return from here, or it would carry on with the parent's tests.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char b;
  EXPECT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  return c;
}

// A fake clock whose sleep moves time on and runs a hook.
struct FakeClock {
  steady_clock::time_point t{};
  steady_clock::duration slept{};
  std::function<void()> on_sleep;
  Clock Get() {
    // Both functions keep a pointer to this object, so it has to outlive the Clock.
    return Clock{[this] { return t; },
                 [this](steady_clock::duration d) {
                   t += d;
                   slept += d;
                   // Called after the time has moved, so the hook sees a total that includes the
                   // current sleep.
                   if (on_sleep) on_sleep();
                 }};
  }
};

TEST(Acquire, SecondStarterSeesTheHolder) {
  TempDir dir;
  fs::path home = dir.path() / "a" / "b";
  auto first = Acquire(home);
  ASSERT_TRUE(first) << first.error().message;
  // The mask leaves only the permission bits: 0700 for the folder, and 0600 for the two files
  // below.
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(home / "instance.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home / "instance.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::string body = Slurp(home / "instance.json");
  // Depends on the record's fields being written in the order pid, exe, start.
  EXPECT_TRUE(body.starts_with("{\"pid\":" + std::to_string(::getpid()) + ",\"exe\":")) << body;
  EXPECT_NE(body.find(",\"start\":\""), std::string::npos) << body;
  EXPECT_FALSE(body.ends_with("\n"));

  Holder seen;
  // Even within one process the second attempt is refused, because it opens the file anew and a
  // flock belongs to the open file.
  auto second = Acquire(home, &seen);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsRunning(second.error()));
  EXPECT_EQ(second.error().message, "another Ostrel is running for this folder");
  EXPECT_EQ(seen.pid, ::getpid());
  EXPECT_EQ(seen.exe, SelfExe());
  auto read = ReadHolder(home);
  ASSERT_TRUE(read);
  EXPECT_EQ(seen, *read);
  EXPECT_FALSE(seen.start.IsZero());

  first->Release();
  EXPECT_FALSE(fs::exists(home / "instance.json"));
  EXPECT_TRUE(fs::exists(home / "instance.lock"));
  first->Release();  // a second time does nothing
  EXPECT_FALSE(first->Held());

  auto third = Acquire(home);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(fs::exists(home / "instance.json"));
}

TEST(Acquire, DestroyingTheLockReleasesIt) {
  TempDir dir;
  { auto lock = Acquire(dir.path()); ASSERT_TRUE(lock); }
  EXPECT_FALSE(fs::exists(dir.path() / "instance.json"));
  // This lock is a temporary, released again at the end of the statement.
  EXPECT_TRUE(Acquire(dir.path()));
}

TEST(Acquire, KilledHolderFreesTheFolderAtOnce) {
  TempDir dir;
  Child holder = ForkSelf([&] {
    auto lock = Acquire(dir.path());
    if (!lock) ::_exit(3);
    // Keep it held: leaving the lambda must not release it.
    new Lock(std::move(*lock));
  });
  Holder seen;
  ASSERT_FALSE(Acquire(dir.path(), &seen));
  EXPECT_EQ(seen.pid, holder.pid);

  ::kill(holder.pid, SIGKILL);
  // Waiting for the end makes sure the child's descriptors are closed, and with them the lock is
  // gone, before the next Acquire.
  holder.Reap(true);
  // SIGKILL leaves no chance to run Release, so only the lock disappears. The next Acquire
  // replaces the record.
  EXPECT_TRUE(fs::exists(dir.path() / "instance.json"));  // left behind
  auto lock = Acquire(dir.path());
  ASSERT_TRUE(lock) << lock.error().message;
  auto rec = ReadHolder(dir.path());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid, ::getpid());
}

TEST(Acquire, UnreadableRecordGivesAnEmptyHolder) {
  TempDir dir;
  // Takes the lock without writing a record, so that a truncated one can be put in its place.
  auto lock = internal::LockPlatform(dir.path());
  ASSERT_TRUE(lock);
  std::ofstream(dir.path() / "instance.json") << "{\"pid\":";
  // Filled beforehand to show that Acquire resets the holder instead of leaving old values in it.
  Holder seen{42, "x", {}};
  auto second = Acquire(dir.path(), &seen);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsRunning(second.error()));
  EXPECT_EQ(seen, Holder{});
  EXPECT_FALSE(ReadHolder(dir.path()));
}

TEST(Acquire, FolderThatCannotBeMadeFails) {
  TempDir dir;
  // A regular file in the middle of the path makes creating the folder fail.
  std::ofstream(dir.path() / "file") << "x";
  auto lock = Acquire(dir.path() / "file" / "home");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(IsRunning(lock.error()));
}

TEST(Decide, Verdicts) {
  const std::string self = SelfExe();
  Child sleeper = SpawnProgram("/bin/sleep", "60");
  Child hung = ForkSelf([] {});
  // A stopped process still exists and shows its executable but does nothing, which is what a hung
  // one looks like.
  ASSERT_EQ(::kill(hung.pid, SIGSTOP), 0);

  // Fails the test when called, which proves that the probe and the pid are checked before the
  // process is looked up.
  auto never = [](std::int64_t) -> bool {
    ADD_FAILURE() << "alive asked";
    return false;
  };
  auto no_exe = [](std::int64_t) -> std::optional<std::string> { return std::nullopt; };
  auto yes = [] { return true; };
  auto no = [] { return false; };

  struct Case {
    const char* name;
    Holder holder;
    std::function<bool()> probe;
    AliveFunc alive;
    ExeFunc exe_of;
    Verdict want;
  };
  // The pid 999999999 lies above the highest one Linux hands out, so no process can have it.
  const Case cases[] = {
      {"probe answers, record unreadable", Holder{}, yes, never, no_exe, Verdict::kForward},
      {"record missing", Holder{}, no, never, no_exe, Verdict::kGone},
      {"no probe, negative pid", Holder{-5, self, {}}, nullptr, never, no_exe, Verdict::kGone},
      {"dead process", Holder{999999999, self, {}}, no, Alive, ExeOf, Verdict::kGone},
      {"exe unreadable", Holder{hung.pid, self, {}}, no, Alive, no_exe, Verdict::kForeign},
      {"reused pid runs another program", Holder{sleeper.pid, self, {}}, no, Alive, ExeOf,
       Verdict::kForeign},
      {"record names another executable", Holder{hung.pid, "/bin/sleep", {}}, no, Alive, ExeOf,
       Verdict::kForeign},
      {"this program, not answering", Holder{hung.pid, self, {}}, no, Alive, ExeOf, Verdict::kHung},
      {"record without exe", Holder{hung.pid, "", {}}, nullptr, Alive, ExeOf, Verdict::kHung},
  };
  for (const auto& c : cases) {
    // Compared as text so that a failure prints the verdict's name.
    EXPECT_EQ(VerdictText(Decide(c.holder, c.probe, c.alive, c.exe_of, self)), VerdictText(c.want))
        << c.name;
  }
}

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

TEST(SameExe, CleansAndResolves) {
  TempDir dir;
  const std::string self = SelfExe();
  fs::create_symlink(self, dir.path() / "link");
  fs::path upper = fs::path(self).parent_path() / Upper(fs::path(self).filename().string());
  EXPECT_TRUE(internal::SameExe((dir.path() / "link").string(), self));
  EXPECT_TRUE(internal::SameExe(fs::path(self).parent_path().string() + "//./" +
                                    fs::path(self).filename().string(),
                                self));
  // Letter case counts: the upper-case name does not resolve to a file, so it is compared as
  // written and differs.
  EXPECT_FALSE(internal::SameExe(upper.string(), self));
  EXPECT_FALSE(internal::SameExe("", self));
  EXPECT_FALSE(internal::SameExe(self, ""));
  EXPECT_FALSE(internal::SameExe("/bin/sleep", self));
}

TEST(ExeOf, ReplacedExecutableLosesTheDeletedSuffix) {
  TempDir dir;
  fs::path copy = dir.path() / "sleeper";
  fs::copy_file("/bin/sleep", copy);
  Child c = SpawnProgram(copy.string(), "60");
  // Wait until the child runs the copy, not this binary.
  for (int i = 0; i < 500 && ExeOf(c.pid) != copy.string(); ++i) ::usleep(2000);
  ASSERT_EQ(ExeOf(c.pid), copy.string());
  // The process runs on after its file is unlinked, but its link in /proc now ends in "
  // (deleted)".
  fs::remove(copy);
  EXPECT_EQ(ExeOf(c.pid), copy.string());
  EXPECT_FALSE(ExeOf(999999999));
  EXPECT_TRUE(Alive(c.pid));
  EXPECT_FALSE(Alive(0));
  EXPECT_FALSE(Alive(-1));
}

TEST(SameUser, OwnAndOtherUser) {
  EXPECT_TRUE(SameUser(::getpid()));
  EXPECT_FALSE(SameUser(999999999));
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  Child other = ForkSelf([] {
    if (::setuid(65534) != 0) ::_exit(4);
  });
  EXPECT_FALSE(SameUser(other.pid));
  // With a zero limit SIGKILL would follow at once, so the user check is all that keeps this child
  // alive.
  auto s = End(other.pid, milliseconds(0));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "process " + std::to_string(other.pid) + " belongs to another user");
  EXPECT_EQ(other.Reap(false), -1);  // never signalled
}

TEST(WaitFree, HolderThatLeavesAfterOneSecond) {
  TempDir dir;
  auto held = Acquire(dir.path());
  ASSERT_TRUE(held);
  FakeClock fake;
  fake.on_sleep = [&] {
    // Sleeps of 150 ms reach 1050 ms at the seventh, the first total past one second; the attempt
    // after it succeeds.
    if (fake.slept >= std::chrono::seconds(1)) held->Release();
  };
  auto lock = WaitFree(dir.path(), std::chrono::seconds(3), fake.Get());
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_GE(fake.slept, std::chrono::seconds(1));
  EXPECT_LE(fake.slept, milliseconds(1150));
}

TEST(WaitFree, HolderThatStays) {
  TempDir dir;
  auto held = Acquire(dir.path());
  ASSERT_TRUE(held);
  FakeClock fake;
  auto lock = WaitFree(dir.path(), std::chrono::seconds(3), fake.Get());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(IsRunning(lock.error()));
  // Twenty sleeps make exactly 3000 ms, and the attempt made then is the last.
  EXPECT_GE(fake.slept, std::chrono::seconds(3));
  EXPECT_LT(fake.slept, milliseconds(3150));

  FakeClock zero;
  EXPECT_FALSE(WaitFree(dir.path(), milliseconds(0), zero.Get()));
  // A zero limit means one attempt and no sleep.
  EXPECT_EQ(zero.slept, steady_clock::duration{});
  held->Release();
  EXPECT_TRUE(WaitFree(dir.path(), milliseconds(0), zero.Get()));
}

TEST(End, ProcessThatObeysSigterm) {
  Child c = ForkSelf([] {});
  FakeClock fake;
  int status = -1;
  // A dead child stays a zombie (and "alive") until reaped; SIGTERM has
  // been sent by the first sleep, so waiting for it is bounded.
  fake.on_sleep = [&] {
    if (status == -1) status = c.Reap(true);
  };
  // End works on its own copy of the pid, so Reap may clear c.pid. The first check finds the child
  // or its zombie, the sleep reaps it, and the second check finds nothing.
  ASSERT_TRUE(End(c.pid, std::chrono::seconds(3), fake.Get()));
  if (status == -1) status = c.Reap(true);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_LT(fake.slept, std::chrono::seconds(3));
}

TEST(End, ProcessIgnoringSigtermIsKilledAtTheDeadline) {
  // Ignored before ForkSelf returns, so SIGTERM cannot arrive too early and end the child.
  Child c = ForkSelf([] { ::signal(SIGTERM, SIG_IGN); });
  FakeClock fake;
  ASSERT_TRUE(End(c.pid, std::chrono::seconds(3), fake.Get()));
  EXPECT_GE(fake.slept, std::chrono::seconds(3));
  EXPECT_LT(fake.slept, milliseconds(3100) + milliseconds(1));
  // Has to block, because End returns once SIGKILL is sent, without waiting for the process to
  // die.
  int status = c.Reap(true);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace ostrel::instance
