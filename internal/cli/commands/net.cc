// The network checks. The connectivity check: the service measures this
// computer's own network and the node in use, and the command says which
// one is at fault, and the read-only network audit.

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/observe.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/netaddr/url.h"
#include "internal/netaudit/netaudit.h"
#include "internal/strfmt/format.h"

namespace ostrel::cli::commands {

namespace {

using rows::Switch;
using rows::Texts;

// The views point at string literals, which live as long as the program, so the table owns
// nothing.
struct Sentence {
  std::string_view verdict, line;
};
// The verdicts must match the service's words exactly. A new verdict needs an entry here, or its
// first line prints empty.
constexpr Sentence kSentences[] = {
    {"ok", "all good: the network and the node are steady"},
    {"local", "this computer's network is unstable; switching nodes will not help, try another Wi-Fi"},
    {"line", "the network is fine, the node is unstable; try another node"},
    {"offline", "no internet: this computer cannot reach anything"},
    {"blocked", "the node works, but this computer's direct connections are blocked; keep using the node"},
    {"off", "the network is fine (Ostrel is off, so no node was checked)"},
};

// The command has no flags to pass on, but the body is still an empty JSON object, "{}", not an
// empty body.
api::Result<Value> NetCheckRun(const core::Context& ctx, Env& env) {
  return Do<api::Diagnosis>(ctx, env, api::routes::kPostDiagnose, tree::Tree::object());
}

void HumanNetCheck(std::string& out, const Value& v) {
  Render<api::Diagnosis>(out, v, [&](const api::Diagnosis& d) {
    // Stays empty for a verdict that is not in the table. The output then starts with a blank line
    // and the figures still follow. The loop needs no break, as the verdicts in the table are
    // distinct.
    std::string_view sentence;
    for (const Sentence& s : kSentences) {
      if (s.verdict == d.verdict) sentence = s.line;
    }
    out += std::string(sentence) + "\n";
    out += strfmt::Sprintf("  network: %d ms, jitter %d ms, lost %d/%d\n", d.local.avg_ms, d.local.jitter_ms,
                           d.local.lost, d.local.samples);
    // An answer without node figures, as when Ostrel is off, simply has no node line.
    if (d.line) {
      out += strfmt::Sprintf("  node %s: %d ms, jitter %d ms, lost %d/%d\n", d.node, d.line->avg_ms, d.line->jitter_ms,
                             d.line->lost, d.line->samples);
    }
  });
}

// "redact" is always sent, also as "false"; the targets follow in order.
api::Result<Value> NetAuditRun(const core::Context& ctx, Env& env) {
  // Since redact always comes first with the "?", every target after it can be joined with "&",
  // even when there is just one.
  std::string path = std::string(api::routes::kGetNetAudit.path) + "?redact=" + (env.Bool("redact") ? "true" : "false");
  // The escape keeps an address whole inside the query: fe80::1%eth0 becomes fe80%3A%3A1%25eth0.
  // Left bare, its "%" would read as the start of an escape sequence.
  for (const std::string& t : env.Strs("target")) path += "&target=" + netaddr::QueryEscape(t);
  return Do<netaudit::Report>(ctx, env, api::routes::kGetNetAudit.method, path);
}

// Prints only the severity and summary of each finding and points to --json for the records. The
// redacted word in the heading comes from the report itself, not from the flag.
void HumanNetAudit(std::string& out, const Value& v) {
  Render<netaudit::Report>(out, v, [&](const netaudit::Report& r) {
    out += strfmt::Sprintf("Network audit (%s, redacted=%s); observations do not certify connectivity\n", r.platform,
                           r.redacted ? "true" : "false");
    for (const netaudit::Finding& f : r.findings) out += strfmt::Sprintf("  %s: %s\n", f.severity, f.summary);
    out += "Use --json for interfaces, routes, resolvers and change records.\n";
  });
}

std::vector<Command> NetRows() {
  std::vector<Command> r;
  // redact is on by default, so unredacted output takes an explicit --redact=false.
  r.push_back({
      .noun = "net",
      .verb = "audit",
      .summary = "read-only tunnel, route and DNS audit with Ostrel's recovery record (redacted by default)",
      .flags =
          {
              Texts("target", "IP literal to inspect without sending traffic (repeatable, at most 16)"),
              Switch("redact", "remove IPs, domains and service names for export; false exposes local network details",
                     "true"),
          },
  });
  r.push_back({
      .noun = "net",
      .verb = "check",
      .summary = "is it this computer's network (Wi-Fi, mobile data) or the node? measures both and says which is "
                 "unstable",
  });
  return r;
}

}  // namespace

// The names must match the noun and verb of the rows registered just before. Both renderers are
// passed here because the rows set none.
void RegisterNet() {
  RegisterRows(NetRows());
  Register("net audit", NetAuditRun, HumanNetAudit);
  Register("net check", NetCheckRun, HumanNetCheck);
}

}  // namespace ostrel::cli::commands
