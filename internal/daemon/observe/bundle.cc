// The diagnostics bundle (a ZIP of the report, its log lines and the crash
// and hang tails) and the CPU profile with every thread's stack.

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <elf.h>
#include <gperftools/profiler.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "internal/daemon/observe/observe.h"
#include "internal/daemon/observe/probe.h"
#include "internal/diagzip/diagzip.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::observe {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMostProfileSeconds = 60;
constexpr std::int64_t kDefaultProfileSeconds = 10;
constexpr int kMostFrames = 64;

// --- thread stacks ---

// One thread's frames, filled by its own signal handler. The slot lives as
// long as the process, and only the thread asked for writes it, so a handler
// that runs late harms nothing.
struct StackSlot {
  std::atomic<pid_t> want{0};
  std::atomic<bool> done{false};
  void* frames[kMostFrames];
  int depth = 0;
};
StackSlot g_slot;

void OnStackSignal(int) {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) != g_slot.want.load(std::memory_order_acquire)) return;
  g_slot.depth = unw_backtrace(g_slot.frames, kMostFrames);
  g_slot.done.store(true, std::memory_order_release);
}

// The function symbols of one ELF file's full symbol table (not only the
// exported ones dladdr sees), sorted by address.
struct SymbolTable {
  struct Sym {
    std::uintptr_t at;
    std::uintptr_t size;
    std::string name;
  };
  std::vector<Sym> syms;
  bool relative = true;  // a position-independent file: addresses count from its load base

  explicit SymbolTable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    void* map = ::fstat(fd, &st) == 0 && st.st_size > 0
                    ? ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return;
    const std::string_view elf(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size));
    Read(elf);
    ::munmap(map, elf.size());
  }

  void Read(std::string_view elf) {
    if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, 4, ELFMAG) != 0 || elf[EI_CLASS] != ELFCLASS64) return;
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    relative = eh.e_type == ET_DYN;
    if (eh.e_shoff == 0 || eh.e_shoff + std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > elf.size()) return;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    std::memcpy(sh.data(), elf.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& s : sh) {
      if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size()) continue;
      const Elf64_Shdr& str = sh[s.sh_link];
      if (s.sh_offset + s.sh_size > elf.size() || str.sh_offset + str.sh_size > elf.size()) continue;
      for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, elf.data() + s.sh_offset + off, sizeof sym);
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= str.sh_size) continue;
        syms.push_back({sym.st_value, sym.st_size, std::string(elf.data() + str.sh_offset + sym.st_name)});
      }
    }
    std::sort(syms.begin(), syms.end(), [](const Sym& a, const Sym& b) { return a.at < b.at; });
  }

  const Sym* Find(std::uintptr_t at) const {
    auto it = std::upper_bound(syms.begin(), syms.end(), at, [](std::uintptr_t v, const Sym& s) { return v < s.at; });
    if (it == syms.begin()) return nullptr;
    --it;
    return at < it->at + std::max<std::uintptr_t>(it->size, 1) ? &*it : nullptr;
  }
};

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "function+0xoffset", else "0xaddress in file".
std::string Symbol(void* pc) {
  static const SymbolTable self("/proc/self/exe");
  const auto at = reinterpret_cast<std::uintptr_t>(pc);
  Dl_info info{};
  const bool found = ::dladdr(pc, &info) != 0;
  if (found && info.dli_sname != nullptr) {
    return Demangle(info.dli_sname) +
           strfmt::Sprintf("+0x%x", static_cast<std::uint64_t>(at - reinterpret_cast<std::uintptr_t>(info.dli_saddr)));
  }
  // The program's own functions, which it does not export; this code is
  // linked into the program, so its own address names the program's base.
  static const void* own_base = [] {
    Dl_info me{};
    return ::dladdr(reinterpret_cast<void*>(&Demangle), &me) != 0 ? me.dli_fbase : nullptr;
  }();
  if (found && info.dli_fbase == own_base) {
    const std::uintptr_t rel = self.relative ? at - reinterpret_cast<std::uintptr_t>(info.dli_fbase) : at;
    if (const SymbolTable::Sym* s = self.Find(rel)) {
      return Demangle(s->name.c_str()) + strfmt::Sprintf("+0x%x", static_cast<std::uint64_t>(rel - s->at));
    }
  }
  return strfmt::Sprintf("0x%x in %s", static_cast<std::uint64_t>(at),
                         std::string(found && info.dli_fname != nullptr ? info.dli_fname : "?"));
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The state letter of a thread from its stat line ("R", "S", "D", ...).
std::string ThreadState(const std::string& tid) {
  const std::string stat = ReadSmall("/proc/self/task/" + tid + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? "?" : stat.substr(paren + 2, 1);
}

}  // namespace

// Every thread of the process with its state and call stack: each thread
// is signalled in turn and walks its own stack.
failure::Result<std::string> ThreadStacks() {
  static std::mutex one;  // one dump at a time: the slot is process-wide
  std::lock_guard lock(one);
  const int sig = SIGRTMIN + 5;
  struct sigaction sa{}, old{};
  sa.sa_handler = OnStackSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(sig, &sa, &old) != 0) return failure::Fail("task stacks: cannot install the signal handler");
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    ::sigaction(sig, &old, nullptr);
    return failure::Fail("task stacks: cannot list the threads");
  }
  std::vector<std::string> tids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
  }
  ::closedir(dir);
  const pid_t pid = ::getpid();
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::string out;
  for (const std::string& tid : tids) {
    const pid_t t = std::atoi(tid.c_str());
    StackSlot& slot = g_slot;
    slot.done.store(false, std::memory_order_release);
    if (t == self) {
      slot.depth = unw_backtrace(slot.frames, kMostFrames);
      slot.done.store(true, std::memory_order_release);
    } else {
      slot.want.store(t, std::memory_order_release);
      if (::syscall(SYS_tgkill, pid, t, sig) == 0) {
        const auto until = std::chrono::steady_clock::now() + 500ms;
        while (!slot.done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
      }
      slot.want.store(0, std::memory_order_release);
    }
    out += strfmt::Sprintf("thread %s [%s] state %s:\n", tid, ReadSmall("/proc/self/task/" + tid + "/comm"),
                           ThreadState(tid));
    if (!slot.done) {
      out += "\t(no answer)\n\n";
      continue;
    }
    // A signalled thread's walk starts in the handler and the kernel's
    // return trampoline; its own stack follows them.
    const int from = t == self ? 0 : std::min(slot.depth, 2);
    for (int i = from; i < slot.depth; ++i) out += "\t" + Symbol(slot.frames[i]) + "\n";
    out += "\n";
  }
  ::sigaction(sig, &old, nullptr);
  return out;
}

api::Result<std::string> Slice::Bundle(const DiagnosticsReport& report) {
  auto zip = diagzip::Zip(report.report, report.generated_at);
  if (!zip) return std::unexpected(api::NewError(api::kInternal, zip.error().message));
  return std::move(*zip);
}

api::Result<api::CPUReport> Slice::Profile(const core::Context& ctx, std::int64_t seconds) {
  if (seconds == 0) seconds = kDefaultProfileSeconds;
  if (seconds < 1 || seconds > kMostProfileSeconds) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("bad seconds %d", seconds),
                                         strfmt::Sprintf("use 1 to %d seconds", kMostProfileSeconds)));
  }
  static std::mutex profile_lock;
  std::unique_lock held(profile_lock, std::try_to_lock);
  if (!held.owns_lock()) {
    return std::unexpected(api::NewError(api::kConflict, "a profile is already being recorded",
                                         "wait for the profile being recorded to finish", true));
  }
  // The profiler writes to a file name; an anonymous memory file keeps the
  // profile off the disk.
  const int mem = ::memfd_create("ostrel-cpu-profile", MFD_CLOEXEC);
  if (mem < 0) {
    return std::unexpected(api::NewError(api::kConflict, "start CPU profile: cannot make a memory file",
                                         "wait for the other profile to finish", true));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{mem};
  const std::string path = "/proc/self/fd/" + std::to_string(mem);
  if (ProfilerStart(path.c_str()) == 0) {
    return std::unexpected(api::NewError(api::kConflict, "start CPU profile: the profiler is already running",
                                         "wait for the other profile to finish", true));
  }
  Pause(ctx, std::chrono::seconds(seconds));
  ProfilerStop();
  if (ctx.Done()) return std::unexpected(api::Internal(ctx.Err()));
  auto stacks = ThreadStacks();
  if (!stacks) {
    return std::unexpected(api::NewError(api::kInternal, "task stacks: " + stacks.error().message));
  }
  api::CPUReport r{.seconds = seconds, .goroutines = std::move(*stacks)};
  const off_t size = ::lseek(mem, 0, SEEK_END);
  r.cpu.data.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (size > 0 && ::pread(mem, r.cpu.data.data(), r.cpu.data.size(), 0) != size) {
    return std::unexpected(api::NewError(api::kInternal, "read the CPU profile back"));
  }
  return r;
}

}  // namespace ostrel::daemon::observe
