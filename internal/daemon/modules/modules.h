#ifndef OSTREL_INTERNAL_DAEMON_MODULES_MODULES_H_
#define OSTREL_INTERNAL_DAEMON_MODULES_MODULES_H_

// The modules slice: rule modules (bundles of rule lines, DNS hosts and
// per-domain DNS servers from an https address or pasted text, laid over
// the profile as rule layers and never saved into profile.yaml) with their
// preview, apply, update checks and edits, and the override operations on
// the profile's "overrides" list with their diff. Module contents live in
// <home>/modules/<safe name>.json (a waiting update beside it as
// .next.json), their metadata in state.json "modules", in module order.
//
// Locks: everything is guarded by the kernel's main lock; only the fetch of
// a module runs without it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/modules.h"
#include "internal/daemon/backups/modules.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/daemon/rules/layers.h"
#include "internal/daemon/rules/modlayer.h"
#include "internal/daemon/rules/rules.h"
#include "internal/profile/module.h"
#include "internal/profile/profile.h"
#include "internal/tree/record.h"

namespace ostrel::daemon::modules {

// The largest module source, fetched or pasted.
inline constexpr std::size_t kModuleLimit = std::size_t{1} << 20;
// The default check interval of a remote module, as stored.
inline constexpr std::string_view kDefaultInterval = "24h0m0s";

// One module of state.json "modules".
struct Meta {
  std::string name;
  std::string description;
  std::string url;
  std::string interval;
  bool enabled = false;
  std::string via;
  std::vector<profile::ModuleSkip> skipped;
  core::Instant added;
  core::Instant updated;
  core::Instant checked;
  std::string last_error;
  bool next = false;
  std::string next_hash;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Meta::name),
      tree::Omitempty("description", &Meta::description),
      tree::Omitempty("url", &Meta::url),
      tree::Omitempty("interval", &Meta::interval),
      tree::Always("enabled", &Meta::enabled),
      tree::Omitempty("via", &Meta::via),
      tree::Omitempty("skipped", &Meta::skipped),
      tree::Always("added", &Meta::added),
      tree::Always("updated", &Meta::updated),
      tree::Always("checked", &Meta::checked),
      tree::Omitempty("last_error", &Meta::last_error),
      tree::Omitempty("next", &Meta::next),
      tree::Omitempty("next_hash", &Meta::next_hash),
  };
  friend bool operator==(const Meta&, const Meta&) = default;
};

// A module file: the content and what its source held that it does not use.
struct File {
  profile::Module module;
  std::vector<profile::ModuleSkip> skipped;

  static constexpr auto kFields = std::tuple{
      tree::Always("module", &File::module),
      tree::Omitempty("skipped", &File::skipped),
  };
  friend bool operator==(const File&, const File&) = default;
};

// --- the store ---
// state.json "modules" and back (an empty list is null: the key is left out).
std::vector<Meta> DecodeMetas(const tree::Tree& t);
tree::Tree EncodeMetas(const std::vector<Meta>& metas);
// The file names of a module and of its waiting update under `home`.
std::filesystem::path ModulePath(std::string_view home, std::string_view name);
std::filesystem::path ModuleNextPath(std::string_view home, std::string_view name);
// Writes the compact file (folder 0700, file 0600, in place).
failure::Status WriteModuleFile(const std::filesystem::path& path, const File& file);
failure::Result<File> ReadModuleFile(const std::filesystem::path& path);
// A usable name: not blank, at most 64 bytes, no CR, LF or tab.
api::Result<void> CheckModuleName(std::string_view name);
// The check interval: empty is 24 hours, "<n>d" whole days, else a
// duration; at least one hour.
api::Result<std::chrono::nanoseconds> ModuleInterval(std::string_view text);
// 12 hex digits of SHA-256 of the content's compact JSON.
std::string ModuleHash(const profile::Module& m);
// The sorted keys whose values differ or that only one table has.
template <class V>
std::vector<std::string> MapDiff(const std::map<std::string, V>& a, const std::map<std::string, V>& b) {
  std::vector<std::string> out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !(it->second == v)) out.push_back(k);
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  // --- modules ---
  virtual api::Result<api::ModuleList> Modules(bool secrets) = 0;
  virtual api::Result<api::ModulePreview> PreviewModule(const core::Context& ctx, const api::ModuleSource& src) = 0;
  virtual api::Result<api::Change> ApplyModule(const api::ModuleApply& req) = 0;
  virtual api::Result<api::ModulePreview> CheckModule(const core::Context& ctx, const api::ModuleRef& ref) = 0;
  virtual api::Result<api::Change> SetModuleEnabled(const api::ModuleRef& ref, bool on) = 0;
  virtual api::Result<api::Change> SetModule(const api::ModuleSet& req) = 0;
  virtual api::Result<api::Change> RemoveModule(const api::ModuleRef& ref) = 0;
  // --- overrides ---
  virtual api::Result<api::OverrideList> Overrides(bool secrets) = 0;
  virtual api::Result<api::OverrideChange> SetOverride(const api::OverrideSet& req) = 0;
  virtual api::Result<api::OverrideChange> RemoveOverride(const api::OverrideName& req) = 0;
  virtual api::Result<api::OverrideChange> EnableOverride(const api::OverrideEnable& req) = 0;
  virtual api::Result<api::OverrideChange> MoveOverride(const api::OverrideMove& req) = 0;
  virtual api::Result<api::OverrideChange> ImportCVR(const api::OverrideImportCVR& req) = 0;
};

struct SliceOptions {
  // How often the module loop looks for due checks.
  std::chrono::nanoseconds loop_every = std::chrono::minutes(10);
};

class Slice final : public Operations, public backups::Modules {
 public:
  Slice(kernel::Kernel& kernel, rules::Slice& rules, SliceOptions opts = {})
      : kernel_(kernel), rules_(rules), opts_(opts) {}
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // --- modules ---
  // Every module in order with what it lays; re-lays first. Takes the lock.
  api::Result<api::ModuleList> Modules(bool secrets) override;
  // Fetches (without the lock) or takes the text, checks it against the
  // profile and keeps it a day under an "a-" id.
  api::Result<api::ModulePreview> PreviewModule(const core::Context& ctx, const api::ModuleSource& src) override;
  // Adds a kept preview, or with a "u-" id applies a waiting update. The
  // module file is written before state.json names it. Takes the lock.
  api::Result<api::Change> ApplyModule(const api::ModuleApply& req) override;
  // Fetches the module's address now (without the lock) and keeps a newer
  // version as its waiting update.
  api::Result<api::ModulePreview> CheckModule(const core::Context& ctx, const api::ModuleRef& ref) override;
  api::Result<api::Change> SetModuleEnabled(const api::ModuleRef& ref, bool on) override;
  api::Result<api::Change> SetModule(const api::ModuleSet& req) override;
  api::Result<api::Change> RemoveModule(const api::ModuleRef& ref) override;
  // One pass of the due checks, and the loop of them every `loop_every`
  // until the context ends.
  void CheckModules(const core::Context& ctx);
  void ModuleLoop(const core::Context& ctx);
  // The layers of the enabled modules over `p`, in module order; renews
  // the per-module views. Caller holds the lock.
  std::vector<rules::Layer> ModuleLayers(const profile::Profile& p);
  // The name of the enabled module whose laid rules decide (type, value),
  // or ""; valid while the lock is held. Caller holds the lock.
  std::function<std::string(std::string_view, std::string_view)> ModuleDecider();

  // --- backups ---
  // Caller holds the lock.
  std::vector<backup::Module> BackupModulesLocked() override;
  // The restored metadata keeps "added" of a namesake, its "updated" when
  // the content is the same, its "checked" and error when the address is;
  // no waiting update survives. Caller holds the lock.
  api::Result<backups::ModuleSwap> RestoreModulesLocked(const std::vector<backup::Module>& restored,
                                                        bool write) override;

  // --- overrides ---
  api::Result<api::OverrideList> Overrides(bool secrets) override;
  api::Result<api::OverrideChange> SetOverride(const api::OverrideSet& req) override;
  api::Result<api::OverrideChange> RemoveOverride(const api::OverrideName& req) override;
  api::Result<api::OverrideChange> EnableOverride(const api::OverrideEnable& req) override;
  api::Result<api::OverrideChange> MoveOverride(const api::OverrideMove& req) override;
  api::Result<api::OverrideChange> ImportCVR(const api::OverrideImportCVR& req) override;

 private:
  // What one enabled module contributed at the last lay.
  struct View {
    std::vector<std::string> lines;
    std::vector<std::string> left_out;
  };
  struct Preview {
    Meta meta;
    profile::Module mod;
    core::Instant expires;
  };
  using Edit = std::function<void(std::vector<Meta>&)>;

  std::vector<Meta> MetasLocked() const;
  void SetMetasLocked(const std::vector<Meta>& metas);
  std::string Home() const { return kernel_.Home(); }
  // The cached content (a missing or unreadable file remembered as none).
  const profile::Module* ModuleLocked(const std::string& name);
  api::Result<std::size_t> FindModule(const std::vector<Meta>& metas, std::string_view name) const;
  api::Result<void> CheckVia(std::string_view via);
  api::Result<void> ModuleWorks(const profile::Module& m, const Meta& meta);
  api::ModulePreview Describe(const profile::Module* current, const profile::Module& next,
                              const std::vector<profile::ModuleSkip>& skipped);
  std::optional<File> NextModule(const Meta& meta);
  std::optional<api::ModulePreview> UpdatePreview(const Meta& meta);
  api::Result<api::Change> ApplyUpdate(const std::string& id, bool dry_run);
  api::Result<api::ModulePreview> Found(const std::string& name, api::Result<std::string> body, bool dry_run);
  // The module list edited, laid and saved through the common step; undone
  // (memory and, when it was written, state.json) when nothing was applied.
  api::Result<api::Change> ChangeModules(const Summary& sum, bool dry_run, const Edit& edit);
  // The common step after an edit of the list or the cache: the undo runs
  // when nothing was applied, and state.json is saved again when it was
  // written before the failure.
  api::Result<api::Change> LayAndSave(const Summary& sum, bool dry_run, const std::function<void()>& undo);

  // --- overrides (private) ---
  using OverrideEdit = std::function<api::Result<void>(profile::Profile&)>;
  api::Result<api::OverrideChange> ChangeOverrides(const Summary& sum, bool dry_run, std::string_view expect,
                                                   const OverrideEdit& edit);

  kernel::Kernel& kernel_;
  rules::Slice& rules_;
  const SliceOptions opts_;
  // Under the main lock.
  std::map<std::string, std::optional<profile::Module>> mods_;
  std::map<std::string, View> views_;
  std::map<std::string, Preview> previews_;
  // The modules as the last layering laid them, taken again while what
  // they were laid from is unchanged: the profile laid over, the live
  // profile whose nodes the policies may name, the country names and the
  // subscriptions' nodes; per module its content and route.
  struct LaidModule {
    profile::Module content;
    std::string via;
    rules::ModuleLaid laid;
  };
  struct LaidMemo {
    profile::Profile base;
    const profile::Profile* live = nullptr;
    std::string rev;
    kernel::Countries countries;
    std::map<std::string, std::vector<node::Node>> base_subs;
    std::map<std::string, std::vector<node::Node>> live_subs;
    std::map<std::string, LaidModule> modules;
  };
  // The memo for `p`, emptied when any of what it was laid from changed.
  LaidMemo& MemoFor(const profile::Profile& p);
  std::optional<LaidMemo> memo_;
};

// The rows of the route table this slice answers: "/v1/modules..." and
// "/v1/overrides...".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::modules

#endif  // OSTREL_INTERNAL_DAEMON_MODULES_MODULES_H_
