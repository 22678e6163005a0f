#ifndef OSTREL_CMD_OSTREL_APP_APP_ROUTES_H_
#define OSTREL_CMD_OSTREL_APP_APP_ROUTES_H_

// The request chain of the desktop window: file save and reveal, then the
// routes that exist only while the desktop program runs the service
// ("/v1/app..."), then the service's own handler.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/api/error.h"
#include "internal/appshell/shell.h"
#include "internal/failure/error.h"
#include "internal/hotkey/hotkey.h"
#include "internal/httpserve/server.h"
#include "internal/tree/tree.h"

namespace ostrel::app {

// Content-Type JSON, the status, the value and a line feed.
void WriteAppJSON(httpserve::ResponseWriter& w, int status, const tree::Tree& value);
// The keys of the shared error object that apply.
void WriteAppError(httpserve::ResponseWriter& w, int status, const api::Error& e);
// One JSON value from the first `limit` bytes of the body; bytes after it
// are ignored.
failure::Result<tree::Tree> DecodeAppJSON(const httpserve::Request& r, std::size_t limit = 65536);

// Saving files the web UI makes, and revealing the ones saved this run.
class FileSaver {
 public:
  // `current` gives the main window for the dialog, or none.
  FileSaver(appshell::Shell& shell, std::function<std::shared_ptr<appshell::Window>()> current)
      : shell_(shell), current_(std::move(current)) {}
  void Save(const httpserve::Request& r, httpserve::ResponseWriter& w);
  void Reveal(const httpserve::Request& r, httpserve::ResponseWriter& w);
  // Opens the folder of a file (tests replace it).
  std::function<failure::Status(const std::string&)> reveal_file;

 private:
  appshell::Shell& shell_;
  std::function<std::shared_ptr<appshell::Window>()> current_;
  std::mutex mu_;
  std::set<std::string> saved_;  // under mu_
};

inline constexpr std::size_t kSaveLimit = 32u << 20;

// The last element of a suggested path with the characters file systems
// and shells trip on replaced by "_"; "ostrel-file" for nothing left.
std::string CleanFileName(std::string_view name);
// Writes the file with mode 0600, also over an existing one.
failure::Status WritePrivate(const std::filesystem::path& path, std::string_view data);
// ~/Downloads when it is a folder, else the home folder; none without $HOME.
std::optional<std::string> DownloadsDir();
// Starts xdg-open on the file's folder without waiting for it.
failure::Status RevealFile(const std::string& path);

struct AppRouteDeps {
  // The routes of links and clash:// handling; true when one answered.
  std::function<bool(const httpserve::Request&, httpserve::ResponseWriter&)> link_routes;
  // The shortcut routes; true when one answered.
  std::function<bool(const httpserve::Request&, httpserve::ResponseWriter&)> hotkey_routes;
  std::function<bool()> hotkeys_supported;
  // Present once the notifier exists; asks the desktop for permission.
  std::function<std::optional<bool>()> authorize;
  std::function<failure::Result<std::string>()> home;
  // After the UI language changed; run on a task of its own.
  std::function<void()> on_lang_change;
  // Restarts the program: the answer goes out before it quits.
  std::function<failure::Status()> restart;
};

// "GET" and "PATCH" on "/v1/app/hotkeys" over the shortcut manager; true
// when it answered.
bool HotkeyRoutes(hotkey::Manager& m, const httpserve::Request& r, httpserve::ResponseWriter& w);

// The window's first handler: 503 "Ostrel is starting" until the request
// chain is stored in `chain`, then the chain.
using ChainHolder = std::atomic<std::shared_ptr<httpserve::Handler>>;
httpserve::Handler AssetHandler(std::shared_ptr<ChainHolder> chain);

httpserve::Handler SaveRoutes(std::shared_ptr<FileSaver> saver, httpserve::Handler next);
httpserve::Handler AppRoutes(AppRouteDeps deps, httpserve::Handler next);

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_APP_ROUTES_H_
