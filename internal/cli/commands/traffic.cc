// Live traffic and open connections: traffic show, conn list, conn close.

#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

api::Result<Value> ConnCloseRun(const core::Context& ctx, Env& env) {
  // No local check: the service says what is missing.
  api::CloseRequest req{.id = env.Str("id"), .all = env.Bool("all"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostConnectionsClose, req);
}

void HumanTraffic(std::string& out, const Value& v) {
  Render<api::Traffic>(out, v, [&](const api::Traffic& t) {
    out += "↑ " + Bytes(t.up_bps) + "/s  ↓ " + Bytes(t.down_bps) + "/s  · total ↑ " + Bytes(t.up_total) + " ↓ " +
           Bytes(t.down_total) + " · " + std::to_string(t.connections) + " connections\n";
  });
}

// The file name of a program path, split at "/" or "\".
std::string_view ProgramName(std::string_view process) {
  const std::size_t slash = process.find_last_of("/\\");
  return slash == std::string_view::npos ? process : process.substr(slash + 1);
}

void HumanConnections(std::string& out, const Value& v) {
  Render<api::ConnectionList>(out, v, [&](const api::ConnectionList& list) {
    for (const core::Connection& c : list.connections) {
      out += PadRight(c.host, 32) + " " + PadRight(ProgramName(c.process), 14) + " " +
             PadRight(text::Join(c.chain, " → "), 28) + " ↑" + PadRight(Bytes(c.upload), 8) + " ↓" +
             Bytes(c.download) + "\n";
    }
  });
}

}  // namespace

void RegisterTraffic() {
  Register("traffic show", nullptr, HumanTraffic);
  Register("conn list", nullptr, HumanConnections);
  Register("conn close", ConnCloseRun);
}

}  // namespace ostrel::cli::commands
