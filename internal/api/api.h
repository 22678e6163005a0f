#ifndef OSTREL_INTERNAL_API_API_H_
#define OSTREL_INTERNAL_API_API_H_

// The JSON records of the service's HTTP API, shared by the service, the
// command line, the agent server, the API client and the desktop program.
//
// Each record's wire form comes from its `kFields` list (tree::Encode with
// tree::Form::kJSON, tree::Decode): keys in the listed order, Omitempty keys
// left out when empty. A list that must be [] when empty is an api::List.
// JSON() writes a record as the API answers it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/node/subscription.h"
#include "internal/profile/dns.h"
#include "internal/profile/override.h"
#include "internal/profile/profile.h"
#include "internal/profile/subview.h"
#include "internal/route/route.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::api {

// A list written as [] when empty, never as null.
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}
};

using Args = std::map<std::string, std::string>;

// The compact JSON text of a record.
template <class T>
std::string JSON(const T& value) {
  return tree::WriteJSON(tree::Encode(value, tree::Form::kJSON));
}

// --- Error ---

inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kUnavailable = "unavailable";

// The HTTP status of an error code; 500 for any other code.
int HTTPStatus(std::string_view code);

// Why the engine could not start: a busy port.
struct StartIssue {
  std::string reason;  // "port_in_use"
  std::string setting;
  std::string listen;
  std::string free_listen;
  std::int64_t holder_pid = 0;
  std::string holder_name;
  bool holder_ostrel = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("reason", &StartIssue::reason),
      tree::Always("setting", &StartIssue::setting),
      tree::Always("listen", &StartIssue::listen),
      tree::Omitempty("free_listen", &StartIssue::free_listen),
      tree::Omitempty("holder_pid", &StartIssue::holder_pid),
      tree::Omitempty("holder_name", &StartIssue::holder_name),
      tree::Omitempty("holder_ostrel", &StartIssue::holder_ostrel),
  };
  friend bool operator==(const StartIssue&, const StartIssue&) = default;
};

// The one error object every failed operation answers. Its text is the
// message alone.
struct Error {
  std::string code;
  std::string message;
  std::string suggestion;
  bool retryable = false;
  std::vector<std::string> details;
  std::string reason_code;
  Args reason_args;
  std::optional<StartIssue> start_issue;

  const std::string& what() const { return message; }

  static constexpr auto kFields = std::tuple{
      tree::Always("error", &Error::code),
      tree::Always("message", &Error::message),
      tree::Omitempty("suggestion", &Error::suggestion),
      tree::Always("retryable", &Error::retryable),
      tree::Omitempty("details", &Error::details),
      tree::Omitempty("reason_code", &Error::reason_code),
      tree::Omitempty("reason_args", &Error::reason_args),
      tree::Omitempty("start_issue", &Error::start_issue),
  };
  friend bool operator==(const Error&, const Error&) = default;
};

// A failure from below: "internal" with its message and details.
Error Internal(const failure::Error& e);
// An error with the four fields most errors set.
Error NewError(std::string_view code, std::string message, std::string suggestion = {}, bool retryable = false);

template <class T>
using Result = std::expected<T, Error>;

// --- Change ---

struct ChangeItem {
  std::string action;  // add, update, remove, move
  std::string kind;
  std::string name;

  static constexpr auto kFields = std::tuple{
      tree::Always("action", &ChangeItem::action),
      tree::Always("kind", &ChangeItem::kind),
      tree::Always("name", &ChangeItem::name),
  };
  friend bool operator==(const ChangeItem&, const ChangeItem&) = default;
};

struct Selection {
  std::string group;
  std::string member;

  static constexpr auto kFields = std::tuple{
      tree::Always("group", &Selection::group),
      tree::Always("member", &Selection::member),
  };
  friend bool operator==(const Selection&, const Selection&) = default;
};

struct TempRule {
  std::string id;
  std::string subject;
  std::string code;
  Args args;
  std::string text;
  std::string via;
  std::vector<std::string> rules;
  core::Instant created;
  core::Instant expires;
  bool switches_live = false;
  std::string fallback;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &TempRule::id),
      tree::Always("subject", &TempRule::subject),
      tree::Always("code", &TempRule::code),
      tree::Omitempty("args", &TempRule::args),
      tree::Always("text", &TempRule::text),
      tree::Always("via", &TempRule::via),
      tree::Always("rules", &TempRule::rules),
      tree::Always("created", &TempRule::created),
      tree::Always("expires", &TempRule::expires),
      tree::Always("switches_live", &TempRule::switches_live),
      tree::Omitempty("fallback", &TempRule::fallback),
  };
  friend bool operator==(const TempRule&, const TempRule&) = default;
};

// Embedded at the top level of requests that may change something for a
// while; requests list `for_` and `until` among their own fields.
struct Temporary {
  std::string for_;   // a duration text
  std::string until;  // a time text

  bool Wanted() const { return !for_.empty() || !until.empty(); }

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("for", &Temporary::for_),
      tree::Omitempty("until", &Temporary::until),
  };
  friend bool operator==(const Temporary&, const Temporary&) = default;
};

// The answer of every change and dry run.
struct Change {
  bool dry_run = false;
  bool applied = false;
  std::string revision;
  bool reloaded = false;
  bool changed = false;
  std::string summary;
  std::string summary_code;
  Args summary_args;
  std::vector<std::string> warnings;
  std::optional<Selection> selected;
  std::optional<TempRule> temporary;
  std::vector<ChangeItem> changes;
  std::int64_t changes_more = 0;
  std::string backup_id;
  core::Instant backup_at;  // zero: none

  static constexpr auto kFields = std::tuple{
      tree::Always("dry_run", &Change::dry_run),
      tree::Always("applied", &Change::applied),
      tree::Always("revision", &Change::revision),
      tree::Always("reloaded", &Change::reloaded),
      tree::Always("changed", &Change::changed),
      tree::Always("summary", &Change::summary),
      tree::Omitempty("summary_code", &Change::summary_code),
      tree::Omitempty("summary_args", &Change::summary_args),
      tree::Omitempty("warnings", &Change::warnings),
      tree::Omitempty("selected", &Change::selected),
      tree::Omitempty("temporary", &Change::temporary),
      tree::Omitempty("changes", &Change::changes),
      tree::Omitempty("changes_more", &Change::changes_more),
      tree::Omitempty("backup_id", &Change::backup_id),
      tree::Omitempty("backup_at", &Change::backup_at),
  };
  friend bool operator==(const Change&, const Change&) = default;
};

// --- Logs ---

struct LogEntry {
  std::int64_t id = 0;
  core::Instant time;
  std::string level;
  std::string source;  // "ostrel" or "core"
  std::string text;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &LogEntry::id),
      tree::Always("time", &LogEntry::time),
      tree::Always("level", &LogEntry::level),
      tree::Always("source", &LogEntry::source),
      tree::Always("text", &LogEntry::text),
  };
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct LogList {
  List<LogEntry> logs;
  std::int64_t next = 0;
  std::string level;
  std::string boot;

  static constexpr auto kFields = std::tuple{
      tree::Always("logs", &LogList::logs),
      tree::Always("next", &LogList::next),
      tree::Always("level", &LogList::level),
      tree::Always("boot", &LogList::boot),
  };
  friend bool operator==(const LogList&, const LogList&) = default;
};

struct LogQuery {
  std::int64_t since = 0;
  std::string level;
  std::string source;
  std::string q;
  std::int64_t limit = 0;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("since", &LogQuery::since),
      tree::Omitempty("level", &LogQuery::level),
      tree::Omitempty("source", &LogQuery::source),
      tree::Omitempty("q", &LogQuery::q),
      tree::Omitempty("limit", &LogQuery::limit),
  };
  friend bool operator==(const LogQuery&, const LogQuery&) = default;
};

// --- Notifications ---

struct CategoryDefault {
  std::string_view category;
  bool on;
};

// The default switch of every notification category, in the categories'
// fixed order; the table's keys are the known categories.
inline constexpr std::array<CategoryDefault, 9> kNotificationDefaults{{
    {"subscription", true},
    {"enhanced", true},
    {"update", true},
    {"failover", false},
    {"network", false},
    {"temporary", false},
    {"modules", true},
    {"smart", false},
    {"backup", true},
}};

// The categories in their fixed order.
const std::array<std::string_view, 9>& Categories();

// The default of a category; none for a category outside the table.
std::optional<bool> NotificationDefault(std::string_view category);

struct Event {
  core::Instant time;
  std::string kind;
  std::string text;
  std::string code;
  Args args;

  static constexpr auto kFields = std::tuple{
      tree::Always("time", &Event::time),
      tree::Always("kind", &Event::kind),
      tree::Always("text", &Event::text),
      tree::Omitempty("code", &Event::code),
      tree::Omitempty("args", &Event::args),
  };
  friend bool operator==(const Event&, const Event&) = default;
};

struct EventList {
  List<Event> events;

  static constexpr auto kFields = std::tuple{tree::Always("events", &EventList::events)};
  friend bool operator==(const EventList&, const EventList&) = default;
};

struct Notification {
  std::int64_t id = 0;
  core::Instant time;
  std::string category;
  std::string code;
  Args args;
  std::string text;
  std::string page;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &Notification::id),
      tree::Always("time", &Notification::time),
      tree::Always("category", &Notification::category),
      tree::Always("code", &Notification::code),
      tree::Omitempty("args", &Notification::args),
      tree::Always("text", &Notification::text),
      tree::Always("page", &Notification::page),
  };
  friend bool operator==(const Notification&, const Notification&) = default;
};

struct Notifications {
  std::map<std::string, bool> settings;
  List<Notification> recent;

  static constexpr auto kFields = std::tuple{
      tree::Always("settings", &Notifications::settings),
      tree::Always("recent", &Notifications::recent),
  };
  friend bool operator==(const Notifications&, const Notifications&) = default;
};

struct NotificationSettings {
  std::map<std::string, bool> settings;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("settings", &NotificationSettings::settings),
      tree::Omitempty("dry_run", &NotificationSettings::dry_run),
  };
  friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
};

// --- Status ---

struct SystemProxy {
  bool enabled = false;
  std::string server;
  std::vector<std::string> services;

  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &SystemProxy::enabled),
      tree::Omitempty("server", &SystemProxy::server),
      tree::Omitempty("services", &SystemProxy::services),
  };
  friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};

struct LineSource {
  std::string id;
  std::string name;
  std::int64_t lines = 0;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &LineSource::id),
      tree::Omitempty("name", &LineSource::name),
      tree::Always("lines", &LineSource::lines),
  };
  friend bool operator==(const LineSource&, const LineSource&) = default;
};

struct HelperSetup {
  std::string command;
  std::string mode;

  static constexpr auto kFields = std::tuple{
      tree::Always("command", &HelperSetup::command),
      tree::Always("mode", &HelperSetup::mode),
  };
  friend bool operator==(const HelperSetup&, const HelperSetup&) = default;
};

struct Features {
  bool network_audit = false;
  std::string platform;
  bool auto_backup = false;
  bool unlock = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("network_audit", &Features::network_audit),
      tree::Omitempty("platform", &Features::platform),
      tree::Omitempty("auto_backup", &Features::auto_backup),
      tree::Always("unlock", &Features::unlock),
  };
  friend bool operator==(const Features&, const Features&) = default;
};

struct RuleDataState {
  List<std::string> pending;
  bool downloading = false;
  std::string error;

  static constexpr auto kFields = std::tuple{
      tree::Always("pending", &RuleDataState::pending),
      tree::Omitempty("downloading", &RuleDataState::downloading),
      tree::Omitempty("error", &RuleDataState::error),
  };
  friend bool operator==(const RuleDataState&, const RuleDataState&) = default;
};

struct Status {
  std::string version;
  std::string core;
  std::string core_version;
  bool running = false;
  std::string mode;
  std::string listen;
  std::optional<SystemProxy> system_proxy;
  std::string home;
  std::string revision;
  std::int64_t nodes = 0;
  std::string lines_from;
  std::vector<LineSource> sources;
  std::vector<core::GroupState> groups;
  std::map<std::string, std::string> nicknames;
  std::map<std::string, std::string> via;
  std::string last_error;
  std::string last_error_code;
  Args last_error_args;
  std::vector<std::string> warnings;
  bool tun = false;
  bool tun_needs_admin = false;
  bool admin = false;
  bool admin_supported = false;
  std::string helper;
  bool helper_stale = false;
  std::optional<HelperSetup> helper_setup;
  std::optional<StartIssue> start_issue;
  std::string network_policy;
  Features features;
  std::string accent;
  bool accent_chosen = false;
  std::optional<RuleDataState> rule_data;

  static constexpr auto kFields = std::tuple{
      tree::Always("version", &Status::version),
      tree::Always("core", &Status::core),
      tree::Always("core_version", &Status::core_version),
      tree::Always("running", &Status::running),
      tree::Always("mode", &Status::mode),
      tree::Always("listen", &Status::listen),
      tree::Omitempty("system_proxy", &Status::system_proxy),
      tree::Always("home", &Status::home),
      tree::Always("revision", &Status::revision),
      tree::Always("nodes", &Status::nodes),
      tree::Omitempty("lines_from", &Status::lines_from),
      tree::Omitempty("sources", &Status::sources),
      tree::Omitempty("groups", &Status::groups),
      tree::Omitempty("nicknames", &Status::nicknames),
      tree::Omitempty("via", &Status::via),
      tree::Omitempty("last_error", &Status::last_error),
      tree::Omitempty("last_error_code", &Status::last_error_code),
      tree::Omitempty("last_error_args", &Status::last_error_args),
      tree::Omitempty("warnings", &Status::warnings),
      tree::Omitempty("tun", &Status::tun),
      tree::Omitempty("tun_needs_admin", &Status::tun_needs_admin),
      tree::Omitempty("admin", &Status::admin),
      tree::Omitempty("admin_supported", &Status::admin_supported),
      tree::Omitempty("helper", &Status::helper),
      tree::Omitempty("helper_stale", &Status::helper_stale),
      tree::Omitempty("helper_setup", &Status::helper_setup),
      tree::Omitempty("start_issue", &Status::start_issue),
      tree::Omitempty("network_policy", &Status::network_policy),
      tree::Always("features", &Status::features),
      tree::Omitempty("accent", &Status::accent),
      tree::Omitempty("accent_chosen", &Status::accent_chosen),
      tree::Omitempty("rule_data", &Status::rule_data),
  };
};

// --- Route explanation ---

// The route request's keys at the top level, then "resolve" and "verbose".
struct ExplainRequest : route::Request {
  bool resolve = false;
  bool verbose = false;

  // A copy whose host is `host`.
  ExplainRequest WithHost(std::string host) const;
};

// --- Settings ---

// Optional keys are absent when the record does not carry them; a JSON
// null reads as absent.
struct Settings {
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
  std::optional<std::vector<std::string>> fake_ip_filter;
  std::string test_url;
  std::optional<std::vector<std::string>> dns_remote;
  std::optional<std::vector<std::string>> dns_direct;
  std::optional<std::map<std::string, profile::HostValue>> dns_hosts;
  std::optional<std::vector<profile::DNSPolicy>> dns_policy;
  std::optional<bool> launch_at_login;
  bool launch_at_login_supported = false;
  std::optional<bool> menu_bar_speed;
  std::optional<std::vector<std::string>> quick_links_trusted;
  std::optional<bool> launch_silently;
  std::optional<bool> lightweight_window;
  std::optional<bool> update_reminders;
  std::string log_level;
  std::optional<profile::Android> android;
  std::string accent;
  bool accent_chosen = false;
  bool dry_run = false;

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
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Every key optional: a key the patch carries is applied, one it lacks
// keeps its value.
struct SettingsPatch {
  std::optional<bool> tun_preserve_tailscale;
  std::optional<std::string> listen;
  std::optional<bool> allow_lan;
  std::optional<std::string> browser_listen;
  std::optional<std::string> socks_listen;
  std::optional<std::string> http_listen;
  std::optional<bool> ipv6;
  std::optional<std::string> tun_stack;
  std::optional<std::int64_t> tun_mtu;
  std::optional<bool> tun_strict_route;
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
  std::optional<profile::Android> android;
  std::optional<std::string> accent;
  bool dry_run = false;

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
  friend bool operator==(const SettingsPatch&, const SettingsPatch&) = default;
};

// --- Requests ---

struct DNSHostSet {
  std::string name;
  profile::HostValue addresses;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &DNSHostSet::name),
      tree::Always("addresses", &DNSHostSet::addresses),
      tree::Omitempty("dry_run", &DNSHostSet::dry_run),
  };
  friend bool operator==(const DNSHostSet&, const DNSHostSet&) = default;
};

struct DNSHostRemove {
  std::string name;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &DNSHostRemove::name),
      tree::Omitempty("dry_run", &DNSHostRemove::dry_run),
  };
  friend bool operator==(const DNSHostRemove&, const DNSHostRemove&) = default;
};

// The profile as YAML: the answer of reading and the body of replacing it.
struct Profile {
  std::string yaml;
  std::string revision;
  bool dry_run = false;
  bool secrets_hidden = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("yaml", &Profile::yaml),
      tree::Always("revision", &Profile::revision),
      tree::Omitempty("dry_run", &Profile::dry_run),
      tree::Omitempty("secrets_hidden", &Profile::secrets_hidden),
  };
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct StartRequest {
  bool system_proxy = false;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("system_proxy", &StartRequest::system_proxy),
      tree::Omitempty("dry_run", &StartRequest::dry_run),
  };
  friend bool operator==(const StartRequest&, const StartRequest&) = default;
};

struct StopRequest {
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{tree::Omitempty("dry_run", &StopRequest::dry_run)};
  friend bool operator==(const StopRequest&, const StopRequest&) = default;
};

struct AppShowRequest {
  std::vector<std::string> args;

  static constexpr auto kFields = std::tuple{tree::Omitempty("args", &AppShowRequest::args)};
  friend bool operator==(const AppShowRequest&, const AppShowRequest&) = default;
};

struct SystemProxyRequest {
  bool enabled = false;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &SystemProxyRequest::enabled),
      tree::Omitempty("dry_run", &SystemProxyRequest::dry_run),
  };
  friend bool operator==(const SystemProxyRequest&, const SystemProxyRequest&) = default;
};

// --- Command-line answers (handlers B) ---

// Body of the name-list routes ("POST /v1/subscriptions/update", ".../remove"
// and the like): "names" is null when empty.
struct NamesRequest {
  std::vector<std::string> names;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("names", &NamesRequest::names),
      tree::Omitempty("dry_run", &NamesRequest::dry_run),
  };
  friend bool operator==(const NamesRequest&, const NamesRequest&) = default;
};

// Body of "POST /v1/lines/from": "" every line, "profile" the hand-added
// ones, "subscription:<name>" one subscription's.
struct LinesFromRequest {
  std::string source;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("source", &LinesFromRequest::source),
      tree::Omitempty("dry_run", &LinesFromRequest::dry_run),
  };
  friend bool operator==(const LinesFromRequest&, const LinesFromRequest&) = default;
};

// A partial edit of one subscription: an absent member keeps its setting.
struct SubscriptionSet {
  std::string name;
  std::optional<std::string> interval;
  std::optional<std::string> filter;
  std::optional<std::string> exclude;
  std::optional<std::vector<profile::RenameRule>> rename;
  std::optional<bool> flag;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &SubscriptionSet::name),
      tree::Omitempty("interval", &SubscriptionSet::interval),
      tree::Omitempty("filter", &SubscriptionSet::filter),
      tree::Omitempty("exclude", &SubscriptionSet::exclude),
      tree::Omitempty("rename", &SubscriptionSet::rename),
      tree::Omitempty("flag", &SubscriptionSet::flag),
      tree::Omitempty("dry_run", &SubscriptionSet::dry_run),
  };
  friend bool operator==(const SubscriptionSet&, const SubscriptionSet&) = default;
};

// The keys of a profile subscription at the top level, then what to do
// with it on adding.
struct SubscriptionAdd {
  std::string name;
  std::string url;
  std::string interval;
  std::string filter;
  std::string exclude;
  std::vector<profile::RenameRule> rename;
  bool flag = false;
  std::string group;
  bool update = false;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &SubscriptionAdd::name),
      tree::Always("url", &SubscriptionAdd::url),
      tree::Omitempty("interval", &SubscriptionAdd::interval),
      tree::Omitempty("filter", &SubscriptionAdd::filter),
      tree::Omitempty("exclude", &SubscriptionAdd::exclude),
      tree::Omitempty("rename", &SubscriptionAdd::rename),
      tree::Omitempty("flag", &SubscriptionAdd::flag),
      tree::Omitempty("group", &SubscriptionAdd::group),
      tree::Always("update", &SubscriptionAdd::update),
      tree::Omitempty("dry_run", &SubscriptionAdd::dry_run),
  };
  friend bool operator==(const SubscriptionAdd&, const SubscriptionAdd&) = default;
};

// A plan's data and time as the provider reports them.
struct SubscriptionUsage {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t used = 0;  // upload + download
  std::int64_t total = 0;
  std::int64_t remaining = 0;  // total - used, not below 0; 0 without a total
  std::string expire;  // RFC 3339
  std::optional<std::int64_t> days_left;
  std::string alert;  // "", expired, exhausted, expiring, low

  static constexpr auto kFields = std::tuple{
      tree::Always("upload", &SubscriptionUsage::upload),
      tree::Always("download", &SubscriptionUsage::download),
      tree::Always("used", &SubscriptionUsage::used),
      tree::Always("total", &SubscriptionUsage::total),
      tree::Always("remaining", &SubscriptionUsage::remaining),
      tree::Omitempty("expire", &SubscriptionUsage::expire),
      tree::Omitempty("days_left", &SubscriptionUsage::days_left),
      tree::Omitempty("alert", &SubscriptionUsage::alert),
  };
  friend bool operator==(const SubscriptionUsage&, const SubscriptionUsage&) = default;
};

// One entry of "GET /v1/subscriptions".
struct SubscriptionInfo {
  std::string name;
  std::string url;
  std::string interval;
  std::string filter;
  std::string exclude;
  std::vector<profile::RenameRule> rename;
  bool flag = false;
  std::int64_t nodes = 0;
  core::Instant updated_at;
  std::string last_error;
  std::string last_error_code;
  Args last_error_args;
  core::Instant last_attempt;
  std::int64_t failures = 0;
  std::optional<SubscriptionUsage> usage;
  std::string suggested_interval;
  std::vector<node::SkippedItem> skipped;  // entries of the last body that were not read

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &SubscriptionInfo::name),
      tree::Always("url", &SubscriptionInfo::url),
      tree::Omitempty("interval", &SubscriptionInfo::interval),
      tree::Omitempty("filter", &SubscriptionInfo::filter),
      tree::Omitempty("exclude", &SubscriptionInfo::exclude),
      tree::Omitempty("rename", &SubscriptionInfo::rename),
      tree::Omitempty("flag", &SubscriptionInfo::flag),
      tree::Always("nodes", &SubscriptionInfo::nodes),
      tree::Omitempty("updated_at", &SubscriptionInfo::updated_at),
      tree::Omitempty("last_error", &SubscriptionInfo::last_error),
      tree::Omitempty("last_error_code", &SubscriptionInfo::last_error_code),
      tree::Omitempty("last_error_args", &SubscriptionInfo::last_error_args),
      tree::Omitempty("last_attempt", &SubscriptionInfo::last_attempt),
      tree::Omitempty("failures", &SubscriptionInfo::failures),
      tree::Omitempty("usage", &SubscriptionInfo::usage),
      tree::Omitempty("suggested_interval", &SubscriptionInfo::suggested_interval),
      tree::Omitempty("skipped", &SubscriptionInfo::skipped),
  };
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// One delivered node of a preview: its name before and after renames.
using SubscriptionNode = profile::SubscriptionNode;

// A node name used by groups, rules or selections that an edit renames or
// drops; "where" names the places.
struct NodeRefChange {
  std::string name;
  std::string new_name;
  std::vector<std::string> where;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &NodeRefChange::name),
      tree::Omitempty("new_name", &NodeRefChange::new_name),
      tree::Always("where", &NodeRefChange::where),
  };
  friend bool operator==(const NodeRefChange&, const NodeRefChange&) = default;
};

struct SubscriptionPreview {
  List<SubscriptionNode> nodes;
  std::int64_t total = 0;
  std::int64_t kept = 0;
  std::int64_t renamed = 0;
  std::vector<NodeRefChange> follow;
  std::vector<NodeRefChange> lost;

  static constexpr auto kFields = std::tuple{
      tree::Always("nodes", &SubscriptionPreview::nodes),
      tree::Always("total", &SubscriptionPreview::total),
      tree::Always("kept", &SubscriptionPreview::kept),
      tree::Always("renamed", &SubscriptionPreview::renamed),
      tree::Omitempty("follow", &SubscriptionPreview::follow),
      tree::Omitempty("lost", &SubscriptionPreview::lost),
  };
  friend bool operator==(const SubscriptionPreview&, const SubscriptionPreview&) = default;
};

// Body of "POST /v1/listeners/set".
struct ListenerSet {
  profile::Listener listener;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("listener", &ListenerSet::listener),
      tree::Omitempty("dry_run", &ListenerSet::dry_run),
  };
  friend bool operator==(const ListenerSet&, const ListenerSet&) = default;
};

// Body of "POST /v1/apps/route"; "for" and "until" make it temporary.
struct AppRoute {
  std::string name;
  std::vector<std::string> matches;
  std::string via;
  bool dry_run = false;
  std::string for_;
  std::string until;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &AppRoute::name),
      tree::Omitempty("matches", &AppRoute::matches),
      tree::Always("via", &AppRoute::via),
      tree::Omitempty("dry_run", &AppRoute::dry_run),
      tree::Omitempty("for", &AppRoute::for_),
      tree::Omitempty("until", &AppRoute::until),
  };
  friend bool operator==(const AppRoute&, const AppRoute&) = default;
};

// --- end of command-line answers (handlers B) ---

// --- words: route words and group edits ---

// POST /v1/groups/set: the whole group as it is to be stored.
struct GroupSet {
  profile::Group group;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("group", &GroupSet::group),
      tree::Omitempty("dry_run", &GroupSet::dry_run),
  };
  friend bool operator==(const GroupSet&, const GroupSet&) = default;
};

// POST /v1/groups/remove.
struct GroupRemove {
  std::string name;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &GroupRemove::name),
      tree::Omitempty("dry_run", &GroupRemove::dry_run),
  };
  friend bool operator==(const GroupRemove&, const GroupRemove&) = default;
};

// --- end words ---

// --- select: group states, selection, delay tests and the latency cache ---

// Body of "POST /v1/groups/select".
struct SelectRequest {
  std::string group;
  std::string member;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("group", &SelectRequest::group),
      tree::Always("member", &SelectRequest::member),
      tree::Omitempty("dry_run", &SelectRequest::dry_run),
  };
  friend bool operator==(const SelectRequest&, const SelectRequest&) = default;
};

// Body of "POST /v1/test". A timeout of 0 or less means 5 s per test.
struct TestRequest {
  std::vector<std::string> names;
  std::string group;
  std::string url;
  std::int64_t timeout_ms = 0;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("names", &TestRequest::names),
      tree::Omitempty("group", &TestRequest::group),
      tree::Omitempty("url", &TestRequest::url),
      tree::Omitempty("timeout_ms", &TestRequest::timeout_ms),
  };
  friend bool operator==(const TestRequest&, const TestRequest&) = default;
};

// Answer of "POST /v1/test": successes by rising ms, then failures.
struct TestResult {
  std::string url;
  std::vector<core::Delay> results;

  static constexpr auto kFields = std::tuple{
      tree::Always("url", &TestResult::url),
      tree::Always("results", &TestResult::results),
  };
  friend bool operator==(const TestResult&, const TestResult&) = default;
};

// Body of "POST /v1/groups/probe".
struct GroupProbeRequest {
  std::string group;
  std::string dest;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("group", &GroupProbeRequest::group),
      tree::Always("dest", &GroupProbeRequest::dest),
      tree::Omitempty("dry_run", &GroupProbeRequest::dry_run),
  };
  friend bool operator==(const GroupProbeRequest&, const GroupProbeRequest&) = default;
};

// The latest latency result of one node or group.
struct NodeDelay {
  std::int64_t ms = 0;
  std::string error;
  std::string error_code;  // a "delay.*" class
  core::Instant at;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("ms", &NodeDelay::ms),
      tree::Omitempty("error", &NodeDelay::error),
      tree::Omitempty("error_code", &NodeDelay::error_code),
      tree::Always("at", &NodeDelay::at),
  };
  friend bool operator==(const NodeDelay&, const NodeDelay&) = default;
};

// Answer of "GET /v1/delays": name -> latest result.
struct Delays {
  std::map<std::string, NodeDelay> delays;

  static constexpr auto kFields = std::tuple{tree::Always("delays", &Delays::delays)};
  friend bool operator==(const Delays&, const Delays&) = default;
};

// --- end select ---

// --- nodes: node list, import and removal, automatic pick ---

// One node as listed: the node's own keys at the top level, then where it
// comes from and what changed it.
struct NodeInfo {
  node::Node node;
  std::string source;  // "profile" or "subscription:<name>"
  std::string via;     // the policy it connects through
  std::string added_by;
  std::vector<profile::NodeChange> changed_by;

  // The keys written after the node's.
  static constexpr auto kFields = std::tuple{
      tree::Always("source", &NodeInfo::source),
      tree::Omitempty("via", &NodeInfo::via),
      tree::Omitempty("added_by", &NodeInfo::added_by),
      tree::Omitempty("changed_by", &NodeInfo::changed_by),
  };
  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// Answer of "GET /v1/nodes": "total" counts every match before the limit.
struct NodeList {
  List<NodeInfo> nodes;
  std::int64_t total = 0;
  bool truncated = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("nodes", &NodeList::nodes),
      tree::Always("total", &NodeList::total),
      tree::Omitempty("truncated", &NodeList::truncated),
  };
  friend bool operator==(const NodeList&, const NodeList&) = default;
};

// Body of "POST /v1/nodes/import": pasted share links, their base64 form,
// Clash YAML or a Surge proxy section.
struct ImportRequest {
  std::string text;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("text", &ImportRequest::text),
      tree::Omitempty("dry_run", &ImportRequest::dry_run),
  };
  friend bool operator==(const ImportRequest&, const ImportRequest&) = default;
};

// Answer of "POST /v1/nodes/import": the change's keys at the top level,
// then what the text held.
struct ImportResult {
  Change change;
  std::string format;
  List<std::string> imported;  // names of the added nodes, in order
  std::vector<node::SkippedItem> skipped;
  std::vector<std::string> filled;  // restored nodes whose credentials came

  // The keys written after the change's.
  static constexpr auto kFields = std::tuple{
      tree::Always("format", &ImportResult::format),
      tree::Always("imported", &ImportResult::imported),
      tree::Omitempty("skipped", &ImportResult::skipped),
      tree::Omitempty("filled", &ImportResult::filled),
  };
  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

}  // namespace ostrel::api

namespace ostrel::tree {

// A record written as the keys of its member `Inner` followed by its own
// `kFields`, all at one level; decoding reads both from the same object.
template <class R, auto Inner>
struct FlatCodec {
  static Tree Encode(const R& r, Form form) {
    Tree t = tree::Encode(r.*Inner, form);
    Tree own = internal::EncodeRecord(r, form);
    for (auto& [k, v] : own.items()) internal::AppendEntry(t, k, std::move(v));
    return t;
  }
  static void AppendJSON(std::string& out, const R& r) {
    out.push_back('{');
    bool first = true;
    internal::AppendJSONFields(out, r.*Inner, first);
    internal::AppendJSONFields(out, r, first);
    out.push_back('}');
  }
  static failure::Status Decode(const Tree& t, R& out, const DecodeOptions& /*opts*/, std::string_view path) {
    // Each half ignores the other's keys, so neither can be strict.
    const DecodeOptions loose{.strict = false};
    if (auto s = tree::DecodeInto(t, out.*Inner, loose, path); !s) return s;
    const internal::Path root{nullptr, internal::Path::Kind::kRoot, path};
    return internal::DecodeRecord(t, out, loose, root);
  }
  static bool Empty(const R&) { return false; }
};

template <>
struct TreeCodec<api::NodeInfo> : FlatCodec<api::NodeInfo, &api::NodeInfo::node> {};
template <>
struct TreeCodec<api::ImportResult> : FlatCodec<api::ImportResult, &api::ImportResult::change> {};

}  // namespace ostrel::tree

namespace ostrel::api {

// --- end nodes ---

// --- lines: offered lines, chaining, mode and nicknames ---

// Body of "POST /v1/mode": "rule", "global" or "direct".
struct ModeRequest {
  std::string mode;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("mode", &ModeRequest::mode),
      tree::Omitempty("dry_run", &ModeRequest::dry_run),
  };
  friend bool operator==(const ModeRequest&, const ModeRequest&) = default;
};

// Body of "POST /v1/nodes/nickname": an empty nickname removes it.
struct Nickname {
  std::string name;
  std::string nickname;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Nickname::name),
      tree::Always("nickname", &Nickname::nickname),
      tree::Omitempty("dry_run", &Nickname::dry_run),
  };
  friend bool operator==(const Nickname&, const Nickname&) = default;
};

// Body of "POST /v1/nodes/via": an empty via connects the node directly.
struct Via {
  std::string name;
  std::string via;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Via::name),
      tree::Always("via", &Via::via),
      tree::Omitempty("dry_run", &Via::dry_run),
  };
  friend bool operator==(const Via&, const Via&) = default;
};

// --- end lines ---

// --- export: node sharing and export ---

// Answer of "GET /v1/nodes/share": one node's share link.
struct NodeShare {
  std::string name;
  std::string uri;
  bool secrets = false;  // the link holds the real secrets
  std::string source;    // "profile" or "subscription:<name>"
  std::vector<std::string> warnings;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &NodeShare::name),
      tree::Always("uri", &NodeShare::uri),
      tree::Always("secrets", &NodeShare::secrets),
      tree::Always("source", &NodeShare::source),
      tree::Omitempty("warnings", &NodeShare::warnings),
  };
  friend bool operator==(const NodeShare&, const NodeShare&) = default;
};

// Body of "POST /v1/nodes/export"; no names exports every node.
struct NodesExport {
  std::string format;
  std::vector<std::string> names;

  static constexpr auto kFields = std::tuple{
      tree::Always("format", &NodesExport::format),
      tree::Omitempty("names", &NodesExport::names),
  };
  friend bool operator==(const NodesExport&, const NodesExport&) = default;
};

// --- end export ---

// --- regions: node exit locations ---

// Where one node's traffic leaves the internet, as a location pass found it.
struct Region {
  std::string country;  // two letters, upper case
  std::string city;
  std::string area;
  std::string org;
  std::string ip;
  core::Instant checked_at;
  std::string error;  // short reason of the last failed attempt

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("country", &Region::country),
      tree::Omitempty("city", &Region::city),
      tree::Omitempty("area", &Region::area),
      tree::Omitempty("org", &Region::org),
      tree::Omitempty("ip", &Region::ip),
      tree::Always("checked_at", &Region::checked_at),
      tree::Omitempty("error", &Region::error),
  };
  friend bool operator==(const Region&, const Region&) = default;
};

// Node name to its location: the answer of "GET /v1/regions" and
// "POST /v1/regions/locate".
using RegionMap = std::map<std::string, Region>;

// Body of "POST /v1/regions/locate": no names locates every node.
struct LocateRequest {
  std::vector<std::string> names;
  bool force = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("names", &LocateRequest::names),
      tree::Omitempty("force", &LocateRequest::force),
  };
  friend bool operator==(const LocateRequest&, const LocateRequest&) = default;
};

// --- end regions ---

// --- subs: subscription downloads ---
// --- end subs ---

// --- subadd: subscription list, add, install and remove ---
// What a subscription link hands the service.
struct SubscriptionInstall {
  std::string name;
  std::string url;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &SubscriptionInstall::name),
      tree::Always("url", &SubscriptionInstall::url),
  };
  friend bool operator==(const SubscriptionInstall&, const SubscriptionInstall&) = default;
};
// --- end subadd ---

// --- subupdate: subscription updates and the automatic update ---

// One subscription's outcome of "POST /v1/subscriptions/update".
struct SubscriptionUpdateResult {
  std::string name;
  std::string format;
  std::int64_t nodes = 0;  // 0 when the download failed
  std::vector<node::SkippedItem> skipped;
  std::string error;
  std::string error_code;  // "sub.http", "sub.network" or "sub.format"
  Args error_args;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &SubscriptionUpdateResult::name),
      tree::Omitempty("format", &SubscriptionUpdateResult::format),
      tree::Always("nodes", &SubscriptionUpdateResult::nodes),
      tree::Omitempty("skipped", &SubscriptionUpdateResult::skipped),
      tree::Omitempty("error", &SubscriptionUpdateResult::error),
      tree::Omitempty("error_code", &SubscriptionUpdateResult::error_code),
      tree::Omitempty("error_args", &SubscriptionUpdateResult::error_args),
  };
  friend bool operator==(const SubscriptionUpdateResult&, const SubscriptionUpdateResult&) = default;
};

// --- end subupdate ---

// --- subedit: subscription edits with preview ---
// --- end subedit ---

// --- rules: rule list edits, checks, explanation and the rule order ---

// One line of "GET /v1/rules": the parsed rule's keys, then where it comes
// from, why it does not parse, and the override that deletes it. A line
// that does not parse carries only "type", "line" and "error".
struct RuleInfo {
  std::string type;
  std::string value;
  std::string policy;
  bool no_resolve = false;
  std::string line;
  std::vector<profile::Rule> conditions;
  std::string sub;
  std::string source;
  std::string error;
  std::string removed_by;

  static constexpr auto kFields = std::tuple{
      tree::Always("type", &RuleInfo::type),
      tree::Omitempty("value", &RuleInfo::value),
      tree::Omitempty("policy", &RuleInfo::policy),
      tree::Omitempty("no_resolve", &RuleInfo::no_resolve),
      tree::Always("line", &RuleInfo::line),
      tree::Omitempty("conditions", &RuleInfo::conditions),
      tree::Omitempty("sub", &RuleInfo::sub),
      tree::Omitempty("source", &RuleInfo::source),
      tree::Omitempty("error", &RuleInfo::error),
      tree::Omitempty("removed_by", &RuleInfo::removed_by),
  };
  friend bool operator==(const RuleInfo&, const RuleInfo&) = default;
};

// A line an override adds; "before" is the profile index it takes effect
// before (the number of profile lines when none follows).
struct OverrideRule {
  std::string type;
  std::string value;
  std::string policy;
  bool no_resolve = false;
  std::string line;
  std::vector<profile::Rule> conditions;
  std::string sub;
  std::string override_;
  std::int64_t before = 0;
  std::string error;

  static constexpr auto kFields = std::tuple{
      tree::Always("type", &OverrideRule::type),
      tree::Omitempty("value", &OverrideRule::value),
      tree::Omitempty("policy", &OverrideRule::policy),
      tree::Omitempty("no_resolve", &OverrideRule::no_resolve),
      tree::Always("line", &OverrideRule::line),
      tree::Omitempty("conditions", &OverrideRule::conditions),
      tree::Omitempty("sub", &OverrideRule::sub),
      tree::Always("override", &OverrideRule::override_),
      tree::Always("before", &OverrideRule::before),
      tree::Omitempty("error", &OverrideRule::error),
  };
  friend bool operator==(const OverrideRule&, const OverrideRule&) = default;
};

struct RuleList {
  List<RuleInfo> rules;
  std::vector<OverrideRule> overrides;

  static constexpr auto kFields = std::tuple{
      tree::Always("rules", &RuleList::rules),
      tree::Omitempty("overrides", &RuleList::overrides),
  };
  friend bool operator==(const RuleList&, const RuleList&) = default;
};

// Body of "POST /v1/rules/add": a negative position asks for the place just
// before MATCH; "for" or "until" make the rule temporary.
struct RuleAdd {
  std::string rule;
  std::int64_t position = 0;
  bool dry_run = false;
  std::string for_;
  std::string until;

  static constexpr auto kFields = std::tuple{
      tree::Always("rule", &RuleAdd::rule),
      tree::Always("position", &RuleAdd::position),
      tree::Omitempty("dry_run", &RuleAdd::dry_run),
      tree::Omitempty("for", &RuleAdd::for_),
      tree::Omitempty("until", &RuleAdd::until),
  };
  friend bool operator==(const RuleAdd&, const RuleAdd&) = default;
};

struct RuleMove {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("from", &RuleMove::from),
      tree::Always("to", &RuleMove::to),
      tree::Omitempty("dry_run", &RuleMove::dry_run),
  };
  friend bool operator==(const RuleMove&, const RuleMove&) = default;
};

// Body of "POST /v1/rules/remove": "index", when present, wins over "rule".
struct RuleRemove {
  std::string rule;
  std::optional<std::int64_t> index;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("rule", &RuleRemove::rule),
      tree::Omitempty("index", &RuleRemove::index),
      tree::Omitempty("dry_run", &RuleRemove::dry_run),
  };
  friend bool operator==(const RuleRemove&, const RuleRemove&) = default;
};

struct RuleUpdate {
  std::int64_t index = 0;
  std::string rule;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("index", &RuleUpdate::index),
      tree::Always("rule", &RuleUpdate::rule),
      tree::Omitempty("dry_run", &RuleUpdate::dry_run),
  };
  friend bool operator==(const RuleUpdate&, const RuleUpdate&) = default;
};

// "GET /v1/rules/types": the rule vocabulary and the names a rule may use.
struct RuleTypes {
  std::vector<profile::RuleTypeInfo> types;
  std::vector<std::string> policies;
  std::vector<std::string> groups;
  List<std::string> rule_sets;

  static constexpr auto kFields = std::tuple{
      tree::Always("types", &RuleTypes::types),
      tree::Always("policies", &RuleTypes::policies),
      tree::Always("groups", &RuleTypes::groups),
      tree::Always("rule_sets", &RuleTypes::rule_sets),
  };
  friend bool operator==(const RuleTypes&, const RuleTypes&) = default;
};

// Body of "POST /v1/rules/check": with "index", the line is checked as the
// replacement of that rule.
struct RuleCheck {
  std::string rule;
  std::optional<std::int64_t> index;

  static constexpr auto kFields = std::tuple{
      tree::Always("rule", &RuleCheck::rule),
      tree::Omitempty("index", &RuleCheck::index),
  };
  friend bool operator==(const RuleCheck&, const RuleCheck&) = default;
};

struct RuleCheckResult {
  bool ok = false;
  std::optional<profile::Rule> rule;
  std::string error;
  std::string suggestion;

  static constexpr auto kFields = std::tuple{
      tree::Always("ok", &RuleCheckResult::ok),
      tree::Omitempty("rule", &RuleCheckResult::rule),
      tree::Omitempty("error", &RuleCheckResult::error),
      tree::Omitempty("suggestion", &RuleCheckResult::suggestion),
  };
  friend bool operator==(const RuleCheckResult&, const RuleCheckResult&) = default;
};

// --- end rules ---

// --- layers: rule layers and temporary rules ---

// The body of "POST /v1/temporary/extend" and "/remove" (remove ignores the
// two ends).
struct TempChange {
  std::string id;
  bool dry_run = false;
  std::string for_;
  std::string until;

  Temporary Ends() const { return Temporary{.for_ = for_, .until = until}; }

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &TempChange::id),
      tree::Omitempty("dry_run", &TempChange::dry_run),
      tree::Omitempty("for", &TempChange::for_),
      tree::Omitempty("until", &TempChange::until),
  };
  friend bool operator==(const TempChange&, const TempChange&) = default;
};

// The answer of "GET /v1/temporary": earliest end first.
struct TempRules {
  std::vector<TempRule> rules;  // written as [] when there are none

  static constexpr auto kFields = std::tuple{
      tree::Always("rules", &TempRules::rules),
  };
  friend bool operator==(const TempRules&, const TempRules&) = default;
};

// --- end layers ---

// --- rulesets: rule-set downloads, the rule-set folder and rule lists ---

// One downloadable rule set as GET /v1/rulesets lists it.
struct RuleSetInfo {
  std::string name;
  std::string kind;
  std::string source;  // masked address
  std::string loaded;  // "local" or "waiting"
  std::string format;
  core::Instant updated_at;
  core::Instant tried_at;
  std::int64_t bytes = 0;
  std::int64_t rules = 0;
  std::string error;
  std::string interval;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &RuleSetInfo::name),
      tree::Always("kind", &RuleSetInfo::kind),
      tree::Always("source", &RuleSetInfo::source),
      tree::Always("loaded", &RuleSetInfo::loaded),
      tree::Omitempty("format", &RuleSetInfo::format),
      tree::Omitempty("updated_at", &RuleSetInfo::updated_at),
      tree::Omitempty("tried_at", &RuleSetInfo::tried_at),
      tree::Omitempty("bytes", &RuleSetInfo::bytes),
      tree::Omitempty("rules", &RuleSetInfo::rules),
      tree::Omitempty("error", &RuleSetInfo::error),
      tree::Always("interval", &RuleSetInfo::interval),
  };
  friend bool operator==(const RuleSetInfo&, const RuleSetInfo&) = default;
};

struct RuleSetList {
  List<RuleSetInfo> rule_sets;

  static constexpr auto kFields = std::tuple{tree::Always("rule_sets", &RuleSetList::rule_sets)};
  friend bool operator==(const RuleSetList&, const RuleSetList&) = default;
};

// Body of POST /v1/rulesets/update: no names means every set.
struct RuleSetUpdate {
  std::vector<std::string> names;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("names", &RuleSetUpdate::names),
      tree::Omitempty("dry_run", &RuleSetUpdate::dry_run),
  };
  friend bool operator==(const RuleSetUpdate&, const RuleSetUpdate&) = default;
};

struct RuleSetUpdateItem {
  std::string name;
  bool changed = false;
  std::int64_t bytes = 0;
  std::int64_t rules = 0;
  std::string error;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &RuleSetUpdateItem::name),
      tree::Omitempty("changed", &RuleSetUpdateItem::changed),
      tree::Omitempty("bytes", &RuleSetUpdateItem::bytes),
      tree::Omitempty("rules", &RuleSetUpdateItem::rules),
      tree::Omitempty("error", &RuleSetUpdateItem::error),
  };
  friend bool operator==(const RuleSetUpdateItem&, const RuleSetUpdateItem&) = default;
};

struct RuleSetUpdateResult {
  List<RuleSetUpdateItem> results;
  std::string reload = "none";  // "none", "would_reload" or "reloaded"
  std::string reload_reason;
  std::vector<std::string> reload_for;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("results", &RuleSetUpdateResult::results),
      tree::Always("reload", &RuleSetUpdateResult::reload),
      tree::Omitempty("reload_reason", &RuleSetUpdateResult::reload_reason),
      tree::Omitempty("reload_for", &RuleSetUpdateResult::reload_for),
      tree::Omitempty("dry_run", &RuleSetUpdateResult::dry_run),
  };
  friend bool operator==(const RuleSetUpdateResult&, const RuleSetUpdateResult&) = default;
};

// Body of POST /v1/rulelists.
struct RuleListAdd {
  std::string name;  // empty: made from the address
  std::string url;
  std::string via;  // empty: "proxy"
  std::string interval;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("name", &RuleListAdd::name),
      tree::Always("url", &RuleListAdd::url),
      tree::Omitempty("via", &RuleListAdd::via),
      tree::Omitempty("interval", &RuleListAdd::interval),
      tree::Omitempty("dry_run", &RuleListAdd::dry_run),
  };
  friend bool operator==(const RuleListAdd&, const RuleListAdd&) = default;
};

// One list of POST /v1/rulelists/update's answer (a JSON array of these).
struct RuleListUpdateResult {
  std::string name;
  std::string kind;
  std::int64_t rules = 0;
  std::int64_t skipped = 0;
  bool changed = false;
  std::string error;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &RuleListUpdateResult::name),
      tree::Omitempty("kind", &RuleListUpdateResult::kind),
      tree::Omitempty("rules", &RuleListUpdateResult::rules),
      tree::Omitempty("skipped", &RuleListUpdateResult::skipped),
      tree::Omitempty("changed", &RuleListUpdateResult::changed),
      tree::Omitempty("error", &RuleListUpdateResult::error),
  };
  friend bool operator==(const RuleListUpdateResult&, const RuleListUpdateResult&) = default;
};

// --- end rulesets ---

// --- sites: sites view, site routing and app routes ---

// Where one entry of the Sites view goes: the route word and the policy of
// its rule line; "overridden_by" names a rule module that decides first.
struct SiteRoute {
  std::string route;
  std::string policy;
  std::string overridden_by;

  static constexpr auto kFields = std::tuple{
      tree::Always("route", &SiteRoute::route),
      tree::Omitempty("policy", &SiteRoute::policy),
      tree::Omitempty("overridden_by", &SiteRoute::overridden_by),
  };
  friend bool operator==(const SiteRoute&, const SiteRoute&) = default;
};

// One built-in site category with its fixed rule entries.
struct SiteCategory {
  std::string id;
  List<std::string> rules;
  std::string route;
  std::string policy;
  std::string overridden_by;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &SiteCategory::id),
      tree::Always("rules", &SiteCategory::rules),
      tree::Always("route", &SiteCategory::route),
      tree::Omitempty("policy", &SiteCategory::policy),
      tree::Omitempty("overridden_by", &SiteCategory::overridden_by),
  };
  friend bool operator==(const SiteCategory&, const SiteCategory&) = default;
};

// One DOMAIN (exact) or DOMAIN-SUFFIX line of the profile.
struct SiteRule {
  std::string domain;
  bool exact = false;
  std::string route;
  std::string policy;
  std::string overridden_by;

  static constexpr auto kFields = std::tuple{
      tree::Always("domain", &SiteRule::domain),
      tree::Omitempty("exact", &SiteRule::exact),
      tree::Always("route", &SiteRule::route),
      tree::Omitempty("policy", &SiteRule::policy),
      tree::Omitempty("overridden_by", &SiteRule::overridden_by),
  };
  friend bool operator==(const SiteRule&, const SiteRule&) = default;
};

// One rule list of the profile with what its last download left.
struct RuleListInfo {
  std::string name;
  std::string url;  // masked
  std::string format;
  std::string interval;
  std::string kind;
  std::int64_t rules = 0;
  std::int64_t skipped = 0;
  core::Instant updated_at;
  std::string error;
  std::string route;
  std::string policy;
  std::string overridden_by;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &RuleListInfo::name),
      tree::Always("url", &RuleListInfo::url),
      tree::Always("format", &RuleListInfo::format),
      tree::Omitempty("interval", &RuleListInfo::interval),
      tree::Omitempty("kind", &RuleListInfo::kind),
      tree::Omitempty("rules", &RuleListInfo::rules),
      tree::Omitempty("skipped", &RuleListInfo::skipped),
      tree::Always("updated_at", &RuleListInfo::updated_at),
      tree::Omitempty("error", &RuleListInfo::error),
      tree::Always("route", &RuleListInfo::route),
      tree::Omitempty("policy", &RuleListInfo::policy),
      tree::Omitempty("overridden_by", &RuleListInfo::overridden_by),
  };
  friend bool operator==(const RuleListInfo&, const RuleListInfo&) = default;
};

// The answer of "GET /v1/sites".
struct Sites {
  List<SiteCategory> categories;
  List<SiteRule> sites;
  List<RuleListInfo> lists;
  SiteRoute final;

  static constexpr auto kFields = std::tuple{
      tree::Always("categories", &Sites::categories),
      tree::Always("sites", &Sites::sites),
      tree::Always("lists", &Sites::lists),
      tree::Always("final", &Sites::final),
  };
  friend bool operator==(const Sites&, const Sites&) = default;
};

// Body of "POST /v1/sites/route": exactly one of category, domain, list and
// final; "for" or "until" make it temporary.
struct SiteRouteRequest {
  std::string category;
  std::string domain;
  bool exact = false;
  std::string list;
  bool final = false;
  std::string via;
  bool dry_run = false;
  std::string for_;
  std::string until;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("category", &SiteRouteRequest::category),
      tree::Omitempty("domain", &SiteRouteRequest::domain),
      tree::Omitempty("exact", &SiteRouteRequest::exact),
      tree::Omitempty("list", &SiteRouteRequest::list),
      tree::Omitempty("final", &SiteRouteRequest::final),
      tree::Always("via", &SiteRouteRequest::via),
      tree::Omitempty("dry_run", &SiteRouteRequest::dry_run),
      tree::Omitempty("for", &SiteRouteRequest::for_),
      tree::Omitempty("until", &SiteRouteRequest::until),
  };
  friend bool operator==(const SiteRouteRequest&, const SiteRouteRequest&) = default;
};

// --- end sites ---

// --- traffic: live rates and connections ---

// One second of the rate history, in bytes per second.
struct TrafficPoint {
  std::int64_t up = 0;
  std::int64_t down = 0;

  static constexpr auto kFields = std::tuple{tree::Always("up", &TrafficPoint::up),
                                             tree::Always("down", &TrafficPoint::down)};
  friend bool operator==(const TrafficPoint&, const TrafficPoint&) = default;
};

// "GET /v1/traffic": the current rates, the totals since the engine
// started, the open connections and the rates of the last minute.
struct Traffic {
  bool running = false;
  std::int64_t up_bps = 0;
  std::int64_t down_bps = 0;
  std::int64_t up_total = 0;
  std::int64_t down_total = 0;
  std::int64_t connections = 0;
  List<TrafficPoint> history;  // oldest first

  static constexpr auto kFields = std::tuple{
      tree::Always("running", &Traffic::running),         tree::Always("up_bps", &Traffic::up_bps),
      tree::Always("down_bps", &Traffic::down_bps),       tree::Always("up_total", &Traffic::up_total),
      tree::Always("down_total", &Traffic::down_total),   tree::Always("connections", &Traffic::connections),
      tree::Always("history", &Traffic::history),
  };
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

// "GET /v1/connections": the engine's open connections, newest first.
struct ConnectionList {
  List<core::Connection> connections;

  static constexpr auto kFields = std::tuple{tree::Always("connections", &ConnectionList::connections)};
  friend bool operator==(const ConnectionList&, const ConnectionList&) = default;
};

// "POST /v1/connections/close": one connection by id, or all.
struct CloseRequest {
  std::string id;
  bool all = false;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{tree::Omitempty("id", &CloseRequest::id),
                                             tree::Omitempty("all", &CloseRequest::all),
                                             tree::Omitempty("dry_run", &CloseRequest::dry_run)};
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

// --- end traffic ---

}  // namespace ostrel::api

namespace ostrel::tree {

template <class T>
struct TreeCodec<api::List<T>> {
  static Tree Encode(const api::List<T>& v, Form form) {
    return tree::Encode(static_cast<const std::vector<T>&>(v), form);
  }
  static failure::Status Decode(const Tree& t, api::List<T>& out, const DecodeOptions& opts,
                                std::string_view path) {
    return tree::DecodeInto(t, static_cast<std::vector<T>&>(out), opts, path);
  }
  static bool Empty(const api::List<T>& v) { return v.empty(); }
};

template <>
struct TreeCodec<api::ExplainRequest> {
  static Tree Encode(const api::ExplainRequest& r, Form form);
  static failure::Status Decode(const Tree& t, api::ExplainRequest& out, const DecodeOptions& opts,
                                std::string_view path);
  static bool Empty(const api::ExplainRequest&) { return false; }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_API_API_H_
