#ifndef OSTREL_INTERNAL_HOTKEY_HOTKEY_H_
#define OSTREL_INTERNAL_HOTKEY_HOTKEY_H_

// Global keyboard shortcuts: the canonical accelerator text, the manager
// that keeps the bindings of the six actions, registers them with a
// backend and runs an action per key press, and the X11 backend.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace ostrel::hotkey {

inline constexpr std::array<std::string_view, 6> kActions = {"mode_rule", "mode_global", "mode_direct",
                                                             "system_proxy", "tun", "window"};

// "control + option + page up" -> "Ctrl+Alt+Page Up"; empty for no binding.
failure::Result<std::string> Normalize(std::string_view text, std::string_view platform);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual failure::Status Register(const std::string& accel, std::function<void()> pressed) = 0;
  virtual failure::Status Unregister(const std::string& accel) = 0;
};

// The X11 backend on a display connection of its own; none when the
// session is not X11 ($DISPLAY set, not Wayland).
std::unique_ptr<Backend> X11Backend();
bool X11Session();

struct View {
  bool supported = false;
  bool ready = false;
  std::map<std::string, std::string> bindings;
  std::map<std::string, std::string> active;
  std::map<std::string, std::string> errors;
  std::map<std::string, std::string> action_errors;
  std::map<std::string, std::vector<std::string>> warnings;

  static constexpr auto kFields = std::tuple{
      tree::Always("supported", &View::supported),
      tree::Always("ready", &View::ready),
      tree::Always("bindings", &View::bindings),
      tree::Always("active", &View::active),
      tree::Always("errors", &View::errors),
      tree::Omitempty("action_errors", &View::action_errors),
      tree::Omitempty("warnings", &View::warnings),
  };
};

struct RunResult {
  std::vector<std::string> warnings;
};

class Manager {
 public:
  using Clock = std::chrono::steady_clock;
  using Save = std::function<failure::Status(const std::map<std::string, std::string>&)>;
  using Run = std::function<std::pair<RunResult, std::optional<std::string>>(const std::string& action)>;

  Manager(std::unique_ptr<Backend> backend, std::string platform,
          std::optional<std::map<std::string, std::string>> saved, Save save, Run run,
          std::function<Clock::time_point()> now = {});

  bool Supported() const { return backend_ != nullptr; }
  View GetView();
  void Start();
  failure::Status Set(const std::string& action, std::string_view text);
  void Stop() { closed_ = true; }

 private:
  void Pressed(const std::string& action, const std::string& accel);

  std::mutex mu_;
  std::unique_ptr<Backend> backend_;
  std::string platform_;
  Save save_;
  Run run_;
  std::function<Clock::time_point()> now_;
  View view_;                                   // under mu_
  std::map<std::string, bool> running_;         // under mu_
  std::map<std::string, Clock::time_point> last_;  // under mu_
  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::hotkey

#endif  // OSTREL_INTERNAL_HOTKEY_HOTKEY_H_
