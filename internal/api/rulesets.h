/*
 * Declares the bodies and answers for two kinds of downloaded rules: rule sets, which are listed
 * and updated, and rule lists, which are added and updated. The structs only carry data; kFields
 * gives each member its key and settles whether an empty value is written, and the defaulted
 * operator== compares the data members. Update results are reported per item, with the error
 * string inside its own entry, so one failing set or list can stand next to others that succeeded.
 */
#ifndef OSTREL_INTERNAL_API_RULESETS_H_
#define OSTREL_INTERNAL_API_RULESETS_H_

// Rule-set downloads, the rule-set folder and rule lists.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/change.h"
#include "internal/api/list.h"
#include "internal/core/records.h"
#include "internal/profile/profile.h"

namespace ostrel::api {

// One downloadable rule set as GET /v1/rulesets lists it.
struct RuleSetInfo {
  std::string name;
  std::string kind;
  std::string source;  // masked address
  std::string loaded;  // "local" or "waiting"
  std::string format;
  core::Instant updated_at;
  core::Instant tried_at;
  // A count of 0 is left out of the output, so a reader cannot tell zero bytes from a size that
  // was never filled in.
  std::int64_t bytes = 0;
  std::int64_t rules = 0;
  std::string error;
  std::string interval;

  // name, kind, source, loaded and interval keep their keys even when empty; the others appear
  // only when they hold a value.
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
  // An empty vector is not written at all, so the widest request, every set, is simply {} when
  // dry_run is false.
  std::vector<std::string> names;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("names", &RuleSetUpdate::names),
      tree::Omitempty("dry_run", &RuleSetUpdate::dry_run),
  };
  friend bool operator==(const RuleSetUpdate&, const RuleSetUpdate&) = default;
};

// A changed set could encode as {"name":"ads","changed":true,"bytes":2048,"rules":120}; an item
// left at its defaults has just the name key.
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
  // Starts as "none" rather than empty, and the key is always written, so an answer in which
  // nothing set it still holds one of the three values.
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
  // The default is not filled in here: an empty via is left out of the body, and the receiver has
  // to apply it.
  std::string via;  // empty: "proxy"
  std::string interval;
  bool dry_run = false;

  // url is the one key always written, so the smallest body is an object holding url alone.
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

  // Only name is certain to be present; a list that fails may carry little more than name and
  // error, and a missing count reads as 0.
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

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_RULESETS_H_
