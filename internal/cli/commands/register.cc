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
  RegisterStats();
  RegisterModule();
  RegisterOverride();
  RegisterUpdate();
  RegisterDevice();
  RegisterNetwork();
  RegisterNet();
  RegisterTun();
  RegisterGateway();
  RegisterNetPolicy();
}

}  // namespace ostrel::cli::commands
