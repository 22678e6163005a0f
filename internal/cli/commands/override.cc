// `override`: the overrides list and its changes, each shown with what it
// does to nodes, groups and rules.

#include <filesystem>
#include <string>
#include <vector>

#include "internal/api/modules.h"
#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

// The names in their default list form: "[a b c]".
std::string ListText(const std::vector<std::string>& names) { return "[" + text::Join(names, " ") + "]"; }

// Asks for secrets only on request: with --secrets the target ends in ?secrets=true, without it
// the query is empty.
api::Result<Value> OverrideList(const core::Context& ctx, Env& env) {
  return Do<api::OverrideList>(ctx, env, "GET",
                               api::routes::kGetOverrides.Target(env.Bool("secrets") ? "?secrets=true" : ""));
}

// Builds one override from two sources, then posts it. The order matters: --file fills `o` first,
// so the flags after it can replace its name and scope and add to its lists. Decoding the file
// later would overwrite what the flags had set, as it assigns the whole struct.
api::Result<Value> OverrideSetRun(const core::Context& ctx, Env& env) {
  profile::Override o;
  if (!env.Str("file").empty()) {
    OSTREL_TRY_ASSIGN(std::string text, ReadInput(env, "file"));
    // Gives the failures of reading and decoding the file the same code, prefix and suggestion, so
    // the user sees that the file is at fault and not a flag.
    auto bad = [](std::string_view why) {
      return std::unexpected(api::NewError(api::kBadRequest, "override file: " + std::string(why),
                                           "give one override: name, scope, nodes, groups, rules"));
    };
    auto docs = tree::ReadYAMLDocuments(text);
    if (!docs) return bad(docs.error().message);
    // A text can parse and still hold no document. This has to come before front(), which is
    // undefined on an empty vector.
    if (docs->empty()) return bad("the file is empty");
    auto decoded = tree::Decode<profile::Override>(docs->front(), {.strict = true});
    if (!decoded) return bad(decoded.error().message);
    o = std::move(*decoded);
  }
  // A flag that is not empty wins over the file: a file with `name: A` and --name B gives B. An
  // empty flag leaves the file's value alone, so it can't be used to clear one. Without either
  // source the scope goes out as an empty string.
  if (!env.Str("name").empty()) o.name = env.Str("name");
  if (!env.Str("scope").empty()) o.scope = env.Str("scope");
  const auto& prepend = env.Strs("rule-prepend");
  const auto& append = env.Strs("rule-append");
  const auto& del = env.Strs("rule-delete");
  // `rules` is optional and is created only when a rule flag has something to add. An override
  // without rule changes therefore keeps it unset instead of sending an empty block.
  if (!prepend.empty() || !append.empty() || !del.empty()) {
    if (!o.rules) o.rules.emplace();
    // The flags' rules go after those of the file, in the order given: a file that prepends [A]
    // with --rule-prepend B sends [A, B]. The same holds for the append and delete lists.
    o.rules->prepend.insert(o.rules->prepend.end(), prepend.begin(), prepend.end());
    o.rules->append.insert(o.rules->append.end(), append.begin(), append.end());
    o.rules->delete_.insert(o.rules->delete_.end(), del.begin(), del.end());
  }
  // Works like the rule flags: `nodes` is created when needed, and the patterns follow those of
  // the file. They are sent as text; nothing here compiles them.
  if (const auto& remove = env.Strs("node-remove"); !remove.empty()) {
    if (!o.nodes) o.nodes.emplace();
    o.nodes->remove.insert(o.nodes->remove.end(), remove.begin(), remove.end());
  }
  // Checked this late because the name may come from the flag or from the file. Failing here also
  // means that no request is sent.
  if (o.name.empty()) {
    return std::unexpected(
        api::NewError(api::kBadRequest, "give the override a name", "--name, or name: in --file"));
  }
  return Do<api::OverrideChange>(ctx, env, api::routes::kPostOverridesSet,
                                 api::OverrideSet{.override_ = std::move(o), .dry_run = DryRun(env)});
}

// Shared by `enable` and `disable`, which differ in `on` alone. Both post to the same route, so
// disabling is a request with enabled set to false, not a route of its own.
api::Result<Value> OverrideEnableRun(const core::Context& ctx, Env& env, bool on) {
  return Do<api::OverrideChange>(ctx, env, api::routes::kPostOverridesEnable,
                                 api::OverrideEnable{.name = env.Str("name"), .enabled = on, .dry_run = DryRun(env)});
}

// Sends the name as given. There is no check for an empty one here, unlike in OverrideSetRun: the
// row of this command marks --name with Need.
api::Result<Value> OverrideRemoveRun(const core::Context& ctx, Env& env) {
  return Do<api::OverrideChange>(ctx, env, api::routes::kPostOverridesRemove,
                                 api::OverrideName{.name = env.Str("name"), .dry_run = DryRun(env)});
}

// `to` is a position counted from 0, the same numbers HumanOverrides prints, so a number read from
// the list can be passed back as it is. The range is not checked against the list's length here.
api::Result<Value> OverrideMoveRun(const core::Context& ctx, Env& env) {
  return Do<api::OverrideChange>(
      ctx, env, api::routes::kPostOverridesMove,
      api::OverrideMove{.name = env.Str("name"), .to = env.Int("to"), .dry_run = DryRun(env)});
}

// The file's name without its extension, cut to 64 bytes on whole
// characters.
std::string NameFromFile(const std::string& file) {
  // Drops the folders first, so a dot in a folder's name can't be taken for the extension:
  // /a.b/Rules.yaml becomes Rules.yaml.
  std::string base = std::filesystem::path(file).filename().string();
  // Cuts at the last dot: my.rules.yaml becomes my.rules. A name without a dot stays whole.
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  // The limit counts bytes, not characters, so a plain resize could split a UTF-8 character. After
  // the last byte goes, bytes of the form 10xxxxxx are dropped, then the lead byte they belonged
  // to. Take 22 characters of three bytes, 66 in all: the pop leaves 65, the loop 64, and the lead
  // byte's removal 63, which is 21 whole characters. The result can thus be shorter than 64.
  while (base.size() > 64) {
    base.pop_back();
    while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) base.pop_back();
    // Needed because the loop above stops at the lead byte, which would be invalid UTF-8 at the
    // end of the name. ASCII has the top bit clear and stays.
    if (!base.empty() && (static_cast<unsigned char>(base.back()) & 0x80) != 0) base.pop_back();
  }
  return base;
}

// Sends the file's text unconverted, together with what the flags say about it; an empty --kind or
// --scope is passed on as empty.
api::Result<Value> OverrideImportRun(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(std::string text, ReadInput(env, "file"));
  std::string name = env.Str("name");
  // An explicit --name wins. With '-' the text comes from standard input and there is no file name
  // to use, so the name is sent empty rather than as "-".
  if (name.empty() && env.Str("file") != "-") name = NameFromFile(env.Str("file"));
  return Do<api::OverrideChange>(ctx, env, api::routes::kPostOverridesImportCvr,
                                 api::OverrideImportCVR{.yaml = std::move(text),
                                                        .kind = env.Str("kind"),
                                                        .name = std::move(name),
                                                        .scope = env.Str("scope"),
                                                        .dry_run = DryRun(env)});
}

// Renders the list in the order received, which is also the order that `move` changes, with the
// warnings of an override indented below it.
void HumanOverrides(std::string& out, const Value& v) {
  Render<api::OverrideList>(out, v, [&](const api::OverrideList& l) {
    if (l.overrides.empty()) {
      out += "no overrides\n";
      return;
    }
    // Starts at 0 to agree with --to of `override move`.
    int n = 0;
    for (const auto& info : l.overrides) {
      const auto& o = info.override_;
      // `enabled` is optional, and unset counts as switched on. Off is tested first, so an
      // override that is both disabled and inactive shows "off", not "waiting". One that is
      // enabled but not active shows as waiting.
      const char* state = (o.enabled && !*o.enabled) ? "off" : info.active ? "on" : "waiting (no such subscription)";
      out += strfmt::Sprintf("%d. %s  [%s, %s]\n", n++, o.name, o.scope, state);
      for (const auto& w : info.warnings) {
        out += w.node.empty() ? strfmt::Sprintf("     ! %s\n", w.text) : strfmt::Sprintf("     ! %s: %s\n", w.node, w.text);
      }
    }
  });
}

// Shared by HumanOverrideChange and HumanImport. The marks are + for added, - for removed, ~ for
// changed, ↕ for moved and ! for a warning. Empty lists print nothing, so a change without effects
// leaves just the text of HumanChange.
void DiffText(std::string& out, const api::OverrideChange& c) {
  HumanChange(out, Value::Of(c.change));
  const api::OverrideDiff& d = c.diff;
  // Printed ahead of the node, group and rule lines so that a long diff can't push it out of
  // sight.
  for (const auto& n : d.insecure) {
    out += strfmt::Sprintf("  ! %s: certificate checks turned off (anyone on the path can pose as the server)\n", n);
  }
  for (const auto& n : d.nodes.added) out += "  + node " + n + "\n";
  for (const auto& n : d.nodes.removed) out += "  - node " + n + "\n";
  for (const auto& ch : d.nodes.changed) {
    // The values are quoted, so an empty one still shows as "" on its side of the arrow.
    out += strfmt::Sprintf("  ~ node %s: %s %q -> %q\n", ch.name, ch.field, ch.from, ch.to);
  }
  for (const auto& g : d.groups.added) out += "  + group " + g + "\n";
  for (const auto& g : d.groups.removed) out += "  - group " + g + "\n";
  for (const auto& m : d.groups.members) {
    // A group may be listed for its order alone; without this test it would also print a pointless
    // "+[] -[]". A group with both kinds of change gets two lines.
    if (!m.added.empty() || !m.removed.empty()) {
      out += strfmt::Sprintf("  ~ group %s: +%s -%s\n", m.group, ListText(m.added), ListText(m.removed));
    }
    if (!m.order_to.empty()) {
      out += strfmt::Sprintf("  ↕ group %s order: %s -> %s\n", m.group, ListText(m.order_from), ListText(m.order_to));
    }
  }
  // Added rules come with their position, removed ones with their text alone, and moved ones with
  // both positions.
  for (const auto& r : d.rules.added) out += strfmt::Sprintf("  + rule %d: %s\n", r.at, r.line);
  for (const auto& r : d.rules.removed) out += "  - rule " + r + "\n";
  for (const auto& r : d.rules.moved) out += strfmt::Sprintf("  ↕ rule %d -> %d: %s\n", r.from, r.to, r.line);
  for (const auto& w : d.warnings) out += strfmt::Sprintf("  ! override %q: %s\n", w.override, w.text);
}

void HumanOverrideChange(std::string& out, const Value& v) {
  Render<api::OverrideChange>(out, v, [&](const api::OverrideChange& c) { DiffText(out, c); });
}

// Adds to the common diff what only an import reports: the rule lists it brought in and the items
// it left out, with reasons. profile.cc has a function of the same name; the unnamed namespaces
// keep the two apart.
void HumanImport(std::string& out, const Value& v) {
  Render<api::OverrideChange>(out, v, [&](const api::OverrideChange& c) {
    DiffText(out, c);
    for (const auto& rs : c.rule_sets) out += "  + rule list " + rs.name + "\n";
    for (const auto& s : c.skipped) out += strfmt::Sprintf("  skipped %s: %s\n", s.item, s.reason);
  });
}

// --- the rows of these commands ---

using rows::Need;
using rows::Number;
using rows::Switch;
using rows::Text;
using rows::Texts;

// Describes the commands; the code that runs them is attached in RegisterOverride. Noun and verb
// joined by a space must match the name used there, so rename both together. The rows with dry_run
// set are those whose runner passes DryRun(env) on; `list` changes nothing and has none.
std::vector<Command> OverrideRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "override",
      .verb = "list",
      .summary = "list overrides (your changes to subscription nodes, groups and rules, kept through updates and "
                 "imports): scope, on/off, warnings",
      .flags = {Switch("secrets", "include the secrets of nodes overrides add, and header values")},
  });
  // No flag is marked with Need: the name may stand in the file instead, which a row can't
  // express, so OverrideSetRun checks it.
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
  // Here --file is marked with Need but --name is not, since OverrideImportRun can derive the name
  // from the file's.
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

}  // namespace

void RegisterOverride() {
  RegisterRows(OverrideRows());
  Register("override list", OverrideList, HumanOverrides);
  Register("override set", OverrideSetRun, HumanOverrideChange);
  // The lambda fixes `on`, which gives OverrideEnableRun the two-parameter form that the other
  // runners have.
  Register("override enable", [](const core::Context& ctx, Env& env) { return OverrideEnableRun(ctx, env, true); },
           HumanOverrideChange);
  Register("override disable", [](const core::Context& ctx, Env& env) { return OverrideEnableRun(ctx, env, false); },
           HumanOverrideChange);
  Register("override remove", OverrideRemoveRun, HumanOverrideChange);
  Register("override move", OverrideMoveRun, HumanOverrideChange);
  // Takes HumanImport because HumanOverrideChange would leave out the rule lists and the skipped
  // items.
  Register("override import-cvr", OverrideImportRun, HumanImport);
}

}  // namespace ostrel::cli::commands
