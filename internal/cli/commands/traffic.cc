// Live traffic and open connections: traffic show, conn list, conn close.

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/observe.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

// Sends id and all side by side, even when both or neither are given; with no flags the body is
// {}.
api::Result<Value> ConnCloseRun(const core::Context& ctx, Env& env) {
  // No local check: the service says what is missing.
  api::CloseRequest req{.id = env.Str("id"), .all = env.Bool("all"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostConnectionsClose, req);
}

// Writes a single line from the current rates and totals. The answer's running field is not looked
// at, so a stopped core shows as zeros.
void HumanTraffic(std::string& out, const Value& v) {
  Render<api::Traffic>(out, v, [&](const api::Traffic& t) {
    out += "↑ " + Bytes(t.up_bps) + "/s  ↓ " + Bytes(t.down_bps) + "/s  · total ↑ " + Bytes(t.up_total) + " ↓ " +
           Bytes(t.down_total) + " · " + std::to_string(t.connections) + " connections\n";
  });
}

// The file name of a program path, split at "/" or "\".
std::string_view ProgramName(std::string_view process) {
  // find_last_of takes a set of characters, so whichever separator comes last counts, on every
  // platform.
  const std::size_t slash = process.find_last_of("/\\");
  // The result is a view into the caller's string and is valid no longer than that.
  // "C:\Apps\app.exe" gives "app.exe", a bare "sshd" comes back unchanged, and a path that ends in
  // a separator gives an empty name.
  return slash == std::string_view::npos ? process : process.substr(slash + 1);
}

// One row per connection in the order of the answer, and no text at all for an empty list.
void HumanConnections(std::string& out, const Value& v) {
  Render<api::ConnectionList>(out, v, [&](const api::ConnectionList& list) {
    // The whole id leads the row: `conn close --id` takes it as it is.
    for (const core::Connection& c : list.connections) {
      // The id column is 36 wide, the length of a UUID in text form. The download comes last and
      // is not padded, so rows do not end in spaces.
      out += PadRight(c.id, 36) + " " + PadRight(c.host, 32) + " " + PadRight(ProgramName(c.process), 14) + " " +
             PadRight(text::Join(c.chain, " → "), 28) + " ↑" + PadRight(Bytes(c.upload), 8) + " ↓" +
             Bytes(c.download) + "\n";
    }
  });
}

// Unlike the plain lists, this command turns its flags into a query string, so it needs a handler
// of its own.
api::Result<Value> RequestListRun(const core::Context& ctx, Env& env) {
  // Empty values are left out of the query, which is why an unset collapse is "" and not "false".
  // The limit is a number turned into text and so is never empty: it goes with each request, and 0
  // is sent as limit=0. The keys are listed in alphabetical order, the order the tests expect.
  const std::string q = Query({{"app", env.Str("app")},
                               {"collapse", env.Bool("collapse") ? "true" : ""},
                               {"host", env.Str("host")},
                               {"limit", std::to_string(env.Int("limit"))},
                               {"q", env.Str("q")},
                               {"state", env.Str("state")},
                               {"via", env.Str("via")}});
  // The route supplies its path, and the query is appended to it; the method is therefore given
  // separately.
  return Do<api::RequestList>(ctx, env, "GET", std::string(api::routes::kGetRequests.path) + q);
}

// Prints one row per request, a second line for one that failed, and a closing note if the service
// knows of more than it sent.
void HumanRequests(std::string& out, const Value& v) {
  Render<api::RequestList>(out, v, [&](const api::RequestList& list) {
    for (const api::Request& r : list.requests) {
      const core::Connection& c = r.conn;
      // An error wins over active, so a failed request reads "fail" even if it is marked active. A
      // request that closed normally gets four spaces, the width of the two words, to keep the
      // columns in place.
      const std::string state = !c.error.empty() ? "fail" : r.active ? "open" : "    ";
      // A count above 1 marks a folded row. The mark is joined to the host before padding, so
      // "a.example ×3" still fills one column of 32.
      const std::string host = r.count > 1 ? c.host + " ×" + std::to_string(r.count) : c.host;
      out += LocalTime(c.start, "%H:%M:%S") + " " + state + " " + PadRight(host, 32) + " " + PadRight(r.app, 16) +
             " " + PadRight(text::Join(c.chain, " → "), 28) + " ↑" + PadRight(Bytes(c.upload), 8) + " ↓" +
             Bytes(c.download) + "\n";
      // The nine spaces match the width of "HH:MM:SS ", so the error starts below the state.
      if (!c.error.empty()) out += "         " + c.error + "\n";
    }
    // The size is cast to a signed type to compare like with like. Three rows of a total of 5
    // print "(3 of 5; --limit for more)"; equal numbers print nothing.
    if (static_cast<std::int64_t>(list.requests.size()) < list.total) {
      out += "(" + std::to_string(list.requests.size()) + " of " + std::to_string(list.total) + "; --limit for more)\n";
    }
  });
}

// --- the rows of these commands ---

using rows::Number;
using rows::OneOf;
using rows::Switch;
using rows::Text;

// Describes the commands of this group. `conn close` and `request list` have no run here, because
// their handlers must read flags first; RegisterTraffic supplies them.
std::vector<Command> TrafficRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "traffic",
      .verb = "show",
      .summary = "current upload/download speed, totals and open connections",
      .run = Get<tree::Tree>(api::routes::kGetTraffic),
  });
  r.push_back({
      .noun = "conn",
      .verb = "list",
      .summary = "open connections: host, app, rule and route, newest first",
      .run = Get<tree::Tree>(api::routes::kGetConnections),
      .aliases = {"connection list"},
  });
  // Neither flag is marked as needed, in keeping with the handler, which leaves that decision to
  // the service.
  r.push_back({
      .noun = "conn",
      .verb = "close",
      .summary = "close one connection (--id) or all (--all)",
      .flags = {Text("id", "connection id from `ostrel conn list`"), Switch("all", "close every connection")},
      .dry_run = true,
      .human = HumanChange,
      .aliases = {"connection close"},
  });
  // The default limit is the text "50", so a plain `request list` asks for limit=50.
  r.push_back({
      .noun = "request",
      .verb = "list",
      .summary = "request history: open and recently closed connections (the last 1000), newest first, with app, "
                 "rule, route and bytes",
      .flags =
          {
              Text("app", "only this app (name or path, substring)"),
              Text("host", "only hosts containing this"),
              OneOf(Text("via", "direct, proxy or reject"), std::vector<std::string>{"direct", "proxy", "reject"}),
              OneOf(Text("state", "active, closed or failed"),
                    std::vector<std::string>{"active", "closed", "failed"}),
              Text("q",
                   "search host, address, app, rule and route: every word must match, -word must not, \"a phrase\" "
                   "is one word"),
              Switch("collapse",
                     "fold repeats next to each other (same target, app, line and outcome) into one row with a "
                     "count"),
              Number("limit", "at most this many (up to 1000)", "50"),
          },
      .example = "ostrel request list --q 'github -chrome' --collapse",
      .aliases = {"req list"},
  });
  return r;
}

}  // namespace

// The names must match the noun and verb of the rows. `conn close` passes no renderer because its
// row already names HumanChange, and `request list` takes both parts from here.
void RegisterTraffic() {
  RegisterRows(TrafficRows());
  Register("traffic show", nullptr, HumanTraffic);
  Register("conn list", nullptr, HumanConnections);
  Register("conn close", ConnCloseRun);
  Register("request list", RequestListRun, HumanRequests);
}

}  // namespace ostrel::cli::commands
