/*
 * Calls the package's per-noun Register functions one after another, so a new group of commands
 * needs its own call added to this list.
 */
#include "internal/cli/commands/commands.h"

namespace ostrel::cli::commands {

void RegisterAll() {
  RegisterStatus();
  RegisterNode();
  RegisterGroup();
  RegisterTraffic();
  RegisterRule();
  RegisterSite();
  RegisterDNS();
  RegisterTemp();
  RegisterSub();
  RegisterProfile();
  RegisterSettings();
  RegisterApp();
  RegisterBackup();
  RegisterUnlock();
  RegisterDiag();
  RegisterNet();
  RegisterStats();
  RegisterModule();
  RegisterOverride();
  RegisterUpdate();
}

}  // namespace ostrel::cli::commands
