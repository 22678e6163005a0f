#ifndef OSTREL_INTERNAL_API_CHANGE_H_
#define OSTREL_INTERNAL_API_CHANGE_H_

// The answer of every change and dry run, the temporary-change keys of
// the requests that may change something for a while, and the name-list
// body of the routes that act on several names.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/list.h"
#include "internal/core/records.h"

namespace ostrel::api {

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

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_CHANGE_H_
