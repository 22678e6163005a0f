#ifndef OSTREL_INTERNAL_DAEMON_KERNEL_STORES_H_
#define OSTREL_INTERNAL_DAEMON_KERNEL_STORES_H_

// The small stores the service keeps beside the profile: the persisted
// service state (state.json), one cache per subscription, and the JSON
// stores of the observability caches, which for now keep their
// files as they found them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/node/node.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {

// --- state.json ---

struct State {
  std::map<std::string, std::string> selected;
  bool system_proxy = false;
  bool running = false;
  bool resume_system_proxy = false;
  bool helper_core = false;
  bool hide_menu_bar_speed = false;
  bool show_at_login = false;
  bool lightweight_window = false;
  bool no_update_reminders = false;
  std::string update_dismissed;
  std::vector<std::string> quick_links_trusted;
  std::map<std::string, std::string> global_hotkeys;
  std::string log_level;
  std::string accent;
  // Records of later subsystems, kept as read so that a save loses nothing.
  tree::Tree auto_backup;
  tree::Tree webdav;
  std::map<std::string, bool> notifications;
  tree::Tree layers;
  tree::Tree modules;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("selected", &State::selected),
      tree::Omitempty("system_proxy", &State::system_proxy),
      tree::Omitempty("running", &State::running),
      tree::Omitempty("resume_system_proxy", &State::resume_system_proxy),
      tree::Omitempty("helper_core", &State::helper_core),
      tree::Omitempty("hide_menu_bar_speed", &State::hide_menu_bar_speed),
      tree::Omitempty("show_at_login", &State::show_at_login),
      tree::Omitempty("lightweight_window", &State::lightweight_window),
      tree::Omitempty("no_update_reminders", &State::no_update_reminders),
      tree::Omitempty("update_dismissed", &State::update_dismissed),
      tree::Omitempty("quick_links_trusted", &State::quick_links_trusted),
      tree::Omitempty("global_hotkeys", &State::global_hotkeys),
      tree::Omitempty("log_level", &State::log_level),
      tree::Omitempty("accent", &State::accent),
      tree::Omitempty("auto_backup", &State::auto_backup),
      tree::Omitempty("webdav", &State::webdav),
      tree::Omitempty("notifications", &State::notifications),
      tree::Omitempty("layers", &State::layers),
      tree::Omitempty("modules", &State::modules),
  };
  friend bool operator==(const State&, const State&) = default;
};

// The JSON text of state.json (two-space indentation, trailing newline).
std::string EncodeState(const State& st);
// Decodes state.json into `st`, keeping what was decoded before a failure.
failure::Status DecodeState(std::string_view text, State& st);

// --- Subscription caches ---

struct SubSkip {
  std::string item;
  std::string reason;

  static constexpr auto kFields = std::tuple{
      tree::Always("item", &SubSkip::item),
      tree::Always("reason", &SubSkip::reason),
  };
  friend bool operator==(const SubSkip&, const SubSkip&) = default;
};

struct SubUsage {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::optional<core::Instant> expire;

  static constexpr auto kFields = std::tuple{
      tree::Always("upload", &SubUsage::upload),
      tree::Always("download", &SubUsage::download),
      tree::Always("total", &SubUsage::total),
      tree::Omitempty("expire", &SubUsage::expire),
  };
  friend bool operator==(const SubUsage&, const SubUsage&) = default;
};

struct SubCache {
  std::vector<node::Node> nodes;
  std::string format;
  std::optional<core::Instant> updated_at;
  std::string last_error;
  std::string last_error_code;
  std::map<std::string, std::string> last_error_args;
  std::vector<SubSkip> skipped;
  std::optional<core::Instant> last_attempt;
  std::int64_t failures = 0;
  std::optional<SubUsage> usage;
  std::string suggested_interval;
  std::string alerted;

  static constexpr auto kFields = std::tuple{
      tree::Always("nodes", &SubCache::nodes),
      tree::Omitempty("format", &SubCache::format),
      tree::Omitempty("updated_at", &SubCache::updated_at),
      tree::Omitempty("last_error", &SubCache::last_error),
      tree::Omitempty("last_error_code", &SubCache::last_error_code),
      tree::Omitempty("last_error_args", &SubCache::last_error_args),
      tree::Omitempty("skipped", &SubCache::skipped),
      tree::Omitempty("last_attempt", &SubCache::last_attempt),
      tree::Omitempty("failures", &SubCache::failures),
      tree::Omitempty("usage", &SubCache::usage),
      tree::Omitempty("suggested_interval", &SubCache::suggested_interval),
      tree::Omitempty("alerted", &SubCache::alerted),
  };
  friend bool operator==(const SubCache&, const SubCache&) = default;
};

// A file name for a subscription: the name's runs of characters outside
// [A-Za-z0-9._-] each become "_", then "-" and 8 hex digits of its SHA-256.
std::string SafeName(std::string_view name);

// A store kept as one JSON document that is written back as it was read
// (usage, latencies, speeds, service-check results until their owners
// arrive). A missing or damaged file starts empty.
class JSONStore {
 public:
  void Load(const std::filesystem::path& path);
  // Writes the document back (through a temporary file) when one was read.
  failure::Status Save() const;
  tree::Tree Get() const;

 private:
  mutable std::mutex mu_;  // guards the three below
  std::filesystem::path path_;
  tree::Tree doc_;
  bool loaded_ = false;
};

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_KERNEL_STORES_H_
