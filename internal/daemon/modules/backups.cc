// The modules as backups carry them, and a restored list put in place.

#include <set>
#include <system_error>
#include <utility>

#include "internal/daemon/modules/modules.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::modules {

std::vector<backup::Module> Slice::BackupModulesLocked() {
  std::vector<backup::Module> out;
  for (const Meta& meta : MetasLocked()) {
    const profile::Module* m = ModuleLocked(meta.name);
    // Such a module is left out of the backup.
    if (m == nullptr) continue;  // a module without its file has nothing to carry
    backup::Module rec{.name = meta.name,
                       .url = meta.url,
                       .interval = meta.interval,
                       .enabled = meta.enabled,
                       .via = meta.via,
                       .content = tree::Encode(*m, tree::Form::kJSON)};
    for (const auto& s : meta.skipped) rec.skipped.push_back(tree::Encode(s, tree::Form::kJSON));
    out.push_back(std::move(rec));
  }
  return out;
}

// Every record is decoded before files or memory change, so an unreadable one fails with nothing
// altered. Without `write` the module files stay as they are, but the list in memory is still
// replaced. The caller then settles the swap with undo or keep.
api::Result<backups::ModuleSwap> Slice::RestoreModulesLocked(const std::vector<backup::Module>& restored,
                                                             bool write) {
  const core::Instant now = kernel_.Now();
  const std::vector<Meta> before = MetasLocked();
  std::vector<Meta> metas;
  std::vector<File> files;
  for (const backup::Module& rec : restored) {
    auto content = tree::Decode<profile::Module>(rec.content);
    if (!content) {
      return std::unexpected(api::NewError(api::kInvalid, strfmt::Sprintf("module %q in the backup cannot be read: %s",
                                                                          rec.name, content.error().message)));
    }
    // The record's name replaces the one inside the content, because it also decides the file path
    // and the map key.
    content->name = rec.name;
    File file{std::move(*content), {}};
    for (const tree::Tree& t : rec.skipped) {
      // A skipped entry that cannot be decoded is left out without failing the restore.
      if (auto s = tree::Decode<profile::ModuleSkip>(t)) file.skipped.push_back(std::move(*s));
    }
    Meta meta{.name = rec.name,
              .description = file.module.description,
              .url = rec.url,
              .interval = rec.url.empty() ? "" : (rec.interval.empty() ? std::string(kDefaultInterval) : rec.interval),
              .enabled = rec.enabled,
              .via = rec.via,
              .skipped = file.skipped,
              .added = now,
              .updated = now};
    // A module already present keeps its added time. Its updated time survives only if the content
    // hash is equal, and its check results only if the URL is the same, since they describe that
    // URL.
    if (auto i = FindModule(before, rec.name)) {
      const Meta& cur = before[*i];
      meta.added = cur.added;
      if (const profile::Module* m = ModuleLocked(rec.name); m != nullptr && ModuleHash(*m) == ModuleHash(file.module)) {
        meta.updated = cur.updated;
      }
      if (cur.url == rec.url) {
        meta.checked = cur.checked;
        meta.last_error = cur.last_error;
      }
    }
    metas.push_back(std::move(meta));
    files.push_back(std::move(file));
  }

  // What each write replaced, to put back: the old bytes, or no file.
  struct Overwritten {
    std::filesystem::path path;
    std::optional<std::string> bytes;
  };
  auto put_back = [](const std::vector<Overwritten>& done) {
    // Runs backwards so that repeated paths end at their first state: if A was replaced by B and
    // then by C, B is put back first and A last.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->bytes) {
        (void)safefile::WriteFile(it->path, *it->bytes, {.mode = 0600, .atomic = true, .sync = false});
      } else {
        std::error_code ec;
        std::filesystem::remove(it->path, ec);
      }
    }
  };
  std::vector<Overwritten> done;
  if (write) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::filesystem::path path = ModulePath(Home(), metas[i].name);
      auto old = safefile::ReadFile(path);
      if (auto w = WriteModuleFile(path, files[i]); !w) {
        // mods_ and the metas are still untouched here, so only the files already written need
        // putting back.
        put_back(done);
        api::Error e = api::NewError(api::kInternal, "could not save the restored modules",
                                     "check the data folder's permissions; the recovery point was retained");
        e.details = {w.error().message};
        return std::unexpected(std::move(e));
      }
      done.push_back({path, old ? std::optional(std::move(*old)) : std::nullopt});
    }
  }

  auto old_mods = mods_;
  mods_.clear();
  for (std::size_t i = 0; i < files.size(); ++i) mods_[metas[i].name] = files[i].module;
  SetMetasLocked(metas);

  backups::ModuleSwap swap;
  // Works on copies of the old list and modules, and LayerFixup runs only once both are back. The
  // function holds `this`, so the slice must outlive the swap.
  swap.undo = [this, before, old_mods = std::move(old_mods), done, put_back] {
    SetMetasLocked(before);
    mods_ = old_mods;
    put_back(done);
    rules_.LayerFixup();
  };
  // Files of modules absent from the restored list are deleted only here. Undo does not recreate
  // them, so keep belongs after the point where undo might still be needed.
  swap.keep = [this, before, metas] {
    std::set<std::string> listed;
    std::error_code ec;
    for (const Meta& m : metas) {
      listed.insert(m.name);
      // Errors go to ec and are ignored, as the file often need not exist.
      std::filesystem::remove(ModuleNextPath(Home(), m.name), ec);
    }
    for (const Meta& m : before) {
      if (listed.contains(m.name)) continue;
      std::filesystem::remove(ModulePath(Home(), m.name), ec);
      std::filesystem::remove(ModuleNextPath(Home(), m.name), ec);
    }
  };
  return swap;
}

}  // namespace ostrel::daemon::modules
