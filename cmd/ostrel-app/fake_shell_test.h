/*
 * Lets a test drive window code without a display and read back the effects. NewWindow makes a
 * FakeWindow, stores its close hook and keeps it in the shell's list, so the caller and the test
 * share one object. A test plays the user through Close, which asks that hook and marks the name
 * as gone when the hook lets the window go. The shell and each window have a mutex of their own
 * for what they record.
 */
#ifndef OSTREL_CMD_OSTREL_APP_FAKE_SHELL_TEST_H_
#define OSTREL_CMD_OSTREL_APP_FAKE_SHELL_TEST_H_

// A window shell in memory: windows record what was done to them, posted
// work runs at once, the save dialog answers what the test set.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/appshell/shell.h"

namespace ostrel::app {

class FakeWindow : public appshell::Window {
 public:
  // Members are set in declaration order, so opts already holds the options when visible reads
  // them; o itself is moved from by then.
  explicit FakeWindow(appshell::WindowOptions o) : opts(std::move(o)), visible(!opts.start_hidden) {}
  void Show() override {
    std::lock_guard lock(mu);
    visible = true;
    focused = true;
    // Counts calls, also those on a window that is already visible.
    ++shows;
  }
  void Hide() override {
    std::lock_guard lock(mu);
    visible = false;
    focused = false;
  }
  bool Visible() override {
    std::lock_guard lock(mu);
    return visible;
  }
  bool Focused() override {
    std::lock_guard lock(mu);
    return focused;
  }
  void RunScript(std::string s) override {
    std::lock_guard lock(mu);
    scripts.push_back(std::move(s));
  }
  bool FreeWebView() override {
    freed = true;
    return true;
  }

  appshell::WindowOptions opts;
  appshell::CloseHook on_close;
  std::mutex mu;
  bool visible = false;
  bool focused = false;
  bool freed = false;
  int shows = 0;
  std::vector<std::string> scripts;
};

class FakeShell : public appshell::Shell {
 public:
  std::shared_ptr<appshell::Window> NewWindow(const appshell::WindowOptions& o, appshell::CloseHook hook) override {
    auto w = std::make_shared<FakeWindow>(o);
    w->on_close = std::move(hook);
    std::lock_guard lock(mu);
    windows.push_back(w);
    alive[o.name] = true;
    return w;
  }
  bool HasWindow(std::string_view name) override {
    std::lock_guard lock(mu);
    // A name that was never opened is added here as false, so it reads as no window.
    return alive[std::string(name)];
  }
  // Runs on the caller's thread before returning, so the caller must not hold a lock that fn
  // takes.
  void Post(std::function<void()> fn) override { fn(); }
  void PostWait(std::function<void()> fn) override { fn(); }
  void Quit() override { ++quits; }
  failure::Result<std::optional<std::string>> SaveFile(const appshell::SaveRequest& req) override {
    std::lock_guard lock(mu);
    asked.push_back(req);
    return save_answer;
  }
  void Notify(const appshell::Notice& n) override {
    std::lock_guard lock(mu);
    notices.push_back(n);
  }
  void OnNoticeActivated(std::function<void(const std::map<std::string, std::string>&)> fn) override {
    activated = std::move(fn);
  }

  // Closes a window as the user would: true when it stayed open.
  bool Close(const std::shared_ptr<FakeWindow>& w) {
    // The hook runs before mu is taken, so it may call back into the shell, for example HasWindow,
    // without a deadlock.
    bool kept = w->on_close(w);
    if (!kept) {
      std::lock_guard lock(mu);
      // The window stays in the list, so the indexes that Window(i) takes do not shift after a
      // close.
      alive[w->opts.name] = false;
    }
    return kept;
  }
  std::shared_ptr<FakeWindow> Window(size_t i) {
    std::lock_guard lock(mu);
    return i < windows.size() ? windows[i] : nullptr;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return windows.size();
  }

  std::mutex mu;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::map<std::string, bool> alive;
  std::atomic<int> quits{0};
  // Starts as a success without a path; a test replaces it with a path or an error.
  failure::Result<std::optional<std::string>> save_answer = std::optional<std::string>();
  std::vector<appshell::SaveRequest> asked;
  std::vector<appshell::Notice> notices;
  std::function<void(const std::map<std::string, std::string>&)> activated;
};

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_FAKE_SHELL_TEST_H_
