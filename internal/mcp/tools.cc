// The tool table: every tool's name, description, input schema, hints and
// call, in the order "tools/list" shows them.

#include <string>
#include <utility>
#include <vector>

#include "internal/api/routes.h"
#include "internal/mcp/adapters.h"
#include "internal/mcp/mcp.h"

namespace ostrel::mcp {

namespace {

using namespace adapt;
namespace routes = api::routes;

// One property on its way into Schema(). required is kept beside the schema because JSON Schema
// lists required names on the enclosing object and not on the property.
struct Prop {
  std::string name;
  Json schema;
  bool required = false;
};

// An empty description leaves the key out, so Int("position") gives just {"type":"integer"}. The
// result is still open: Arr, Enum and Min0 add their own keys to it.
Json Typed(std::string_view type, std::string_view description) {
  Json j = {{"type", type}};
  if (!description.empty()) j["description"] = description;
  return j;
}

// The braces fill name and schema and leave required at false, so a property is optional unless
// Req() is put around it.
Prop Str(std::string name, std::string_view d = {}) { return {std::move(name), Typed("string", d)}; }
// CheckBooleans in server.cc looks for exactly this "boolean" type. A flag declared here therefore
// has the text "true", the number 1 and null refused before the tool's call runs.
Prop Bool(std::string name, std::string_view d = {}) { return {std::move(name), Typed("boolean", d)}; }
// The type is there for the client. CallTool compares only booleans with the schema, so a range
// such as "1 to 90" in a description is not tested at that point.
Prop Int(std::string name, std::string_view d = {}) { return {std::move(name), Typed("integer", d)}; }
// Declares the outer shape only. A tool that wants to say more adds keys to schema by hand, as
// set_network_policy does for select; otherwise the description has to explain what goes inside.
Prop Obj(std::string name, std::string_view d = {}) { return {std::move(name), Typed("object", d)}; }
Prop Arr(std::string name, std::string_view d = {}) {
  Prop p{std::move(name), Typed("array", d)};
  // Items start out as strings. Where objects are needed the whole "items" value is replaced, as
  // for rename, users and dns_policy.
  p.schema["items"] = {{"type", "string"}};
  return p;
}
// The values become a JSON array in the order given, and the type stays "string". The description
// has no default here, so a caller without one passes empty braces, as set_mode does.
Prop Enum(std::string name, std::string_view d, std::vector<std::string> values) {
  Prop p{std::move(name), Typed("string", d)};
  p.schema["enum"] = std::move(values);
  return p;
}
// Takes a Prop by value and gives it back, so wrappers nest: Min0(Int("limit")) yields
// {"type":"integer","minimum":0}. JSON Schema applies minimum to numbers only, so it belongs
// around Int().
Prop Min0(Prop p) {
  p.schema["minimum"] = 0;
  return p;
}
// Sets the flag that Schema() turns into an entry of "required". Inside a nested schema it counts
// for that object alone: pattern is required in each rename item, not for the tool.
Prop Req(Prop p) {
  p.required = true;
  return p;
}

// All the dry_run properties below come from here, so they share one name and the boolean type. A
// call with {"dry_run":"true"} is refused by CheckBooleans and cannot turn into a real change
// through a mistyped flag.
Prop DryRun(std::string_view d = "validate only") { return Bool("dry_run", d); }
// Belongs together with IfExists(): each tool below that shows this property also wraps its call
// in it. Keep the two in step when a removal tool is added.
Prop IfExistsProp() { return Bool("if_exists", "nothing to remove is not an error (changed false)"); }
// The gate of the tools that can hand out credentials.
Prop Confirm() { return Bool("confirm", "true only when the user explicitly asked for the secrets; needed with them"); }

// Schema({Req(Str("name")), DryRun()}) gives an object with both properties and
// "required":["name"]. Schema({}) still has an empty "properties", which CheckBooleans depends on,
// as it reads that key with at().
Json Schema(std::vector<Prop> props) {
  Json schema = {{"type", "object"}, {"properties", Json::object()}};
  Json required = Json::array();
  for (auto& p : props) {
    // The name is copied, since the next line uses it as the key. required keeps the order of the
    // list, while a name given twice would overwrite its earlier schema in properties.
    if (p.required) required.push_back(p.name);
    schema["properties"][p.name] = std::move(p.schema);
  }
  // With nothing required the key is left out, because older drafts of JSON Schema do not allow an
  // empty list there.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Hints inform the client, and CallTool does not read them. This one goes by effect and not by
// HTTP verb: dns_query and explain_route use kPost routes and carry it too.
const Json kRead = {{"readOnlyHint", true}};
// destructiveHint is written out as false because the protocol takes a missing one as true.
// idempotentHint tells the client that repeating a call with the same arguments has no further
// effect.
const Json kChange = {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", true}};
// Leaves idempotentHint out, which the protocol reads as false. It is not for removals alone:
// restore_profile, set_router_mode, install_update and stop carry it as well.
const Json kDestroy = {{"readOnlyHint", false}, {"destructiveHint", true}};

// Used by both preview_subscription and set_subscription, so arguments tried in the first can be
// passed unchanged to the second. The dry_run text names the tool it is meant for, as both show
// it.
Json SubEditSchema() {
  Prop rename = Arr("rename", "regex renames in order; replace may use $1");
  // Replaces the string items from Arr() with an object: each rename needs a pattern and may leave
  // out replace, e.g. [{"pattern":"^HK-","replace":"HK "}].
  rename.schema["items"] = Schema({Req(Str("pattern", "regex")), Str("replace", "replacement")});
  return Schema({Req(Str("name", "subscription name")), Str("interval", "e.g. 12h; \"0\" for manual"),
                 Str("filter", "keep nodes whose name matches this regex"),
                 Str("exclude", "drop nodes whose name matches this regex"), rename,
                 Bool("flag", "put the country flag before names"), DryRun("validate only (set_subscription)")});
}

// Shared by import_surge_profile, import_clash_profile and migrate_profile, where override is a
// list of setting names. In set_override and preview_override the same word names an object.
constexpr std::string_view kOverrideSettings =
    "settings of this computer to take from the config instead of keeping them: mode, test_url, dns.direct, "
    "dns.hosts, dns.policy, fake_ip_filter; the result lists them under settings";

// Shared by route_app, route_site and add_rule, the three tools that can make a temporary rule.
// extend_temporary_rule has shorter texts of its own.
constexpr std::string_view kForTemporary =
    "temporary: for how long (30m, 2h, 1d; up to 7d); undone by itself, without changing the user's own rules";
// The fixed end that goes with for. Neither is marked required where they appear, since a call
// without both asks for a lasting change.
constexpr std::string_view kUntilTemporary = "temporary: until this time (RFC 3339)";

// Fills the table in one pass. The order of the add() calls is the order clients see in
// tools/list, and CallTool takes the first entry with a matching name, so a second entry under the
// same name could not be reached.
std::vector<Tool> Build() {
  std::vector<Tool> t;
  // Room for 120 entries, so they are not moved while the table grows. A longer table would still
  // work and only reallocate.
  t.reserve(120);
  // hints comes by reference because the constants are shared by many tools, and each entry gets a
  // copy. name and description are both strings, so swapping them in a call below would still
  // compile.
  auto add = [&](std::string name, std::string description, Json schema, const Json& hints, ToolCall call) {
    // The values are matched to the fields of Tool by position, so their order here has to follow
    // the order of its declaration.
    t.push_back({std::move(name), std::move(description), std::move(schema), hints, std::move(call)});
  };

  // 1-4: backups and restore.
  add("export_profile_backup",
      "Export a versioned configuration document. Credentials and all URLs are omitted by default. include_secrets "
      "explicitly includes credentials and URLs; handle the result as a private file, or set use_saved_passphrase to "
      "encrypt it with the saved backup passphrase (encrypted: true; the user restores it with that passphrase). "
      "backup_id optionally exports a local recovery point. include_secrets needs confirm=true.",
      Schema({Bool("include_secrets", "explicitly include credentials and URLs"),
              Str("backup_id", "optional recovery point ID"),
              Bool("use_saved_passphrase",
                   "encrypt the file with the saved backup passphrase (set in Ostrel's WebDAV settings)"),
              Confirm()}),
      kRead,
      NeedsConfirm("include_secrets",
                   WithKeys(routes::kPostProfileBackup, {"include_secrets", "backup_id", "use_saved_passphrase"})));
  // The IDs from this list are what export_profile_backup and preview_profile_restore take as
  // backup_id. The number ten also stands in the text of save_recovery_point, so the two have to
  // agree.
  add("list_profile_backups",
      "List metadata for the ten retained local full recovery points, without their credentials.", Schema({}), kRead,
      Get(routes::kGetProfileBackups));
  // First of two steps: the preview_id in its answer is the one thing restore_profile requires.
  // Data, backup_id and webdav_file are alternatives, so none is marked required and the
  // description explains the choice.
  add("preview_profile_restore",
      "Preview a configuration backup without applying it. Supply data, backup_id (a recovery point or scheduled "
      "backup) or webdav_file (from list_webdav_backups). An encrypted backup (data or webdav_file) opens with the "
      "saved passphrase only. Returns redacted changes, missing dependencies and an expiring preview_id.",
      Schema({Str("data", "backup document JSON as text"), Str("backup_id", "local recovery point ID"),
              Str("webdav_file", "a backup's name in the WebDAV folder")}),
      kRead, WithKeys(routes::kPostProfileRestorePreview, {"data", "backup_id", "webdav_file"}));
  // With preview_id required and no argument for a document, a restore has to go through
  // preview_profile_restore first. kDestroy tells clients that the current configuration is
  // replaced.
  add("restore_profile",
      "Apply a previously reviewed preview_id if configuration and personal group choices have not changed. Writes a "
      "full local 0600 recovery point first. Preserves system-proxy/enhanced-mode activation and helper handoff "
      "state. dry_run validates without applying.",
      Schema({Req(Str("preview_id", "ID from preview_profile_restore")), DryRun()}), kDestroy,
      WithArgs(routes::kPostProfileRestore));

  // 5-7: running state.
  add("status",
      "Ostrel status: running or not, mode, local proxy address, system proxy, policy groups and what each "
      "currently uses. With many lines pass brief=true: groups then leave out their member lists (member_count says "
      "how many; list_groups or list_nodes has them).",
      Schema({Bool("brief", "leave out each group's member list")}), kRead, Query(routes::kGetStatus));
  // No arguments are declared, and any that a client sends anyway are not refused by
  // CheckBooleans, which skips keys it does not find in the schema.
  add("traffic", "Current upload/download speed (bytes/s), totals and number of open connections.", Schema({}), kRead,
      Get(routes::kGetTraffic));
  // close_connections takes its id from this list, so the two are used one after the other.
  add("list_connections",
      "Open connections with host, app (its process path), matched rule and route chain, newest first. For "
      "connections that already ended use list_requests.",
      Schema({}), kRead, Get(routes::kGetConnections));

  // 8-10: LAN.
  add("list_devices",
      "LAN proxy clients grouped by source IP: retained 90-day traffic, active connections, up to five recent "
      "requests and exact device rule. Not a LAN scan; recent activity shares the 1000-closed-request window.",
      Schema({}), kRead, Get(routes::kGetDevices));
  // Only reports. The switch itself is allow_lan in set_settings, so an agent that is asked to
  // share the proxy needs both tools.
  add("get_lan_setup",
      "How other devices on the LAN can use this computer's proxy: whether sharing is on, the candidate LAN "
      "interface addresses and the HTTP/SOCKS5 port. Clients need allow_lan enabled and must configure their proxy "
      "manually; does not enable gateway mode.",
      Schema({}), kRead, Get(routes::kGetLan));
  // The words for via differ a little between the routing tools. reject is listed here but not for
  // route_app, and follow takes the rule away here, where route_site says off.
  add("route_device",
      "Put an ordinary exact SRC-IP-CIDR /32 or /128 rule first, overriding existing site, app, category and subnet "
      "rules; affects new connections only. follow removes exact host rules, preserving broader rules.",
      Schema({Req(Str("ip", "device IPv4 or IPv6 address")),
              Req(Str("via", "follow, proxy, auto, direct, reject, country code or node:<name>")),
              DryRun("validate without changing profile")}),
      kChange, WithArgs(routes::kPostDevicesRoute));

  // 11-13: observations.
  add("list_requests",
      "Request history: open and recently closed connections (the last 1000), newest first, with app, host, matched "
      "rule, route chain (group → node), via (direct/proxy/reject), bytes and start/end time. Use it to see what an "
      "app connected to and which line it took.",
      Schema({Str("app", "only this app (name or path, substring)"), Str("host", "only hosts containing this"),
              Str("via", "direct, proxy or reject"), Str("state", "active, closed or failed"),
              Str("q",
                  "search host, address, app, rule and route: every word must match, -word excludes (e.g. "
                  "\"github -chrome\"), \"a phrase\" is one word"),
              Bool("collapse",
                   "fold repeats next to each other (same target, app, line and outcome) into one row; count says "
                   "how many"),
              Int("limit", "at most this many (default 200, up to 1000)")}),
      kRead, Query(routes::kGetRequests));
  // The range of 1 to 90 stands in the description only, as Int() sets neither minimum nor
  // maximum.
  add("get_stats",
      "Data used per day (last N days, default 30) and per month, each split by app and by line (node, DIRECT, "
      "REJECT), largest first.",
      Schema({Int("days", "how many recent days, 1 to 90 (default 30)")}), kRead, Query(routes::kGetStats));
  // by and range are enumerations, so the accepted words are part of the schema, unlike the free
  // number of days in get_stats. All three arguments may be left out, and their texts name the
  // defaults.
  add("get_usage_series",
      "Data used over time by one dimension: app (program), line (node, DIRECT, REJECT) or device (other devices "
      "using Ostrel over the LAN, named as on the devices page). Range today is hourly; 7d and 30d are daily. Items "
      "are largest first, each with its own curve; the rest are one item Other.",
      Schema({Enum("by", "dimension (default app)", {"app", "line", "device"}),
              Enum("range", "time range (default 7d)", {"today", "7d", "30d"}),
              Int("top", "items before the rest are one Other, 1 to 50 (default 10)")}),
      kRead, Query(routes::kGetStatsSeries));

  // 14-16: network.
  add("get_network",
      "The network this computer is on (interface, Wi-Fi or Ethernet, gateway IP, router MAC, and the Wi-Fi name "
      "where the system reveals it; macOS 14 and later hide it without the Location permission), the network "
      "policies, and what the matching policy sets on top of the person's own mode and lines.",
      Schema({}), kRead, Get(routes::kGetNetwork));
  // The schema comes from a lambda that is called on the spot, because select needs a key that
  // Obj() does not set. set_listener and set_settings are built the same way.
  add(
      "set_network_policy",
      "Add or replace (by name) a network policy: on matching networks Ostrel uses this mode and/or these group "
      "members, e.g. home Wi-Fi direct, the office through one line. It overlays the person's settings without "
      "saving them; leaving the network restores theirs. Match by router MAC (here=true takes this network's; needs "
      "no permission), gateway IP, cidr (this computer's address range), ssid or type. First matching policy wins.",
      [] {
        Prop select = Obj("select", "group -> member, e.g. {\"Proxy\": \"hk-03\"} (optional)");
        // Types the values of keys that cannot be listed in advance: the group names are the
        // user's own, but each has to map to a string, as in {"Proxy": "hk-03"}.
        select.schema["additionalProperties"] = {{"type", "string"}};
        // Only name is required. here, router, gateway, cidr, ssid and type are different ways to
        // recognize a network, and mode and select are what applies on it, so a caller picks from
        // both halves.
        return Schema({Req(Str("name", "policy name, e.g. Home")), Bool("here", "match this network's router"),
                       Arr("router", "router MACs"), Arr("gateway", "gateway IPs"),
                       Arr("cidr", "address ranges like 10.20.0.0/16"), Arr("ssid", "Wi-Fi names, * and ? wildcards"),
                       Arr("type", "wifi, ethernet or other"), Str("mode", "rule, global or direct (optional)"), select,
                       DryRun()});
      }(),
      kChange, NetPolicy(false));
  // Uses the same adapter as set_network_policy, with true here and false there. Unlike the
  // removal tools for groups and listeners it offers no if_exists and carries kChange.
  add("remove_network_policy",
      "Delete a network policy by name (get_network lists them). On its network, the user's own mode and lines "
      "apply again.",
      Schema({Req(Str("name", "policy name")), DryRun()}), kChange, NetPolicy(true));

  // 17-22: subscriptions and groups.
  add("list_subscriptions",
      "Subscriptions: per subscription the node count, data used and left and the expiry as the provider reports "
      "them (usage.alert: expired, exhausted, expiring within 7 days, low at 90% used), the update interval, the last "
      "successful update, and the last error with the failures in a row (cached nodes stay in use). URLs are masked.",
      Schema({}), kRead, Get(routes::kGetSubscriptions));
  // An empty names means every subscription, so an agent that was asked about one has to name it.
  add("update_subscriptions", "Fetch subscriptions now (names; empty = all). A failure keeps the cached nodes.",
      Schema({Arr("names", "subscription names; empty = all")}), kChange, WithArgs(routes::kPostSubscriptionsUpdate));
  // Takes the same arguments as set_subscription but has a route of its own and carries kRead, so
  // a client that asks before changes can let it run.
  add("preview_subscription",
      "Show, without saving, how filter and exclude expressions, renames and flags would name and filter a "
      "subscription's cached nodes, which references (groups, rules, nicknames, network policies, selections) would "
      "follow renamed nodes, and which would lose dropped ones. Use before set_subscription.",
      SubEditSchema(), kRead, WithArgs(routes::kPostSubscriptionsPreview));
  // Omitted and empty are different things: without filter the saved one stays, while "filter": ""
  // keeps all nodes. CallTool hands the arguments over as they came, so the difference is not lost
  // there.
  add("set_subscription",
      "Change a subscription's interval (e.g. 12h, or \"0\" for manual), filter (matching names are kept; an empty "
      "filter keeps all), exclude (matching names are dropped), rename (ordered regex replacements, e.g. to remove a "
      "provider prefix) and flag (the country flag before names). Omitted fields stay. Renamed nodes keep their "
      "place in groups, rules and selections.",
      SubEditSchema(), kChange, WithArgs(routes::kPostSubscriptionsSet));
  // Replaces and does not patch: to change one field the agent has to send the whole group again.
  // The schema stays flat, and the key "group" is given to Wrapped() beside the route, as
  // "listener" is for set_listener.
  add("set_group",
      "Add a policy group, or replace the one with this name (everything not given is cleared). type: select (pick "
      "by hand or with select_node), url-test (follows the lowest latency), fallback (first member that works), "
      "load-balance (spreads connections; strategy round-robin or consistent-hashing, which keeps a site on one "
      "member) or smart (the member with the best recent connection success and speed; list_groups shows the "
      "scores). Members come from proxies (node, group, DIRECT, REJECT names), use (whole subscriptions, with "
      "filter), include_all or country. Saves a recovery point first; reloads the core. Use list_nodes and "
      "list_groups for names; then route traffic to it with route_site, route_app, add_rule or set_node_via "
      "(chains).",
      Schema({Req(Str("name", "group name")), Req(Str("type", "select, url-test, fallback, load-balance or smart")),
              Arr("proxies", "members: node or group names, DIRECT, REJECT"),
              Arr("use", "subscriptions whose nodes are added"),
              Str("filter", "with use: keep node names matching this regex"), Bool("include_all", "add every node"),
              Str("country", "add nodes that exit in this country (ISO code, measured)"),
              Str("strategy", "load-balance: round-robin or consistent-hashing"),
              Str("url", "health check URL (url-test, fallback, load-balance, smart)"),
              Str("interval", "health check interval, e.g. 5m"),
              Int("timeout", "fallback, smart: milliseconds one health check may take (default 5000)"), DryRun()}),
      kChange, Wrapped("group", routes::kPostGroupsSet));
  // When the service refuses, the users of the group arrive in the error's details, which
  // ToolError copies into the answer if there are any. That list tells the agent what to change
  // first.
  add("remove_group",
      "Remove a policy group. Refused while other groups, chains (via), rules, the global policy or network "
      "policies use it; the error's details list them, so change those first. Saves a recovery point first.",
      Schema({Req(Str("name", "group name")), IfExistsProp(), DryRun()}), kDestroy,
      IfExists(WithArgs(routes::kPostGroupsRemove)));

  // 23-25: listeners.
  add("list_listeners",
      "The extra local proxy ports (mixed, socks or http), each with its own routing (a sub-rule table, one policy, "
      "or the main rules), the sub-rule tables there are, and warnings (a listener open to other devices without a "
      "password). Passwords are *** unless secrets=true; set secrets only when the user explicitly asks to see them "
      "(with confirm=true).",
      Schema({Bool("secrets", "include users' passwords; only when the user explicitly asks to see them"), Confirm()}),
      kRead, NeedsConfirm("secrets", Query(routes::kGetListeners)));
  // Both name and listen are required, so a replacement always states its address. ListenerGuard
  // is the outer of the two layers around the route, so CallTool enters it first.
  add(
      "set_listener",
      "Add a listener, or replace the one with this name (everything not given is cleared). listen is address:port: "
      "127.0.0.1:7920 for this computer only, 0.0.0.0:7920 for other devices too (then give users, or the result "
      "warns that anyone on the network can use it; tell the person). rules names a sub-rule table (see "
      "list_listeners; a table without MATCH falls back to the main rules), policy a node, group, DIRECT or REJECT; "
      "give at most one. Applies in rule mode only. A user password of *** keeps the saved one. Saves a recovery "
      "point first; reloads the core. Check with explain_route listener=<name>. A listener open to other devices "
      "is refused without users.",
      [] {
        // Each user is an object with both fields required. A password read back from
        // list_listeners as *** can be sent again unchanged and keeps the saved one.
        Prop users = Arr("users", "usernames and passwords the port asks for");
        users.schema["items"] = Schema({Req(Str("username", "username")), Req(Str("password", "password"))});
        // rules and policy exclude each other, but Schema() has no form for such a rule, so both
        // are optional here and the description says to give at most one.
        return Schema({Req(Str("name", "listener name: letters, digits, - or _")),
                       Str("type", "mixed (default), socks or http"),
                       Req(Str("listen", "address:port, e.g. 127.0.0.1:7920")), Str("rules", "a sub-rule table"),
                       Str("policy", "a node, group, DIRECT or REJECT"), users, DryRun()});
      }(),
      kChange, ListenerGuard(Wrapped("listener", routes::kPostListenersSet)));
  // With if_exists a cleanup can run twice: the property's text promises changed false, and no
  // error, when the listener is already gone.
  add("remove_listener",
      "Remove a listener. Refused while IN-NAME rules name it; the error's details list them. Saves a recovery "
      "point first.",
      Schema({Req(Str("name", "listener name")), IfExistsProp(), DryRun()}), kDestroy,
      IfExists(WithArgs(routes::kPostListenersRemove)));

  // 26-28: sub-rule tables.
  add("list_sub_rules",
      "Sub-rule tables: named rule tables (rule syntax) that listeners (rules) and SUB-RULE rules use, each with its "
      "rules and what uses it. A table without a final MATCH falls back to the main rules.",
      Schema({}), kRead, Get(routes::kGetSubRules));
  // rules replaces the whole table. To add one line the agent reads the table with list_sub_rules
  // and sends all lines back in match order, with MATCH, if there is one, at the end.
  add("set_sub_rules",
      "Add a sub-rule table or replace its rules: lines like the main rules (TYPE,VALUE,POLICY; AND/OR/NOT; "
      "RULE-SET; SUB-RULE,(CONDITION),TABLE into another table, no loops). End with MATCH,POLICY to decide "
      "everything; without it, what the table does not match falls back to the main rules. Use dry_run first; saves "
      "a recovery point first. Check with explain_route listener=<name>.",
      Schema({Req(Str("name", "table name: letters, digits, - or _")), Req(Arr("rules", "rule lines, in match order")),
              DryRun()}),
      kChange, WithArgs(routes::kPostSubRulesSet));
  // Last step of a cleanup: the listeners and SUB-RULE rules that use the table have to be changed
  // or removed before it.
  add("remove_sub_rules",
      "Remove a sub-rule table. Refused while listeners or SUB-RULE rules use it; the error's details list them. "
      "Saves a recovery point first.",
      Schema({Req(Str("name", "table name")), IfExistsProp(), DryRun()}), kDestroy,
      IfExists(WithArgs(routes::kPostSubRulesRemove)));

  // 29-35: overrides.
  add("list_overrides",
      "The person's own changes to subscription nodes (remove, patch non-secret fields such as tls.sni, add), "
      "groups and rules, kept through subscription updates and Clash/Surge imports, each with scope (all or "
      "subscription:<name>), on or off, active, and warnings (operations matching nothing, certificate checks "
      "turned off). Secrets of added nodes and header values are *** unless secrets=true; set secrets only when the "
      "user explicitly asks to see passwords, keys or header values (with confirm=true).",
      Schema({Bool("secrets",
                   "include passwords, UUIDs, keys and header values; only when the user explicitly asks to see "
                   "secrets"),
              Confirm()}),
      kRead, NeedsConfirm("secrets", Query(routes::kGetOverrides)));
  // Everything but dry_run sits in one object that the schema calls just "object", so the long
  // description is the agent's only guide to its shape. CheckBooleans looks at top-level
  // arguments, hence at dry_run and not at enabled inside the override.
  add("set_override",
      "Add an override, or replace the one with this name. Call it with dry_run=true first and show the person the "
      "diff (nodes added/removed/changed, groups, rules), then again without. Before saving, tell the person plainly "
      "about two things the preview flags: insecure (nodes whose certificate checks it turns off: anyone on the path "
      "can pose as the server) and warnings with code override.via_plaintext (a node sent via another one whose "
      "username and password then travel unencrypted through it). override: {name, scope: all | "
      "subscription:<name>, enabled?, nodes?: {remove: [regex], patch: [{match: regex, set: {field: value}, via?}], "
      "add: [proxy entries], via?: {added node: node or group}}, groups?: {prepend, append, delete, members: {group: "
      "{prepend, append, delete}}}, rules?: {prepend, append, delete}}. Patch fields: list_overrides gives "
      "patch_fields; secrets and the server cannot be patched. Overrides cannot replace the main group or the final "
      "MATCH rule. Saves a recovery point first.",
      Schema({Req(Obj("override", "the override (see the description)")), DryRun("preview the diff without saving")}),
      kChange, WithArgs(routes::kPostOverridesSet));
  // The reading twin of set_override: the same override argument, but no dry_run that could be
  // forgotten, and kRead as the hint.
  add("preview_override",
      "What set_override would change (set_override with dry_run=true): the diff of nodes, groups and rules, and "
      "warnings. Nothing is saved. Tell the person about insecure nodes (certificate checks off) and "
      "override.via_plaintext warnings (credentials sent unencrypted through another node) before they save.",
      Schema({Req(Obj("override", "the override, as for set_override"))}), kRead, PreviewOverride());
  // enabled is required, so this sets a state and does not toggle it. A repeated call ends in the
  // same state, which fits the idempotentHint of kChange.
  add("enable_override", "Switch an override on (enabled=true) or off (it is kept). Saves a recovery point first.",
      Schema({Req(Str("name", "override name")), Req(Bool("enabled", "on or off")), DryRun()}), kChange,
      WithArgs(routes::kPostOverridesEnable));
  // Positions count from zero: with A, B, C in the list, moving C to 0 gives C, A, B. A move can
  // change the resulting rules although no override was edited, which is why a dry run has
  // something to show.
  add("move_override",
      "Move an override to position to (0 is first; overrides apply in order, so a later one sees what earlier ones "
      "did, and earlier rules come first). Call it with dry_run=true first: the diff lists rules that change "
      "position (moved, with from and to). Saves a recovery point first.",
      Schema({Req(Str("name", "override name")), Req(Int("to", "new position, 0 is first")), DryRun()}), kChange,
      WithArgs(routes::kPostOverridesMove));
  // Takes the text of the file and no path. Only yaml is required, but the default name cvr is
  // shared: by the terms of the description, a second import without a name replaces the first.
  add("import_cvr_override",
      "Turn a Clash Verge Rev override file into one override: a sequence file for rules, proxies or proxy-groups "
      "(prepend, append, delete) or a Merge file (prepend-rules, append-proxies, ... and the rule-providers the added "
      "rules use). Settings of this computer (dns, ports, mode, tun), whole-list replacements and Scripts are "
      "skipped, each with the reason. Call it with dry_run=true first and show the person the diff, skipped parts and "
      "insecure nodes (skip-cert-verify turns certificate checks off), then again without. An override with the same "
      "name is replaced. Saves a recovery point first.",
      Schema({Req(Str("yaml", "the CVR file's text")),
              Str("kind", "rules, proxies, groups or merge; empty tells it from the file"),
              Str("name", "override name (default cvr)"), Str("scope", "all (default) or subscription:<name>"),
              DryRun("preview only")}),
      kChange, WithArgs(routes::kPostOverridesImportCvr));
  // For a change the person may want back, enable_override with enabled=false is the milder way,
  // as it keeps the override.
  add("remove_override", "Remove an override. Saves a recovery point first.",
      Schema({Req(Str("name", "override name")), IfExistsProp(), DryRun()}), kDestroy,
      IfExists(WithArgs(routes::kPostOverridesRemove)));

  // 36-40: latency, regions, system proxy, subscriptions.
  add("get_delays",
      "The last latency measured for each node or group (by test_latency, the window or the tray menu), without "
      "measuring again: milliseconds, or the error when it failed, and when. By default only the last ten minutes; "
      "max_age=0 gives every result kept (the last per node, across restarts). Use test_latency first if it is empty "
      "or old.",
      Schema({Min0(Int("max_age", "seconds; default 600, 0 for all"))}), kRead, Query(routes::kGetDelays));
  // Reads what locate_nodes measured before, so a node missing here was not measured yet or the
  // check failed; it says nothing else about the node.
  add("list_regions",
      "Where each node's traffic exits (country, city), as measured earlier through the node; does not measure. Use "
      "locate_nodes to measure nodes missing here.",
      Schema({}), kRead, Get(routes::kGetRegions));
  // On and off share one tool with a required boolean. The text "false" is refused by
  // CheckBooleans and so cannot be taken for on.
  add("set_system_proxy",
      "Point the operating system's proxy at Ostrel (enabled=true) or restore it (false). Apps that follow the "
      "system proxy (browsers) then go through Ostrel; enhanced mode covers the rest.",
      Schema({Req(Bool("enabled", "on or off")), DryRun()}), kChange, WithArgs(routes::kPostSystemProxy));
  // The address goes in as an argument and should not come back: the description forbids repeating
  // it, and list_subscriptions masks it. Without update=true the fetch is a separate call of
  // update_subscriptions.
  add("add_subscription",
      "Add a provider's subscription (its URL is a secret: never repeat it back). update=true fetches it now "
      "(recommended); group adds its nodes to that group (created as select if missing). Interval defaults to the "
      "provider's suggestion or 24h. Then use list_subscriptions for the plan and set_subscription to filter or "
      "rename nodes.",
      Schema({Req(Str("name", "a short name")), Req(Str("url", "the subscription address (a secret)")),
              Bool("update", "fetch now"), Str("group", "add its nodes to this group"),
              Str("interval", "e.g. 12h; \"0\" for manual"), Str("filter", "keep node names matching this regex"),
              Str("exclude", "drop node names matching this regex"), DryRun()}),
      kChange, WithArgs(routes::kPostSubscriptionsAdd));
  // names is required here, while update_subscriptions takes an empty list as all. A removal has
  // to say what it removes.
  add("remove_subscription",
      "Remove subscriptions and their nodes (names). Groups stop using them; rules or chains that name their nodes "
      "make the change fail with the reason.",
      Schema({Req(Arr("names", "subscription names")), IfExistsProp(), DryRun()}), kDestroy,
      IfExists(WithArgs(routes::kPostSubscriptionsRemove)));

  // 41-45: rule sets, rule lists, nodes.
  add("list_rule_sets",
      "The rule sets Ostrel downloads (rule lists, IP-ASN data, GeoIP and GeoSite data) with name, kind, source "
      "(tokens masked), what the core loads (local / core / waiting), last update, size, rules and last error.",
      Schema({}), kRead, Get(routes::kGetRulesets));
  // The dry run answers a question of its own, whether the core would start over and cut open
  // connections (would_reload), so DryRun() gets a different text here.
  add("update_rule_sets",
      "Download rule sets now (names from list_rule_sets; empty = all). A failed download keeps the copy from before. "
      "Changed copies reload in place without cutting connections; a first copy of a set the core still downloads "
      "itself makes the core start over (reload: reloaded, which ends open connections): dry_run says so first "
      "(would_reload).",
      Schema(
          {Arr("names", "names from list_rule_sets; empty = all"), DryRun("say what would happen, download nothing")}),
      kChange, WithArgs(routes::kPostRulesetsUpdate));
  // Not to be mixed up with update_rule_sets: this tool takes the rule list names that list_sites
  // shows, the other one takes names from list_rule_sets.
  add("update_rule_lists", "Download rule lists again now (names; empty = all) and reload if they changed.",
      Schema({Arr("names", "rule list names; empty = all")}), kChange, WithArgs(routes::kPostRulelistsUpdate));
  // Takes the rules that use the list along with it, whereas remove_nodes fails as long as
  // something still names a node.
  add("remove_rule_list", "Remove rule lists (names) and the rules that use them.",
      Schema({Req(Arr("names", "rule list names from list_sites")), IfExistsProp(), DryRun()}), kDestroy,
      IfExists(WithArgs(routes::kPostRulelistsRemove)));
  // Covers nodes the profile itself defines. To hide a subscription's node use exclude in
  // set_subscription or remove in an override, since the node comes and goes with its
  // subscription.
  add("remove_nodes",
      "Remove nodes the profile defines (names; subscription nodes come and go with their subscription). Fails, with "
      "the reason, while groups, rules or chains still name them.",
      Schema({Req(Arr("names", "node names from list_nodes")), IfExistsProp(), DryRun()}), kDestroy,
      IfExists(WithArgs(routes::kPostNodesRemove)));

  // 46-51: settings, updates, router mode, recovery point.
  add("get_settings",
      "The everyday settings: the local proxy address (listen), allow_lan, test_url, the DNS resolvers (dns_remote, "
      "dns_direct), dns_hosts, dns_policy, tun_preserve_tailscale, and for the desktop app launch_at_login, "
      "launch_silently, lightweight_window, menu_bar_speed and quick_links_trusted (the kinds of ostrel:// link that "
      "run without asking), browser_listen (the browser extension's address) and accent (the app's and LAN web UI's "
      "accent colour, accent_chosen false while it is the default nobody picked).",
      Schema({}), kRead, Get(routes::kGetSettings));
  // Only the arguments present are meant to change, so nothing may be filled in on the way. A
  // client that sent false for each flag it had not set would switch those settings off.
  add(
      "set_settings",
      "Change settings: pass only the ones to change (others stay, even if something else changes settings at the "
      "same time). dns_hosts and dns_policy replace those lists whole. Changing listen or DNS reloads the core. The "
      "extra SOCKS and HTTP ports take no password, so they are refused beyond this computer or with allow_lan.",
      [] {
        Prop dns_policy = Arr("dns_policy", "[{match, server}]");
        // Replaces the string items by objects without naming their keys. The form {match, server}
        // is told by the description alone.
        dns_policy.schema["items"] = {{"type", "object"}};
        Prop trusted = Arr("quick_links_trusted",
                           "app only: the kinds of ostrel:// link that keep running without asking; only a subset of "
                           "those trusted now (taking trust back), never more");
        // Adds to the items that Arr() made and does not replace them, so an item is
        // {"type":"string","enum":["mode","select","route"]}.
        trusted.schema["items"]["enum"] = {"mode", "select", "route"};
        // No property is wrapped in Req(), so this schema has no "required" at all. An empty text
        // is a value of its own: "socks_listen": "" turns the port off, while leaving it out keeps
        // the port.
        return Schema(
            {Str("listen", "local HTTP+SOCKS proxy address, e.g. 127.0.0.1:7890"),
             Bool("allow_lan", "let other devices use the proxy"),
             Str("test_url", "latency test URL"),
             Arr("dns_remote", "resolvers for proxied traffic"),
             Arr("dns_direct", "resolvers for direct traffic; system = the OS"),
             Obj("dns_hosts", "name -> list of IPs (or one domain)"),
             dns_policy,
             Bool("tun_preserve_tailscale", "enhanced mode leaves Tailscale alone"),
             Bool("launch_at_login", "app only"),
             Bool("menu_bar_speed", "app only"),
             Bool("launch_silently", "app only: opened at login, start in the tray without the window"),
             Bool("lightweight_window", "app only: closing the window frees it (only the tray and the core stay)"),
             Bool("update_reminders",
                  "look for new Ostrel releases by itself and announce them (default true); off, only a check asked "
                  "for looks"),
             Str("browser_listen", "the browser extension's local address, e.g. 127.0.0.1:7891; empty for none"),
             Str("socks_listen",
                 "an extra SOCKS5-only port, e.g. 127.0.0.1:7892; empty turns it off (with allow_lan, open to the LAN "
                 "without a password)"),
             Str("http_listen",
                 "an extra HTTP-only port, e.g. 127.0.0.1:7893; empty turns it off (with allow_lan, open to the LAN "
                 "without a password)"),
             Bool("ipv6",
                  "IPv6; false: names resolve to IPv4 only and IPv6 connections are refused (never sent around the "
                  "proxy)"),
             Enum("tun_stack", "enhanced mode's network stack", {"system", "userspace", "mixed"}),
             Int("tun_mtu", "enhanced mode's interface MTU, 1280 to 9000; 0: the core's default"),
             Arr("fake_ip_filter",
                 "names that keep their real answer while fake IP is on: an exact name, +.domain (with subdomains), "
                 ".domain (subdomains only), *.domain, geosite:<category> or rule-set:<name> (at most 500; replaces "
                 "the list; [] clears it)"),
             Bool("tun_strict_route",
                  "enhanced mode keeps traffic from going around the interface; false only to debug (DNS may leak)"),
             trusted,
             Enum("accent", "accent colour of the app and the LAN web UI on this computer (default mist)",
                  {"mist", "sage", "mint", "clay", "mono"}),
             DryRun()});
      }(),
      kChange, SettingsGuard(WithArgs(routes::kPatchSettings)));
  // confirm is declared by hand, required and with its own text, because Confirm() speaks of
  // secrets. There is no dry_run, so check_update is the step that looks without installing.
  add("install_update",
      "Download, verify and install the latest Ostrel release, then restart into it. Only when the user explicitly "
      "asked to update; pass confirm=true. check_update first says whether there is one.",
      Schema({Req(Bool("confirm", "the user asked to update"))}), kDestroy, InstallUpdate());
  // Stops a download started by the desktop app as well as one from install_update, so an agent
  // may end something it did not begin.
  add("cancel_update",
      "Stop the update download under way (install_update or the desktop app's own download); its partial file is "
      "removed. Nothing happens when no download is running.",
      Schema({}), kChange, WithArgs(routes::kPostUpdateCancel));
  // Carries kDestroy although nothing is deleted: it changes how other devices get out, and
  // clients that ask before destructive calls then ask here too. interfaces matters only when
  // turning on.
  add("set_router_mode",
      "Turn router mode on or off: Ostrel captures the traffic of every device on the LAN interfaces (a Linux router "
      "such as OpenWrt, the service running as root). status.gateway says whether it can run here and whether it is "
      "on. Changes how every device on the network gets out, so only when the user asked; preview with dry_run.",
      Schema({Req(Bool("enabled", "on or off")),
              Arr("interfaces",
                  "LAN interfaces to capture when turning on, e.g. br-lan (default: the profile's, else br-lan)"),
              DryRun()}),
      kDestroy, WithArgs(routes::kPostGateway));
  // A change in its own right, as it adds a recovery point. With the latest ten kept, points saved
  // without need push out older ones the user may still want.
  add("save_recovery_point",
      "Save a recovery point of the configuration now. Do it before a change the user may want to undo; to undo, "
      "list_profile_backups, preview_profile_restore {backup_id}, then restore_profile {preview_id}. Ostrel keeps "
      "the latest ten (bulk rule edits, group changes and restores save one by themselves).",
      Schema({Str("reason", "why, shown in the list, e.g. before routing ChatGPT through US")}), kChange,
      WithArgs(routes::kPostProfileCheckpoint));

  // 52-56: checks.
  add("check_sites",
      "Whether Google, YouTube, ChatGPT, GitHub, Netflix and Baidu open through Ostrel right now, with time and the "
      "node used.",
      Schema({}), kRead, WithArgs(routes::kPostCheck));
  // Sends traffic through the nodes but alters no setting, hence kRead. No names means every node,
  // so naming the few in question keeps the work small.
  add("locate_nodes",
      "Measure the country and city of each node's real exit IP (through the node, cached 24 h; no country means the "
      "check failed). For nodes whose names do not say where they are.",
      Schema({Arr("names", "node names; empty = every node"), Bool("force", "measure again")}), kRead,
      WithArgs(routes::kPostRegionsLocate));
  // Also the place to learn the service ids that check_unlock takes as targets, and to find its
  // results after a call that ended early.
  add("get_unlock",
      "Which lines work with which services (Netflix, Disney+, YouTube Premium, ChatGPT, Claude, Gemini) as checked "
      "earlier: per line and service a status (available with the region, partial = Netflix's own titles only, "
      "blocked, unknown, error) and when it was checked; also the services and the list in use. Checks nothing; "
      "check_unlock asks the services.",
      Schema({}), kRead, Get(routes::kGetUnlock));
  // Has hints of its own: openWorldHint is true because third-party services are visited, and
  // idempotentHint is missing, as a repeat with force asks them again. nodes and group are two
  // ways to choose lines, and with neither all lines are checked.
  add("check_unlock",
      "Check whether services work through lines, and in which region. This visits third-party services (Netflix, "
      "Disney+, YouTube, OpenAI, Anthropic, Google) through the chosen lines, so check only the lines and services "
      "the person asked about. Requests are spaced out; results younger than 6 h are reused unless force (never "
      "those of the last 10 minutes); a service that asks to slow down is listed in rate_limited. Needs Ostrel on; "
      "at most 100 lines and 10 minutes per call. Without nodes or group it checks every line. dry_run says what "
      "would be asked (pending) and what comes from the cache (skipped), asking nothing. If the call ends early the "
      "check goes on: get_unlock shows its results; cancel_unlock stops it.",
      Schema({Arr("nodes", "lines to check"), Str("group", "check this group's lines instead"),
              Arr("targets", "service ids from get_unlock, e.g. netflix, chatgpt; empty = every service"),
              Bool("force", "ask again results younger than 6 h"), DryRun("say what would be asked, asking nothing")}),
      Json{{"readOnlyHint", false}, {"destructiveHint", false}, {"openWorldHint", true}},
      WithArgs(routes::kPostUnlockCheck));
  // A check can go on after the call to check_unlock has ended, so stopping it takes a separate
  // tool. canceled false simply means that none was running.
  add("cancel_unlock",
      "Stop the service check under way (check_unlock); what it has not checked yet is not kept. canceled says "
      "whether one was running.",
      Schema({}), kChange, WithArgs(routes::kPostUnlockCancel));

  // 57-61: apps, nodes, network checks.
  add("list_apps",
      "Apps that used the network recently, the node they went through, and their per-app route (follow, auto, a "
      "country, proxy, direct).",
      Schema({}), kRead, Get(routes::kGetApps));
  // The nickname is for display; the other tools go on taking the node's name. Only name is
  // required, because an empty nickname is how one is removed.
  add("set_nickname",
      "Give a node a display name shown in the app (empty nickname removes it). Rules and groups keep using the node "
      "name.",
      Schema({Req(Str("name", "node name")), Str("nickname", "display name, at most 40 characters"), DryRun()}),
      kChange, WithArgs(routes::kPostNodesNickname));
  // via is a bare node or group name here, without the node: prefix of the routing tools. If A
  // goes via B, the connection to A is made through B, and B via A would then close a loop and be
  // refused.
  add("set_node_via",
      "Chain proxies: make a node connect through another node or group (dialer-proxy in Clash, underlying-proxy in "
      "Surge). Empty via removes the chain. Loops are refused.",
      Schema({Req(Str("name", "node name")), Str("via", "node or group to connect through; empty to connect directly"),
              DryRun()}),
      kChange, WithArgs(routes::kPostNodesVia));
  // Measures and changes nothing, so it is kRead on a kPost route. The verdict decides the next
  // step: line leads to select_node or pick_fastest, while for local another node does not help.
  add("check_network",
      "When things feel slow: measures this computer's own network (Wi-Fi/mobile, direct) and the node in use, and "
      "says which is unstable. verdict: ok, local (fix the Wi-Fi, not the node), line (switch node), offline, blocked "
      "(direct connections blocked, the node works), off.",
      Schema({}), kRead, WithArgs(routes::kPostDiagnose));
  // Leaving redact out counts as true, so only an explicit false shows local addresses. targets
  // takes no host names; look one up with dns_query first and pass the address.
  add("audit_network",
      "Read-only observations of this computer's tunnels, routes and DNS (on macOS also its network extensions) and "
      "of Ostrel's recovery journal. No changes or probes. Redacted by default. Findings and ownership guesses are "
      "not proof of a conflict or connectivity.",
      Schema({Arr("targets", "IP literals to inspect (max 16); no DNS lookup"),
              Bool("redact", "default true; false includes local network addresses")}),
      kRead, AuditNetwork());

  // 62-68: modules.
  add("list_modules",
      "Modules are sets of rules, hosts and per-domain DNS servers switched on and off as a whole (a Surge module or "
      "Ostrel's own YAML), applied before the user's own rules in list order. Shows each module's rules as used, "
      "what was skipped and why, and a waiting newer version (update.preview_id). Addresses are masked.",
      Schema({}), kRead, Get(routes::kGetModules));
  // url and text are alternatives, so the schema requires neither. The preview_id in the answer
  // ties a later apply_module to what the user has seen, and via and interval can still be changed
  // afterwards with set_module.
  add("preview_module",
      "Read a module to add, from an https url or as text, and say what it would do: rules, hosts, DNS servers, the "
      "sites it routes, which of the user's routes it would decide instead, and the parts skipped (MITM, scripts and "
      "rewrites are never taken). Changes nothing; show the user the result and call apply_module with preview_id "
      "only once they agree.",
      Schema({Str("url", "https address of the module"), Str("text", "the module's text"),
              Str("name", "name it (default: its own)"),
              Str("via",
                  "where rules with a policy Ostrel lacks go: proxy (default), auto, a country code, "
                  "node:<name>, direct"),
              Str("interval", "how often a url is checked (default 24h)")}),
      kRead, WithArgs(routes::kPostModulesPreview));
  // Serves both new modules and newer versions of known ones. The caller need not say which, as
  // preview_id is the one required argument and belongs to one earlier preview.
  add("apply_module",
      "Add a module, or use a module's newer version, as previewed (preview_module, or check_module_update / "
      "list_modules for updates). Only after the user agreed to the preview.",
      Schema({Req(Str("preview_id", "from preview_module or check_module_update")), DryRun()}), kChange,
      WithArgs(routes::kPostModulesApply));
  // It stores the newer version it found, so it is a change, not a read.
  add("check_module_update",
      "Read a remote module's address now and say what a newer version would change (rules added and removed, hosts, "
      "DNS servers). Nothing is used until apply_module with its preview_id.",
      Schema({Req(Str("name", "from list_modules"))}), kChange, WithArgs(routes::kPostModulesUpdate));
  // SetModuleEnabled() takes no route, unlike the WithArgs() calls around it, so a change of route
  // for this tool is not made in this table.
  add("set_module_enabled", "Turn a module on or off.",
      Schema({Req(Str("name", "from list_modules")), Req(Bool("enabled", "on or off")), DryRun()}), kChange,
      SetModuleEnabled());
  // position orders the modules among themselves. As a block they are applied before the user's
  // own rules, so even the last module comes ahead of those.
  add("set_module",
      "Change where a module's rules with unknown policies go (via), how often its address is checked (interval), or "
      "its place in the list (position, 0 = first, applies first).",
      Schema({Req(Str("name", "from list_modules")), Str("via", "proxy, auto, a country code, node:<name>, direct"),
              Str("interval", "12h, 1d"), Int("position"), DryRun()}),
      kChange, WithArgs(routes::kPostModulesSet));
  // To keep the module for later, use set_module_enabled with false; adding it again after this
  // means a new preview and apply_module.
  add("remove_module", "Remove a module and its rules.",
      Schema({Req(Str("name", "from list_modules")), IfExistsProp(), DryRun()}), kDestroy,
      IfExists(WithArgs(routes::kPostModulesRemove)));

  // 69-71: temporary rules.
  add("list_temporary_rules",
      "Temporary rules in force (made by add_rule, route_site or route_app with for or until): what each does, when "
      "it ends, its id. They sit before the user's own rules and end by themselves.",
      Schema({}), kRead, Get(routes::kGetTemporary));
  // for counts from now and not from the old end: a rule with 10 minutes left and for=2h ends in 2
  // hours. One of for and until is enough, so only id is marked required.
  add("extend_temporary_rule", "Change when a temporary rule ends: for (from now) or until.",
      Schema({Req(Str("id", "from list_temporary_rules")), Str("for", "30m, 2h, 1d"), Str("until", "RFC 3339 time"),
              DryRun()}),
      kChange, WithArgs(routes::kPostTemporaryExtend));
  // Carries kChange where remove_rule has kDestroy: the rule would have ended by itself, and the
  // user's own rules stay as they are. It goes by id, so shifting indexes do not matter.
  add("remove_temporary_rule", "End a temporary rule now; its sites or app go the usual way again.",
      Schema({Req(Str("id", "from list_temporary_rules")), DryRun()}), kChange, WithArgs(routes::kPostTemporaryRemove));

  // 72-74: notifications and events.
  add("list_notifications",
      "The recent notifications Ostrel showed or would show (a subscription plan expiring or running out of data, "
      "enhanced mode failing or the helper stopping, a new version, an automatic group leaving a line that stopped "
      "answering, a network policy taking effect) and which kinds are on. since returns only newer ones (by id).",
      Schema({Int("since", "only notifications after this id")}), kRead, Query(routes::kGetNotifications));
  // A free map such as {"failover": true, "update": false}. The kinds are named in the description
  // only, so a new kind has to be added to that text for agents to know of it.
  add("set_notifications",
      "Turn kinds of notifications on or off; kinds not given keep their value. Kinds: subscription, enhanced, "
      "update, failover, network, temporary, modules, smart.",
      Schema({Req(Obj("settings", "kind -> true or false, e.g. {\"failover\": true}")), DryRun()}), kChange,
      WithArgs(routes::kPatchNotifications));
  // limit=100 is fixed in the query string and not offered as an argument, so the agent cannot ask
  // for more.
  add("list_events",
      "Recent routing decisions with reasons (speed picks with measured speeds, line switches, app route changes, "
      "reloads, moved connections). Use it to explain why an app went through a line.",
      Schema({}), kRead, Get(routes::kGetEvents, "?limit=100"));

  // 75-82: WebDAV and scheduled backups.
  add("get_webdav",
      "Where backups are uploaded (a WebDAV folder): on or off, address, user, whether a password and passphrase "
      "are set (never their values), public or encrypted with credentials, how many are kept, the last upload or "
      "failure.",
      Schema({}), kRead, Get(routes::kGetBackupsWebdav));
  // The names in the key list repeat those of the schema, dry_run included, so a property added to
  // one belongs in the other. Password and passphrase are in neither.
  add("set_webdav",
      "Change where and how backups are uploaded; only the given fields change. Passwords and passphrases cannot be "
      "set here: the person sets them in the app or with ostrel webdav set --password -. A new server forgets the "
      "saved password. url must be https (http only on this computer or the local network). include_secrets needs a "
      "passphrase already set.",
      Schema({Bool("enabled", "upload after each scheduled backup"), Str("url", "the folder's address"),
              Str("username", "the WebDAV user"),
              Bool("include_secrets", "upload credentials too, encrypted with the saved passphrase"),
              Int("keep", "how many of this device's backups to keep on the server, 1 to 100"),
              Bool("via_proxy", "upload through Ostrel's proxy (Ostrel must be on)"),
              Str("device", "this computer's name in the file names"),
              DryRun("show the setting as it would be; change nothing")}),
      kChange,
      WithKeys(routes::kPatchBackupsWebdav,
               {"enabled", "url", "username", "include_secrets", "keep", "via_proxy", "device", "dry_run"}));
  // The name of a listed file goes into webdav_file of preview_profile_restore. As the list covers
  // all devices, a backup made on another computer can be brought over that way.
  add("list_webdav_backups",
      "The Ostrel backups in the WebDAV folder, from every device, newest first: name, device, time, size, whether "
      "encrypted. Preview one with preview_profile_restore (webdav_file).",
      Schema({}), kRead, Get(routes::kGetBackupsWebdavFiles));
  // A test with side effects: it may create the folder, and it writes and removes a probe file,
  // hence kChange and not kRead.
  add("test_webdav", "Check the WebDAV folder: make or find it, write a probe file, list and remove it.",
      Schema({DryRun("check the setting and password only; contact no server")}), kChange,
      WithArgs(routes::kPostBackupsWebdavTest));
  // Does more than upload: with keep at 5 and five files of this device on the server, the next
  // upload removes the oldest.
  add("upload_webdav_backup",
      "Upload a backup of the current configuration to the WebDAV folder now (public, or encrypted with credentials "
      "as set), then remove this device's oldest past the keep count.",
      Schema({DryRun("say what would be uploaded; upload nothing")}), kChange,
      WithArgs(routes::kPostBackupsWebdavUpload));
  // The keep count shown here is set by set_auto_backup, while the number of recovery points is
  // given as ten. Both kinds appear in list_profile_backups, told apart by kind.
  add("get_auto_backup",
      "The schedule of automatic configuration backups on this computer: on or off, interval, how many are kept, the "
      "last and next run and the last failure. The backups list with list_profile_backups (kind auto) and restore "
      "like recovery points.",
      Schema({}), kRead, Get(routes::kGetBackupsSchedule));
  // A lower keep deletes: going from 10 to 3 leaves three scheduled backups. interval is an
  // enumeration here, unlike the free durations that subscriptions and modules take.
  add("set_auto_backup",
      "Change the automatic backup schedule; only the given fields change. interval: 6h, 12h, 24h or 7d; keep: 1 to "
      "100 (older scheduled backups are removed); only_when_changed skips a backup when nothing changed since the "
      "last.",
      Schema({Bool("enabled", "make scheduled backups"), Enum("interval", "how often", {"6h", "12h", "24h", "7d"}),
              Int("keep", "how many to keep, 1 to 100"),
              Bool("only_when_changed", "skip when the configuration did not change"),
              DryRun("show the schedule as it would be; change nothing")}),
      kChange, WithArgs(routes::kPatchBackupsSchedule));
  // Saves even when nothing changed, so only_when_changed from set_auto_backup has no say in this
  // call.
  add("run_auto_backup", "Save an automatic backup of the configuration now, changed or not.",
      Schema({DryRun("change nothing")}), kChange, WithArgs(routes::kPostBackupsRun));

  // 83-87: logs, speed, app routes, updates, enhanced mode.
  add("get_logs",
      "The latest log lines of the proxy core (and of the helper in enhanced mode) and of Ostrel itself, oldest "
      "first, with secrets masked; for seeing why a connection, a subscription update or a start failed. level: that "
      "level and above (trace, debug, info, warn, error); source: core or ostrel; q: only lines with this text; "
      "since: the next of an earlier answer, for new lines only. The answer's level is what Ostrel keeps now "
      "(settings log_level).",
      Schema({Enum("level", "this level and above", {"trace", "debug", "info", "warn", "error"}),
              Enum("source", "core (proxy core) or ostrel", {"core", "ostrel"}),
              Str("q", "only lines containing this text (any case)"),
              Int("since", "only lines after this id (the next of an earlier answer)"),
              Int("limit", "how many of the latest (default 200, at most 2000)")}),
      kRead, Query(routes::kGetLogs, {"level", "source", "q", "since", "limit"}));
  // The dry run is not free of cost: it measures all the same, about 1 MB per node, and only
  // leaves the groups where they are. test_latency is the lighter check.
  add("pick_fastest",
      "Measure real download speed (about 1 MB each) through the quickest nodes and move the automatic groups (Auto, "
      "Auto <country>) to the fastest. Lowest latency is often not the fastest line. dry_run measures and says where "
      "each group would go, moving none.",
      Schema({DryRun("measure only; move no group")}), kChange, WithArgs(routes::kPostSpeed));
  // {"name":"Cursor","via":"US","for":"2h"} sends the app through the fastest US node for two
  // hours. Without for and until the choice stays, and via follow takes it back.
  add("route_app",
      "Choose how one app's traffic goes. via: follow (home page choice and rules), auto (fastest node), a country "
      "code like US (fastest node exiting there), node:<name> (exactly that node), proxy (home page location) or "
      "direct. Covers all of the app's processes (e.g. ChatGPT Helper). With for or until it is temporary: undone by "
      "itself (list_temporary_rules).",
      Schema({Req(Str("name", "app name from list_apps")),
              Req(Str("via", "follow, auto, proxy, direct, a country code, or node:<name>")), Str("for", kForTemporary),
              Str("until", kUntilTemporary), DryRun()}),
      kChange, WithArgs(routes::kPostAppsRoute));
  // force=1 is part of the route text and sent each time, so the agent has no argument for it.
  // Nothing is installed by this tool; that is left to install_update.
  add("check_update",
      "Whether a newer Ostrel release exists, with the latest version, its release notes and whether this "
      "installation can install it.",
      Schema({}), kRead, Get(routes::kGetUpdate, "?force=1"));
  // Works beside set_system_proxy, which reaches only the apps that follow the system's setting.
  // It concerns this computer alone, and carries kChange where set_router_mode carries kDestroy.
  add("set_enhanced_mode",
      "Turn enhanced mode (TUN) on or off. When on, a virtual network interface takes every app's traffic, also of "
      "apps that ignore the system proxy (games, command-line tools, containers), so per-app routing covers them "
      "too. It needs the Ostrel Helper. On macOS the app asks for the administrator password the first time.",
      Schema({Req(Bool("enabled", "on or off")), DryRun()}), kChange, WithArgs(routes::kPostTun));

  // 88-90: sites and rule lists.
  add("list_sites",
      "How kinds of sites (categories: ai, google, streaming, social, telegram, github, microsoft, apple, games, ads, "
      "cn), the user's own sites, subscribed rule lists and everything else are routed. Route off means no rule of "
      "its own (later rules decide).",
      Schema({}), kRead, Get(routes::kGetSites));
  add("route_site",
      "Set how one category, one site (and its subdomains), one rule list, or everything else (final) goes. Pass "
      "exactly one of category, domain, list, final. via: proxy (home page location), auto (fastest node), a country "
      "code like US, node:<name>, direct, reject, or off (remove the rule; not for final).",
      Schema({Str("category", "category id from list_sites"), Str("domain", "a site name or a URL"),
              Bool("exact", "only this exact name"), Str("list", "rule list name"), Bool("final", "everything else"),
              Req(Str("via", "proxy, auto, a country code, node:<name>, direct, reject or off")),
              Str("for", kForTemporary), Str("until", kUntilTemporary), DryRun()}),
      kChange, WithArgs(routes::kPostSitesRoute));
  // Without a name one is made from the address. list_sites then shows it, and update_rule_lists
  // and remove_rule_list ask for it.
  add("add_rule_list",
      "Subscribe to a remote rule list (a Surge RULE-SET or DOMAIN-SET list, a Clash rule-provider in YAML or text, "
      "or a rule set in the proxy core's own format). Ostrel downloads and checks it first, then routes matches "
      "through via (default proxy) and updates it daily.",
      Schema({Req(Str("url", "list address")), Str("name", "default: from the address"),
              Str("via", "proxy, auto, a country code, node:<name>, direct or reject"), DryRun()}),
      kChange, WithArgs(routes::kPostRulelists));

  // 91-94: groups and nodes.
  add("list_groups",
      "Policy groups with type (select, url-test, fallback, load-balance, smart), members, the selected member, for "
      "automatic groups the member in use now, and for smart groups each member's score and the latest switch with "
      "its reason. Use before select_node, set_group or routing to a group.",
      Schema({}), kRead, Get(routes::kGetGroups));
  // NeedsConfirm() gets the flag's name as text, so renaming the secrets property means changing
  // it there too. Confirm() adds the second flag to the schema; as booleans, both have to be real
  // true values and not texts.
  add("share_node",
      "A node's share link (ss://, vless://, hysteria2://, ...) for another client or a QR code. Secrets are "
      "placeholders (YOUR_PASSWORD, ...) unless secrets is true; set secrets only when the user explicitly asks to "
      "export the node's password or key (with confirm=true). Snell has no share link: use export_nodes with format "
      "clash.",
      Schema({Req(Str("name", "node name")),
              Bool("secrets", "include the password/UUID/key; only when the user explicitly asks to export secrets"),
              Confirm()}),
      kRead, NeedsConfirm("secrets", ShareNode()));
  // Takes many nodes where share_node takes one, and all of them when names is left out. Nodes
  // that do not fit the format come back as skipped, so the content may hold fewer than were asked
  // for.
  add("export_nodes",
      "Export nodes as Clash YAML (format clash), as the proxy core's JSON outbounds (format core) or as a base64 "
      "share-link list (format links). Returns the content, skipped nodes with reasons, and which nodes came from a "
      "subscription (better to share the subscription). Secrets are placeholders unless secrets is true; set secrets "
      "only when the user explicitly asks to export passwords or keys (with confirm=true). Subscription URLs are "
      "never exported.",
      Schema(
          {Req(Str("format", "clash, core or links")), Arr("names", "nodes to export (default: all)"),
           Bool("secrets", "include passwords, UUIDs and keys; only when the user explicitly asks to export secrets"),
           Confirm()}),
      kRead, NeedsConfirm("secrets", ExportNodes()));
  // With 3000 matches and limit 50, total still says 3000 and truncated tells that some were left
  // out. A limit of 0 means all, and Min0 shows the client that nothing lies below it.
  add("list_nodes",
      "Nodes (proxy servers) with type, server and source (profile or subscription:<name>); secrets are masked. "
      "Names here are what select_node, route_site (node:<name>) and set_node_via take. Subscriptions can bring "
      "thousands: narrow with source, q and limit; total counts the matches and truncated says limit left some out. "
      "missing_credentials marks a node restored from a backup without its password or key: it refuses connections "
      "until the person imports its share link again.",
      Schema({Str("source", "only nodes from here: profile (added by hand) or subscription:<name>"),
              Str("q", "only nodes whose name contains this (any case), e.g. JP"),
              Min0(Int("limit", "at most this many nodes (0: all)"))}),
      kRead, Query(routes::kGetNodes));

  // 95-99: rules, explanation, DNS.
  add("list_rules",
      "Routing rules in match order (first match wins), with their index for update_rule, move_rule and remove_rule. "
      "Use explain_route to see which one a host hits.",
      Schema({}), kRead, Get(routes::kGetRules));
  // Only host is required. The other arguments describe the request more closely, so that rules on
  // the app, the port or the listener can be judged as well; without them the explanation covers
  // just what the host decides.
  add("explain_route",
      "Which rule, group chain and node a request to host (optionally from an app) would use, and why. Does not send "
      "traffic.",
      Schema({Req(Str("host", "domain or IP")), Str("process", "app name or path, e.g. Cursor"), Int("port"),
              Bool("resolve", "resolve the host for IP rules"), Int("src_port"),
              Str("protocol", "sniffed HTTP, HTTPS (TLS) or QUIC"), Str("network", "tcp or udp"),
              Str("listener", "the listener the request comes in on (list_listeners); default: the main port"),
              Int("in_port", "the local port the request comes in on")}),
      kRead, WithArgs(routes::kPostRouteExplain));
  add("set_dns_host",
      "Make a name resolve to fixed IP addresses or to another domain, like a hosts file: an exact name (router.lan), "
      "*.name (its subdomains) or +.name (the domain and its subdomains). Other entries stay. Check with dns_query.",
      Schema({Req(Str("name", "router.lan, *.example.com or +.example.com")),
              Req(Arr("addresses", "IP addresses, or one domain")), DryRun()}),
      kChange, WithArgs(routes::kPostDnsHostsSet));
  // The name is the entry's key with its prefix: an entry listed as *.example.com is not meant by
  // example.com.
  add("remove_dns_host", "Remove one hosts entry (get_settings lists dns_hosts); the name resolves normally again.",
      Schema({Req(Str("name", "the name as listed")), DryRun()}), kChange, WithArgs(routes::kPostDnsHostsRemove));
  // While Ostrel is off the answer still names the server and the reason, but holds no looked-up
  // address.
  add("dns_query",
      "Which DNS server Ostrel uses for a domain (hosts, per-domain server, direct, remote or fake IP) and why; while "
      "Ostrel runs, also the answer and whether it is a fake IP.",
      Schema({Req(Str("name", "domain to look up")), Str("type", "query type, default A (AAAA, ...)")}), kRead,
      WithArgs(routes::kPostDnsQuery));

  // 100-104: latency, groups, mode.
  add("test_latency",
      "Measure latency now through nodes or groups (names, or every member of group), fastest first; failures say "
      "why. Needs Ostrel running. Results are kept ten minutes (get_delays). For real download speed use "
      "pick_fastest.",
      Schema(
          {Arr("names", "node or group names; empty = every node"), Str("group", "test every member of this group")}),
      kRead, WithArgs(routes::kPostTest));
  // Even this read has a dry_run, because the real probe opens a connection through each member
  // and the site sees them. dest carries its port, which also selects the method: 80 means HTTP,
  // others a TLS handshake.
  add("probe_group",
      "For one destination (host:port), time a TLS handshake (port 80: an HTTP HEAD answer) through every member of "
      "a smart (Auto) group, next to the member the group uses for it now and why: is Auto on the fastest line for "
      "that site? Needs Ostrel running; records nothing. Sends no app data, but the site sees a handshake from each "
      "line.",
      Schema({Req(Str("group", "a smart group's name")), Req(Str("dest", "host:port, e.g. www.youtube.com:443")),
              DryRun("show the members and the current pick without connecting")}),
      kRead, WithArgs(routes::kPostGroupsProbe));
  // For groups of type select, as the automatic types choose for themselves. Both names are
  // required, since one node can be a member of several groups.
  add("select_node",
      "Make a select group use a member (node, group or DIRECT), e.g. the fastest after test_latency. Takes effect "
      "immediately, moves open connections, and is remembered.",
      Schema({Req(Str("group", "group name")), Req(Str("member", "member name")), DryRun()}), kChange,
      WithArgs(routes::kPostGroupsSelect));
  // source is spelled as in list_nodes, subscription:<name> or profile, with all in addition. The
  // names are the user's own, so a fixed enumeration would not do.
  add("use_subscription",
      "Set the current subscription: the main group and its automatic (fastest) group then pick only from that "
      "source's lines; other groups, rules and modules are unchanged. source is subscription:<name>, profile (the "
      "lines added by hand) or all. If the main group's line is not in the source, it moves to the source's fastest "
      "line. status shows lines_from and the sources.",
      Schema({Req(Str("source", "subscription:<name>, profile or all")), DryRun()}), kChange,
      WithArgs(routes::kPostLinesFrom));
  // The empty braces stand for no description, so the property shows just its type and the three
  // values.
  add("set_mode", "Switch outbound mode: rule (follow rules), global (everything via proxy) or direct (no proxy).",
      Schema({Req(Enum("mode", {}, {"rule", "global", "direct"})), DryRun()}), kChange, WithArgs(routes::kPostMode));

  // 105-110: rules.
  add("add_rule",
      "Insert a routing rule written TYPE,VALUE,POLICY, e.g. DOMAIN-SUFFIX,openai.com,Proxy or "
      "PROCESS-NAME,Cursor,US. Position 0 = top (wins first), after device rules, which always come first. With for "
      "or until the rule is temporary: it goes before the user's rules and is undone by itself; use it when the user "
      "wants something only for a while.",
      Schema({Req(Str("rule", "TYPE,VALUE,POLICY")), Int("position"), Str("for", kForTemporary),
              Str("until", kUntilTemporary), DryRun()}),
      kChange, WithArgs(routes::kPostRulesAdd));
  // The source for the words in TYPE,VALUE,POLICY: an agent reads types and policies here before
  // it writes a line for add_rule, check_rule or update_rule.
  add("rule_types",
      "Rule types (with what each value is and an example), and the policies (DIRECT, REJECT, groups, nodes) and rule "
      "sets a rule can name.",
      Schema({}), kRead, Get(routes::kGetRulesTypes));
  // A faulty rule is a normal answer with ok false and not a tool error, so the agent has to look
  // at ok and not just at isError.
  add("check_rule",
      "Check a rule's syntax, policy and rule sets without saving it; ok false comes with error and suggestion. Pass "
      "index to check it as a replacement for that rule.",
      Schema({Req(Str("rule", "rule text")), Int("index")}), kRead, WithArgs(routes::kPostRulesCheck));
  // An index is good only for the list it was read from: each insert, move or removal shifts the
  // rules behind it, so call list_rules again before the next edit by index.
  add("update_rule",
      "Replace the rule at index in place (the final MATCH rule can only change its policy). Device rules (exact "
      "SRC-IP-CIDR) stay first.",
      Schema({Req(Int("index")), Req(Str("rule", "new rule text")), DryRun()}), kChange,
      WithArgs(routes::kPostRulesUpdate));
  // Moving 4 to 0 puts that rule first and pushes the former 0 to 3 down to 1 to 4.
  add("move_rule", "Move the rule at index from to index to (earlier rules win). The final MATCH rule stays last.",
      Schema({Req(Int("from")), Req(Int("to")), DryRun()}), kChange, WithArgs(routes::kPostRulesMove));
  // Text and index are alternatives, so neither is required; giving both ties an index that may
  // have shifted to the rule that was meant. RemoveRuleGuard is the outermost layer, so CallTool
  // enters it before IfExists.
  add("remove_rule",
      "Remove a rule by exact text or index (from list_rules). Traffic it matched falls through to later rules; "
      "explain_route shows where it goes now. With both, they must name the same rule.",
      Schema({Str("rule", "exact rule text"), Int("index"), IfExistsProp(), DryRun()}), kDestroy,
      RemoveRuleGuard(IfExists(WithArgs(routes::kPostRulesRemove))));

  // 111-117: profile, imports, nodes.
  add("import_surge_profile",
      "Replace routing configuration from Surge .conf; automatically backs up before applying. This computer's "
      "settings (mode, test URL, DNS, listen, ...) are kept unless named in override. Preview with dry_run. Returns "
      "counts and unsupported entries without credentials.",
      Schema({Req(Str("conf", "Surge configuration text")), DryRun(), Arr("override", kOverrideSettings)}), kChange,
      WithArgs(routes::kPostProfileImportSurge));
  // Differs from import_surge_profile in the argument that holds the text, yaml here and conf
  // there, and in the route. Both take the same override list.
  add("import_clash_profile",
      "Replace routing configuration from a Clash or mihomo YAML config; automatically backs up before applying. This "
      "computer's settings (mode, test URL, DNS, listen, ...) are kept unless named in override. Preview with "
      "dry_run. Returns counts, the proxy and group names it brings in, and dropped entries without credentials.",
      Schema({Req(Str("yaml", "Clash/mihomo configuration YAML")), DryRun(), Arr("override", kOverrideSettings)}),
      kChange, WithArgs(routes::kPostProfileImportClash));
  // Secrets are hidden in this answer, so an edited copy still lacks them; check_profile fills
  // them in from the current profile when it validates the copy.
  add("get_profile",
      "The whole configuration (profile YAML) and its revision, with node secrets and subscription URLs hidden. Use "
      "it for settings no other tool covers; check_profile validates an edited copy.",
      Schema({}), kRead, Get(routes::kGetProfile));
  // yaml is optional because an empty one means the current profile. A long profile travels inside
  // one request line, so it has to fit with its JSON escapes into the 32 MiB that Serve accepts.
  add("check_profile",
      "Validate a profile YAML (as get_profile returns it; hidden secrets are filled back in from the current "
      "profile) without saving it, or the current profile when yaml is empty. Returns warnings, or an invalid error "
      "naming the problem.",
      Schema({Str("yaml", "profile YAML to check; empty checks the current profile")}), kRead,
      WithArgs(routes::kPostProfileCheck));
  // Answers with IDs and not with paths, and migrate_profile takes such an ID, so the agent
  // handles no file names between the two.
  add("detect_profiles",
      "Read-only discovery of other proxy applications' configurations. Returns IDs, software, names, timestamps, "
      "counts and unavailable reasons; no paths, nodes or credentials.",
      Schema({}), kRead, Get(routes::kGetProfileDetect));
  // preview_id cannot be marked required: the first call, with dry_run=true, has none yet and
  // returns it for the second. kDestroy fits the second call, which replaces the configuration.
  add("migrate_profile",
      "Import only a configuration ID from detect_profiles. First call with dry_run=true, then apply with the "
      "returned preview_id. The source must be unchanged; the existing importer saves a recovery point before "
      "applying.",
      Schema({Req(Str("id", "configuration ID from detect_profiles; never a path")), DryRun("preview without writing"),
              Str("preview_id", "required when applying; returned by dry_run"), Arr("override", kOverrideSettings)}),
      kDestroy, WithArgs(routes::kPostProfileMigrate));
  // One text argument covers links, base64 lists and YAML, so there is no argument for the format.
  add("import_nodes",
      "Add nodes from share links (vless/vmess/ss/trojan/hy2/tuic), a base64 list or Clash YAML. New nodes join the "
      "first select group.",
      Schema({Req(Str("text", "links or YAML")), DryRun("preview only")}), kChange, WithArgs(routes::kPostNodesImport));

  // 118-120: on, off, connections.
  add("start", "Turn Ostrel on (start the proxy core), optionally pointing the system proxy at it.",
      Schema({Bool("system_proxy", "also point the OS proxy at Ostrel"), DryRun("build and check the config only")}),
      kChange, WithArgs(routes::kPostCoreStart));
  // Carries kDestroy where start has kChange, as running traffic is cut. kInstructions in
  // server.cc also tells the agent not to do this unless the user asked.
  add("stop",
      "Turn Ostrel off and restore the system proxy if Ostrel had set it. Interrupts the user's traffic through "
      "Ostrel.",
      Schema({DryRun("say what stopping would do")}), kDestroy, WithArgs(routes::kPostCoreStop));
  // id and all are alternatives, so neither is required. all must be a real boolean: the text
  // "false" is refused by CheckBooleans and cannot end up closing everything.
  add("close_connections",
      "Close one open connection (its id from list_connections) or all (all=true), so apps reconnect on the current "
      "route. Interrupts downloads and calls; only when the user wants it.",
      Schema({Str("id", "connection id"), Bool("all", "close every open connection"), DryRun("check the id only")}),
      kDestroy, WithArgs(routes::kPostConnectionsClose));
  return t;
}

}  // namespace

// ToolsListResult and CallTool both read this one table, so the tools a client sees are the tools
// it can call. The reference stays good while the program runs.
const std::vector<Tool>& Tools() {
  // Built once, on the first call, even if several threads arrive together. Build() copies kRead,
  // kChange and kDestroy, which are set up at program start, so Tools() must not be called from a
  // static initializer in another file.
  static const std::vector<Tool> tools = Build();
  return tools;
}

}  // namespace ostrel::mcp
