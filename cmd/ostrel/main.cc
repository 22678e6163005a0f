// ostrel: command line, headless service, root helper and MCP server.

#include <cstdio>
#include <string_view>

#include <fmt/core.h>

#include "internal/version/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    fmt::print("ostrel {}\n", ostrel::version::kVersion);
    return 0;
  }
  fmt::print(stderr, "usage: ostrel [--home DIR] [--json] <noun> <verb> [--flags]\n");
  return 2;
}
