#ifndef OSTREL_INTERNAL_API_IMPORTS_H_
#define OSTREL_INTERNAL_API_IMPORTS_H_

// Configuration imports: a Clash or Surge configuration in place of the
// profile's routing.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/change.h"
#include "internal/api/list.h"
#include "internal/api/nodes.h"
#include "internal/migration/migration.h"
#include "internal/profile/clash.h"
#include "internal/profile/local.h"

namespace ostrel::api {

// Body of "POST /v1/profile/import-clash". `override`: the local settings
// whose imported value wins.
struct ClashImport {
  std::string yaml;
  bool dry_run = false;
  std::vector<std::string> override_;

  static constexpr auto kFields = std::tuple{
      tree::Always("yaml", &ClashImport::yaml),
      tree::Omitempty("dry_run", &ClashImport::dry_run),
      tree::Omitempty("override", &ClashImport::override_),
  };
  friend bool operator==(const ClashImport&, const ClashImport&) = default;
};

// Body of "POST /v1/profile/import-surge".
struct SurgeImport {
  std::string conf;
  bool dry_run = false;
  std::vector<std::string> override_;

  static constexpr auto kFields = std::tuple{
      tree::Always("conf", &SurgeImport::conf),
      tree::Omitempty("dry_run", &SurgeImport::dry_run),
      tree::Omitempty("override", &SurgeImport::override_),
  };
  friend bool operator==(const SurgeImport&, const SurgeImport&) = default;
};

// The live profile's counts that an import replaced.
struct ClashReplaced {
  std::int64_t proxies = 0;
  std::int64_t groups = 0;
  std::int64_t rules = 0;

  static constexpr auto kFields = std::tuple{
      tree::Always("proxies", &ClashReplaced::proxies),
      tree::Always("groups", &ClashReplaced::groups),
      tree::Always("rules", &ClashReplaced::rules),
  };
  friend bool operator==(const ClashReplaced&, const ClashReplaced&) = default;
};

// One override of the imported profile: whether it stayed on, and why not.
struct KeptOverride {
  std::string name;
  std::string scope;
  bool enabled = false;
  bool switched_off = false;
  std::vector<std::string> warnings;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &KeptOverride::name),
      tree::Always("scope", &KeptOverride::scope),
      tree::Always("enabled", &KeptOverride::enabled),
      tree::Omitempty("switched_off", &KeptOverride::switched_off),
      tree::Omitempty("warnings", &KeptOverride::warnings),
  };
  friend bool operator==(const KeptOverride&, const KeptOverride&) = default;
};

// Answer of both imports: the change's keys at the top level, then what
// the new profile holds and what the import dropped or kept.
struct ClashImportResult {
  Change change;
  std::int64_t proxies = 0;
  std::int64_t groups = 0;
  std::int64_t rules = 0;
  std::vector<profile::ImportWarning> dropped;
  std::vector<std::string> proxy_names;
  std::vector<std::string> group_names;
  ClashReplaced replaces;
  std::vector<profile::LocalSetting> settings;
  std::vector<std::string> subscriptions_join;
  std::string main_group;
  std::vector<KeptOverride> overrides;

  static constexpr auto kFields = std::tuple{
      tree::Always("proxies", &ClashImportResult::proxies),
      tree::Always("groups", &ClashImportResult::groups),
      tree::Always("rules", &ClashImportResult::rules),
      tree::Omitempty("dropped", &ClashImportResult::dropped),
      tree::Omitempty("proxy_names", &ClashImportResult::proxy_names),
      tree::Omitempty("group_names", &ClashImportResult::group_names),
      tree::Always("replaces", &ClashImportResult::replaces),
      tree::Omitempty("settings", &ClashImportResult::settings),
      tree::Omitempty("subscriptions_join", &ClashImportResult::subscriptions_join),
      tree::Omitempty("main_group", &ClashImportResult::main_group),
      tree::Omitempty("overrides", &ClashImportResult::overrides),
  };
  friend bool operator==(const ClashImportResult&, const ClashImportResult&) = default;
};

// Answer of "GET /v1/profile/detect": the candidates in the finder's order.
struct ProfileDetection {
  List<migration::Candidate> profiles;

  static constexpr auto kFields = std::tuple{
      tree::Always("profiles", &ProfileDetection::profiles),
  };
  friend bool operator==(const ProfileDetection&, const ProfileDetection&) = default;
};

// Body of "POST /v1/profile/migrate": a candidate named by its id only; an
// import names the preview a dry run answered.
struct ProfileMigration {
  std::string id;
  bool dry_run = false;
  std::string preview_id;
  std::vector<std::string> override_;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &ProfileMigration::id),
      tree::Omitempty("dry_run", &ProfileMigration::dry_run),
      tree::Omitempty("preview_id", &ProfileMigration::preview_id),
      tree::Omitempty("override", &ProfileMigration::override_),
  };
  friend bool operator==(const ProfileMigration&, const ProfileMigration&) = default;
};

// Answer of "POST /v1/profile/migrate": the import's keys at the top level,
// then the candidate as read now and, for a dry run, its preview.
struct ProfileMigrationResult {
  ClashImportResult import;
  migration::Candidate source;
  std::string preview_id;
  core::Instant expires_at;

  static constexpr auto kFields = std::tuple{
      tree::Always("source", &ProfileMigrationResult::source),
      tree::Omitempty("preview_id", &ProfileMigrationResult::preview_id),
      tree::Always("expires_at", &ProfileMigrationResult::expires_at),
  };
  friend bool operator==(const ProfileMigrationResult&, const ProfileMigrationResult&) = default;
};

}  // namespace ostrel::api

namespace ostrel::tree {

template <>
struct TreeCodec<api::ClashImportResult> : FlatCodec<api::ClashImportResult, &api::ClashImportResult::change> {};

// The import's keys (its change's first), then the migration's own.
template <>
struct TreeCodec<api::ProfileMigrationResult>
    : FlatCodec<api::ProfileMigrationResult, &api::ProfileMigrationResult::import> {};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_API_IMPORTS_H_
