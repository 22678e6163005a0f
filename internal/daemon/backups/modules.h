#ifndef OSTREL_INTERNAL_DAEMON_BACKUPS_MODULES_H_
#define OSTREL_INTERNAL_DAEMON_BACKUPS_MODULES_H_

// What the backups slice needs of the rule modules: the live ones in the
// document's form, and a restored list put in place of them. The modules
// slice answers it; the service hands it to the backups slice.

#include <functional>
#include <vector>

#include "internal/api/error.h"
#include "internal/backup/backup.h"

namespace ostrel::daemon::backups {

// A restored module list standing in place of the live one, and what is
// left to do once the change transaction has run.
struct ModuleSwap {
  // Nothing was applied: the previous list, contents and files come back
  // and the rule layers are laid again.
  std::function<void()> undo;
  // Applied: the files of modules no longer listed and every waiting
  // update go.
  std::function<void()> keep;
};

// Every call expects the kernel's lock held.
class Modules {
 public:
  virtual ~Modules() = default;
  // One record per module whose content reads, in module order.
  virtual std::vector<backup::Module> BackupModulesLocked() = 0;
  // Puts `restored` in place of the live list and contents. With `write`
  // their files are written first, so state.json never names a module
  // whose file is not there; a failed write puts back what it overwrote
  // and is the answer.
  virtual api::Result<ModuleSwap> RestoreModulesLocked(const std::vector<backup::Module>& restored, bool write) = 0;
};

}  // namespace ostrel::daemon::backups

#endif  // OSTREL_INTERNAL_DAEMON_BACKUPS_MODULES_H_
