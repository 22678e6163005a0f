/*
 * Settles which process owns a data folder and carries a restart from the old process to the new
 * one. ClaimInstance tries the folder's lock; when another process holds it, the verdict on that
 * holder leads to ending this launch, waiting for the lock, or ending the holder once the user
 * agrees. RestartApp and WaitForPrevious are the two ends of a restart: the first gives the child
 * its own pid in OSTREL_RESTARTED, the second reads it there and waits for that process and then
 * its service. Messages go through zenity and the log, since no window is needed here.
 */
#include "cmd/ostrel-app/instance_claim.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "internal/api/api.h"
#include "internal/client/client.h"
#include "internal/core/context.h"
#include "internal/i18n/i18n.h"
#include "internal/proclog/proclog.h"
#include "internal/strfmt/format.h"

// POSIX leaves this declaration to the program; RunWait and RestartApp read the environment
// through it.
extern char** environ;

namespace ostrel::app {

using namespace std::chrono_literals;
using strfmt::Sprintf;

// Any language but the two Chinese ones gets English. The templates are filled by position, so a
// translation must keep the order of the verbs: end_failed takes the pid and then the reason,
// foreign_holder the pid and then the folder.
InstanceTexts TextsFor(std::string_view lang, std::string_view title) {
  InstanceTexts t;
  t.title = std::string(title);
  if (lang == i18n::kZh) {
    t.hung_question = "Ostrel 已经在运行，但没有响应（进程 %d）。要结束它并重新启动吗？";
    t.end_label = "结束并重新启动";
    t.cancel_label = "取消";
    t.end_failed = "无法结束没有响应的 Ostrel（进程 %d）：%v。请在“活动监视器”里退出它，再打开 Ostrel。";
    t.daemon_running = "Ostrel 的后台已经在命令行里运行（进程 %d）。先退出它（ostrel daemon），再打开 Ostrel。";
    t.foreign_holder = "另一个程序（进程 %d）正在使用 Ostrel 的数据文件夹 %s。退出它之后再打开 Ostrel。";
    t.not_quit = "另一个 Ostrel（进程 %d）还没有退出。等它退出后再打开 Ostrel。";
  } else if (lang == i18n::kZhTW) {
    t.hung_question = "Ostrel 已經在執行，但沒有回應（處理程序 %d）。要結束它並重新啟動嗎？";
    t.end_label = "結束並重新啟動";
    t.cancel_label = "取消";
    t.end_failed =
        "無法結束沒有回應的 Ostrel（處理程序 %d）：%v。請在「活動監視器」或「工作管理員」裡結束它，再開啟 Ostrel。";
    t.daemon_running = "Ostrel 的背景程式已經在命令列裡執行（處理程序 %d）。先結束它（ostrel daemon），再開啟 Ostrel。";
    t.foreign_holder = "另一個程式（處理程序 %d）正在使用 Ostrel 的資料夾 %s。結束它之後再開啟 Ostrel。";
    t.not_quit = "另一個 Ostrel（處理程序 %d）還沒有結束。等它結束後再開啟 Ostrel。";
  } else {
    t.hung_question = "Ostrel is already running but not responding (process %d). End it and start again?";
    t.end_label = "End and Restart";
    t.cancel_label = "Cancel";
    t.end_failed =
        "Could not end the Ostrel that is not responding (process %d): %v. Quit it in Activity Monitor or Task "
        "Manager, then open Ostrel again.";
    t.daemon_running =
        "Ostrel's daemon is already running from the command line (process %d). Quit it (ostrel daemon) first, then "
        "open Ostrel.";
    t.foreign_holder = "Another program (process %d) is using Ostrel's data folder %s. Quit it, then open Ostrel again.";
    t.not_quit = "Another Ostrel (process %d) has not quit yet. Open Ostrel again once it has.";
  }
  return t;
}

namespace {

// Tries each PATH entry in turn and skips empty ones: with "/usr/bin::/bin" it tests
// /usr/bin/zenity and then /bin/zenity.
bool OnPath(const char* prog) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    // Without a further colon the length is npos, so substr takes the whole rest as the last
    // entry.
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Runs a program and waits; its exit status, or -1 when it did not start.
int RunWait(std::vector<std::string> argv) {
  // The pointers lead into argv's own strings, which live until this function returns; the null at
  // the end is what the exec family needs to find the end of the list.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Only exit status 0 counts as consent. A missing zenity, a failed start and a cancelled dialog
// all come out as no, so nothing is ended without an answer from the user.
bool NativeConfirm(const std::string& title, const std::string& text, const std::string& ok,
                   const std::string& cancel) {
  if (!OnPath("zenity")) {
    proclog::Printf("%s: %s (no zenity to ask)", title, text);
    return false;
  }
  return RunWait({"zenity", "--question", "--title", title, "--text", text, "--ok-label", ok, "--cancel-label",
                  cancel}) == 0;
}

// Logs first, so the message is kept even where no dialog can be shown. With zenity it blocks
// until the dialog is closed.
void NativeAlert(const std::string& title, const std::string& text) {
  proclog::Printf("%s: %s", title, text);
  if (OnPath("zenity")) RunWait({"zenity", "--warning", "--title", title, "--text", text});
}

ShowAnswer AskToShow(const std::string& home, const std::vector<std::string>& args) {
  auto c = client::Client::New(home);
  if (!c) return {};
  c->SetLimit(3s);
  api::AppShowRequest req;
  req.args = args;
  auto done = c->Do(core::Context().WithTimeout(3s), api::routes::kPostAppShow, req, nullptr);
  // Success means the window took the launch. An unavailable service counts as no answer, while
  // any other error still proves that something answered, so it gives answered without shown.
  if (done) return {true, true};
  if (done.error().Is(api::kUnavailable)) return {};
  return {true, false};
}

// A lock in the result means go on as the owner, and handled means this launch should end. Every
// path that finds a running holder ends in one of the two.
Claim ClaimInstance(const std::string& home, const std::vector<std::string>& args, std::string_view title) {
  instance::Holder holder;
  auto lock = instance::Acquire(home, &holder);
  if (lock) return {std::move(*lock), false};
  // A failure that is not about a running holder gives neither a lock nor handled, so the caller
  // can tell it from both other results.
  if (!instance::IsRunning(lock.error())) {
    proclog::Printf("instance lock: %v", lock.error().message);
    return {};
  }
  const InstanceTexts t = TextsFor(i18n::AppLang(), title);
  const std::string self = instance::SelfExe();
  // The running program reads the launch's arguments, not its path.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  // Decide only learns whether somebody answered; whether the window was shown leaves the callback
  // through this variable.
  bool shown = false;
  auto verdict = instance::Decide(
      holder,
      [&] {
        auto a = AskToShow(home, rest);
        shown = a.shown;
        return a.answered;
      },
      instance::Alive, instance::ExeOf, self);
  proclog::Printf("instance lock held by process %d: %v", holder.pid, instance::VerdictText(verdict));
  auto not_quit = [&] {
    NativeAlert(t.title, Sprintf(t.not_quit, holder.pid));
    return Claim{std::nullopt, true};
  };
  switch (verdict) {
    case instance::Verdict::kForward:
      // An answer without a shown window is taken as a daemon from the command line, so the user
      // is told why nothing opened.
      if (!shown) NativeAlert(t.title, Sprintf(t.daemon_running, holder.pid));
      return {std::nullopt, true};
    case instance::Verdict::kHung: {
      // A silent holder may just be slow or on its way out. It gets up to 10 s to free the lock
      // and then a second request, and only after both is the user asked about ending it.
      if (auto freed = instance::WaitFree(home, 10s); freed) return {std::move(*freed), false};
      if (AskToShow(home, rest).answered) return {std::nullopt, true};
      if (!NativeConfirm(t.title, Sprintf(t.hung_question, holder.pid), t.end_label, t.cancel_label)) {
        return {std::nullopt, true};
      }
      if (auto ended = instance::End(holder.pid, 3s); !ended) {
        NativeAlert(t.title, Sprintf(t.end_failed, holder.pid, ended.error().message));
        return {std::nullopt, true};
      }
      proclog::Printf("instance: ended unresponsive Ostrel (process %d)", holder.pid);
      // The holder's end and the lock's release are checked apart: the launch goes on only with
      // the lock in hand.
      if (auto freed = instance::WaitFree(home, 10s); freed) return {std::move(*freed), false};
      return not_quit();
    }
    case instance::Verdict::kGone:
      // No process is left to ask or end here, so a shorter wait for the lock is enough before
      // giving up.
      if (auto freed = instance::WaitFree(home, 3s); freed) return {std::move(*freed), false};
      return not_quit();
    case instance::Verdict::kForeign:
      NativeAlert(t.title, Sprintf(t.foreign_holder, holder.pid, home));
      return {std::nullopt, true};
  }
  // Reached only by a value outside the cases above; it ends the launch, not starts a second
  // owner.
  return not_quit();
}

bool ProcessAlive(std::int64_t pid) {
  // kill takes 0 and negative numbers as process groups, so they are turned away first. Signal 0
  // delivers nothing and only checks, and EPERM means the process exists but may not be signalled.
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

failure::Status WaitForPrevious(const std::string& home) {
  const char* raw = std::getenv("OSTREL_RESTARTED");
  if (raw == nullptr || *raw == '\0') return failure::Ok();
  // Copied before the variable is removed, since unsetenv may invalidate the pointer from getenv.
  // Removing it keeps later children from waiting for the same pid.
  const std::string value = raw;
  ::unsetenv("OSTREL_RESTARTED");
  // One deadline covers both waits. If the process needs 6 s to quit, its service still gets about
  // 9 s plus the extra second below.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
  // The whole value must be a number, so "123x" skips the process wait and goes straight to the
  // service. Its own pid is left out because this process would wait for itself until the
  // deadline.
  if (ec == std::errc() && end == value.data() + value.size() && pid > 0 && pid != ::getpid()) {
    while (ProcessAlive(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return failure::Fail(
            Sprintf("the previous Ostrel (process %d) did not quit within 15s; quit it and open Ostrel again", pid));
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The remainder is held at zero or more, so the service gets at least 1 s even when the process
  // used up the deadline.
  return client::WaitGone(home, std::max(left, std::chrono::milliseconds(0)) + 1s);
}

// The order is prepare, spawn, quit. This process quits only after the new copy has started; if
// that fails, undo takes back a finished prepare and the program keeps running.
failure::Status RestartApp(const RestartDeps& deps) {
  bool prepared = false;
  if (deps.prepare) {
    // The detached thread shares ownership of the promise, so a prepare that outlasts the 3 s can
    // still set it after this function has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([prepare = deps.prepare, done] {
      prepare();
      done->set_value();
    }).detach();
    if (fut.wait_for(3s) == std::future_status::ready) {
      prepared = true;
    } else {
      proclog::Print("restart: the daemon did not answer; restarting without handing the core over");
    }
  }
  auto undo = [&] {
    if (prepared && deps.cancel) deps.cancel();
  };
  const std::string exe = instance::SelfExe();
  if (exe.empty()) {
    undo();
    return failure::Fail("cannot find this program's executable");
  }
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), deps.args.begin(), deps.args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited entry so the child sees just the one added below. The 17 characters
    // include the equals sign, so a longer name with the same start is kept.
    if (std::strncmp(*e, "OSTREL_RESTARTED=", 17) != 0) env.emplace_back(*e);
  }
  env.push_back("OSTREL_RESTARTED=" + std::to_string(::getpid()));
  if (auto started = instance::SpawnDetached(argv, env); !started) {
    undo();
    return started;
  }
  // Runs on its own thread, so the caller gets its status without waiting for the quit.
  std::thread(deps.quit).detach();
  return failure::Ok();
}

}  // namespace ostrel::app
