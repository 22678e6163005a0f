// The rows for agents and setup: schema, the skill, the MCP server, the
// version, the headless service, the root helper, the web password and
// the server install. All but `helper update` work without the service.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/version/version.h"

namespace ostrel::cli {

// Any flavour but the exact word "preview", the empty one included, gets the ordinary port 9097.
// Preview gets 9098, so both builds can listen on one computer. The view points at a literal and
// stays valid for the whole run.
std::string_view APIAddrFor(std::string_view flavour) {
  return flavour == "preview" ? "127.0.0.1:9098" : "127.0.0.1:9097";
}

// Has to test the flavour in the same way as APIAddrFor, or a build would pair the API port of one
// flavour with the helper of the other.
std::string_view HelperLabelFor(std::string_view flavour) {
  return flavour == "preview" ? "dev.ostrel.helper.preview" : "dev.ostrel.helper";
}

namespace rows {

namespace {

// Gives helper run, install, uninstall and status the same default label, so that without --label
// they all mean the same service; only the usage text differs. The conversion to std::string is
// spelled out because a string_view does not convert to one by itself.
FlagSpec LabelFlag(std::string usage) {
  return Text("label", std::move(usage), std::string(HelperLabelFor(version::kFlavour)));
}

std::vector<Command> HelperRows() {
  std::vector<Command> r;
  // The default -1 stands for "not given", as the usage names sudo's user for that case. The label
  // already sets the socket and the folder; --socket and --dir override them one by one.
  // Designated initializers have to follow the order in which Command declares its fields, here
  // and in the rows below, and a field left out keeps its default.
  r.push_back({
      .noun = "helper",
      .verb = "run",
      .summary = "run the Ostrel Helper (as root): the core for enhanced mode, served to one user on a local socket",
      .flags =
          {
              LabelFlag("service label; sets the socket and folder"),
              Number("owner-uid", "the user allowed to connect (default: the user who ran sudo)", "-1"),
              Text("socket", "override the socket path"),
              Text("dir", "override the helper's folder"),
              Text("owner-home", "override the owner's home folder (config files must be inside it)"),
          },
      .local = true,
  });
  r.push_back({
      .noun = "helper",
      .verb = "install",
      .summary = "install the Ostrel Helper as a system service for enhanced mode (needs systemd and sudo); "
                 "installing again upgrades it",
      .flags =
          {
              LabelFlag("service label (the preview app uses dev.ostrel.helper.preview)"),
              Number("owner-uid", "the user allowed to use it (default: the user who ran sudo)", "-1"),
          },
      .example = "sudo ostrel helper install",
      .local = true,
  });
  r.push_back({
      .noun = "helper",
      .verb = "uninstall",
      .summary = "remove the Ostrel Helper service (needs sudo); enhanced mode stops working until it is installed "
                 "again",
      .flags = {LabelFlag("service label")},
      .local = true,
  });
  r.push_back({
      .noun = "helper",
      .verb = "status",
      .summary = "is the Ostrel Helper installed and answering?",
      .flags = {LabelFlag("service label")},
      .local = true,
  });
  // The only row here that leaves .local unset, because it needs the running service; setting it
  // would mark the command as one that works without.
  r.push_back({
      .noun = "helper",
      .verb = "update",
      .summary = "have the Ostrel app install or update the Ostrel Helper (the system asks for the administrator "
                 "password), then start the core in it again when enhanced mode is on; for when `ostrel status` says "
                 "the helper is outdated",
  });
  return r;
}

std::vector<Command> ServerRows() {
  std::vector<Command> r;
  // There is no flag for the password itself: it comes from a prompt or from stdin, which keeps it
  // out of the command line.
  r.push_back({
      .noun = "web",
      .verb = "password",
      .summary = "set the password of the LAN web UI (daemon run --web-addr); asks for it, or reads one line from "
                 "stdin",
      .flags = {Switch("clear", "remove the password: nobody can sign in")},
      .dry_run = true,
      .example = "ostrel web password",
      .local = true,
  });
  r.push_back({
      .noun = "server",
      .verb = "install",
      .summary = "install Ostrel as a systemd service on a Linux server without a desktop, managed from a browser "
                 "(needs root); run it again from a newer release to upgrade",
      .flags =
          {
              Text("web-addr",
                   "web UI address:port (default 0.0.0.0:9099, or the installed one); beyond loopback it needs a "
                   "password; 127.0.0.1:9099 for a server on the internet (SSH tunnel or reverse proxy)"),
              Text("home-dir", "the service's data folder (default /var/lib/ostrel, or the installed one)"),
              Text("user", "the system user it runs as, created when missing (default ostrel)"),
              Text("bin", "where the binary is installed (default /usr/local/bin/ostrel)"),
              Switch("password-stdin",
                     "read the web password from the first line of stdin (otherwise asked on a terminal when none "
                     "is set)"),
          },
      .dry_run = true,
      .example = "sudo ostrel server install",
      .examples = {"printf '%s\\n' \"$PW\" | sudo ostrel server install --password-stdin",
                   "sudo ostrel server install --web-addr 127.0.0.1:9099", "ostrel server install --dry-run"},
      .local = true,
  });
  r.push_back({
      .noun = "server",
      .verb = "uninstall",
      .summary = "remove the systemd service `ostrel server install` made (needs root); keeps the data unless --purge",
      .flags = {Switch("purge", "also remove the data folder (profile, subscriptions, web password) and the user")},
      .dry_run = true,
      .example = "sudo ostrel server uninstall",
      .local = true,
  });
  r.push_back({
      .noun = "server",
      .verb = "status",
      .summary = "show the Ostrel service on this server: running or not, web UI address, password, version",
      .local = true,
  });
  return r;
}

}  // namespace

// The order here has no effect on the help: Rows() follows the names in kTableOrder. A row added
// here needs its name there as well, or it drops out even when registered. No row sets .run, so
// its handler has to be bound at registration.
std::vector<Command> AgentRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "schema",
      .summary = "describe every command, flag and exit code as JSON (--command or --noun for part of it, --brief "
                 "for names and summaries only)",
      .flags =
          {
              Text("command", "only this command, e.g. \"node test\""),
              Text("noun", "only this noun's commands, e.g. node"),
              Switch("brief", "names and summaries only: a small index to pick a command from"),
          },
      .example = "ostrel schema --brief; ostrel schema --command \"node test\"",
      .local = true,
  });
  // Texts takes no default, so what happens when --agent is left out is told only in the usage and
  // falls to the handler. Naming the vector type selects the OneOf overload that takes over a list
  // of strings.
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
  // Without a verb the name is the noun alone, as "mcp" stands in kTableOrder.
  r.push_back({
      .noun = "mcp",
      .summary = "serve Ostrel to MCP clients over stdio (claude mcp add ostrel -- ostrel mcp)",
      .local = true,
  });
  r.push_back({
      .noun = "version",
      .summary = "print the Ostrel version",
      .local = true,
  });
  // Both defaults come from the same flavour that LabelFlag uses, so the service looks for the
  // helper that helper install sets up by default. In a preview build that is port 9098 and the
  // preview label.
  r.push_back({
      .noun = "daemon",
      .verb = "run",
      .summary = "run ostreld in the foreground: owns the profile, drives the core, serves the local API",
      .flags =
          {
              Text("addr", "API listen address (loopback)", std::string(APIAddrFor(version::kFlavour))),
              Text("helper-label", "the Ostrel Helper to use for enhanced mode",
                   std::string(HelperLabelFor(version::kFlavour))),
              Switch("no-updates",
                     "never look for Ostrel releases (a package manager updates this Ostrel, as on OpenWrt)"),
              Text("web-addr",
                   "also serve the web UI here for browsers on the LAN, behind `ostrel web password`: address:port, "
                   "or interface:port for that interface's address (a router: br-lan:9099)"),
              Switch("server",
                     "runs as a server's service without a desktop (set by `ostrel server install`): the web UI hides "
                     "the system proxy, launch at login and the menu bar"),
          },
      .local = true,
  });
  Append(r, HelperRows());
  Append(r, ServerRows());
  return r;
}

}  // namespace rows

}  // namespace ostrel::cli
