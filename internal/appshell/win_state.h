#ifndef OSTREL_INTERNAL_APPSHELL_WIN_STATE_H_
#define OSTREL_INTERNAL_APPSHELL_WIN_STATE_H_

// The build and close state of one window, shared by every caller that
// asks for it: at most one window is built at a time, and a show request
// that arrives while it is built or torn down is kept (last page wins) for
// whoever settles the state.

#include <mutex>
#include <string>
#include <utility>

namespace ostrel::appshell {

enum class Action { kUse = 0, kBuild = 1, kWait = 2 };

struct Pending {
  bool pending = false;
  std::string page;
};

// W is a nullable handle (a pointer or a shared_ptr).
template <class W>
class WinState {
 public:
  // Use: `w` exists. Build: the caller builds it now. Wait: it is being
  // built or closed; a show request was remembered.
  std::pair<W, Action> Begin(bool show, const std::string& page) {
    std::lock_guard lock(mu_);
    if (going_ || building_) {
      if (show) {
        pending_ = true;
        if (!page.empty()) pending_page_ = page;
      }
      return {W{}, Action::kWait};
    }
    if (w_) return {w_, Action::kUse};
    building_ = true;
    return {W{}, Action::kBuild};
  }

  Pending Built(W w) {
    std::lock_guard lock(mu_);
    w_ = std::move(w);
    building_ = false;
    return TakeLocked();
  }

  void Closing(const W& w) {
    std::lock_guard lock(mu_);
    if (w == w_) going_ = true;
  }

  Pending Destroyed(const W& w) {
    std::lock_guard lock(mu_);
    if (w == w_) w_ = W{};
    going_ = false;
    return TakeLocked();
  }

  W Current() {
    std::lock_guard lock(mu_);
    return w_;
  }

 private:
  Pending TakeLocked() {
    Pending p{pending_, std::move(pending_page_)};
    pending_ = false;
    pending_page_.clear();
    return p;
  }

  std::mutex mu_;
  W w_{};
  bool building_ = false;
  bool going_ = false;
  bool pending_ = false;
  std::string pending_page_;
};

}  // namespace ostrel::appshell

#endif  // OSTREL_INTERNAL_APPSHELL_WIN_STATE_H_
