// The rows that turn things on and off: the proxy core, enhanced mode,
// the system proxy, router mode, everyday settings, notification kinds and
// program releases.

#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/output.h"
#include "internal/cli/rows_build.h"
#include "internal/daemon/settings_checks.h"

namespace ostrel::cli::rows {

namespace {

std::vector<std::string> TrustedLinkKinds() {
  std::vector<std::string> kinds(daemon::kQuickLinkKinds.begin(), daemon::kQuickLinkKinds.end());
  kinds.emplace_back("none");
  return kinds;
}

std::vector<Command> EngineRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "core",
      .verb = "start",
      .summary = "start (or restart) the proxy core",
      .flags = {Switch("system-proxy", "also point the OS proxy at Ostrel")},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "core",
      .verb = "stop",
      .summary = "stop the proxy core and restore the OS proxy if Ostrel set it",
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "tun",
      .verb = "on",
      .summary = "enhanced mode on: a virtual network interface takes every app's traffic, including apps that "
                 "ignore the system proxy (installs the Ostrel Helper first if needed)",
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "tun",
      .verb = "off",
      .summary = "enhanced mode off: back to the system proxy only",
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "sysproxy",
      .verb = "enable",
      .summary = "point the OS HTTP/HTTPS/SOCKS proxy at Ostrel (macOS, Windows)",
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "sysproxy",
      .verb = "disable",
      .summary = "turn the OS proxy off",
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "gateway",
      .verb = "on",
      .summary = "router mode: capture every device on the LAN interfaces (Linux router, daemon as root)",
      .flags = {Texts("interface", "LAN interface to capture; repeatable (default: the profile's, else br-lan)")},
      .dry_run = true,
      .example = "ostrel gateway on --dry-run",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "gateway",
      .verb = "off",
      .summary = "turn router mode off: LAN devices are no longer captured",
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

std::vector<Command> SettingsRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "settings",
      .verb = "show",
      .summary = "everyday settings: local proxy port, LAN access, test URL, DNS, launch at login, the app's accent "
                 "colour",
      .run = Get<api::Settings>(api::routes::kGetSettings),
  });
  r.push_back({
      .noun = "settings",
      .verb = "set",
      .summary = "change everyday settings (unset flags keep their value)",
      .flags =
          {
              Text("listen", "local HTTP+SOCKS proxy, e.g. 127.0.0.1:7890"),
              Text("browser-listen", "the browser extension's local address, e.g. 127.0.0.1:7891 (empty: none)"),
              Text("socks-listen",
                   "an extra SOCKS5-only port, e.g. 127.0.0.1:7892 ('' turns it off; open to the LAN with "
                   "--allow-lan, without a password)"),
              Text("http-listen",
                   "an extra HTTP-only port, e.g. 127.0.0.1:7893 ('' turns it off; open to the LAN with --allow-lan, "
                   "without a password)"),
              OnOff("ipv6",
                    "IPv6 (off: names resolve to IPv4 only and connections to public IPv6 are refused, never sent "
                    "around the proxy; desktop only)"),
              OneOf(Text("tun-stack", "enhanced mode's network stack"),
                    std::vector<std::string>{"system", "userspace", "mixed"}),
              Number("tun-mtu", "enhanced mode's interface MTU, 1280 to 9000 (0: the core's default)"),
              Texts("fake-ip-filter",
                    "a name that keeps its real answer while Fake IP is on: a domain, +.domain (with subdomains), "
                    ".domain (subdomains only), *.domain, geosite:<category> or rule-set:<name>; repeatable, the "
                    "values replace the list ('' clears it)"),
              OnOff("tun-strict-route",
                    "enhanced mode keeps traffic from going around the interface (off only to debug: DNS may leak)"),
              OneOf(Texts("quick-links-trusted",
                          "the kinds of ostrel:// link that still run without asking: a subset of the trusted ones, "
                          "or none (trust itself is given in the app, when a link asks)"),
                    TrustedLinkKinds()),
              OnOff("allow-lan", "let other devices use the proxy"),
              Text("test-url", "latency test URL"),
              Texts("dns-remote", "resolver for proxied traffic (repeatable)"),
              Texts("dns-direct", "resolver for direct traffic (repeatable; system = OS resolver)"),
              OnOff("tailscale-bypass", "opt-in tailnet/process bypass in enhanced mode"),
              OneOf(Text("log-level",
                         "the least important log lines kept (trace, debug, info, warn, error); takes effect at once, "
                         "connections stay up"),
                    LogLevels()),
              OnOff("launch-at-login", "start Ostrel when you log in (only when the Ostrel app runs)"),
              OnOff("menu-bar-speed", "speed next to the menu-bar icon (only when the Ostrel app runs)"),
              OnOff("launch-silently",
                    "opened at login, start in the tray (menu bar) without the window (only when the Ostrel app "
                    "runs)"),
              OnOff("lightweight-window",
                    "closing the window frees it, leaving the tray and the core; opening it builds it again (only "
                    "when the Ostrel app runs)"),
              OnOff("update-reminders",
                    "look for new Ostrel releases by itself and say when one is out (on by default); off, `ostrel "
                    "update check --force` and the app's Check button still look"),
              OneOf(Text("android-per-app",
                         "Ostrel for Android: off, include (only --android-app apps use the VPN) or exclude (they go "
                         "around it)"),
                    std::vector<std::string>{"off", "include", "exclude"}),
              Texts("android-app", "an Android package for the per-app VPN (repeatable; replaces the list)"),
              OneOf(Text("accent", "the accent colour of the app and the LAN web UI on this computer (default mist)"),
                    daemon::kAccents),
          },
      .dry_run = true,
      .example = "ostrel settings set --listen 127.0.0.1:7899",
      .examples = {"ostrel settings set --socks-listen 127.0.0.1:7892 --dry-run",
                   "ostrel settings set --http-listen ''"},
      .human = HumanChange,
  });
  r.push_back({
      .noun = "notification",
      .verb = "list",
      .summary = "recent notifications (plans expiring, enhanced mode failing, updates, line failovers, network "
                 "policies) and which kinds are on",
      .flags = {Number("since", "only those after this id", "0")},
  });
  r.push_back({
      .noun = "notification",
      .verb = "set",
      .summary = "turn kinds of notifications on or off (unset flags keep their value)",
      .flags =
          {
              OnOff("subscription", "a plan expiring, expired or running out of data"),
              OnOff("enhanced", "enhanced mode failed, or the Ostrel Helper stopped"),
              OnOff("update", "a newer Ostrel is out"),
              OnOff("failover", "an automatic group left a line that stopped answering"),
              OnOff("network", "a network policy took effect"),
              OnOff("temporary", "a temporary rule ended"),
              OnOff("modules", "a module has a newer version to look at"),
              OnOff("smart", "a smart group moved to a member that scores better"),
              OnOff("backup", "scheduled backups keep failing (said once, until one works)"),
          },
      .dry_run = true,
      .example = "ostrel notification set --failover --no-temporary",
  });
  return r;
}

std::vector<Command> UpdateRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "update",
      .verb = "check",
      .summary = "is a newer Ostrel released? (Ostrel also checks by itself every few hours)",
      .flags = {Switch("force", "ask GitHub now instead of using the last answer")},
  });
  r.push_back({
      .noun = "update",
      .verb = "dismiss",
      .summary = "stop reminding of a release (the app's new-version card); a later release reminds again",
      .flags = {Text("version", "the release, e.g. v0.4.0 (default: the latest); \"\" stops none")},
      .dry_run = true,
      .example = "ostrel update dismiss --version v0.4.0",
  });
  r.push_back({
      .noun = "update",
      .verb = "download",
      .summary = "download and verify the latest release without installing it (the app installs it on its next "
                 "update install or restart)",
  });
  r.push_back({
      .noun = "update",
      .verb = "install",
      .summary = "download the latest release, verify it, and let the app install it and restart (desktop app only)",
  });
  r.push_back({
      .noun = "update",
      .verb = "cancel",
      .summary = "stop the update download under way (its partial file is removed)",
  });
  return r;
}

}  // namespace

std::vector<Command> SwitchRows() {
  std::vector<Command> r = EngineRows();
  Append(r, SettingsRows());
  Append(r, UpdateRows());
  return r;
}

}  // namespace ostrel::cli::rows
