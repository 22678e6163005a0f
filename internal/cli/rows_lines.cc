// The rows of lines and groups: nodes, policy groups, subscriptions,
// overrides and the service-availability list.

#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/output.h"
#include "internal/cli/rows_build.h"
#include "internal/core/records.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::rows {

namespace {

// `sub set` and `sub preview` take the same flags; each row gets its copy.
std::vector<FlagSpec> SubscriptionEditFlags() {
  // A switch is either given or left out, so turning a setting off takes a switch of its own:
  // --no-flag beside --flag, --no-rename beside --rename. An empty --filter or --exclude is a real
  // value that clears the regex and has to stay distinct from a flag that was not given. Because
  // --rename replaces the current list, adding one rename means passing the old ones again in the
  // wanted order. Only the name is required, so a caller can change one setting alone.
  return {
      Need(Text("name", "subscription name")),
      Text("interval", "auto-update interval, e.g. 12h; 0 for manual"),
      Text("filter", "keep only nodes whose name matches this regex (\"\" for all)"),
      Text("exclude", "drop nodes whose name matches this regex (\"\" for none)"),
      Texts("rename",
            "rename nodes: PATTERN=>REPLACEMENT (regex; $1 for groups), in order; replaces the current renames"),
      Switch("no-rename", "remove all renames"),
      Switch("flag", "put the country's flag before node names"),
      Switch("no-flag", "stop adding flags"),
  };
}

// The verbs that print node credentials (list, share, export) hide them unless --secrets is given;
// a new verb that prints nodes should offer the same switch with the same default. The verbs that
// edit the profile's nodes (remove, nickname, via) set .dry_run and print through HumanChange,
// while regions and delays read stored results and set neither.
std::vector<Command> NodeRows() {
  // Every row is a designated initializer, which C++ accepts only while Command is an aggregate
  // and the members are named in the order it declares them. Giving Command a constructor, or
  // writing .example before .dry_run, stops the table from compiling. A member that a row leaves
  // out takes its default, so a verb that supports --dry-run has to say so.
  std::vector<Command> r;
  // The total counts matches before the limit cuts the list. If 45 airport nodes have JP in their
  // names, the example prints 20 of them, total says 45 and truncated tells that lines are
  // missing. A limit of 0 means no limit, not an empty list.
  r.push_back({
      .noun = "node",
      .verb = "list",
      .summary = "list nodes (secrets masked unless --secrets); --source, --q and --limit narrow a long list, and "
                 "total counts the matches",
      .flags =
          {
              Text("source", "only lines from here: manual (added by hand) or a subscription name"),
              Text("q", "only lines whose name contains this (any case)"),
              Number("limit", "at most this many lines (0: all); truncated says some were left out"),
              Switch("secrets", "include passwords and UUIDs"),
          },
      .example = "ostrel node list --source airport --q JP --limit 20",
  });
  // One node per call, hence Text and not Texts. The link printed without --secrets holds
  // placeholders, so it shows the node's shape but cannot be used to connect.
  r.push_back({
      .noun = "node",
      .verb = "share",
      .summary = "print a node's share link (secrets are placeholders unless --secrets)",
      .flags =
          {
              Need(Text("name", "node name")),
              Switch("secrets", "include the password, UUID or key: anyone with the link can use the node"),
          },
      .example = "ostrel node share --name \"HK 01\"",
  });
  // Here --name is repeatable and optional, and giving none exports every node, the opposite of
  // node remove, where a name is required. The format must be one of the three listed words, and
  // adding one means changing both the help text and the list passed to OneOf. Mode 0600 lets only
  // the file's owner read and write it, which matters once --secrets puts real credentials in it.
  r.push_back({
      .noun = "node",
      .verb = "export",
      .summary = "export nodes as Clash YAML, as outbounds of the proxy core's own JSON configuration, or as a "
                 "base64 link list; secrets are placeholders unless --secrets",
      .flags =
          {
              Need(OneOf(Text("format", "clash (Clash YAML), core (the proxy core's JSON outbounds) or links (a "
                                        "base64 link list)"),
                         std::vector<std::string>{"clash", "core", "links"})),
              Texts("name", "node to export (repeatable; default: every node)"),
              Switch("secrets", "include passwords, UUIDs and keys"),
              Text("output", "write the export to this file (mode 0600 with --secrets) instead of printing it"),
          },
      .dry_run = true,
      .example = "ostrel node export --format clash --output nodes.yaml",
  });
  // Share links carry credentials, so the example reads them from stdin
  // rather than the command line, where other local users can see them.
  r.push_back({
      .noun = "node",
      .verb = "import",
      .summary = "add nodes from share links (vless/vmess/ss/trojan/hy2/tuic), base64 lists or Clash YAML",
      .flags =
          {
              Text("text", "links or YAML inline; - reads them from stdin (keeps credentials off the command line)"),
              Text("file", "file to read, - for stdin"),
          },
      .dry_run = true,
      .example = "printf '%s\\n' \"$LINKS\" | ostrel node import --text -",
  });
  // Removing a node also removes the group and rule entries that name it, so nothing is left
  // pointing at a missing node. Groups follow the other policy: group remove refuses while
  // something still uses the group.
  r.push_back({
      .noun = "node",
      .verb = "remove",
      .summary = "remove profile nodes (and their group and rule references)",
      .flags = {Need(Texts("name", "node name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  // The default of 600 keeps measurements from the last ten minutes: one taken 9 minutes ago is
  // listed, one taken 11 minutes ago is not. As 0 lifts the age limit, the example shows
  // everything that was kept. Use node test for fresh numbers.
  r.push_back({
      .noun = "node",
      .verb = "delays",
      .summary = "the last latency measured for each node or group (node test, the window or the menu bar), with "
                 "when; does not measure",
      .flags = {Number("max-age",
                       "only measurements this many seconds old or newer; 0 for every one kept (Ostrel keeps the last "
                       "per node across restarts)",
                       "600")},
      .example = "ostrel node delays --max-age 0",
  });
  // With neither --name nor --group, every node is measured. The timeout is in milliseconds and
  // applies per node, so the default of 5000 gives each one five seconds and does not bound the
  // whole run.
  r.push_back({
      .noun = "node",
      .verb = "test",
      .summary = "measure latency through nodes or groups, fastest first",
      .flags =
          {
              Texts("name", "node or group (default: every node)"),
              Text("group", "test every member of this group"),
              Text("url", "test URL (default: profile test_url)"),
              Number("timeout-ms", "per-node timeout", "5000"),
          },
      .example = "ostrel node test --group Proxy",
  });
  // The nickname is for display; rules and other commands go on using the node name, so setting
  // one breaks no reference. The limit is in characters, not bytes: 台湾家宽 is 4 characters but 12
  // bytes in UTF-8. --nickname is not marked as needed because an empty one is how a nickname is
  // removed.
  r.push_back({
      .noun = "node",
      .verb = "nickname",
      .summary = "give a node a display name (empty --nickname removes it); rules keep using the node name",
      .flags =
          {
              Need(Text("name", "node name")),
              Text("nickname", "name to show, at most 40 characters"),
          },
      .dry_run = true,
      .example = "ostrel node nickname --name \"台湾HiNet[M][Trojan]\" --nickname 台湾家宽",
      .human = HumanChange,
  });
  // In the example, traffic goes from this computer to HK, from there to US Home and then to the
  // site, so the site sees the address of US Home. An empty --via is the request to unchain, which
  // is why only --name is required.
  r.push_back({
      .noun = "node",
      .verb = "via",
      .summary = "chain proxies: the node connects through another node or group (empty --via connects it directly)",
      .flags =
          {
              Need(Text("name", "node name")),
              Text("via", "node or group to connect through; empty removes the chain"),
          },
      .dry_run = true,
      .example = "ostrel node via --name \"US Home\" --via HK",
      .human = HumanChange,
  });
  // A dry run of this verb still downloads: it measures and reports, and leaves out just the
  // moving of groups. At about 1 MB per node, measuring 20 nodes costs some 20 MB with or without
  // --dry-run. Use --last to see results without traffic.
  r.push_back({
      .noun = "node",
      .verb = "speed",
      .summary = "measure download speed through the quickest nodes and move speed-picked groups (Auto, Auto <CC>) "
                 "to the fastest; about 1 MB per node (--dry-run measures and says where they would go)",
      .flags = {Switch("last", "show the last results without measuring")},
      .dry_run = true,
  });
  // This is the reading half of a pair: node locate fills the cache and this verb prints it, so a
  // node that was never located has no exit to show here.
  r.push_back({
      .noun = "node",
      .verb = "regions",
      .summary = "where each node's traffic exits, as measured earlier (node locate); reads the cache, measures "
                 "nothing",
      .flags = {Texts("name", "only these nodes (repeatable)")},
      .example = "ostrel node regions --name \"JP 01\"",
  });
  // A result younger than 24 hours is used again unless --force is given. The measurement goes
  // through the node itself, since the address in a node's settings can differ from the one its
  // traffic leaves from.
  r.push_back({
      .noun = "node",
      .verb = "locate",
      .summary = "measure where each node's traffic exits (country and city of its real exit IP), through the node; "
                 "cached 24 h",
      .flags =
          {
              Texts("name", "node name (default: every node)"),
              Switch("force", "measure again even if a recent result exists"),
          },
  });
  // Two ages decide whether a service is asked again. A result 7 hours old is too old to reuse, so
  // it is asked. One 3 hours old is reused, unless --force is given. One 5 minutes old is reused
  // even with --force. The check outlives this command, so interrupting the command does not end
  // it; unlock cancel does. Unlike node speed, a dry run here sends nothing to the services.
  r.push_back({
      .noun = "node",
      .verb = "unlock",
      .summary = "check whether services (Netflix, Disney+, YouTube Premium, ChatGPT, Claude, Gemini) work through "
                 "lines, and in which region: asks those services through each line, spaced out; results are reused "
                 "for 6 h. Needs Ostrel on; at most 100 lines and 10 minutes per check. The check goes on if this "
                 "command is stopped (`ostrel unlock cancel` stops it); --dry-run says what would be asked and what "
                 "comes from the cache, asking nothing",
      .flags =
          {
              Texts("node", "line to check (repeatable; default: every line)"),
              Text("group", "check this group's lines instead"),
              Texts("target",
                    "service id from `ostrel unlock list`, e.g. netflix (repeatable; default: every service)"),
              Switch("force", "ask again results younger than 6 h (not those of the last 10 minutes)"),
          },
      .dry_run = true,
      .example = "ostrel node unlock --node \"JP 01\" --target netflix",
  });
  return r;
}

// Node names and group names can stand in the same places: a group may list other groups as
// members, and a node may be chained through a group. That is why removing a group is refused
// while it is in use, and why the help texts here say "node, group or DIRECT" and not just "node".
std::vector<Command> GroupRows() {
  std::vector<Command> r;
  // The reply is read as a typed list of core::GroupState, where sub list takes a generic
  // tree::Tree. Changes to that struct therefore reach this command directly.
  r.push_back({
      .noun = "group",
      .verb = "list",
      .summary = "list policy groups with their members and current choice",
      .run = Get<api::List<core::GroupState>>(api::routes::kGetGroups),
  });
  // Since set replaces a group of the same name, members have to be given in full, not as
  // additions. Several flags matter only for some types: --strategy for load-balance, --timeout
  // for fallback and smart, and --filter only together with --use. The 5000 ms for --timeout
  // stands in the help text alone; no default is passed to Number, so the row itself does not fill
  // one in. In the example, --proxies hk-01,jp-01 names two members.
  r.push_back({
      .noun = "group",
      .verb = "set",
      .summary = "add a policy group or replace the one with this name: select, url-test (fastest), fallback, "
                 "load-balance or smart (best recent results); saves a recovery point first",
      .flags =
          {
              Need(Text("name", "group name")),
              Need(OneOf(Text("type", "select, url-test, fallback, load-balance or smart"),
                         std::vector<std::string>{"select", "url-test", "fallback", "load-balance", "smart"})),
              Texts("proxies", "members: nodes, groups, DIRECT or REJECT (repeat or comma-separate)"),
              Texts("use", "add every node of these subscriptions"),
              Text("filter", "with --use: keep only nodes whose name matches this regex"),
              Switch("include-all", "add every node"),
              Text("country", "add every node that exits in this country (ISO code, as measured)"),
              OneOf(Text("strategy", "load-balance: round-robin (default) or consistent-hashing"),
                    std::vector<std::string>{"round-robin", "consistent-hashing"}),
              Text("url", "url-test, fallback, load-balance, smart: health check URL"),
              Text("interval", "health check interval, e.g. 5m"),
              Number("timeout", "fallback, smart: milliseconds one health check may take (default 5000)"),
          },
      .dry_run = true,
      .example = "ostrel group set --name Balance --type load-balance --proxies hk-01,jp-01 --strategy "
                 "consistent-hashing",
      .human = HumanChange,
  });
  // The port picks the method: chat.site.test:443 is timed by a TLS handshake, while port 80 has
  // no TLS to shake hands over, so the answer to an HTTP HEAD is timed. Because nothing is
  // recorded, a probe does not influence which member the group uses later.
  r.push_back({
      .noun = "group",
      .verb = "probe",
      .summary = "for one site, time a TLS handshake through every member of a smart (Auto) group, next to the "
                 "member Auto uses for it now and why; records nothing",
      .flags =
          {
              Need(Text("group", "a smart group")),
              Need(Text("dest", "host:port (port 80: an HTTP HEAD answer is timed instead)")),
          },
      .dry_run = true,
      .example = "ostrel group probe --group Auto --dest chat.site.test:443",
      .examples = {"ostrel group probe --group Auto --dest chat.site.test:443 --dry-run"},
  });
  // The refusal lists what still uses the group, so those users can be changed first and the
  // command run again. A rule whose policy had vanished would have nowhere to send its traffic.
  r.push_back({
      .noun = "group",
      .verb = "remove",
      .summary = "remove a policy group; refused, listing them, while other groups, chains, rules or network "
                 "policies still use it",
      .flags = {Need(Text("name", "group name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  // This applies to groups of type select, where the user makes the choice. The choice is live and
  // persisted, so it takes effect at once and survives a restart.
  r.push_back({
      .noun = "group",
      .verb = "select",
      .summary = "pick the member a select group uses (live, persisted)",
      .flags =
          {
              Need(Text("group", "group name")),
              Need(Text("member", "node, group or DIRECT")),
          },
      .dry_run = true,
      .example = "ostrel group select --group Proxy --member \"HK 01\"",
      .human = HumanChange,
  });
  return r;
}

// Each row carries an alias that spells out the noun, such as "subscription list" for "sub list".
// An alias is the whole noun and verb in one string, so a new verb needs its own entry before the
// long form works for it.
std::vector<Command> SubscriptionRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "sub",
      .verb = "list",
      .summary = "list subscriptions: nodes, data used and left, expiry, last update and errors (URLs masked)",
      .run = Get<tree::Tree>(api::routes::kGetSubscriptions),
      .aliases = {"subscription list"},
  });
  // In the example, the rename pattern ^【.*?】 has an empty replacement, so 【VIP】HK 01 becomes HK
  // 01. The match is lazy and anchored: 【A】【B】HK loses just 【A】. The exclude regex drops names
  // containing either of its two words. Renaming keeps a node's place in groups, rules and
  // selections, so no references need repair afterwards.
  r.push_back({
      .noun = "sub",
      .verb = "set",
      .summary = "change a subscription: update interval, filter/exclude regexes, renames and flags; nodes renamed "
                 "keep their place in groups, rules and selections",
      .flags = SubscriptionEditFlags(),
      .dry_run = true,
      .example = "ostrel sub set --name airport --exclude \"剩余|到期\" --rename \"^【.*?】=>\" --flag",
      .human = HumanChange,
      .aliases = {"subscription set"},
  });
  // It takes the flags of sub set, so a trial can be repeated as a real change by swapping the
  // verb. It works on cached nodes and saves nothing, hence no .dry_run. The example's filter
  // keeps 香港 01 and 日本 02 and drops 新加坡 03.
  r.push_back({
      .noun = "sub",
      .verb = "preview",
      .summary = "show how a change to filter, exclude, renames or flags would name and filter the cached nodes, "
                 "without saving",
      .flags = SubscriptionEditFlags(),
      .example = "ostrel sub preview --name airport --filter \"港|日本\"",
      .aliases = {"subscription preview"},
  });
  // Either --url or --url-file must be given, which Need cannot express for one flag alone, so the
  // help text carries the condition. The example pipes the address in, as it often holds a token.
  // The doubled backslash in the C++ string gives the shell \n, and passing the address through %s
  // keeps printf from reading its percent escapes as format directives.
  r.push_back({
      .noun = "sub",
      .verb = "add",
      .summary = "add a subscription (fetched right away unless --no-update)",
      .flags =
          {
              Need(Text("name", "subscription name")),
              Text("url", "subscription URL (base64 links or Clash YAML); - reads it from stdin; required unless "
                          "--url-file"),
              URLFileFlag(),
              Text("filter", "keep nodes whose name matches this regex"),
              Text("interval",
                   "auto-update interval, e.g. 12h (default: the provider's suggestion, else 24h; 0 for manual)"),
              Text("group", "add its nodes to this group (created as select)"),
              Switch("no-update", "do not fetch now"),
          },
      .dry_run = true,
      .example = "printf '%s\\n' \"$SUB_URL\" | ostrel sub add --name airport --url - --group Proxy",
      .human = HumanChange,
      .aliases = {"subscription add"},
  });
  r.push_back({
      .noun = "sub",
      .verb = "update",
      .summary = "fetch subscriptions now (all when no --name)",
      .flags = {Texts("name", "subscription name")},
      .aliases = {"subscription update"},
  });
  // The words manual and all share this flag with real subscription names, so they have to be read
  // as special values. The choice narrows what the main group and its automatic group pick from;
  // it does not remove the other subscriptions.
  r.push_back({
      .noun = "sub",
      .verb = "use",
      .summary = "set the current subscription: the main group and its automatic group pick only from its lines "
                 "(manual: the lines added by hand; all: every line)",
      .flags = {Need(Text("name", "subscription name, manual or all"))},
      .dry_run = true,
      .example = "ostrel sub use --name airport",
      .human = HumanChange,
      .aliases = {"subscription use"},
  });
  r.push_back({
      .noun = "sub",
      .verb = "remove",
      .summary = "remove subscriptions",
      .flags = {Need(Texts("name", "subscription name"))},
      .dry_run = true,
      .human = HumanChange,
      .aliases = {"subscription remove"},
  });
  return r;
}

// Overrides are kept apart from the nodes, groups and rules they change, which is how they survive
// a subscription update or an import. Their order matters, because they apply one after the other.
std::vector<Command> OverrideRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "override",
      .verb = "list",
      .summary = "list overrides (your changes to subscription nodes, groups and rules, kept through updates and "
                 "imports): scope, on/off, warnings",
      .flags = {Switch("secrets", "include the secrets of nodes overrides add, and header values")},
  });
  // The name is optional here because an override read from --file can bring its own. With own
  // rules A, MATCH, a prepended P and an appended Q, the result is P, A, Q, MATCH: Q goes before
  // MATCH because nothing after a catch-all rule is ever reached. Commas belong to a rule line, so
  // PROCESS-NAME,Zoom,DIRECT is one value, unlike the comma-separated members of group set.
  r.push_back({
      .noun = "override",
      .verb = "set",
      .summary = "add an override, or replace the one with this name; --file takes one override in YAML (name, "
                 "scope, nodes, groups, rules), the flags build a simple one. Saves a recovery point first; shows "
                 "what changes",
      .flags =
          {
              Text("file", "one override in YAML or JSON ('-' for stdin)"),
              Text("name", "override name (with the flags below, or to rename what --file has)"),
              Text("scope", "all (default) or subscription:<name>"),
              Texts("rule-prepend", "rules before your own (repeatable)"),
              Texts("rule-append", "rules before the final MATCH (repeatable)"),
              Texts("rule-delete", "rules of yours to remove, whole lines (repeatable)"),
              Texts("node-remove", "regular expressions on node names to remove (repeatable)"),
          },
      .dry_run = true,
      .example = "ostrel override set --name Mine --rule-prepend \"PROCESS-NAME,Zoom,DIRECT\" --dry-run",
  });
  r.push_back({
      .noun = "override",
      .verb = "enable",
      .summary = "switch an override on",
      .flags = {Need(Text("name", "override name"))},
      .dry_run = true,
  });
  r.push_back({
      .noun = "override",
      .verb = "disable",
      .summary = "switch an override off (it is kept)",
      .flags = {Need(Text("name", "override name"))},
      .dry_run = true,
  });
  r.push_back({
      .noun = "override",
      .verb = "remove",
      .summary = "remove an override",
      .flags = {Need(Text("name", "override name"))},
      .dry_run = true,
  });
  r.push_back({
      .noun = "override",
      .verb = "move",
      .summary = "put an override at another position (overrides apply in order, the first first)",
      .flags =
          {
              Need(Text("name", "override name")),
              Need(Number("to", "new position, 0 for first")),
          },
      .dry_run = true,
  });
  // The whole file becomes one override, named after the file unless --name is given. Importing
  // the same file twice therefore replaces the first result and does not add a second copy.
  r.push_back({
      .noun = "override",
      .verb = "import-cvr",
      .summary = "turn a Clash Verge Rev override file (rules, proxies or proxy-groups sequence file, or a Merge "
                 "file) into one override; lists what it skips and why. Saves a recovery point first; preview with "
                 "--dry-run",
      .flags =
          {
              Need(Text("file", "the CVR file ('-' for stdin)")),
              Text("kind", "rules, proxies, groups or merge (default: told from the file)"),
              Text("name", "override name (default: the file name; an override with this name is replaced)"),
              Text("scope", "all (default) or subscription:<name>"),
          },
      .dry_run = true,
      .example = "ostrel override import-cvr --file Rules.yaml --kind rules --dry-run",
  });
  return r;
}

// These verbs manage the service check, and node unlock starts it. They are separate so that
// results can be read, or a running check stopped, without asking any service.
std::vector<Command> UnlockRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "unlock",
      .verb = "list",
      .summary = "the services Ostrel can check, the list in use, and each line's last results (checks nothing; "
                 "node unlock checks)",
      .flags = {Texts("node", "only these lines' results (repeatable)")},
      .example = "ostrel unlock list --node \"JP 01\"",
  });
  // It reaches a check started by another command, which may already have ended. Services not yet
  // checked leave no result behind.
  r.push_back({
      .noun = "unlock",
      .verb = "cancel",
      .summary = "stop the service check under way (node unlock); what it has not checked yet is not kept",
  });
  // A refused download leaves the list in use untouched, so a failed update never leaves the check
  // without services. With no --url, the address used last is tried first, so a custom address
  // sticks for later updates.
  r.push_back({
      .noun = "unlock",
      .verb = "update",
      .summary = "download a newer list of services to check (default: the address used last, else Ostrel's own "
                 "list on GitHub; https only); a list that breaks the limits is refused and the one in use stays",
      .flags = {Text("url", "https address of a list in Ostrel's format")},
      .dry_run = true,
      .example = "ostrel unlock update --dry-run",
  });
  return r;
}

}  // namespace

// This is the one function here that other files can call; the builders above have internal
// linkage. A new builder has to be appended here, or its commands do not exist for the program.
// Rows keep the order of these calls: nodes first, the unlock verbs last.
std::vector<Command> LineRows() {
  std::vector<Command> r = NodeRows();
  Append(r, GroupRows());
  Append(r, SubscriptionRows());
  Append(r, OverrideRows());
  Append(r, UnlockRows());
  return r;
}

}  // namespace ostrel::cli::rows
