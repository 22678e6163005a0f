#include "internal/failure/try.h"
#include "internal/hotkey/hotkey.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/strfmt/format.h"

namespace ostrel::hotkey {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Known(std::string_view action) { return std::ranges::find(kActions, action) != kActions.end(); }

}  // namespace

failure::Result<std::string> Normalize(std::string_view text, std::string_view platform) {
  if (Trim(text).empty()) return std::string();
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  while (true) {
    auto plus = rest.find('+');
    pieces.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  bool super = false, ctrl = false, alt = false, shift = false;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string m = Lower(Trim(pieces[i]));
    bool* seen = nullptr;
    std::string_view name;
    if (m == "alt" || m == "option") {
      seen = &alt, name = "Alt";
    } else if (m == "cmd" || m == "command" || m == "win" || m == "super") {
      seen = &super, name = "Super";
    } else if (m == "ctrl" || m == "control") {
      seen = &ctrl, name = "Ctrl";
    } else if (m == "shift") {
      seen = &shift, name = "Shift";
    } else if (m == "cmdorctrl") {
      if (platform == "darwin") {
        seen = &super, name = "Super";
      } else {
        seen = &ctrl, name = "Ctrl";
      }
    } else {
      return failure::Fail(strfmt::Sprintf("unknown modifier %q", pieces[i]));
    }
    if (*seen) return failure::Fail(strfmt::Sprintf("repeated modifier %s", name));
    *seen = true;
  }
  if (!ctrl && !super && !alt) return failure::Fail("include Command/Windows, Control or Alt/Option");
  const std::string key = Upper(Trim(pieces.back()));
  std::string canonical;
  if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9'))) {
    canonical = key;
  } else if (key.size() >= 2 && key[0] == 'F') {
    int n = 0;
    auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
    if (ec == std::errc() && end == key.data() + key.size() && n >= 1 && n <= 20 && "F" + std::to_string(n) == key) {
      canonical = key;
    }
  }
  if (canonical.empty()) {
    static const std::map<std::string_view, std::string_view> kNamed = {
        {"SPACE", "Space"}, {"ENTER", "Enter"}, {"RETURN", "Enter"}, {"TAB", "Tab"},
        {"ESC", "Escape"},  {"ESCAPE", "Escape"}, {"UP", "Up"},      {"DOWN", "Down"},
        {"LEFT", "Left"},   {"RIGHT", "Right"},   {"HOME", "Home"},  {"END", "End"},
        {"PAGEUP", "Page Up"}, {"PAGE UP", "Page Up"}, {"PAGEDOWN", "Page Down"}, {"PAGE DOWN", "Page Down"},
    };
    auto it = kNamed.find(key);
    if (it == kNamed.end()) return failure::Fail("use A–Z, 0–9, F1–F20 or a navigation key");
    canonical = it->second;
  }
  std::string out;
  for (auto [on, name] : {std::pair{super, "Super"}, {ctrl, "Ctrl"}, {alt, "Alt"}, {shift, "Shift"}}) {
    if (on) out += std::string(name) + "+";
  }
  return out + canonical;
}

Manager::Manager(std::unique_ptr<Backend> backend, std::string platform,
                 std::optional<std::map<std::string, std::string>> saved, Save save, Run run,
                 std::function<Clock::time_point()> now)
    : backend_(std::move(backend)), platform_(std::move(platform)), save_(std::move(save)), run_(std::move(run)),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {
  view_.supported = backend_ != nullptr;
  if (saved) view_.bindings = *saved;
}

View Manager::GetView() {
  std::lock_guard lock(mu_);
  return view_;
}

void Manager::Start() {
  std::lock_guard lock(mu_);
  if (closed_ || view_.ready || !backend_) return;
  view_.ready = true;
  for (std::string_view a : kActions) {
    const std::string action(a);
    auto it = view_.bindings.find(action);
    auto accel = Normalize(it == view_.bindings.end() ? "" : it->second, platform_);
    if (!accel) {
      view_.errors[action] = accel.error().message;
      continue;
    }
    if (accel->empty()) continue;
    if (auto ok = backend_->Register(*accel, [this, action, k = *accel] { Pressed(action, k); }); !ok) {
      view_.errors[action] = ok.error().message;
    } else {
      view_.active[action] = *accel;
    }
  }
}

failure::Status Manager::Set(const std::string& action, std::string_view text) {
  std::lock_guard lock(mu_);
  if (closed_ || !backend_ || !view_.ready) return failure::Fail("global shortcuts are not available in this session");
  if (!Known(action)) return failure::Fail(strfmt::Sprintf("unknown shortcut action %q", action));
  OSTREL_TRY_ASSIGN(auto normalized, Normalize(text, platform_));
  const std::string accel = normalized;
  for (const auto& [other, raw] : view_.bindings) {
    if (other == action || !Known(other)) continue;
    auto theirs = Normalize(raw, platform_);
    if (!accel.empty() && theirs && *theirs == accel) {
      return failure::Fail(strfmt::Sprintf("shortcut already assigned to %s", other));
    }
  }
  const auto cur_it = view_.active.find(action);
  const std::string current = cur_it == view_.active.end() ? std::string() : cur_it->second;
  const bool fresh = !accel.empty() && accel != current;
  if (fresh) {
    if (auto ok = backend_->Register(accel, [this, action, accel] { Pressed(action, accel); }); !ok) return ok;
  }
  auto bindings = view_.bindings;
  bindings.erase(action);
  if (!accel.empty()) bindings[action] = accel;
  if (auto saved = save_(bindings); !saved) {
    if (fresh) (void)backend_->Unregister(accel);
    return failure::Fail("save shortcut: " + saved.error().message);
  }
  view_.bindings = std::move(bindings);
  view_.active.erase(action);
  view_.errors.erase(action);
  view_.action_errors.erase(action);
  view_.warnings.erase(action);
  if (!accel.empty()) view_.active[action] = accel;
  if (!current.empty() && current != accel) {
    if (auto ok = backend_->Unregister(current); !ok) {
      view_.errors[action] = "release previous shortcut: " + ok.error().message;
    }
  }
  return failure::Ok();
}

void Manager::Pressed(const std::string& action, const std::string& accel) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = view_.active.find(action);
    if (it == view_.active.end() || it->second != accel || running_[action]) return;
    const auto now = now_();
    if (auto l = last_.find(action); l != last_.end() && now - l->second < std::chrono::milliseconds(400)) return;
    last_[action] = now;
    running_[action] = true;
  }
  auto [result, error] = run_(action);
  std::lock_guard lock(mu_);
  running_[action] = false;
  if (error) {
    view_.action_errors[action] = *error;
  } else {
    view_.action_errors.erase(action);
  }
  if (!result.warnings.empty()) {
    view_.warnings[action] = result.warnings;
  } else {
    view_.warnings.erase(action);
  }
}

}  // namespace ostrel::hotkey
