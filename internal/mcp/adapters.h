#ifndef OSTREL_INTERNAL_MCP_ADAPTERS_H_
#define OSTREL_INTERNAL_MCP_ADAPTERS_H_

// The calls of the tools: each turns the arguments into one API call (or a
// refusal before any) and returns the answer body unchanged.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mcp/mcp.h"

namespace ostrel::mcp::adapt {

using Keys = std::vector<std::string>;

// GET the path; the arguments are not read.
ToolCall Get(std::string path);
// POST / PATCH the whole argument map.
ToolCall Post(std::string path);
ToolCall Patch(std::string path);
// GET the path with a query of the arguments (only `keys` when given).
ToolCall Query(std::string path, Keys keys = {});
// POST / PATCH only the listed arguments.
ToolCall PostKeys(std::string path, Keys keys);
ToolCall PatchKeys(std::string path, Keys keys);
// POST {key: the arguments but dry_run, "dry_run"}.
ToolCall Wrapped(std::string key, std::string path);
// Strips "if_exists"; with it true a "not_found" failure is a change that
// changed nothing.
ToolCall IfExists(ToolCall inner);
// The network policy body, for setting or removing.
ToolCall NetPolicy(bool remove);

ToolCall PreviewOverride();
ToolCall AuditNetwork();
ToolCall SetModuleEnabled();
ToolCall ShareNode();
ToolCall ExportNodes();
ToolCall InstallUpdate();

// Guards of calls that could hand out or open up more than asked.
// `secret` true needs "confirm" true too; "confirm" is never sent.
ToolCall NeedsConfirm(std::string secret, ToolCall inner);
// A listener open beyond this computer needs users.
ToolCall ListenerGuard(ToolCall inner);
// The extra SOCKS and HTTP ports (no credentials) stay off the LAN.
ToolCall SettingsGuard(ToolCall inner);
// "rule" and "index" together must name the same rule.
ToolCall RemoveRuleGuard(ToolCall inner);

// Whether a listen address ("host:port", ":port") is reachable from this
// computer only.
bool LoopbackListen(std::string_view listen);

}  // namespace ostrel::mcp::adapt

#endif  // OSTREL_INTERNAL_MCP_ADAPTERS_H_
