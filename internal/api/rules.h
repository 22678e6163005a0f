#ifndef OSTREL_INTERNAL_API_RULES_H_
#define OSTREL_INTERNAL_API_RULES_H_

// Rules: the list and its edits, checks, route explanations, rule layers
// and temporary rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/api/change.h"
#include "internal/api/error.h"
#include "internal/api/list.h"
#include "internal/core/records.h"
#include "internal/profile/override.h"
#include "internal/profile/profile.h"
#include "internal/profile/rule.h"
#include "internal/route/route.h"

namespace ostrel::api {

// The route request's keys at the top level, then "resolve" and "verbose".
struct ExplainRequest : route::Request {
  bool resolve = false;
  bool verbose = false;

  // A copy whose host is `host`.
  ExplainRequest WithHost(std::string host) const;
};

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

// A line of a live temporary rule; "before" is the profile index it
// matches before (temporary rules are laid after the device rules).
struct TemporaryLine {
  std::string line;
  std::string id;
  core::Instant expires;
  std::int64_t before = 0;

  static constexpr auto kFields = std::tuple{
      tree::Always("line", &TemporaryLine::line),
      tree::Always("id", &TemporaryLine::id),
      tree::Always("expires", &TemporaryLine::expires),
      tree::Always("before", &TemporaryLine::before),
  };
  friend bool operator==(const TemporaryLine&, const TemporaryLine&) = default;
};

struct RuleList {
  List<RuleInfo> rules;
  std::vector<OverrideRule> overrides;
  std::vector<TemporaryLine> temporary;

  static constexpr auto kFields = std::tuple{
      tree::Always("rules", &RuleList::rules),
      tree::Omitempty("overrides", &RuleList::overrides),
      tree::Omitempty("temporary", &RuleList::temporary),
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
  List<TempRule> rules;  // written as [] when there are none

  static constexpr auto kFields = std::tuple{
      tree::Always("rules", &TempRules::rules),
  };
  friend bool operator==(const TempRules&, const TempRules&) = default;
};

}  // namespace ostrel::api

namespace ostrel::tree {

template <>
struct TreeCodec<api::ExplainRequest> {
  static Tree Encode(const api::ExplainRequest& r, Form form);
  static failure::Status Decode(const Tree& t, api::ExplainRequest& out, const DecodeOptions& opts,
                                std::string_view path);
  static bool Empty(const api::ExplainRequest&) { return false; }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_API_RULES_H_
