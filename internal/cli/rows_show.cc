// The rows that show what is happening: status, traffic, connections,
// requests, events, statistics, apps, devices, the network, logs and the
// diagnostics report.

#include <utility>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/output.h"
#include "internal/cli/rows_build.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::rows {

namespace {

std::vector<FlagSpec> Joined(std::vector<FlagSpec> head, FlagSpec tail) {
  head.push_back(std::move(tail));
  return head;
}

}  // namespace

std::vector<Command> ShowRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "status",
      .summary = "daemon, core, mode, system proxy and groups at a glance",
      .flags = {Switch("brief",
                       "leave out each group's member list (member_count says how many): small with thousands of "
                       "lines")},
  });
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
  r.push_back({
      .noun = "conn",
      .verb = "close",
      .summary = "close one connection (--id) or all (--all)",
      .flags = {Text("id", "connection id from `ostrel conn list`"), Switch("all", "close every connection")},
      .dry_run = true,
      .human = HumanChange,
      .aliases = {"connection close"},
  });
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
  r.push_back({
      .noun = "event",
      .verb = "list",
      .summary = "recent routing decisions with their reasons: speed picks, line switches, app routes, reloads, "
                 "moved connections",
      .flags = {Number("limit", "how many of the latest", "50")},
  });
  r.push_back({
      .noun = "stats",
      .verb = "series",
      .summary = "data used over time by app, line or device: today by hour, 7 or 30 days by day, largest first "
                 "with a curve each",
      .flags =
          {
              OneOf(Text("by", "app, line or device", "app"), std::vector<std::string>{"app", "line", "device"}),
              OneOf(Text("range", "today, 7d or 30d", "7d"), std::vector<std::string>{"today", "7d", "30d"}),
              Number("top", "items before the rest are one \"Other\" (1 to 50)", "10"),
          },
      .example = "ostrel stats series --by device --range today",
  });
  r.push_back({
      .noun = "stats",
      .verb = "show",
      .summary = "data used per day and month, by app and by line (kept 90 days in stats.json)",
      .flags = {Number("days", "how many recent days (up to 90)", "7")},
      .example = "ostrel stats show --days 30",
      .aliases = {"usage show"},
  });
  r.push_back({
      .noun = "app",
      .verb = "list",
      .summary = "apps that used the network recently, the route they took, and any per-app rule",
      .run = Get<tree::Tree>(api::routes::kGetApps),
  });
  r.push_back({
      .noun = "app",
      .verb = "route",
      .summary = "choose how one app's traffic goes: follow (home page and rules), auto (fastest node), a country "
                 "code (fastest node exiting there), node:<name> (that node), proxy or direct",
      .flags =
          {
              Need(Text("name", "app name as `ostrel app list` shows it")),
              Need(Text("via", "follow, auto, proxy, direct, a country code such as US, or one node: node:<name>")),
              Text("for", "temporary: for how long (30m, 2h, 1d); undone by itself, without changing your rules"),
              Text("until", "temporary: until this time (RFC 3339, e.g. 2026-12-01T23:59:00+08:00)"),
          },
      .dry_run = true,
      .example = "ostrel app route --name ChatGPT --via US",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "device",
      .verb = "list",
      .summary = "LAN proxy clients, recent requests and traffic retained for 90 days",
      .run = Get<tree::Tree>(api::routes::kGetDevices),
  });
  r.push_back({
      .noun = "device",
      .verb = "setup",
      .summary = "LAN interface addresses and shared HTTP/SOCKS5 proxy port",
      .run = Get<tree::Tree>(api::routes::kGetLan),
  });
  r.push_back({
      .noun = "device",
      .verb = "route",
      .summary = "put an exact SRC-IP-CIDR rule first, overriding existing site and app rules",
      .flags =
          {
              Need(Text("ip", "device IPv4 or IPv6 address")),
              Need(Text("via", "follow, proxy, auto, direct, reject, country code or node:<name>")),
          },
      .dry_run = true,
      .example = "ostrel device route --ip 192.168.1.50 --via direct --dry-run",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "network",
      .verb = "show",
      .summary = "the network this computer is on (gateway, router MAC, Wi-Fi), the network policies and what the "
                 "matching one sets",
      .run = Get<tree::Tree>(api::routes::kGetNetwork),
  });
  r.push_back({
      .noun = "net",
      .verb = "audit",
      .summary = "read-only macOS tunnel, route and DNS audit with Ostrel's recovery record (redacted by default)",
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
  r.push_back({
      .noun = "log",
      .verb = "list",
      .summary = "the latest log lines from the proxy core and Ostrel, oldest first; secrets are masked",
      .flags = Joined(LogFlags(), Number("limit", "how many of the latest (at most 2000)", "200")),
      .examples = {"ostrel log list --level warn", "ostrel log list --source core --q tokyo --limit 50"},
  });
  r.push_back({
      .noun = "log",
      .verb = "tail",
      .summary = "print the latest log lines, then new ones as they come, until Ctrl-C (JSON: one object per line)",
      .flags = Joined(LogFlags(), Number("lines", "how many of the latest to print first", "20")),
      .examples = {"ostrel log tail --level error", "ostrel log tail --source ostrel --lines 0"},
  });
  r.push_back({
      .noun = "diag",
      .verb = "export",
      .summary = "save a report for support: version, system, settings and profile summary (names and counts), "
                 "recent logs, events and errors; secrets are left out",
      .flags =
          {
              Text("output",
                   "file to write: .zip (diagnostics.json and logs.txt) or .json, mode 0600 (Windows: the folder's "
                   "permissions); an existing file is replaced; - prints the JSON (default: "
                   "ostrel-diagnostics-<time>.zip here)"),
              Number("profile",
                     "also record for this many seconds (1 to 60) where Ostrel spends its time, for high CPU use or "
                     "a hang: adds a stack dump of every task and a CPU profile (code locations only) to the .zip"),
          },
      .dry_run = true,
      .examples = {"ostrel diag export", "ostrel diag export --output report.json", "ostrel diag export --output -",
                   "ostrel diag export --profile 15"},
  });
  return r;
}

}  // namespace ostrel::cli::rows
