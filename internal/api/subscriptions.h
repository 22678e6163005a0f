/*
 * Declares the records for subscriptions as plain structs whose kFields tables tie key strings to
 * members. SubscriptionAdd and SubscriptionInstall bring a subscription in, SubscriptionSet edits
 * one, SubscriptionPreview describes what an edit does to the nodes, and SubscriptionInfo and
 * SubscriptionUpdateResult report state and outcome. The same settings (interval, filter, exclude,
 * rename, flag) appear in the add, edit and info records, so a new setting has to be added to all
 * three, as a member and as a table row.
 */
#ifndef OSTREL_INTERNAL_API_SUBSCRIPTIONS_H_
#define OSTREL_INTERNAL_API_SUBSCRIPTIONS_H_

// Subscriptions: their list, add and install, edits with preview and
// updates.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/change.h"
#include "internal/api/list.h"
#include "internal/core/records.h"
#include "internal/node/subscription.h"
#include "internal/profile/profile.h"
#include "internal/profile/subview.h"

namespace ostrel::api {

// A partial edit of one subscription: an absent member keeps its setting.
struct SubscriptionSet {
  // Selects the subscription to edit and is the one key marked Always. There is no second name
  // member, so this record cannot express renaming the subscription itself.
  std::string name;
  // An engaged empty string differs from an empty optional: interval holding "" is a value to
  // apply, while no value keeps the current interval. The same goes for filter and exclude.
  std::optional<std::string> interval;
  std::optional<std::string> filter;
  std::optional<std::string> exclude;
  // Replaces or keeps the rule list as a unit: there is no way here to address one rule. An
  // engaged empty vector means no rules, an empty optional means no change.
  std::optional<std::vector<profile::RenameRule>> rename;
  std::optional<bool> flag;
  bool dry_run = false;

  // Every setting is Omitempty, so that an edit of one setting does not mention the others.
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
  // Plain strings suffice on adding, since there is no earlier value to keep; empty simply means
  // not given.
  std::string interval;
  std::string filter;
  std::string exclude;
  // A vector, so the order of the rules is kept and counts in comparisons.
  std::vector<profile::RenameRule> rename;
  bool flag = false;
  std::string group;
  bool update = false;
  bool dry_run = false;

  // The subscription's keys lie beside group, update and dry_run at one level, so a new request
  // key must not reuse the name of a subscription key. update is Always and so is stated even when
  // false.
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
  // The counts are signed 64-bit, so totals far above 4 GiB fit and total - used can go negative
  // before it is limited to 0.
  std::int64_t upload = 0;
  std::int64_t download = 0;
  // Stored and not computed here, so whoever changes upload or download must set it again. With
  // upload 2 and download 3 it is 5.
  std::int64_t used = 0;  // upload + download
  std::int64_t total = 0;
  // With used 5 and total 8 it is 3; with used 5 and total 4 the difference is -1 and the value is
  // 0. As a missing total also gives 0, look at total before reading 0 as a used-up plan.
  std::int64_t remaining = 0;  // total - used, not below 0; 0 without a total
  std::string expire;  // RFC 3339
  // Optional because 0 is a meaningful count: an empty value says the number of days is not known,
  // not that none are left.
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
  // Always written, so a subscription without nodes shows 0; failures is Omitempty, so there a
  // missing key reads as 0.
  std::int64_t nodes = 0;
  core::Instant updated_at;
  // Text, code and arguments describe one error and belong together; clear all three when the
  // error no longer holds.
  std::string last_error;
  std::string last_error_code;
  Args last_error_args;
  // Separate from updated_at, so an attempt can be recorded without moving the time of the last
  // update.
  core::Instant last_attempt;
  std::int64_t failures = 0;
  // Empty when there is no usage to show, which a record full of zeros could not express.
  std::optional<SubscriptionUsage> usage;
  // Kept apart from interval, so a suggestion can be shown without overwriting the configured
  // value.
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
  // Empty for a name that is dropped, in which case the key is left out; a rename from "A" to "B"
  // has name "A" and new_name "B".
  std::string new_name;
  std::vector<std::string> where;

  // where is Always although it is a vector, so a reader can loop over it without first checking
  // for the key.
  static constexpr auto kFields = std::tuple{
      tree::Always("name", &NodeRefChange::name),
      tree::Omitempty("new_name", &NodeRefChange::new_name),
      tree::Always("where", &NodeRefChange::where),
  };
  friend bool operator==(const NodeRefChange&, const NodeRefChange&) = default;
};

// Holds the result of trying an edit: the nodes, their counts and the references to node names it
// touches.
struct SubscriptionPreview {
  List<SubscriptionNode> nodes;
  // The three counts are Always, so 0 is stated. They are stored beside nodes and not derived from
  // it, so the code that fills the list must fill them too.
  std::int64_t total = 0;
  std::int64_t kept = 0;
  std::int64_t renamed = 0;
  // follow and lost share one entry type, so the list an entry stands in carries meaning; keep
  // them apart when passing entries on.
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

// What a subscription link hands the service.
struct SubscriptionInstall {
  // Only a name and a url: unlike SubscriptionAdd there is no dry_run, group or filter to hand
  // over by this route.
  std::string name;
  std::string url;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &SubscriptionInstall::name),
      tree::Always("url", &SubscriptionInstall::url),
  };
  friend bool operator==(const SubscriptionInstall&, const SubscriptionInstall&) = default;
};

// One subscription's outcome of "POST /v1/subscriptions/update".
struct SubscriptionUpdateResult {
  std::string name;
  std::string format;
  // Always written. Use error to detect a failure, since the count alone does not say why it is 0.
  std::int64_t nodes = 0;  // 0 when the download failed
  std::vector<node::SkippedItem> skipped;
  // Results are per subscription, so one entry can carry an error while others in the same answer
  // succeed. An empty string means no error, and the key is then left out.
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

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_SUBSCRIPTIONS_H_
