#ifndef OSTREL_INTERNAL_APPSHELL_GTK_SHELL_H_
#define OSTREL_INTERNAL_APPSHELL_GTK_SHELL_H_

// The window shell on GTK 4 and WebKitGTK 6.0. Every request of its web
// views goes to one handler in process, through a URI scheme of the
// program's own ("ostrel-app://app/..."); nothing listens on a socket for
// them. Navigation to any other scheme opens in the user's browser.
//
//   GtkShell::Options o;  o.app_id = ...;  o.handler = ...;
//   auto shell = GtkShell::New(std::move(o));
//   if ((*shell)->Remote()) return (*shell)->Run(args);  // handed over
//   ... (*shell)->NewWindow(...) ...
//   return (*shell)->Run(args);

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/appshell/shell.h"
#include "internal/core/context.h"
#include "internal/failure/error.h"
#include "internal/httpserve/server.h"

namespace ostrel::appshell {

inline constexpr std::string_view kScheme = "ostrel-app";
inline constexpr std::string_view kOrigin = "ostrel-app://app";

class GtkShell : public Shell {
 public:
  struct Options {
    std::string name;         // display name
    std::string app_id;       // empty: no single-instance activation
    std::string icon_name;    // the windows' icon (the desktop entry's name)
    std::string icon_png;     // the window icon, PNG bytes
    httpserve::Handler handler;
    // The web views' preferred languages (navigator.languages), e.g.
    // "zh-TW"; empty: WebKit takes them from the locale, which for the C
    // locale gives a tag that is no language.
    std::vector<std::string> languages;
    // Runs on the UI thread once the loop is quitting, before windows close.
    std::function<void()> on_shutdown;
    // A later launch's whole argument list, program path first.
    std::function<void(const std::vector<std::string>&)> second_launch;
  };

  // Before any thread starts: GTK and WebKit's side of this process load no
  // GL driver (Mesa with LLVM would stay mapped for the program's life), as
  // frames are painted on the CPU and drawn with cairo. New puts the
  // environment back once its web context exists, for the web processes.
  // Nothing changes when the user picked a renderer (GSK_RENDERER).
  static void KeepGLOut();
  // Creates the application and registers it on the session bus; GTK is
  // ready once this returns.
  static failure::Result<std::unique_ptr<GtkShell>> New(Options opts);
  ~GtkShell() override;

  // Another instance owns the application id: Run hands it the arguments.
  bool Remote() const;
  // Runs the UI loop until Quit; the process's argument list, program path
  // first. Answers the loop's exit status.
  int Run(const std::vector<std::string>& args);
  // Called once the loop runs (on the UI thread).
  void OnStarted(std::function<void()> fn);

  std::shared_ptr<Window> NewWindow(const WindowOptions& opts, CloseHook on_close) override;
  bool HasWindow(std::string_view name) override;
  void Post(std::function<void()> fn) override;
  void PostWait(std::function<void()> fn) override;
  void Quit() override;
  failure::Result<std::optional<std::string>> SaveFile(const SaveRequest& req) override;
  void Notify(const Notice& n) override;
  void OnNoticeActivated(std::function<void(const std::map<std::string, std::string>&)> fn) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Ends the web process of the first WebKit web view in the widget tree
// under `widget` (depth first); 1 when one was found, 0 otherwise or for
// null. UI thread only.
extern "C" int ostrel_end_web_process(void* widget);

}  // namespace ostrel::appshell

#endif  // OSTREL_INTERNAL_APPSHELL_GTK_SHELL_H_
