#ifndef OSTREL_INTERNAL_MCP_API_CALLER_H_
#define OSTREL_INTERNAL_MCP_API_CALLER_H_

#include <string>

#include "internal/mcp/mcp.h"

namespace ostrel::mcp {

// A Caller that makes a new API client of the data folder for every call,
// so a restarted service (new address or token) is found by the next one.
Caller APICaller(std::string home);

// `body` as sent: keys sorted, whole floating-point numbers as integers.
std::string BodyJSON(const Json& body);

}  // namespace ostrel::mcp

#endif  // OSTREL_INTERNAL_MCP_API_CALLER_H_
