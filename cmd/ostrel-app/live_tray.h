#ifndef OSTREL_CMD_OSTREL_APP_LIVE_TRAY_H_
#define OSTREL_CMD_OSTREL_APP_LIVE_TRAY_H_

// The desktop program's live tray: a status-notifier item whose menu is
// built from the in-process service once a second (and once per click) off
// the UI thread, drawn by TrayView's rules, and whose clicks run on tasks
// of their own against the service.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/ostrel-app/status_item.h"
#include "cmd/ostrel-app/tray_view.h"
#include "internal/appshell/shell.h"
#include "internal/daemon/service.h"
#include "internal/failure/error.h"
#include "internal/quickaction/confirm.h"
#include "internal/traymenu/traymenu.h"

namespace ostrel::app {

class LiveTray {
 public:
  struct Deps {
    daemon::Service* svc = nullptr;
    appshell::Shell* shell = nullptr;
    std::string name;  // the display name: dialog titles and the menu's texts
    std::string id;    // the item's id and themed icon name
    std::function<void(const std::string&)> show;  // the main window on a page
    std::function<failure::Status()> install_helper;  // empty: not offered here
    std::function<void(const std::string&)> alert;    // an error dialog's text
  };

  // On the UI thread once the main window exists; fails without a session
  // bus. Starts the one-second ticker.
  static failure::Result<std::unique_ptr<LiveTray>> New(Deps d);
  ~LiveTray();

  // Builds a model on the calling thread; a draw follows on the UI thread.
  void Update(bool force);
  void Refresh() { Update(true); }
  // Performs one action on the calling thread, then refreshes (except quit).
  void Run(const traymenu::Action& a);
  // The next model reads the applications, sites and locations afresh.
  void RereadRoutes();
  // Stops the ticker; the service must outlive every call before this.
  void Stop();

 private:
  explicit LiveTray(Deps d);
  traymenu::Model Model();
  // Fills the inputs of the apps-and-sites submenu, read at most every 5 s.
  void Routes(traymenu::Input& in);

  Deps d_;
  std::unique_ptr<StatusItem> item_;
  std::unique_ptr<TrayView> view_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread ticker_;

  std::mutex routes_mu_;  // never held with mu_
  std::vector<api::AppInfo> apps_;
  std::optional<api::Sites> sites_;
  api::RegionMap regions_;
  std::chrono::steady_clock::time_point apps_at_{};  // zero: read again
  core::Instant apps_read_;
};

// The service operations that link actions run; never dry runs.
class ServiceRunner : public quickaction::Runner {
 public:
  explicit ServiceRunner(daemon::Service& svc) : svc_(svc) {}
  api::Result<api::Change> InstallSubscription(const api::SubscriptionInstall& req) override;
  api::Result<api::Change> RouteSite(const api::SiteRouteRequest& req) override;
  api::Result<api::Change> Select(const api::SelectRequest& req) override;
  api::Result<api::Change> SetMode(const api::ModeRequest& req) override;

 private:
  daemon::Service& svc_;
};

// Whether a status-notifier host owns its name on the session bus; every
// bus failure is false.
bool TrayShown();

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_LIVE_TRAY_H_
