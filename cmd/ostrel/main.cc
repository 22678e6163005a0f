// ostrel: command line, headless service, root helper and MCP server.

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/hosting.h"
#include "internal/cli/logs/logs.h"
#include "internal/core/inproc/engine.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  cli::NewCore = [] { return std::shared_ptr<core::Core>(std::make_shared<core::inproc::Core>()); };
  cli::RegisterHosting();
  cli::commands::RegisterAll();
  cli::logs::Register();
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Main(args, 0, 1, 2);
}
