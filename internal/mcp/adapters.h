#ifndef OSTREL_INTERNAL_MCP_ADAPTERS_H_
#define OSTREL_INTERNAL_MCP_ADAPTERS_H_

// The calls of the tools: each turns the arguments into one API call (or a
// refusal before any) and returns the answer body unchanged.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/routes.h"
#include "internal/mcp/mcp.h"

namespace ostrel::mcp::adapt {

using Keys = std::vector<std::string>;

// The route (with `query` after its path); the arguments are not read.
ToolCall Get(const api::Route& route, std::string_view query = {});
// The whole argument map as the body.
ToolCall WithArgs(const api::Route& route);
// The route with a query of the arguments (only `keys` when given).
ToolCall Query(const api::Route& route, Keys keys = {});
// Only the listed arguments as the body.
ToolCall WithKeys(const api::Route& route, Keys keys);
// {key: the arguments but dry_run, "dry_run"} as the body.
ToolCall Wrapped(std::string key, const api::Route& route);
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
