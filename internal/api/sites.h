#ifndef OSTREL_INTERNAL_API_SITES_H_
#define OSTREL_INTERNAL_API_SITES_H_

// The sites view, site routing and app routes.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/change.h"
#include "internal/api/list.h"
#include "internal/api/rulesets.h"
#include "internal/core/records.h"
#include "internal/profile/profile.h"

namespace ostrel::api {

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

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_SITES_H_
