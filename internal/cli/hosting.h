#ifndef OSTREL_INTERNAL_CLI_HOSTING_H_
#define OSTREL_INTERNAL_CLI_HOSTING_H_

// The local commands that host the service, the root helper and the MCP
// server, or set things up: daemon run, helper, skill, mcp, server, web
// password, version.

#include <string>

#include "internal/failure/error.h"

namespace ostrel::cli {

// Registers their rows (RegisterRows) and their handlers and renderers
// (Register).
void RegisterHosting();

// The data folder of every command without --home: $OSTREL_HOME when set,
// else "ostrel" ("ostrel-preview" in the preview build) under the user's
// configuration folder.
failure::Result<std::string> DefaultHome();

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_HOSTING_H_
