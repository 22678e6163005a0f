#ifndef OSTREL_INTERNAL_CLI_COMMANDS_COMMANDS_H_
#define OSTREL_INTERNAL_CLI_COMMANDS_COMMANDS_H_

// The rows, handlers and renderers of the service-backed commands.

namespace ostrel::cli::commands {

// Registers every row, handler and renderer of this package (RegisterRows,
// cli::Register).
void RegisterAll();

// One registrar per file, for its rows and handlers (RegisterAll calls each).
void RegisterStatus();    // status, core, mode
void RegisterNode();      // node
void RegisterGroup();     // group
void RegisterTraffic();   // traffic, conn
void RegisterRule();      // rule, route
void RegisterSite();      // site, rulelist, ruleset
void RegisterDNS();       // dns
void RegisterTemp();      // subrule, temp
void RegisterSub();       // sub
void RegisterProfile();   // profile get/set/check/compile
void RegisterSettings();  // settings, event, notification
void RegisterApp();       // app route, sysproxy
void RegisterBackup();    // profile backup/list-backups/checkpoint/restore, autobackup
void RegisterUnlock();    // node unlock, unlock list/cancel/update
void RegisterDiag();      // diag export
void RegisterNet();       // net check
void RegisterStats();     // stats show, stats series
void RegisterModule();    // module
void RegisterOverride();  // override
void RegisterUpdate();    // update check/dismiss/download/install/cancel

}  // namespace ostrel::cli::commands

#endif  // OSTREL_INTERNAL_CLI_COMMANDS_COMMANDS_H_
