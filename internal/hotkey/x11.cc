/*
 * Implements global shortcuts as key grabs on the X root window. Register and Unregister queue a
 * job, wake the X thread through a pipe and block until the job has run. The same thread reads key
 * events and starts the callback of the matching shortcut on a separate thread. The maps and the
 * stop flag belong to the X thread and need no lock; the mutex guards just the job queue.
 */
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's macros that clash with the program's names.
#undef Status
#undef Always
#undef Bool
#undef None
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "internal/hotkey/hotkey.h"
#include "internal/strfmt/format.h"

namespace ostrel::hotkey {

namespace {

using strfmt::Sprintf;

// Xlib reports a refused grab through the process-wide error handler, not as a return value, and
// its default handler ends the process. Register clears this flag before grabbing and reads it
// after a sync.
std::atomic<bool> g_x_error{false};
int OnXError(Display*, XErrorEvent*) {
  g_x_error = true;
  return 0;
}

// The modifier bits that count when an event is looked up. Ctrl+Alt with Caps Lock on arrives as
// 4|8|2 = 14, and masking with 77 leaves 12, the value stored for Ctrl+Alt.
constexpr unsigned kMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Grabs on the root window from a thread of its own: Xlib calls happen
// only there; registrations are handed over through a pipe.
class X11 : public Backend {
 public:
  // On failure d_ stays or becomes null, which is how the other methods know that there is no
  // thread to hand work to.
  X11() {
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) return;
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
      XCloseDisplay(d_);
      d_ = nullptr;
      return;
    }
    XSetErrorHandler(OnXError);
    loop_ = std::thread([this] { Loop(); });
  }
  ~X11() override {
    if (d_ == nullptr) return;
    // Sent as a job so that the flag is written on the X thread and the poll wakes up. The display
    // and pipe may be closed only after the join.
    Do([this] { stop_ = true; });
    loop_.join();
    XCloseDisplay(d_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  failure::Status Register(const std::string& accel, std::function<void()> pressed) override {
    auto fail = [&](const std::string& why) {
      return failure::Fail(Sprintf("failed to register global shortcut %q: %s", accel, why));
    };
    if (d_ == nullptr) return fail("could not open an X11 display (global shortcuts via X require an X11 session)");
    auto parsed = Parse(accel);
    if (!parsed) return failure::Fail(Sprintf("invalid global shortcut %q: %s", accel, parsed.error().message));
    auto [mods, sym_name] = *parsed;
    failure::Status out = failure::Ok();
    // The job captures locals by reference, which holds because Do returns only after it has run.
    // The maps change only once the grab has succeeded.
    Do([&] {
      if (by_accel_.contains(accel)) {
        out = failure::Fail(Sprintf("global shortcut %q is already registered", accel));
        return;
      }
      KeySym sym = XStringToKeysym(sym_name.c_str());
      if (sym == NoSymbol) {
        out = fail(Sprintf("key %q is not supported as a global shortcut", sym_name));
        return;
      }
      KeyCode code = XKeysymToKeycode(d_, sym);
      if (code == 0) {
        out = fail(Sprintf("key %q has no keycode on this keyboard", sym_name));
        return;
      }
      // May still be set by an error from an earlier request.
      g_x_error = false;
      Window root = DefaultRootWindow(d_);
      // A grab matches the exact modifier state, so the shortcut is grabbed four times: plain,
      // with Caps Lock, with Mod2 (usually Num Lock) and with both.
      for (unsigned extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                             static_cast<unsigned>(LockMask | Mod2Mask)}) {
        XGrabKey(d_, code, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
      }
      // XGrabKey only queues a request; the sync waits until the server has handled all four and
      // any error has reached the handler.
      XSync(d_, False);
      if (g_x_error) {
        // Some of the four grabs may have succeeded, so all are released.
        Ungrab(code, mods);
        out = fail("the shortcut is already registered (possibly by another application)");
        return;
      }
      by_accel_[accel] = {code, mods};
      by_key_[{code, mods}] = std::move(pressed);
    });
    return out;
  }

  failure::Status Unregister(const std::string& accel) override {
    if (d_ == nullptr) return failure::Fail("could not open an X11 display (global shortcuts via X require an X11 session)");
    failure::Status out = failure::Ok();
    Do([&] {
      auto it = by_accel_.find(accel);
      if (it == by_accel_.end()) {
        out = failure::Fail(Sprintf("global shortcut %q is not registered", accel));
        return;
      }
      Ungrab(it->second.first, it->second.second);
      // Needs the pair held by the by_accel_ entry, so that entry is erased last.
      by_key_.erase(it->second);
      by_accel_.erase(it);
    });
    return out;
  }

 private:
  // Expects the canonical, case-sensitive spelling: "Ctrl+Alt+Page Up" gives ControlMask|Mod1Mask
  // and "Prior".
  static failure::Result<std::pair<unsigned, std::string>> Parse(const std::string& accel) {
    unsigned mods = 0;
    std::string_view rest = accel;
    while (true) {
      auto plus = rest.find('+');
      if (plus == std::string_view::npos) break;
      std::string_view m = rest.substr(0, plus);
      if (m == "Ctrl") {
        mods |= ControlMask;
      } else if (m == "Alt") {
        mods |= Mod1Mask;
      } else if (m == "Shift") {
        mods |= ShiftMask;
      } else if (m == "Super") {
        mods |= Mod4Mask;
      } else {
        return failure::Fail(Sprintf("unknown modifier %q", m));
      }
      rest.remove_prefix(plus + 1);
    }
    // Keys whose X keysym name differs from the canonical one; names such as "F5" or "Escape" pass
    // unchanged.
    static const std::map<std::string_view, std::string_view> kSyms = {
        {"Space", "space"}, {"Enter", "Return"}, {"Page Up", "Prior"}, {"Page Down", "Next"}};
    std::string key(rest);
    if (auto it = kSyms.find(key); it != kSyms.end()) {
      key = it->second;
    } else if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
      // The keysym of the unshifted letter is wanted; Shift is carried in the modifier mask.
      key[0] = static_cast<char>(key[0] - 'A' + 'a');
    }
    if (key.empty()) return failure::Fail("no key");
    return std::pair{mods, key};
  }

  void Ungrab(KeyCode code, unsigned mods) {
    Window root = DefaultRootWindow(d_);
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                           static_cast<unsigned>(LockMask | Mod2Mask)}) {
      XUngrabKey(d_, code, mods | extra, root);
    }
    XSync(d_, False);
  }

  // Runs `job` on the X thread and waits for it.
  void Do(std::function<void()> job) {
    // Lives on this stack frame, as do the references in the queued job, so the wait below must
    // not be cut short. Calling this on the X thread would make it wait for itself.
    std::promise<void> done;
    auto fut = done.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&] {
        job();
        done.set_value();
      });
    }
    (void)!::write(pipe_[1], "x", 1);
    fut.wait();
  }

  void Loop() {
    while (!stop_) {
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {pipe_[0], POLLIN, 0}};
      // Events Xlib has already read no longer make the socket readable, so polling with some
      // pending could sleep on them.
      if (XPending(d_) == 0) ::poll(fds, 2, -1);
      char buf[64];
      // Drained before the queue is taken: a job added after the swap still has its byte in the
      // pipe and wakes the next poll.
      while (::read(pipe_[0], buf, sizeof buf) > 0) {
      }
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mu_);
        jobs.swap(jobs_);
      }
      for (auto& j : jobs) j();
      while (!stop_ && XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != KeyPress) continue;
        auto it = by_key_.find({static_cast<KeyCode>(e.xkey.keycode), e.xkey.state & kMods});
        // On its own thread, so a slow action does not hold up the loop and a callback may itself
        // call Register or Unregister, which wait for this thread.
        if (it != by_key_.end()) std::thread(it->second).detach();
      }
    }
  }

  Display* d_ = nullptr;
  int pipe_[2] = {-1, -1};
  std::thread loop_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // under mu_
  bool stop_ = false;                       // on the X thread
  std::map<std::string, std::pair<KeyCode, unsigned>> by_accel_;    // on the X thread
  std::map<std::pair<KeyCode, unsigned>, std::function<void()>> by_key_;  // on the X thread
};

}  // namespace

bool X11Session() {
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v == nullptr ? "" : v);
  };
  std::string type = env("XDG_SESSION_TYPE");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // DISPLAY is often set under Wayland as well, so either Wayland sign is enough to say no. An
  // unset variable counts as empty.
  return !env("DISPLAY").empty() && type != "wayland" && env("WAYLAND_DISPLAY").empty();
}

std::unique_ptr<Backend> X11Backend() {
  if (!X11Session()) return nullptr;
  // A non-null result does not promise an open display; if opening failed, Register reports it.
  return std::make_unique<X11>();
}

}  // namespace ostrel::hotkey
