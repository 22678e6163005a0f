#ifndef OSTREL_INTERNAL_DAEMON_IMPORTS_IMPORTS_H_
#define OSTREL_INTERNAL_DAEMON_IMPORTS_IMPORTS_H_

// The imports slice: a Clash or Surge configuration replaces the profile's
// nodes, groups and rules in one change transaction (a recovery point
// first), while this computer's settings, the subscriptions and the
// overrides that still fit stay. Another client's configuration found on
// this computer is taken the same way, named only by its candidate id,
// after a preview of the same unchanged source. The routes call it through
// `Operations`; it reaches the profile through the kernel.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/migration/migration.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::imports {

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual api::Result<api::ClashImportResult> ImportClash(std::string_view yaml, bool dry_run,
                                                          const std::vector<std::string>& take) = 0;
  virtual api::Result<api::ClashImportResult> ImportSurge(std::string_view conf, bool dry_run,
                                                          const std::vector<std::string>& take) = 0;
  virtual api::ProfileDetection DetectProfiles() = 0;
  virtual api::Result<api::ProfileMigrationResult> MigrateProfile(const api::ProfileMigration& req) = 0;
};

// The nodes slice's automatic pick after an applied change (`before`: the
// live profile before it), noted in the change; caller holds the lock.
using AutoPicker = std::function<void(api::Change& change, const profile::Profile& before, std::string_view cause)>;

class Slice final : public Operations {
 public:
  // `finder`: where other clients' configurations are looked for; none
  // finds nothing.
  Slice(kernel::Kernel& kernel, AutoPicker pick, std::shared_ptr<const migration::Detector> finder = nullptr)
      : kernel_(kernel),
        pick_(std::move(pick)),
        finder_(finder ? std::move(finder) : std::make_shared<const migration::Detector>(migration::New(""))) {}
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // Replaces the routing from a Clash configuration; `take` names the local
  // settings whose imported value wins. Holds the lock from the merge on.
  api::Result<api::ClashImportResult> ImportClash(std::string_view yaml, bool dry_run,
                                                  const std::vector<std::string>& take) override;
  // The same from a Surge configuration; the lock is taken for each step
  // (the profile before, the change, the pick, the override report).
  api::Result<api::ClashImportResult> ImportSurge(std::string_view conf, bool dry_run,
                                                  const std::vector<std::string>& take) override;

  // The candidates of the finder; takes no lock.
  api::ProfileDetection DetectProfiles() override;
  // A dry run keeps a preview of the candidate for ten minutes; an import
  // needs that preview and the same content and modification time. Holds
  // the migration lock through an import.
  api::Result<api::ProfileMigrationResult> MigrateProfile(const api::ProfileMigration& req) override;

  // Switches off the enabled overrides that stop the profile from building,
  // one at a time in list order; answers each one's reason. Nothing is
  // switched off when the profile builds, or when it fails with every
  // override off. Caller holds the lock.
  std::map<std::string, std::string> FitOverrides(profile::Profile& p);
  // One entry per override of `p`, with its warnings and, for those that
  // FitOverrides switched off, the reason first. Caller holds the lock.
  std::vector<api::KeptOverride> KeptOverrides(const profile::Profile& p,
                                               const std::map<std::string, std::string>& reasons);

 private:
  // The profile's override checks, then the override routes, then the
  // resolution: the first failure's text, or none.
  std::optional<std::string> BuildFails(const profile::Profile& p);

  // A dry run's note of what it saw.
  struct Preview {
    std::string source;       // the candidate's id
    std::string fingerprint;  // migration::Fingerprint at preview time
    core::Instant expires;
  };

  kernel::Kernel& kernel_;
  AutoPicker pick_;
  const std::shared_ptr<const migration::Detector> finder_;
  // Taken before the kernel's lock, and held through an import so that two
  // never overlap.
  std::mutex migration_mu_;
  std::map<std::string, Preview, std::less<>> previews_;  // guarded by migration_mu_; by preview id
};

// The import's answer with what came from the other client's file hidden:
// each dropped item becomes "entry N", and addresses and quoted values in
// the reasons and warnings become "[address hidden]" and "[value hidden]".
api::ClashImportResult PrivateMigrationResult(api::ClashImportResult r);

// The rows of the route table this slice answers: "GET /v1/profile/detect",
// "POST /v1/profile/migrate", "POST /v1/profile/import-clash" and "POST
// /v1/profile/import-surge".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::imports

#endif  // OSTREL_INTERNAL_DAEMON_IMPORTS_IMPORTS_H_
