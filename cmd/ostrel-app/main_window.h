#ifndef OSTREL_CMD_OSTREL_APP_MAIN_WINDOW_H_
#define OSTREL_CMD_OSTREL_APP_MAIN_WINDOW_H_

// The one main window: built on the first request (or at start), hidden
// or, in lightweight mode, closed for real with its web process ended.
// Requests come from many tasks; WinState keeps them to one window and
// keeps a request that arrives while it is built or torn down.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/appshell/shell.h"
#include "internal/appshell/win_state.h"

namespace ostrel::app {

// Whether a page name is one the web UI opens (a link or a notification
// may name only these).
bool KnownPage(std::string_view page);

// The script that opens a page of an open window; the page goes in as a
// JSON string.
std::string GoScript(std::string_view page);

class MainWindow {
 public:
  struct Deps {
    appshell::Shell* shell = nullptr;
    appshell::WindowOptions opts;
    std::function<bool()> tray_shown;   // a status-notifier host runs
    std::function<bool()> lightweight;  // close frees the web view
    std::function<void()> quit;         // quits the program at once
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  explicit MainWindow(Deps deps);

  using WindowPtr = std::shared_ptr<appshell::Window>;
  // The window (or none) and whether this call built it.
  std::pair<WindowPtr, bool> Ensure(bool hidden, std::string page);
  void Show(std::string page);
  void Present(const WindowPtr& w, bool fresh, const std::string& page);
  void Toggle();
  bool InFront();
  bool WaitForTray(std::chrono::milliseconds limit);
  WindowPtr Current() { return st_.Current(); }

 private:
  bool OnClose(const WindowPtr& w);

  Deps d_;
  appshell::WinState<WindowPtr> st_;
};

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_MAIN_WINDOW_H_
