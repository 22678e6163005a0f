#ifndef OSTREL_CMD_OSTREL_APP_LINK_HANDLER_H_
#define OSTREL_CMD_OSTREL_APP_LINK_HANDLER_H_

// Links that reach the desktop program (the first launch's one address, a
// second launch's arguments, the app-show request): decided, run when
// trusted, opened when they name a page, or held for the user's answer in
// the window, which reads and answers them through the app routes. Links
// that come before the service is ready wait, at most four.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ostrel-app/jump_runner.h"
#include "internal/httpserve/server.h"
#include "internal/quickaction/confirm.h"

namespace ostrel::app {

class LinkHandler {
 public:
  // What handling needs of the service, given at Ready.
  struct Service {
    quickaction::Runner* runner = nullptr;
    std::function<bool(std::string_view kind)> trusted;
    std::function<void(std::string_view kind)> trust;
    // The name of the subscription with that address; empty when none.
    std::function<std::string(const std::string& url)> existing;
  };
  struct Deps {
    std::string scheme;            // "ostrel" or "ostrel-preview"
    std::function<bool()> clash;   // whether clash:// links are taken
    std::function<void(const std::string&)> log;
    quickaction::Broker::ClockFn now;  // empty: the system clock
  };

  explicit LinkHandler(Deps d);

  const std::string& Scheme() const { return d_.scheme; }
  bool IsLink(std::string_view arg) const;
  void Handle(const std::string& link);
  // `show` brings the main window forward on a page ("" for home) from any
  // thread. Handles what waited, in order, on the calling thread.
  void Ready(Service svc, std::function<void(const std::string&)> show);
  void Show(const std::string& page);
  // "/v1/app/action" and "/v1/app/action/<id>"; true when it answered.
  bool Routes(const httpserve::Request& r, httpserve::ResponseWriter& w);

  quickaction::Broker& broker() { return broker_; }

 private:
  void Log(const std::string& line) const;

  Deps d_;
  quickaction::Broker broker_;
  std::mutex mu_;
  bool ready_ = false;
  Service svc_;
  std::function<void(const std::string&)> show_;
  std::vector<std::string> waiting_;
};

// A later launch's arguments, without the program path: one jump argument
// goes to the jump runner; else every link is handled; with none, the
// window comes forward.
void SecondLaunch(LinkHandler& links, JumpRunner& jumps, const std::vector<std::string>& args);

}  // namespace ostrel::app

#endif  // OSTREL_CMD_OSTREL_APP_LINK_HANDLER_H_
