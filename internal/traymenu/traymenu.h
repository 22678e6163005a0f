#ifndef OSTREL_INTERNAL_TRAYMENU_TRAYMENU_H_
#define OSTREL_INTERNAL_TRAYMENU_TRAYMENU_H_

// The tray menu as data: one snapshot of the service's state becomes the
// whole menu (title, tooltip, entry tree with the action of each click).
// Build is pure, so the tray can build a fresh model every second on any
// thread and compare it with the one on screen through Shape and Labels.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "internal/api/groups.h"
#include "internal/api/nodes.h"
#include "internal/api/observe.h"
#include "internal/api/sites.h"
#include "internal/api/status.h"
#include "internal/api/traffic.h"

namespace ostrel::traymenu {

// What a click does. Kinds: "toggle-core", "mode", "lines-from",
// "system-proxy", "tun", "helper", "select", "test", "open", "copy", "quit",
// "route-app", "route-site".
struct Action {
  std::string kind;
  bool on = false;
  std::string mode;
  std::string group;
  std::string member;
  std::string text;
  std::string page;
  std::string source;
  std::string app;
  std::string category;
  std::string domain;
  bool exact = false;
  std::string list;
  std::string via;

  bool Zero() const { return *this == Action{}; }
  friend bool operator==(const Action&, const Action&) = default;
};

// One entry. Kinds: "label", "button", "check", "radio", "submenu",
// "separator".
struct Item {
  std::string id;  // only the speed line has one: "speed"
  std::string kind;
  std::string label;
  bool checked = false;
  bool disabled = false;
  Action action;
  std::vector<Item> items;  // children of a "submenu"

  friend bool operator==(const Item&, const Item&) = default;
};

struct Model {
  std::string title;  // beside the icon; empty shows nothing
  std::string tooltip;
  std::vector<Item> items;

  // Structure key: the entry tree as JSON with every leaf label blanked.
  // Equal keys mean the menu on screen can be relabelled in place.
  std::string Shape() const;
  // Leaf labels depth first; one per entry a tray creates (separators and
  // submenu entries themselves give none).
  std::vector<std::string> Labels() const;
};

struct Input {
  api::Status status;
  api::Traffic traffic;  // all zero unless the core runs
  std::map<std::string, api::NodeDelay> delays;
  bool show_speed = false;
  std::string language;  // "en", "zh" or "zh-TW"
  std::string name = "Ostrel";
  // The "Apps & Sites" submenu's inputs: the application list and when it
  // was read, the site-route view (none when unreadable) and node locations.
  std::vector<api::AppInfo> apps;
  core::Instant apps_at;
  std::optional<api::Sites> sites;
  api::RegionMap regions;
};

Model Build(const Input& in);

// "↓ 1.0 MB/s  ↑ 12 KB/s".
std::string Speed(const api::Traffic& t);
// The title's short rate: "512", "3K", "1.5M", "12M".
std::string Compact(std::int64_t bps);
// The shell line pointing a terminal at the local proxy; empty when the
// address has no host and port.
std::string ProxyCommand(std::string_view listen);

}  // namespace ostrel::traymenu

#endif  // OSTREL_INTERNAL_TRAYMENU_TRAYMENU_H_
