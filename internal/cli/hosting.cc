// Registration of the hosting commands; mcp and skill.

#include "internal/cli/hosting.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/cli/daemon_run.h"
#include "internal/cli/hosting_parts.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/text/text.h"

namespace ostrel::cli {

namespace {

// An empty HOME counts as unset, and the account entry of the real uid is used instead.
failure::Result<std::string> UserHomeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  return UserHome(static_cast<int>(::getuid()));
}

api::Result<Value> SkillInstallRun(const core::Context&, Env& env) {
  // InstallSkill is a hook that may be unset; the command then reports that it is unsupported.
  // SkillGuide and ServeMCP are checked in the same way.
  if (!InstallSkill) return std::unexpected(Unsupported("skill install"));
  auto home = UserHomeFolder();
  if (!home) return std::unexpected(api::Internal(home.error()));
  const bool dry = DryRun(env);
  auto skills = InstallSkill(*home, env.Strs("agent"), dry);
  // An unknown agent and a folder or file that cannot be written are both
  // the user's to mend.
  if (!skills) return std::unexpected(BadRequest(skills.error().message));
  tree::Tree out = tree::Tree::object();
  // Repeats the flag in the result, so a reader can tell a trial run from an installation.
  out["dry_run"] = dry;
  out["next"] = "start a new agent session so it loads the skill; check with `ostrel status`";
  out["skills"] = std::move(*skills);
  return Value::Json(std::move(out));
}

api::Result<Value> SkillShowRun(const core::Context&, Env& env) {
  if (!SkillGuide) return std::unexpected(Unsupported("skill show"));
  const std::string guide = SkillGuide();
  // A view into guide, which must stay alive until the loop ends.
  std::string_view rest = guide;
  while (!rest.empty()) {
    // One write may take only part of the text: if 4096 of 10000 bytes go out, the next turn
    // starts at the remaining 5904.
    ssize_t n = ::write(env.stdout_fd(), rest.data(), rest.size());
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(api::Internal(failure::Error{{}, std::string("write: ") + std::strerror(errno), {}}));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The guide has already gone to stdout as plain text, so there is no value left to print.
  return Value();
}

// Speaks the protocol on stdin and stdout, so other text printed to stdout while it runs would mix
// with the messages.
api::Result<Value> MCPRun(const core::Context& ctx, Env& env) {
  if (!ServeMCP) return std::unexpected(Unsupported("mcp"));
  if (auto served = ServeMCP(ctx, env.stdin_fd(), env.stdout_fd(), env.home()); !served) {
    return std::unexpected(api::Internal(served.error()));
  }
  return Value();
}

using rows::OneOf;
using rows::Texts;

// The names formed from noun and verb must match the strings in RegisterAgentCommands; mcp has no
// verb and is registered by its noun alone.
std::vector<Command> AgentRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "skill",
      .verb = "install",
      .summary = "install the Ostrel skill for Claude Code and Codex (~/.claude/skills, ~/.codex/skills)",
      .flags = {OneOf(Texts("agent", "claude, codex or all (default: all agents found on this computer)"),
                      std::vector<std::string>{"claude", "codex", "all"})},
      .dry_run = true,
      .local = true,
  });
  r.push_back({
      .noun = "skill",
      .verb = "show",
      .summary = "print the Ostrel skill (SKILL.md)",
      .local = true,
  });
  r.push_back({
      .noun = "mcp",
      .summary = "serve Ostrel to MCP clients over stdio (claude mcp add ostrel -- ostrel mcp)",
      .local = true,
  });
  return r;
}

}  // namespace

void RegisterAgentCommands() {
  RegisterRows(AgentRows());
  Register("skill install", SkillInstallRun);
  Register("skill show", SkillShowRun);
  Register("mcp", MCPRun);
}

// The single entry point for the hosting commands; a new group of them needs its call added here.
void RegisterHosting() {
  RegisterDaemonRun();
  RegisterHelperCommands();
  RegisterServerCommands();
  RegisterWebPassword();
  RegisterAgentCommands();
}

}  // namespace ostrel::cli
