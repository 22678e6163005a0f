#ifndef OSTREL_CMD_OSTREL_APP_TRAY_VIEW_H_
#define OSTREL_CMD_OSTREL_APP_TRAY_VIEW_H_

// The tray menu on screen: takes models built off the UI thread, keeps only
// the newest, and on the UI thread either rebuilds the menu (its shape
// changed and the rebuild gap has passed, or the update was forced) or
// relabels the entries in place. Relabelling happens only while the shape
// on screen equals the model's, so an entry never shows one action's label
// while running another's.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/traymenu/traymenu.h"

namespace ostrel::app {

// One menu entry as the tray's widget layer offers it.
class TrayEntry {
 public:
  virtual ~TrayEntry() = default;
  virtual void SetLabel(const std::string& label) = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual void OnClick(std::function<void()> fn) = 0;
};

// A menu (the root or a submenu). Entries live until the next Clear.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual void Clear() = 0;
  virtual TrayEntry* AddPlain(const std::string& label) = 0;
  virtual TrayEntry* AddCheck(const std::string& label, bool checked) = 0;
  virtual TrayEntry* AddRadio(const std::string& label, bool checked) = 0;
  virtual TrayMenu* AddSubmenu(const std::string& label) = 0;
  virtual void AddSeparator() = 0;
  virtual void Render() = 0;  // after a rebuild or relabel
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tip) = 0;
};

class TrayView {
 public:
  using Clock = std::chrono::steady_clock;
  struct Deps {
    TrayMenu* menu = nullptr;
    TrayIcon* icon = nullptr;
    std::function<void(std::function<void()>)> post;     // onto the UI thread
    std::function<void(traymenu::Action)> click;         // runs on a task of its own
    std::function<void(const std::string&)> log;          // process log line
    std::function<Clock::time_point()> now;               // empty: the steady clock
  };

  explicit TrayView(Deps d);

  // Any thread: keeps `m` as the next model (replacing one not drawn yet)
  // and posts one draw unless one is already posted.
  void Queue(traymenu::Model m, bool force);
  // UI thread.
  void Draw();

 private:
  Clock::time_point Now() const;
  void Paint(const traymenu::Model& m, const std::string& key, bool rebuild);
  void Add(TrayMenu& menu, const std::vector<traymenu::Item>& items);

  Deps d_;

  std::mutex mu_;
  std::optional<traymenu::Model> next_;
  bool queued_ = false;
  bool drawing_ = false;
  bool force_ = false;
  std::string shape_;  // on screen; empty before the first rebuild
  Clock::time_point built_{};
  Clock::duration cost_{};

  // UI thread only.
  std::vector<std::string> labels_;
  std::vector<TrayEntry*> items_;
  std::string title_;
  std::string tip_;
};

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_TRAY_VIEW_H_
