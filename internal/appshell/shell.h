#ifndef OSTREL_INTERNAL_APPSHELL_SHELL_H_
#define OSTREL_INTERNAL_APPSHELL_SHELL_H_

// What the desktop program needs of its window shell: web-view windows
// served by the program itself, posting work to the UI thread, the save
// dialog, desktop notifications and quitting. The GTK shell (gtk_shell.h)
// is the real one; tests use fakes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::appshell {

struct RGBA {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  // The page's path in the program's own scheme: "/" or "/#nodes".
  std::string url = "/";
  RGBA background;
  bool start_hidden = false;
};

// A web-view window. Every method may be called from any thread; the shell
// carries it out on its UI thread (and waits for it where it answers).
class Window {
 public:
  virtual ~Window() = default;
  virtual void Show() = 0;  // shows it and gives it the focus
  virtual void Hide() = 0;
  virtual bool Visible() = 0;
  virtual bool Focused() = 0;
  virtual void RunScript(std::string script) = 0;
  // Ends the web view's content process; whether a web view was found.
  // UI thread only.
  virtual bool FreeWebView() = 0;
};

// Runs on the UI thread when the user closes a window: true keeps it open.
using CloseHook = std::function<bool(const std::shared_ptr<Window>&)>;

struct SaveRequest {
  std::string name;    // suggested file name
  std::string folder;  // start folder; empty: the dialog's own
  std::shared_ptr<Window> parent;
};

struct Notice {
  std::string id;
  std::string title;
  std::string body;
  std::string thread;
  std::map<std::string, std::string> data;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::shared_ptr<Window> NewWindow(const WindowOptions& opts, CloseHook on_close) = 0;
  // Whether a window of that name still exists.
  virtual bool HasWindow(std::string_view name) = 0;
  // Runs `fn` on the UI thread; PostWait returns once it ran (at once when
  // called there).
  virtual void Post(std::function<void()> fn) = 0;
  virtual void PostWait(std::function<void()> fn) = 0;
  // Ends the UI loop (the shut-down step runs first).
  virtual void Quit() = 0;
  // The save dialog; none when the user cancelled. Blocks the caller (not
  // the UI thread) until the user chose.
  virtual failure::Result<std::optional<std::string>> SaveFile(const SaveRequest& req) = 0;
  virtual void Notify(const Notice& n) = 0;
  // Called with a notice's data when the user activates it.
  virtual void OnNoticeActivated(std::function<void(const std::map<std::string, std::string>&)> fn) = 0;
};

}  // namespace ostrel::appshell

#endif  // OSTREL_INTERNAL_APPSHELL_SHELL_H_
