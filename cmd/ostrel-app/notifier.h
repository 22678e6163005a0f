#ifndef OSTREL_CMD_OSTREL_APP_NOTIFIER_H_
#define OSTREL_CMD_OSTREL_APP_NOTIFIER_H_

// Shows the service's new notifications on the desktop, every 2 s, unless
// the main window is in front; activating one opens its page.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/api/api.h"
#include "internal/appshell/shell.h"

namespace ostrel::app {

class Notifier {
 public:
  struct Deps {
    appshell::Shell* shell = nullptr;
    std::function<api::Notifications(std::int64_t since)> list;
    std::function<bool()> front;
    std::function<void(const std::string& page)> show;
    // Whether the desktop lets the program notify, and asking it; empty:
    // always allowed (a freedesktop notification server asks no one).
    std::function<bool()> authorized;
    std::function<bool()> request;
    std::function<std::string()> lang;  // empty: the UI language
    std::chrono::milliseconds every{2000};
  };
  explicit Notifier(Deps deps);
  ~Notifier();

  // Skips what exists now, registers activation and starts polling.
  void Start();
  void Stop();
  void Poll();
  bool Permitted(bool force);
  bool Authorize() { return Permitted(true); }

 private:
  void Send(const api::Notification& n);

  Deps d_;
  std::mutex mu_;
  std::int64_t since_ = 0;  // under mu_
  bool asked_ = false;      // under mu_
  bool stop_ = false;       // under mu_
  std::condition_variable wake_;
  std::thread poller_;
};

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_NOTIFIER_H_
