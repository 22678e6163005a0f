/*
 * Declares the status snapshot and a few small request bodies as plain records, each with a
 * kFields table that ties key strings to members. Status is the root of a tree: it embeds Features
 * directly, holds SystemProxy, HelperSetup and RuleDataState as optionals, and lists LineSource
 * entries in a vector. An absent optional means that part does not apply or is not known, which
 * differs from a part filled with defaults. The structs hold values only, so whoever fills a
 * Status must keep its related members consistent.
 */
#ifndef OSTREL_INTERNAL_API_STATUS_H_
#define OSTREL_INTERNAL_API_STATUS_H_

// The service's status, and the requests of the profile, the engine's
// start and stop and the app window.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/error.h"
#include "internal/api/list.h"
#include "internal/core/records.h"

namespace ostrel::api {

// Used by Status as an optional, so there are three cases to handle: no record at all, a record
// with enabled false, and a record with enabled true.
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

// The id is the key to rely on: it is marked Always, while name is Omitempty and may be missing.
struct LineSource {
  std::string id;
  std::string name;
  // Marked Always, so a source with 0 lines still states its count.
  std::int64_t lines = 0;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &LineSource::id),
      tree::Omitempty("name", &LineSource::name),
      tree::Always("lines", &LineSource::lines),
  };
  friend bool operator==(const LineSource&, const LineSource&) = default;
};

// Both keys are Always. The whole record is optional in Status, so there is either a command with
// its mode or neither.
struct HelperSetup {
  std::string command;
  std::string mode;

  static constexpr auto kFields = std::tuple{
      tree::Always("command", &HelperSetup::command),
      tree::Always("mode", &HelperSetup::mode),
  };
  friend bool operator==(const HelperSetup&, const HelperSetup&) = default;
};

// Feature switches sent with each Status. network_audit and unlock are Always, so a client sees an
// explicit false; auto_backup is Omitempty, so a client must read a missing key as false.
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

// pending is Always, so an empty list is still a stated answer, while downloading and error only
// matter when set.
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

// The key set varies with the state: rows marked Always form the fixed core, and a client must
// accept that the others are missing. No operator== is declared, unlike for the other records
// here, so two snapshots cannot be compared with ==.
struct Status {
  std::string version;
  std::string core;
  std::string core_version;
  bool running = false;
  std::string mode;
  std::string listen;
  // Check it before use, since -> on an empty optional is undefined behavior; the same holds for
  // helper_setup, start_issue and rule_data.
  std::optional<SystemProxy> system_proxy;
  std::string home;
  std::string revision;
  std::int64_t nodes = 0;
  std::string lines_from;
  std::vector<LineSource> sources;
  // This vector, like sources and warnings, is not optional, so an empty one cannot tell "none"
  // from "not reported".
  std::vector<core::GroupState> groups;
  std::map<std::string, std::string> nicknames;
  std::map<std::string, std::string> via;
  // The error comes in three parts: a text, a code and the arguments that go with the code. Set
  // and clear them together, or a new text would stand beside an old code.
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
  // Held by value and marked Always, so the key is present even when no feature is on.
  Features features;
  std::string accent;
  bool accent_chosen = false;
  std::optional<RuleDataState> rule_data;

  // Rows need not follow any special order, but each must name a member declared above. A flag
  // marked Omitempty, such as tun, reads as false when its key is missing, whereas running is
  // always stated.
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

// The profile as YAML: the answer of reading and the body of replacing it.
struct Profile {
  // The whole document as one string. operator== compares this text exactly, so two documents that
  // differ only in spacing are not equal.
  std::string yaml;
  // Marked Always in both directions, so the key is there even when the string is empty.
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

// system_proxy is Always, so a start request states outright whether the proxy is wanted; left at
// its default it says no.
struct StartRequest {
  bool system_proxy = false;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("system_proxy", &StartRequest::system_proxy),
      tree::Omitempty("dry_run", &StartRequest::dry_run),
  };
  friend bool operator==(const StartRequest&, const StartRequest&) = default;
};

// Has no required key: a default request carries nothing beyond the wish to stop.
struct StopRequest {
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{tree::Omitempty("dry_run", &StopRequest::dry_run)};
  friend bool operator==(const StopRequest&, const StopRequest&) = default;
};

// args keeps its order and duplicates, as an argument list must; an empty list leaves the key out.
struct AppShowRequest {
  std::vector<std::string> args;

  static constexpr auto kFields = std::tuple{tree::Omitempty("args", &AppShowRequest::args)};
  friend bool operator==(const AppShowRequest&, const AppShowRequest&) = default;
};

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_STATUS_H_
