/*
 * Times how long a probe posted to the UI thread stays unanswered, and writes the process's stacks
 * to a log. Run calls Tick on its own thread; Tick either posts Answer or measures the wait of the
 * probe already out, with the probe state shared under mu_. Separately, WriteHang builds a header,
 * has AllStacks signal the threads one after another for their frames, and passes both to
 * AppendHang. A dump uses one process-wide slot pointer and semaphore, so g_dump_mu admits one
 * dump at a time.
 */
#include "internal/appshell/watchdog.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libunwind.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/strfmt/format.h"

namespace ostrel::appshell {

Watchdog::Watchdog(Options o) : o_(std::move(o)) {
  if (!o_.now) o_.now = [] { return Clock::now(); };
}

void Watchdog::Run(const core::Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  // The callback takes mu, so a cancel cannot fall between the predicate check and the sleep and
  // lose its wake-up. It is registered before mu is locked below, so a callback run at once would
  // not deadlock.
  auto reg = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  while (!ctx.Done()) {
    if (cv.wait_for(lock, o_.every, [&] { return ctx.Done(); })) break;
    lock.unlock();
    Tick();
    lock.lock();
  }
}

void Watchdog::Tick() {
  const auto now = o_.now();
  std::optional<std::chrono::milliseconds> due;
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (sent_) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *sent_);
      // A hang inside the gap leaves reported_ false, so a later tick still reports it with its
      // full wait: with a limit of 30 s, a gap of 600 s and the last report at 30 s, a probe sent
      // at 90 s is reported at 630 s as 540 s.
      if (waited >= o_.limit && !reported_ && (!last_ || now - *last_ >= o_.gap)) {
        reported_ = true;
        last_ = now;
        due = waited;
      }
    } else {
      sent_ = now;
      post = true;
    }
  }
  // Both callbacks run after mu_ is released, since a post that ran Answer at once would otherwise
  // lock mu_ twice. The probe holds a bare this, so the Watchdog must outlive it.
  if (due && o_.report) o_.report(*due);
  if (post) o_.post([this] { Answer(); });
}

void Watchdog::Answer() {
  std::lock_guard lock(mu_);
  sent_.reset();
  reported_ = false;
}

std::string Seconds(std::chrono::milliseconds d) {
  // Rounds to the nearest second: 1500 ms gives 2 s. 3612400 ms gives 3612 s, hence h = 1, m = 60
  // % 60 = 0 and s = 12.
  long long s = (d.count() + 500) / 1000;
  long long h = s / 3600, m = s / 60 % 60;
  s %= 60;
  if (h > 0) return strfmt::Sprintf("%dh%dm%ds", h, m, s);
  if (m > 0) return strfmt::Sprintf("%dm%ds", m, s);
  return strfmt::Sprintf("%ds", s);
}

// --- every thread's stack ---

namespace {

constexpr int kDepth = 64;

struct Slot {
  pid_t tid = 0;  // the thread asked
  std::array<void*, kDepth> frames{};
  // -1 means no answer yet, and so still holds after a timeout; 0 is an answer without frames.
  std::atomic<int> depth{-1};
};

Slot* g_slot = nullptr;  // the thread being asked; set under g_dump_mu
sem_t g_done;
std::mutex g_dump_mu;

// Runs on the asked thread: only async-signal-safe work (libunwind's local
// unwinding, a semaphore post).
void OnDumpSignal(int) {
  Slot* slot = g_slot;
  // A thread that answers after its time was up is not the one now asked.
  if (slot == nullptr || static_cast<pid_t>(::syscall(SYS_gettid)) != slot->tid) return;
  int n = unw_backtrace(slot->frames.data(), kDepth);
  slot->depth.store(n < 0 ? 0 : n);
  sem_post(&g_done);
}

int DumpSignal() {
  // The handler and the semaphore are set up once, before the first signal goes out. SA_RESTART
  // lets restartable system calls in the asked thread carry on.
  static const int sig = [] {
    int s = SIGRTMIN + 7;
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(s, &sa, nullptr);
    sem_init(&g_done, 0, 0);
    return s;
  }();
  return sig;
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Symbol(void* ip) {
  Dl_info info{};
  // An address without a known symbol becomes its library's file name, or "?" when dladdr finds no
  // object for it.
  if (dladdr(ip, &info) == 0 || info.dli_sname == nullptr) {
    return strfmt::Sprintf("%s", info.dli_fname != nullptr ? info.dli_fname : "?");
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  auto off = static_cast<const char*>(ip) - static_cast<const char*>(info.dli_saddr);
  return name + "+" + std::to_string(off);
}

}  // namespace

std::string AllStacks() {
  std::lock_guard lock(g_dump_mu);
  const int sig = DumpSignal();
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task"); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  std::string out;
  for (pid_t tid : tids) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::string stat = ReadSmall(task + "/stat");
    // The state is the field after the parenthesised name.
    std::string state = "?";
    // The last ')' counts because a thread's name may hold one: in "7 (a) b) S 1" it is at index 7
    // and the state at 9. A thread already gone gives an empty text and keeps "?".
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      state = stat.substr(close + 2, 1);
    }
    out += strfmt::Sprintf("thread %d \"%s\" state %s%s:\n", tid, ReadSmall(task + "/comm"), state,
                           tid == self ? " (the watchdog)" : "");
    Slot slot;
    slot.tid = tid;
    // Drops a post left by a thread that answered after its wait ran out, which would otherwise
    // end the next wait early.
    while (sem_trywait(&g_done) == 0) {
    }
    g_slot = &slot;
    bool got = false;
    if (tid == self) {
      int n = unw_backtrace(slot.frames.data(), kDepth);
      slot.depth = n < 0 ? 0 : n;
      got = true;
    } else if (::syscall(SYS_tgkill, ::getpid(), tid, sig) == 0) {
      timespec until{};
      // Threads that block signals (a GL driver's workers) never answer:
      // a short wait each keeps the report of a hundred threads quick.
      clock_gettime(CLOCK_REALTIME, &until);
      // sem_timedwait takes an absolute CLOCK_REALTIME time and rejects a tv_nsec of a full second
      // or more: 900,000,000 + 250,000,000 becomes one more second and 150,000,000.
      until.tv_nsec += 250'000'000;
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
      }
      while (sem_timedwait(&g_done, &until) != 0 && errno == EINTR) {
      }
      got = slot.depth.load() >= 0;
    }
    g_slot = nullptr;
    if (!got) {
      out += "  (no answer: the thread blocks the signal or is gone)\n";
      continue;
    }
    for (int i = 0; i < slot.depth.load(); ++i) out += "  " + Symbol(slot.frames[i]) + "\n";
  }
  return out;
}

failure::Status AppendHang(const std::filesystem::path& path, std::string_view header, std::string_view stacks) {
  constexpr std::uintmax_t kMost = 1u << 20;
  constexpr std::size_t kKeep = 512u << 10;
  std::error_code ec;
  if (auto size = std::filesystem::file_size(path, ec); !ec && size > kMost) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure::Fail("read " + path.string() + ": " + std::strerror(errno));
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::string_view tail = all;
    if (tail.size() > kKeep) tail = tail.substr(tail.size() - kKeep);
    // A report's header is looked for only after a newline, and at + 1 drops that newline so the
    // kept text starts with "===".
    std::size_t at = tail.find("\n=== ");
    std::string_view kept = at == std::string_view::npos ? std::string_view() : tail.substr(at + 1);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failure::Fail("write " + path.string() + ": " + std::strerror(errno));
    bool ok = ::write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size());
    ::fchmod(fd, 0600);
    ::close(fd);
    if (!ok) return failure::Fail("write " + path.string() + ": " + std::strerror(errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failure::Fail("open " + path.string() + ": " + std::strerror(errno));
  for (std::string_view part : {header, stacks, std::string_view("\n")}) {
    if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return failure::Fail("write " + path.string() + ": " + std::strerror(err));
    }
  }
  ::close(fd);
  return failure::Ok();
}

failure::Status WriteHang(const std::filesystem::path& path, std::chrono::system_clock::time_point at,
                          std::chrono::milliseconds waited) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const std::string header =
      strfmt::Sprintf("=== %s: the UI thread has not answered for %s ===\n", when, Seconds(waited));
  return AppendHang(path, header, AllStacks());
}

}  // namespace ostrel::appshell
