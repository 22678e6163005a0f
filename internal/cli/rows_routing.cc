// The rows of where traffic goes: the outbound mode, site routes, rules,
// rule lists and rule sets, route explanations, temporary rules, modules,
// network policies, listeners, sub-rule tables and DNS.

#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/output.h"
#include "internal/cli/rows_build.h"
#include "internal/profile/choices.h"
#include "internal/route/sites.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::rows {

namespace {

// Reading the ids from route::kSiteCategories makes a new category valid for site route without a
// second list to extend. The help text of --category names the categories by hand, so it does need
// the new word. The keys keep the table's order.
std::vector<std::string> SiteCategoryKeys() {
  std::vector<std::string> keys;
  for (const route::SiteCategory& c : route::kSiteCategories) keys.emplace_back(c.id);
  return keys;
}

// Shared by the commands that can make a temporary change, next to TempUntil: one takes a length
// of time, the other an end. rule add calls its length flag --ttl and has its own wording, so a
// change here does not reach it.
FlagSpec TempFor() {
  return Text("for", "temporary: for how long (30m, 2h, 1d); undone by itself, without changing your rules");
}

// An RFC 3339 time carries its offset from UTC, so the end does not depend on this computer's time
// zone: 23:59 at +08:00 is 15:59 UTC.
FlagSpec TempUntil() { return Text("until", "temporary: until this time (RFC 3339, e.g. 2026-12-01T23:59:00+08:00)"); }

// Rules are tried from the top and the first match wins, which is what the index and position
// flags below are about. Indexes start at 0 and come from rule list; adding, moving or removing a
// rule shifts those after it, so an index from an older listing may name another rule.
std::vector<Command> SiteAndRuleRows() {
  std::vector<Command> r;
  // The allowed words come from profile::kModes, which netpolicy set uses too, so both commands
  // accept the same modes. The help text repeats them by hand.
  r.push_back({
      .noun = "mode",
      .verb = "set",
      .summary = "switch outbound mode",
      .flags = {Need(OneOf(Text("mode", "rule, global or direct"), profile::kModes))},
      .dry_run = true,
      .example = "ostrel mode set --mode global",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "site",
      .verb = "check",
      .summary = "can Google, YouTube, ChatGPT, GitHub, Netflix, Baidu be opened through Ostrel right now",
  });
  r.push_back({
      .noun = "site",
      .verb = "list",
      .summary = "how kinds of sites (AI, streaming, ...), your own sites, rule lists and everything else are routed",
      .run = Get<tree::Tree>(api::routes::kGetSites),
  });
  // The four targets (--category, --domain, --list, --final) exclude each other, and none can be
  // marked as needed alone; only --via is required. --domain site.test also covers chat.site.test,
  // while adding --exact limits it to site.test itself. The value off removes the rule, which
  // differs from direct: direct is a rule that sends the traffic out without a proxy.
  r.push_back({
      .noun = "site",
      .verb = "route",
      .summary = "set how a category, a site, a rule list or everything else goes (one of --category, --domain, "
                 "--list, --final)",
      .flags =
          {
              OneOf(Text("category", "ai, google, streaming, social, telegram, github, microsoft, apple, games, ads "
                                     "or cn"),
                    SiteCategoryKeys()),
              Text("domain", "a site by its domain (its subdomains too), or a URL pasted from the browser"),
              Switch("exact", "with --domain: only this exact name, not subdomains"),
              Text("list", "a rule list name from `ostrel site list`"),
              Switch("final", "everything no other rule matches"),
              Need(Text("via", "proxy (home page choice), auto, a country code such as US, node:<name>, direct, "
                               "reject, or off (remove the rule)")),
              TempFor(),
              TempUntil(),
          },
      .dry_run = true,
      .example = "ostrel site route --category ai --via US",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "rule",
      .verb = "list",
      .summary = "list rules in match order",
      .run = Get<tree::Tree>(api::routes::kGetRules),
  });
  // The output also names the policies and rule sets that exist now, so it gives the words rule
  // add and rule set can use in this profile.
  r.push_back({
      .noun = "rule",
      .verb = "types",
      .summary = "list rule types, and the policies and rule sets rules can name",
      .run = Get<tree::Tree>(api::routes::kGetRulesTypes),
  });
  // With --index, the text is judged as a replacement for that rule; the default of -1 is no valid
  // index and stands for a new rule. The example needs its single quotes, as parentheses are shell
  // syntax. It rejects UDP to site.test and its subdomains, while TCP to them does not match and
  // goes on to later rules.
  r.push_back({
      .noun = "rule",
      .verb = "check",
      .summary = "check a rule's syntax, policy and rule sets without saving it",
      .flags =
          {
              Need(Text("rule", "rule text, e.g. DOMAIN-SUFFIX,site.test,Proxy")),
              Number("index", "check it as a replacement for this rule", "-1"),
          },
      .example = "ostrel rule check --rule 'AND,((DOMAIN-SUFFIX,site.test),(NETWORK,udp)),REJECT'",
  });
  // The default of -1 lets a missing --index be told apart from --index 0, the first rule; a
  // default of 0 would turn a forgotten flag into a change of that rule. The final MATCH can
  // change its policy but must stay a MATCH, because it catches what no other rule does.
  r.push_back({
      .noun = "rule",
      .verb = "set",
      .summary = "replace the rule at an index (the final MATCH rule can change its policy)",
      .flags =
          {
              Number("index", "rule index from `ostrel rule list`", "-1"),
              Need(Text("rule", "new rule text")),
          },
      .dry_run = true,
      .example = "ostrel rule set --index 3 --rule DOMAIN-SUFFIX,site.test,US",
      .human = HumanChange,
  });
  // Here -1 is a real value and means just before MATCH, unlike in the neighbouring rows, where it
  // stands for a flag not given. The default of 0 puts the rule on top, after device rules, so it
  // beats the existing ones. With --ttl or --until the rule goes before your own rules and ends by
  // itself.
  r.push_back({
      .noun = "rule",
      .verb = "add",
      .summary = "insert a rule (default: top, after device rules, so it wins)",
      .flags =
          {
              Need(Text("rule", "TYPE,VALUE,POLICY e.g. PROCESS-NAME,Cursor,US")),
              Number("position", "index to insert at; -1 = just before MATCH", "0"),
              Text("ttl", "temporary: for how long (30m, 2h, 1d); goes before your rules and is undone by itself"),
              Text("until", "temporary: until this time (RFC 3339)"),
          },
      .dry_run = true,
      .example = "ostrel rule add --rule DOMAIN-SUFFIX,site.test,US --ttl 2h",
      .human = HumanChange,
  });
  // Moving shifts the rules in between: in the example, the rule at 5 becomes the first and the
  // old 0 to 4 become 1 to 5. Order decides which rule wins, so a move can change routing without
  // any rule's text changing. Both defaults are -1, so a missing end is not taken for 0.
  r.push_back({
      .noun = "rule",
      .verb = "move",
      .summary = "reorder rules: earlier rules win",
      .flags =
          {
              Number("from", "current index (from `ostrel rule list`)", "-1"),
              Number("to", "new index", "-1"),
          },
      .dry_run = true,
      .example = "ostrel rule move --from 5 --to 0",
      .human = HumanChange,
  });
  // Either flag names the rule, so neither is marked as needed. The text stays right when other
  // rules move, which an index does not.
  r.push_back({
      .noun = "rule",
      .verb = "remove",
      .summary = "remove a rule by its text or index",
      .flags =
          {
              Text("rule", "exact rule text"),
              Number("index", "rule index from `ostrel rule list`", "-1"),
          },
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

// Two nouns meet here. A rulelist is a list the user subscribed to, along with the rules that
// route its matches. A ruleset is anything downloaded for matching, which covers those lists and
// also the GeoIP and GeoSite data.
std::vector<Command> ListRows() {
  std::vector<Command> r;
  // --via has a real default, proxy, so a list added with an address alone already routes its
  // matches. The 24h for --interval is in the help text only, and the row passes no default for
  // it. As in sub add, the address comes from --url or --url-file.
  r.push_back({
      .noun = "rulelist",
      .verb = "add",
      .summary = "subscribe to a rule list (a Surge RULE-SET or DOMAIN-SET list, a Clash rule-provider, or a rule "
                 "set in the proxy core's own format); it updates daily",
      .flags =
          {
              Text("url", "the list's address; - reads it from stdin; required unless --url-file"),
              URLFileFlag(),
              Text("name", "default: taken from the address"),
              Text("via", "where matches go: proxy, auto, a country code, node:<name>, direct or reject", "proxy"),
              Text("interval", "how often to update, e.g. 12h (default 24h)"),
          },
      .dry_run = true,
      .example = "ostrel rulelist add --url https://lists.site.test/ai.list --via US",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "rulelist",
      .verb = "update",
      .summary = "download rule lists now (all when no --name)",
      .flags = {Texts("name", "rule list name")},
  });
  // The rules that use a list go with it, since a rule pointing at a list that is gone could no
  // longer match.
  r.push_back({
      .noun = "rulelist",
      .verb = "remove",
      .summary = "remove rule lists and their rules",
      .flags = {Need(Texts("name", "rule list name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "ruleset",
      .verb = "list",
      .summary = "rule sets and GeoIP/GeoSite data Ostrel downloads: source, last update, size, last error",
  });
  // Names follow the kind of data: a rule list's own name, AS and a number, or geoip- and geosite-
  // with a country or category, as in geoip-cn. A failed download keeps the earlier copy, so rules
  // continue to match on older data.
  r.push_back({
      .noun = "ruleset",
      .verb = "update",
      .summary = "download rule sets and GeoIP/GeoSite data now (all when no --name); a failed download keeps the "
                 "copy from before",
      .flags = {Texts("name",
                      "a name from `ostrel ruleset list`: a rule list, AS<number>, geoip-<country> or "
                      "geosite-<category>")},
      .dry_run = true,
      .example = "ostrel ruleset update --name geoip-cn --dry-run",
  });
  // Only the host is required; each further flag describes more of the request, and rules on a
  // detail left out cannot be judged from it. A domain has no address for IP rules to compare:
  // --resolve asks the system resolver for one, while --ip supplies the answer and makes the
  // lookup unnecessary. Use --verbose to see the rules passed over before the one that matched.
  r.push_back({
      .noun = "route",
      .verb = "explain",
      .summary = "show which rule, group and node a request would use, and why",
      .flags =
          {
              Need(Text("host", "domain or IP")),
              Number("port", "destination port"),
              Number("src-port", "client source port"),
              Text("protocol", "sniffed HTTP, HTTPS (TLS) or QUIC"),
              OneOf(Text("network", "tcp or udp"), std::vector<std::string>{"tcp", "udp"}),
              Text("process", "process name or path"),
              Text("user", "browser-profile proxy username"),
              Text("listener", "the listener the request comes in on (default: the main port)"),
              Number("in-port", "the local port the request comes in on (a listener's or Ostrel's own)"),
              Texts("ip", "resolved IP of host (instead of --resolve)"),
              Switch("resolve", "resolve host with the system resolver for IP rules"),
              Switch("verbose", "show every rule checked"),
          },
      .example = "ostrel route explain --host api.site.test --process Cursor",
  });
  r.push_back({
      .noun = "temp",
      .verb = "list",
      .summary = "temporary rules in force (made with --for, --ttl or --until), the soonest to end first",
      .run = Get<tree::Tree>(api::routes::kGetTemporary),
  });
  // The new end counts from now, not from the old end. At 14:00, for a rule that ends at 14:30,
  // --for 1h sets the end to 15:00, not 15:30, so the same command can also shorten a rule's life.
  // One of --for and --until is enough, hence only --id is required.
  r.push_back({
      .noun = "temp",
      .verb = "extend",
      .summary = "change when a temporary rule ends",
      .flags =
          {
              Need(Text("id", "from `ostrel temp list`")),
              Text("for", "from now: 30m, 2h, 1d"),
              Text("until", "or until this time (RFC 3339)"),
          },
      .dry_run = true,
      .example = "ostrel temp extend --id 3f2a9c01 --for 1h",
      .human = HumanChange,
  });
  // This ends the rule before its time. Temporary rules are kept apart from your own, so your
  // rules are as they were once it is gone.
  r.push_back({
      .noun = "temp",
      .verb = "remove",
      .summary = "end a temporary rule now",
      .flags = {Need(Text("id", "from `ostrel temp list`"))},
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

// Adding or updating a module takes two steps: add and update show what would change and print a
// preview id, and apply carries out that preview. --yes does both at once. Of these three, only
// apply prints through HumanChange, as the other two have a preview to show.
std::vector<Command> ModuleRows() {
  std::vector<Command> r;
  // Addresses are masked by default because a token can be part of one. The order printed is the
  // order in which modules apply.
  r.push_back({
      .noun = "module",
      .verb = "list",
      .summary = "modules: rule sets switched on and off as a whole, in the order they apply (addresses masked "
                 "unless --secrets)",
      .flags = {Switch("secrets", "show the full addresses (they may carry a token)")},
  });
  // The module comes from --url, --url-file or --file, so none of them is marked as needed. A
  // policy named in the module may not exist in this profile; --via says where such rules go, with
  // proxy when it is not given. Only a module read from an address can be checked for newer
  // versions, so --interval means nothing for a file.
  r.push_back({
      .noun = "module",
      .verb = "add",
      .summary = "read a module (a Surge .sgmodule or Ostrel's YAML) and show what it would do; it is added only "
                 "with --yes or `ostrel module apply`",
      .flags =
          {
              Text("url", "https address; checked for newer versions on --interval; - reads it from stdin"),
              URLFileFlag(),
              Text("file", "a module file (- for stdin)"),
              Text("name", "name it (default: the module's own)"),
              Text("via", "where rules with a policy Ostrel lacks go: proxy (default, the home page choice), auto, a "
                          "country code, node:<name>, direct"),
              Text("interval", "how often an address is checked (default 24h; at least 1h)"),
              Switch("yes", "add it right after showing the preview"),
          },
      .dry_run = true,
      .example = "ostrel module add --file block-ads.sgmodule",
  });
  // The id ties the change to what was shown, so the user applies the content they saw and not
  // whatever the address serves by then.
  r.push_back({
      .noun = "module",
      .verb = "apply",
      .summary = "add or update a module as previewed (`ostrel module add` or `ostrel module update` print the "
                 "preview id)",
      .flags = {Need(Text("preview", "the preview id"))},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "module",
      .verb = "update",
      .summary = "read a module's address now and show what a newer version changes; it is used only with --yes or "
                 "`ostrel module apply`",
      .flags =
          {
              Need(Text("name", "from `ostrel module list`")),
              Switch("yes", "apply the newer version right after showing what changes"),
          },
      .dry_run = true,
  });
  // Enabling and disabling act on all of a module's rules together and keep its settings, so a
  // module can be switched off for a while without adding it again.
  r.push_back({
      .noun = "module",
      .verb = "enable",
      .summary = "turn a module on",
      .flags = {Need(Text("name", "from `ostrel module list`"))},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "module",
      .verb = "disable",
      .summary = "turn a module off; its rules stop applying",
      .flags = {Need(Text("name", "from `ostrel module list`"))},
      .dry_run = true,
      .human = HumanChange,
  });
  // The default of -1 means the position was not given; 0 is a real place, the first, and would
  // otherwise move the module on every call that changes just --via or --interval.
  r.push_back({
      .noun = "module",
      .verb = "set",
      .summary = "change where a module's unknown policies go, how often it is checked, or its place in the list",
      .flags =
          {
              Need(Text("name", "from `ostrel module list`")),
              Text("via", "proxy, auto, a country code, node:<name>, direct"),
              Text("interval", "how often its address is checked (12h, 1d)"),
              Number("position", "its place, 0 = first (applies first)", "-1"),
          },
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "module",
      .verb = "remove",
      .summary = "remove a module and its rules",
      .flags = {Need(Text("name", "from `ostrel module list`"))},
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

// These commands are about where a connection comes from: the network this computer is on, the
// local port it arrives at, and the rule table that port uses. Listeners refer to sub-rule tables
// by name, so a table has to outlive the listeners that use it.
std::vector<Command> NetworkRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "netpolicy",
      .verb = "set",
      .summary = "add or replace a network policy: on matching networks, use this mode and/or these lines (not saved "
                 "as your own choice; leaving the network restores yours)",
      .flags =
          {
              Need(Text("name", "policy name, e.g. Home")),
              Switch("here", "match this network's router (needs no Location permission)"),
              Texts("router", "router (gateway) MAC, e.g. a4:2b:b0:01:02:03"),
              Texts("gateway", "gateway IP, e.g. 192.168.1.1"),
              Texts("cidr", "this computer's address is in this range, e.g. 10.20.0.0/16"),
              Texts("ssid", "Wi-Fi name (* and ? wildcards); macOS 14+ needs Location permission to read it"),
              OneOf(Texts("type", "wifi, ethernet or other"), std::vector<std::string>{"wifi", "ethernet", "other"}),
              OneOf(Text("mode", "rule, global or direct"), profile::kModes),
              Texts("select", "Group=Member, e.g. Proxy=hk-03"),
          },
      .dry_run = true,
      .example = "ostrel netpolicy set --name Home --here --mode direct",
      .human = HumanChange,
      .aliases = {"network-policy set"},
  });
  r.push_back({
      .noun = "netpolicy",
      .verb = "remove",
      .summary = "delete a network policy",
      .flags = {Need(Text("name", "policy name"))},
      .dry_run = true,
      .human = HumanChange,
      .aliases = {"network-policy remove"},
  });
  r.push_back({
      .noun = "listener",
      .verb = "list",
      .summary = "list listeners (extra local proxy ports with their own rules or policy); passwords hidden",
      .flags = {Switch("secrets", "include the users' passwords")},
  });
  // A password on the command line is visible to other local users: it
  // comes from stdin or a file only.
  r.push_back({
      .noun = "listener",
      .verb = "add",
      .summary = "add a listener, or replace the one with this name: a local port (mixed, socks or http) whose "
                 "connections use a sub-rule table (--rules), one policy (--policy) or, with neither, the main rules; "
                 "saves a recovery point first",
      .flags =
          {
              Need(Text("name", "listener name (letters, digits, - or _); IN-NAME rules use it")),
              OneOf(Text("type", "mixed (HTTP and SOCKS5), socks or http", "mixed"), profile::kListenerTypes),
              Need(Text("listen",
                        "address:port; 127.0.0.1:7920 for this computer, 0.0.0.0:7920 to let other devices use it")),
              Text("rules", "a sub-rule table (sub_rules in the profile); without a MATCH it falls back to the main "
                            "rules"),
              Text("policy", "send every connection to this node, group, DIRECT or REJECT"),
              Text("user", "ask for this username (with --password)"),
              Text("password", "the user's password: - reads it from the first line of stdin (never on the command "
                               "line)"),
              Text("password-file", "read the user's password from this file's first line"),
          },
      .dry_run = true,
      .example = "ostrel listener add --name work --listen 127.0.0.1:7920 --rules work",
      .examples = {"printf '%s\\n' \"$PW\" | ostrel listener add --name game --type socks --listen 0.0.0.0:7921 "
                   "--policy Auto --user player --password - --dry-run"},
      .human = HumanChange,
  });
  // IN-NAME rules refer to a listener by its name, so removing one they still use would leave
  // rules that cannot match. Those rules have to go first.
  r.push_back({
      .noun = "listener",
      .verb = "remove",
      .summary = "remove a listener; refused, listing them, while IN-NAME rules still name it",
      .flags = {Need(Text("name", "listener name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "subrule",
      .verb = "list",
      .summary = "list sub-rule tables (named rule tables that listeners and SUB-RULE rules use) with their rules "
                 "and users",
      .run = Get<tree::Tree>(api::routes::kGetSubRules),
  });
  // The example's table ends in MATCH,Proxy, so it decides everything: corp.test and its
  // subdomains go direct, the rest through Proxy. Without that last line, the rest would fall back
  // to the main rules. Repeated --rule flags keep their order, which matters as the first match
  // wins. Replacing swaps the whole table, so pass the lines to keep as well.
  r.push_back({
      .noun = "subrule",
      .verb = "set",
      .summary = "add a sub-rule table or replace its rules (in the syntax of rules; without a final MATCH, what it "
                 "does not match falls back to the main rules); saves a recovery point first",
      .flags =
          {
              Need(Text("name", "table name (letters, digits, - or _)")),
              Texts("rule", "a rule line, in order (repeatable)"),
              Text("file", "rule lines, one per line (- for stdin); instead of --rule"),
          },
      .dry_run = true,
      .example = "ostrel subrule set --name work --rule DOMAIN-SUFFIX,corp.test,DIRECT --rule MATCH,Proxy --dry-run",
      .examples = {"ostrel subrule set --name work --file work-rules.txt"},
      .human = HumanChange,
  });
  // Listeners and SUB-RULE rules both name tables, so either kind of use blocks the removal and is
  // listed in the refusal.
  r.push_back({
      .noun = "subrule",
      .verb = "remove",
      .summary = "remove a sub-rule table; refused, listing them, while listeners or SUB-RULE rules still use it",
      .flags = {Need(Text("name", "table name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

// Two kinds of entry are edited here. A hosts mapping answers a name directly; a policy only picks
// the server that is asked. Both are removed by the key dns show prints, written the same way.
std::vector<Command> DNSRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "dns",
      .verb = "show",
      .summary = "DNS settings: direct and remote resolvers, hosts, per-domain servers",
  });
  // The prefix decides what is covered: *.corp.test matches a.corp.test but not corp.test, while
  // +.corp.test matches both. --value takes several addresses or a single domain, not a mix of the
  // two.
  r.push_back({
      .noun = "dns",
      .verb = "host-set",
      .summary = "map a name (or *.domain, +.domain) to IP addresses or to another domain",
      .flags =
          {
              Need(Text("name", "a name (router.lan), *. and a domain for its subdomains (*.corp.test), or +. and a "
                                "domain for the domain and its subdomains (+.corp.test)")),
              Need(Texts("value", "IP address (repeatable) or one domain")),
          },
      .dry_run = true,
      .example = "ostrel dns host-set --name router.lan --value 192.168.1.1",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "dns",
      .verb = "host-remove",
      .summary = "remove a hosts mapping",
      .flags = {Need(Text("name", "the name as listed by `dns show`"))},
      .dry_run = true,
      .example = "ostrel dns host-remove --name router.lan",
      .human = HumanChange,
  });
  // A plain domain and a wildcard differ in depth: corp.test covers a.corp.test and a.b.corp.test,
  // while in *.corp.test the star is one label, so it matches a.corp.test but not a.b.corp.test.
  // The server can be a plain address, DNS over TLS or HTTPS, or one of three words that name a
  // resolver already set up.
  r.push_back({
      .noun = "dns",
      .verb = "policy-add",
      .summary = "send queries for a domain suffix, a wildcard, RULE-SET:<name> or GEOSITE:<category> to a DNS "
                 "server",
      .flags =
          {
              Need(Text("match", "a domain (corp.test, with its subdomains), a wildcard in which each * is one label "
                                 "(*.corp.test), RULE-SET:<name> or GEOSITE:<category> (GEOSITE:cn)")),
              Need(Text("server",
                        "the resolver: an IP address such as 10.0.0.53, tls://<address>, https://.../dns-query, or "
                        "one of system, direct, remote")),
          },
      .dry_run = true,
      .example = "ostrel dns policy-add --match corp.test --server 10.0.0.53",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "dns",
      .verb = "policy-remove",
      .summary = "remove a per-domain DNS server",
      .flags = {Need(Text("match", "the match as listed by `dns show`"))},
      .dry_run = true,
      .example = "ostrel dns policy-remove --match corp.test",
      .human = HumanChange,
  });
  // The type defaults to A, the IPv4 address; ask for AAAA to see IPv6. A fake IP stands in for
  // the real address so that a later connection to it can be traced back to the name, which is why
  // it is pointed out in the answer.
  r.push_back({
      .noun = "dns",
      .verb = "query",
      .summary = "show which DNS server answers a name, what it answers and whether it is a fake IP",
      .flags =
          {
              Need(Text("name", "domain to look up")),
              Text("type", "query type: A, AAAA, ...", "A"),
          },
      .example = "ostrel dns query --name router.lan",
  });
  return r;
}

}  // namespace

// The counterpart of LineRows for routing, and likewise the only function here visible to other
// files. A builder added above needs an Append here to take effect, and its place in these calls
// sets where its rows come in the table.
std::vector<Command> RoutingRows() {
  std::vector<Command> r = SiteAndRuleRows();
  Append(r, ListRows());
  Append(r, ModuleRows());
  Append(r, NetworkRows());
  Append(r, DNSRows());
  return r;
}

}  // namespace ostrel::cli::rows
