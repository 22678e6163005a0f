#ifndef OSTREL_CMD_OSTREL_APP_STATUS_ITEM_H_
#define OSTREL_CMD_OSTREL_APP_STATUS_ITEM_H_

// The tray icon on the session bus: an org.kde.StatusNotifierItem whose
// menu is a com.canonical.dbusmenu object, both written over GDBus (GTK 4
// has no tray of its own). The item registers with the status-notifier
// watcher whenever one appears, so a tray host started later still shows
// it. Created, changed and destroyed on the UI thread; the bus calls it
// answers arrive there too (the default main context).

#include <functional>
#include <memory>
#include <string>

#include "cmd/ostrel-app/tray_view.h"
#include "internal/failure/error.h"

namespace ostrel::app {

class StatusItem : public TrayIcon {
 public:
  struct Options {
    std::string id;         // the item's Id, e.g. "dev.ostrel.app"
    std::string title;      // the display name
    std::string icon_name;  // a themed icon's name
    std::string icon_png;   // the icon as PNG bytes; empty: the name only
    std::function<void()> activate;  // a left click on the icon
  };

  // Fails without a session bus.
  static failure::Result<std::unique_ptr<StatusItem>> New(Options o);
  ~StatusItem() override;

  // The root menu; lives as long as the item.
  TrayMenu* Menu();
  void SetTitle(const std::string& title) override;
  void SetTooltip(const std::string& tip) override;

  struct Impl;

 private:
  explicit StatusItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_STATUS_ITEM_H_
