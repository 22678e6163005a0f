// The default hooks: running a desktop tool and finding it on PATH.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/strfmt/format.h"
#include "internal/sysproxy/sysproxy.h"
#include "internal/text/text.h"

extern char** environ;

namespace ostrel::sysproxy {
namespace {

std::string SystemError(int err) { return text::AsciiLower(std::strerror(err)); }

// What the wait status says went wrong; empty for a clean exit.
std::string ExitProblem(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : strfmt::Sprintf("exit status %d", code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    const char* name = ::sigdescr_np(sig);
    return std::string("signal: ") + (name != nullptr ? text::AsciiLower(name) : std::to_string(sig));
  }
  return "unknown exit";
}

}  // namespace

failure::Result<std::string> RunCommand(const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds deadline) {
  auto fail = [&](std::string_view why, std::string_view err) {
    std::string m = program + " " + text::Join(args, " ") + ": " + std::string(why);
    auto trimmed = text::TrimSpace(err);
    if (!trimmed.empty()) m += ": " + std::string(trimmed);
    return failure::Fail(std::move(m));
  };
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(SystemError(errno), {});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(SystemError(e), {});
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own, so that a tool's children die with it at the deadline.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> store;
  store.push_back(program);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail("fork/exec " + program + ": " + SystemError(rc), {});
  }

  const auto end = std::chrono::steady_clock::now() + deadline;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  };
  std::string out;
  std::string err;
  bool late = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait = left_ms();
    if (wait == 0) {
      late = true;
      break;
    }
    int n = ::poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }

  int status = 0;
  bool reaped = false;
  while (!late) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (left_ms() == 0) {
      late = true;
      break;
    }
    ::usleep(2000);
  }
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (late) return fail("signal: killed", err);
  std::string problem = ExitProblem(status);
  if (!problem.empty()) return fail(problem, err);
  return out;
}

failure::Result<std::string> LookPath(const std::string& name) {
  auto runnable = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  auto not_found = [&] {
    return failure::Fail(strfmt::Sprintf("exec: %q: executable file not found in $PATH", name),
                         "not_found");
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return name;
    return not_found();
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return not_found();
}

}  // namespace ostrel::sysproxy
