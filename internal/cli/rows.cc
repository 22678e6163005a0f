/*
 * Keeps the registered command rows in one map for the whole process and hands them out in a fixed
 * order. RegisterRows files each row under its name; InOrder then walks a list of names and takes
 * the matching rows from the map, with the schema row added. Registration has to come first: a row
 * registered later shows up only in later calls. The name is the only link between the two sides,
 * so a row whose name is in neither list is held but not handed out, and a listed name without a
 * row is passed over without an error.
 */
#include "internal/cli/rows.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cli/dispatch.h"

namespace ostrel::cli {

namespace {

// The order help lists a noun's commands in and schema lists every row
// in; it mixes the help groups.
constexpr std::string_view kTableOrder[] = {
    "daemon run",        "helper run",       "helper install",      "helper uninstall",     "helper status",
    "helper update",     "skill install",    "skill show",          "mcp",                  "status",
    "web password",      "server install",   "server uninstall",    "server status",        "version",
    "core start",        "core stop",        "mode set",            "node list",            "node share",
    "node export",       "node import",      "node remove",         "node delays",          "node test",
    "settings show",     "settings set",     "event list",          "log list",             "log tail",
    "diag export",       "temp list",        "temp extend",         "temp remove",          "module list",
    "module add",        "module apply",     "module update",       "module enable",        "module disable",
    "module set",        "module remove",    "notification list",   "autobackup show",      "autobackup set",
    "autobackup run",    "notification set", "net audit",           "net check",            "site check",
    "node nickname",     "node via",         "node speed",          "node regions",         "node locate",
    "node unlock",       "unlock list",      "unlock cancel",       "unlock update",        "app list",
    "app route",         "traffic show",     "conn list",           "request list",         "device list",
    "device setup",      "device route",     "gateway on",          "gateway off",          "stats series",
    "stats show",        "network show",     "netpolicy set",       "netpolicy remove",     "conn close",
    "group list",        "group set",        "group probe",         "group remove",         "listener list",
    "listener add",      "listener remove",  "subrule list",        "subrule set",          "subrule remove",
    "override list",     "override set",     "override enable",     "override disable",     "override remove",
    "override move",     "override import-cvr", "group select",     "sub list",             "sub set",
    "sub preview",       "sub add",          "sub update",          "sub use",              "sub remove",
    "update check",      "update dismiss",   "update download",     "update install",       "update cancel",
    "tun on",            "tun off",          "site list",           "site route",           "rulelist add",
    "ruleset list",      "ruleset update",   "rulelist update",     "rulelist remove",      "rule list",
    "rule types",        "rule check",       "rule set",            "rule add",             "rule move",
    "rule remove",       "route explain",    "dns show",            "dns host-set",         "dns host-remove",
    "dns policy-add",    "dns policy-remove", "dns query",          "profile backup",       "profile list-backups",
    "profile checkpoint", "profile restore", "profile get",         "profile detect",       "profile migrate",
    "profile set",       "profile check",    "profile compile",     "profile import-surge", "profile import-clash",
    "sysproxy enable",   "sysproxy disable", "schema",
};

// These names stand apart from kTableOrder, so Rows() leaves a registered webdav row out.
constexpr std::string_view kWebDAVOrder[] = {
    "webdav show", "webdav set", "webdav list", "webdav restore", "webdav test", "webdav upload",
};

// The rows the handler packages hold, by name; registering again replaces.
std::map<std::string, Command, std::less<>>& RegisteredRows() {
  // A function-local static is built on first use, so rows may be registered while static objects
  // of other files are still being set up.
  static std::map<std::string, Command, std::less<>> rows;
  return rows;
}

// The registered rows and the table's own schema row, in the order of
// `names`.
std::vector<Command> InOrder(std::span<const std::string_view> names) {
  // Works on a copy, since the loop below moves the commands out; the registered rows stay whole
  // for the next call.
  std::map<std::string, Command, std::less<>> by_name = RegisteredRows();
  // emplace does nothing when the name is taken, so a registered "schema" row takes precedence
  // over this one.
  by_name.emplace("schema", SchemaRow());
  std::vector<Command> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    auto it = by_name.find(name);
    // The entry stays in the map with a moved-from command, so a name must stand in `names` only
    // once.
    if (it != by_name.end()) out.push_back(std::move(it->second));
  }
  return out;
}

}  // namespace

void RegisterRows(std::vector<Command> rows) {
  for (Command& c : rows) {
    // The key has to match the spelling in the order lists, such as "core start"; aliases are not
    // looked at.
    std::string name = c.Name();
    RegisteredRows().insert_or_assign(std::move(name), std::move(c));
  }
}

std::vector<Command> Rows() { return InOrder(kTableOrder); }

std::vector<Command> WebDAVCommands() { return InOrder(kWebDAVOrder); }

}  // namespace ostrel::cli
