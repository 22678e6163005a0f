/*
 * Declares plain records for the settings API, each pairing its members with a constexpr kFields
 * table that ties a key string to a member pointer. Nothing here runs on its own: code that reads
 * or writes a record walks its table, so the table and not the member list decides which keys
 * exist. Settings holds the full state, and SettingsPatch repeats its editable keys as optionals,
 * so that presence alone says what to change. The smaller structs are single-purpose request
 * bodies, each with a dry_run switch that starts false.
 */
#ifndef OSTREL_INTERNAL_API_SETTINGS_H_
#define OSTREL_INTERNAL_API_SETTINGS_H_

// Settings, their patch, DNS hosts, the system proxy switch and the
// listeners.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/list.h"
#include "internal/profile/dns.h"
#include "internal/profile/profile.h"

namespace ostrel::api {

// Optional keys are absent when the record does not carry them; a JSON
// null reads as absent.
struct Settings {
  // An optional bool has three states: unset, false and true. Test has_value() before reading it,
  // because unset is a different answer from an explicit false.
  std::optional<bool> tun_preserve_tailscale;
  std::string listen;
  bool allow_lan = false;
  std::string browser_listen;
  std::optional<std::string> socks_listen;
  std::optional<std::string> http_listen;
  std::optional<bool> ipv6;
  std::optional<std::string> tun_stack;
  std::optional<std::int64_t> tun_mtu;
  std::optional<bool> tun_strict_route;
  // An empty optional and an optional holding an empty list are different values: the first means
  // no list was given, the second a list with no entries.
  std::optional<std::vector<std::string>> fake_ip_filter;
  std::string test_url;
  std::optional<std::vector<std::string>> dns_remote;
  std::optional<std::vector<std::string>> dns_direct;
  // The map holds one value per host name and iterates in name order, so the order in which hosts
  // were entered is not kept.
  std::optional<std::map<std::string, profile::HostValue>> dns_hosts;
  // A vector, unlike the map of hosts, keeps its order and allows duplicates; reordering the
  // policies makes a different Settings value.
  std::optional<std::vector<profile::DNSPolicy>> dns_policy;
  std::optional<bool> launch_at_login;
  // Has no counterpart in SettingsPatch, so a patch cannot change it. It is marked Always, unlike
  // launch_at_login, so false is a stated answer and not a missing key.
  bool launch_at_login_supported = false;
  std::optional<bool> menu_bar_speed;
  std::optional<std::vector<std::string>> quick_links_trusted;
  std::optional<bool> launch_silently;
  std::optional<bool> lightweight_window;
  std::optional<bool> update_reminders;
  // A plain string marked Omitempty, so the empty string stands for "no value"; listen, also a
  // plain string, is marked Always and keeps its key even when empty.
  std::string log_level;
  std::optional<profile::Android> android;
  std::string accent;
  // Kept apart from accent and, like launch_at_login_supported, not offered by SettingsPatch: a
  // patch can carry an accent but not this flag.
  bool accent_chosen = false;
  bool dry_run = false;

  // Must stay below the members, since a member pointer in this initializer can only name what the
  // class has already declared. A new setting needs a member and a row here; with the row
  // forgotten the code still compiles, and the member is compared by operator== but has no key.
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("tun_preserve_tailscale", &Settings::tun_preserve_tailscale),
      tree::Always("listen", &Settings::listen),
      tree::Always("allow_lan", &Settings::allow_lan),
      tree::Always("browser_listen", &Settings::browser_listen),
      tree::Omitempty("socks_listen", &Settings::socks_listen),
      tree::Omitempty("http_listen", &Settings::http_listen),
      tree::Omitempty("ipv6", &Settings::ipv6),
      tree::Omitempty("tun_stack", &Settings::tun_stack),
      tree::Omitempty("tun_mtu", &Settings::tun_mtu),
      tree::Omitempty("tun_strict_route", &Settings::tun_strict_route),
      tree::Omitempty("fake_ip_filter", &Settings::fake_ip_filter),
      tree::Always("test_url", &Settings::test_url),
      tree::Omitempty("dns_remote", &Settings::dns_remote),
      tree::Omitempty("dns_direct", &Settings::dns_direct),
      tree::Omitempty("dns_hosts", &Settings::dns_hosts),
      tree::Omitempty("dns_policy", &Settings::dns_policy),
      tree::Omitempty("launch_at_login", &Settings::launch_at_login),
      tree::Always("launch_at_login_supported", &Settings::launch_at_login_supported),
      tree::Omitempty("menu_bar_speed", &Settings::menu_bar_speed),
      tree::Omitempty("quick_links_trusted", &Settings::quick_links_trusted),
      tree::Omitempty("launch_silently", &Settings::launch_silently),
      tree::Omitempty("lightweight_window", &Settings::lightweight_window),
      tree::Omitempty("update_reminders", &Settings::update_reminders),
      tree::Omitempty("log_level", &Settings::log_level),
      tree::Omitempty("android", &Settings::android),
      tree::Omitempty("accent", &Settings::accent),
      tree::Omitempty("accent_chosen", &Settings::accent_chosen),
      tree::Omitempty("dry_run", &Settings::dry_run),
  };
  // Compares the members in declaration order and needs == on each of their types. Unset and false
  // differ: ipv6 left empty is not equal to ipv6 holding false.
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Every key optional: a key the patch carries is applied, one it lacks
// keeps its value.
struct SettingsPatch {
  // Test presence and not the value: a patch holding false asks for false, while an empty optional
  // leaves the setting alone. Writing `if (*patch.ipv6)` on an empty optional is undefined
  // behavior.
  std::optional<bool> tun_preserve_tailscale;
  // Optional here but a plain string in Settings, because a patch needs a way to say nothing about
  // a setting that the full record always has.
  std::optional<std::string> listen;
  std::optional<bool> allow_lan;
  std::optional<std::string> browser_listen;
  std::optional<std::string> socks_listen;
  std::optional<std::string> http_listen;
  std::optional<bool> ipv6;
  std::optional<std::string> tun_stack;
  std::optional<std::int64_t> tun_mtu;
  std::optional<bool> tun_strict_route;
  // For the list keys an engaged but empty vector is still a carried key. A patch with dns_remote
  // holding {} therefore differs from one without dns_remote, which keeps the current list.
  std::optional<std::vector<std::string>> fake_ip_filter;
  std::optional<std::string> test_url;
  std::optional<std::vector<std::string>> dns_remote;
  std::optional<std::vector<std::string>> dns_direct;
  std::optional<std::map<std::string, profile::HostValue>> dns_hosts;
  std::optional<std::vector<profile::DNSPolicy>> dns_policy;
  std::optional<bool> launch_at_login;
  std::optional<bool> menu_bar_speed;
  std::optional<std::vector<std::string>> quick_links_trusted;
  std::optional<bool> launch_silently;
  std::optional<bool> lightweight_window;
  std::optional<bool> update_reminders;
  std::optional<std::string> log_level;
  // Presence is tracked here for the record as a whole; this struct does not tell which parts
  // inside it the caller meant to change.
  std::optional<profile::Android> android;
  std::optional<std::string> accent;
  // The one member that is not optional: it steers the request and is no setting to keep, so
  // leaving it out simply means false.
  bool dry_run = false;

  // All rows are Omitempty, including listen, allow_lan, browser_listen and test_url, which
  // Settings marks Always. An Always row here would write a key the caller never set. Keep the key
  // strings equal to those in Settings, so that a setting has one name in both directions.
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("tun_preserve_tailscale", &SettingsPatch::tun_preserve_tailscale),
      tree::Omitempty("listen", &SettingsPatch::listen),
      tree::Omitempty("allow_lan", &SettingsPatch::allow_lan),
      tree::Omitempty("browser_listen", &SettingsPatch::browser_listen),
      tree::Omitempty("socks_listen", &SettingsPatch::socks_listen),
      tree::Omitempty("http_listen", &SettingsPatch::http_listen),
      tree::Omitempty("ipv6", &SettingsPatch::ipv6),
      tree::Omitempty("tun_stack", &SettingsPatch::tun_stack),
      tree::Omitempty("tun_mtu", &SettingsPatch::tun_mtu),
      tree::Omitempty("tun_strict_route", &SettingsPatch::tun_strict_route),
      tree::Omitempty("fake_ip_filter", &SettingsPatch::fake_ip_filter),
      tree::Omitempty("test_url", &SettingsPatch::test_url),
      tree::Omitempty("dns_remote", &SettingsPatch::dns_remote),
      tree::Omitempty("dns_direct", &SettingsPatch::dns_direct),
      tree::Omitempty("dns_hosts", &SettingsPatch::dns_hosts),
      tree::Omitempty("dns_policy", &SettingsPatch::dns_policy),
      tree::Omitempty("launch_at_login", &SettingsPatch::launch_at_login),
      tree::Omitempty("menu_bar_speed", &SettingsPatch::menu_bar_speed),
      tree::Omitempty("quick_links_trusted", &SettingsPatch::quick_links_trusted),
      tree::Omitempty("launch_silently", &SettingsPatch::launch_silently),
      tree::Omitempty("lightweight_window", &SettingsPatch::lightweight_window),
      tree::Omitempty("update_reminders", &SettingsPatch::update_reminders),
      tree::Omitempty("log_level", &SettingsPatch::log_level),
      tree::Omitempty("android", &SettingsPatch::android),
      tree::Omitempty("accent", &SettingsPatch::accent),
      tree::Omitempty("dry_run", &SettingsPatch::dry_run),
  };
  // Two patches are equal only if they carry the same keys with the same values, so this is no
  // test for having the same effect on some Settings.
  friend bool operator==(const SettingsPatch&, const SettingsPatch&) = default;
};

// Sets a single host, where the dns_hosts key of SettingsPatch carries a whole map.
struct DNSHostSet {
  std::string name;
  // Same type as a value of the dns_hosts map, so an entry can move between the two without
  // conversion.
  profile::HostValue addresses;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &DNSHostSet::name),
      tree::Always("addresses", &DNSHostSet::addresses),
      tree::Omitempty("dry_run", &DNSHostSet::dry_run),
  };
  friend bool operator==(const DNSHostSet&, const DNSHostSet&) = default;
};

// Needs only the name, because names are unique keys in the dns_hosts map.
struct DNSHostRemove {
  std::string name;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &DNSHostRemove::name),
      tree::Omitempty("dry_run", &DNSHostRemove::dry_run),
  };
  friend bool operator==(const DNSHostRemove&, const DNSHostRemove&) = default;
};

// Holds the wanted state and not a toggle, so sending the same request twice asks for the same
// result.
struct SystemProxyRequest {
  bool enabled = false;
  bool dry_run = false;

  // enabled is Always because false is a real command here, to switch the proxy off, and must not
  // look like a missing key.
  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &SystemProxyRequest::enabled),
      tree::Omitempty("dry_run", &SystemProxyRequest::dry_run),
  };
  friend bool operator==(const SystemProxyRequest&, const SystemProxyRequest&) = default;
};

// Body of "POST /v1/listeners/set".
struct ListenerSet {
  // Nested under its own "listener" key, so the listener's keys cannot collide with dry_run beside
  // it.
  profile::Listener listener;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("listener", &ListenerSet::listener),
      tree::Omitempty("dry_run", &ListenerSet::dry_run),
  };
  // dry_run takes part in the comparison, so a trial request never equals the real one for the
  // same listener.
  friend bool operator==(const ListenerSet&, const ListenerSet&) = default;
};

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_SETTINGS_H_
