// ostrel: command line, headless service, root helper and MCP server.

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/hosting.h"
#include "internal/cli/hosting_parts.h"
#include "internal/cli/logs/logs.h"
#include "internal/core/inproc/engine.h"
#include "internal/mcp/api_caller.h"
#include "internal/skill/skill.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  cli::NewCore = [] { return std::shared_ptr<core::Core>(std::make_shared<core::inproc::Core>()); };
  cli::ServeMCP = [](const core::Context& ctx, int in, int out, const std::string& home) {
    // A client that went away makes writes fail, not the server end.
    ::signal(SIGPIPE, SIG_IGN);
    return mcp::Serve(ctx, in, out, mcp::APICaller(home));
  };
  cli::SkillGuide = [] { return std::string(skill::Guide()); };
  cli::InstallSkill = [](const std::string& home, const std::vector<std::string>& agents,
                         bool dry_run) -> failure::Result<tree::Tree> {
    auto done = skill::Install(home, agents, dry_run);
    if (!done) return std::unexpected(done.error());
    tree::Tree list = tree::Tree::array();
    for (const auto& s : *done) {
      tree::Tree one = tree::Tree::object();
      one["agent"] = s.agent;
      one["path"] = s.path;
      one["status"] = s.status;
      list.push_back(std::move(one));
    }
    return list;
  };
  cli::NewHelperCore = [] {
    // As root the engine dials only public targets for fetches and downloads.
    auto engine = std::make_shared<core::inproc::Core>();
    engine->SetPublicTargetsOnly(true);
    return std::shared_ptr<core::Core>(engine);
  };
  cli::RegisterHosting();
  cli::commands::RegisterAll();
  cli::logs::Register();
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Main(args, 0, 1, 2);
}
