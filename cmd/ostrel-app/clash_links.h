#ifndef OSTREL_CMD_OSTREL_APP_CLASH_LINKS_H_
#define OSTREL_CMD_OSTREL_APP_CLASH_LINKS_H_

// The desktop side of clash:// handling on Linux: a desktop entry of its
// own, xdg-mime for the default handler, and edits of the clash:// lines of
// the user's mimeapps.list files; the app route the settings switch uses.

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "internal/clashlink/clashlink.h"
#include "internal/failure/error.h"
#include "internal/httpserve/server.h"

namespace ostrel::app {

inline constexpr std::string_view kClashDesktopID = "dev.ostrel.app-clash.desktop";
inline constexpr std::string_view kClashKey = "x-scheme-handler/clash";

// The program path as one quoted argument of a desktop entry's Exec value.
std::string QuoteExec(std::string_view path);
// The desktop entry's whole text.
std::string ClashDesktopEntry(std::string_view program);
// Drops `id` from the `key` lines of a mimeapps.list. The file is replaced
// through a sibling and a rename, keeping its mode, so a crash leaves the
// old or the new file, never a cut one; untouched when nothing changes.
failure::Status DropFromMimeapps(const std::filesystem::path& file, std::string_view key, std::string_view id);

// XDG_DATA_HOME or ~/.local/share; XDG_CONFIG_HOME or ~/.config.
std::filesystem::path DataHome();
std::filesystem::path ConfigHome();

class ClashSystem : public clashlink::System {
 public:
  failure::Result<std::string> Current() override;
  std::string ID() override { return std::string(kClashDesktopID); }
  failure::Status Restore(const std::string& previous) override;
  failure::Result<std::string> Snapshot() override;
  bool Supported() override;
  failure::Status TakeOver() override;

 private:
  failure::Status WriteEntry(bool force);
};

// The wrapper the link handler and the route ask; no manager in the
// preview flavour.
class ClashLinks {
 public:
  // `home` empty: no manager, clash:// handling unavailable.
  ClashLinks(const std::string& home, clashlink::System* sys, clashlink::Manager::LogFn log);
  bool Supported() const;
  bool On() const;
  // GET and PUT "/v1/app/clash-links"; true when it answered.
  bool Routes(const httpserve::Request& r, httpserve::ResponseWriter& w);

 private:
  // Waits until the manager is open; null without one.
  clashlink::Manager* M() const;

  // Opened on a task of its own, since its first reconcile asks xdg-mime
  // (tens of milliseconds) and start-up need not wait for that.
  std::shared_future<std::shared_ptr<clashlink::Manager>> m_;
};

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_CLASH_LINKS_H_
