/*
 * Builds the command line's help pages and its JSON schema from one table of Command rows. HelpFor
 * turns the words it is given into the general page, a command's page, the page of a noun's
 * commands, or a usage error; PrintHelp and PrintGroupHelp append to a string, which HelpFor then
 * writes out. SchemaRun selects rows by command or noun and turns them into a JSON document for
 * programs. Rows are passed around as pointers into the table, so the table must stay in place and
 * unchanged while these functions run.
 */
#include <algorithm>
#include <array>
#include <set>

#include "internal/cli/dispatch.h"
#include "internal/cli/output.h"
#include "internal/cli/rows_build.h"
#include "internal/profile/rule.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli {

namespace {

// A heading of the general page with the nouns listed under it. The title and the nouns are views,
// so their text must outlive the struct; HelpGroups uses string literals.
struct HelpGroup {
  std::string_view title;
  std::vector<std::string_view> nouns;
};

// The order of the groups, and of the nouns in them, is the order of the general page. A noun
// missing here is not lost: GeneralHelp puts its rows under Other.
const std::vector<HelpGroup>& HelpGroups() {
  static const std::vector<HelpGroup> kGroups = {
      {"See what is happening",
       {"status", "traffic", "conn", "request", "event", "stats", "app", "device", "network", "net", "log", "diag"}},
      {"Lines and groups", {"node", "group", "sub", "override", "unlock"}},
      {"Where traffic goes",
       {"mode", "site", "rule", "rulelist", "ruleset", "route", "temp", "module", "netpolicy", "listener", "subrule",
        "dns"}},
      {"Turn things on and off", {"core", "tun", "sysproxy", "gateway", "settings", "notification", "update"}},
      {"The configuration", {"profile", "autobackup", "webdav"}},
      {"For agents and setup", {"schema", "skill", "mcp", "version", "daemon", "helper", "web", "server"}},
  };
  return kGroups;
}

// Left-aligned in `width` characters; longer text is not cut.
std::string Pad(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
  // points: the three bytes of a long dash add one. Padding by byte length would leave such text
  // short of its column.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// `conn list` has 9 characters, so it gets 15 spaces and then the separating one. A name longer
// than 24 still keeps that one space before its summary.
void Line(std::string& out, const Command& row) { out += "  " + Pad(row.Name(), 24) + " " + row.summary + "\n"; }

void GeneralHelp(std::string& out, const std::vector<Command>& table) {
  out += "ostrel — an agent-friendly proxy client (" + std::string(CoreName()) + " core)\n";
  out += "\nUsage: ostrel [--home DIR] [--json] <noun> <verb> [--flags]\n";
  out += "       ostrel <noun> --help | ostrel help <noun> [verb] | ostrel --version\n";
  // Holds row addresses, so a row is printed once even if its noun is named twice, and the rows
  // left over can be found afterwards.
  std::set<const Command*> listed;
  for (const auto& g : HelpGroups()) {
    out += "\n" + std::string(g.title) + ":\n";
    for (auto noun : g.nouns) {
      // Scanning the table once per noun keeps a noun's rows in table order while the group
      // decides the order of the nouns.
      for (const auto& row : table) {
        if (row.noun != noun || !listed.insert(&row).second) continue;
        Line(out, row);
      }
    }
  }
  std::vector<const Command*> other;
  for (const auto& row : table) {
    if (!listed.contains(&row)) other.push_back(&row);
  }
  if (!other.empty()) {
    // The sort must be stable because it compares nouns alone: rows with the same noun keep their
    // table order.
    std::stable_sort(other.begin(), other.end(), [](const Command* a, const Command* b) { return a->noun < b->noun; });
    out += "\nOther:\n";
    for (const Command* row : other) Line(out, *row);
  }
  // ExitCodesJSON lists the same codes, so a change here must be made there too.
  out += "\nOutput is JSON when stdout is not a terminal. Exit codes: 0 ok, 1 internal, 2 usage,\n";
  out += "3 not found, 4 auth, 5 invalid/conflict, 6 daemon/core unavailable, 7 unsupported, 10 dry-run ok.\n";
  out += "`ostrel schema` describes every command as JSON.\n";
}

void CommandHelp(std::string& out, const Command& row) {
  out += strfmt::Sprintf("ostrel %s — %s\n", row.Name(), row.summary);
  const auto examples = row.AllExamples();
  if (!examples.empty()) {
    out += "\nExamples:\n";
    for (const auto& e : examples) out += "  " + e + "\n";
  }
  out += "\nFlags:\n";
  for (const auto& f : row.flags) {
    const std::string_view required = f.required ? " (required)" : "";
    // An on-off flag takes its value after an equals sign or through the --no- form, so it has no
    // <type> word.
    if (f.kind == FlagKind::kOnOff) {
      out += strfmt::Sprintf("  --%s[=true|false], --no-%s%s\n", f.name, f.name, required);
    } else {
      // Allowed values replace the type: mist and sage give `<mist|sage>`, while an int flag
      // without any gives `<int>`.
      std::string word = f.enum_values.empty() ? std::string(KindName(f.kind)) : text::Join(f.enum_values, "|");
      // For a repeatable flag the word describes one element, so without allowed values it reads
      // `string, repeatable`.
      if (f.kind == FlagKind::kStrings) word = (f.enum_values.empty() ? "string" : word) + ", repeatable";
      out += strfmt::Sprintf("  --%s <%s>%s\n", f.name, word, required);
    }
    out += "      " + f.usage + "\n";
  }
  if (row.dry_run) {
    out += "  --dry-run\n";
    out += "      validate and show the change without applying it (exit 10)\n";
  }
  // The separator carries the program name, so each alias reads as a full command: `a b` and `c d`
  // give `ostrel a b, ostrel c d`.
  if (!row.aliases.empty()) out += "\nAlso: ostrel " + text::Join(row.aliases, ", ostrel ") + "\n";
}

// Optional keys are left out when false or empty, so a reader must take a missing `required` as
// false. The type stays the base type even when `enum` narrows the values.
tree::Tree FlagJSON(const FlagSpec& f) {
  tree::Tree t = tree::Tree::object();
  t["name"] = f.name;
  t["type"] = std::string(KindName(f.kind));
  t["usage"] = f.usage;
  if (f.required) t["required"] = true;
  if (!f.default_value.empty()) t["default"] = f.default_value;
  if (!f.enum_values.empty()) t["enum"] = f.enum_values;
  return t;
}

// The --brief form of a row. It drops an empty verb, where CommandJSON writes it as an empty
// string.
tree::Tree BriefJSON(const Command& row) {
  tree::Tree t = tree::Tree::object();
  t["noun"] = row.noun;
  if (!row.verb.empty()) t["verb"] = row.verb;
  t["summary"] = row.summary;
  if (row.dry_run) t["dry_run"] = true;
  return t;
}

tree::Tree ExitCodesJSON() {
  // Written in sorted key order.
  tree::Tree t = tree::Tree::object();
  t["auth"] = 4;
  t["dry_run_ok"] = 10;
  t["internal"] = 1;
  t["invalid_or_conflict"] = 5;
  t["not_found"] = 3;
  t["ok"] = 0;
  t["unavailable"] = 6;
  t["unsupported"] = 7;
  t["usage"] = 2;
  return t;
}

// Splits at runs of white space.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // Repeated or leading white space leaves cur empty and adds no word. After the move cur has
      // an unspecified value, so it must be cleared before it is used again.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::string_view CoreName() { return proxycore::instance::kName; }

void PrintHelp(std::string& out, const std::vector<Command>& table, const Command* row) {
  if (row == nullptr) {
    GeneralHelp(out, table);
  } else {
    CommandHelp(out, *row);
  }
}

void PrintGroupHelp(std::string& out, std::string_view noun, const std::vector<const Command*>& rows) {
  out += strfmt::Sprintf("ostrel %s — %d commands\n\n", noun, rows.size());
  for (const Command* row : rows) out += "  " + Pad("ostrel " + row->Name(), 28) + " " + row->summary + "\n";
  out += strfmt::Sprintf("\nRun `ostrel %s <verb> --help` (or `ostrel help %s <verb>`) for its flags and an example.\n",
                         noun, noun);
}

int HelpFor(const std::vector<Command>& table, int stdout_fd, int stderr_fd, bool json,
            const std::vector<std::string>& words) {
  std::string out;
  if (words.empty()) {
    PrintHelp(out, table, nullptr);
    WriteAll(stdout_fd, out);
    return 0;
  }
  const Found found = FindRow(table, words);
  // A row counts only when it used up every word, so `node list x` goes on to the error. This
  // check comes before the group page, which gives `status` its command page.
  if (found.row != nullptr && found.used == words.size()) {
    PrintHelp(out, table, found.row);
    WriteAll(stdout_fd, out);
    return 0;
  }
  const auto group = NounGroup(table, words[0]);
  // Only a lone noun gets the group page. `node bogus` also has a group, but its second word makes
  // it an error.
  if (!group.empty() && words.size() == 1) {
    PrintGroupHelp(out, words[0], group);
    WriteAll(stdout_fd, out);
    return 0;
  }
  return Fail(
      stderr_fd, json,
      BadRequest(strfmt::Sprintf("no help for %q", text::Join(words, " ")), "run `ostrel --help` for the commands"));
}

tree::Tree CommandJSON(const Command& row) {
  tree::Tree t = tree::Tree::object();
  t["noun"] = row.noun;
  t["verb"] = row.verb;
  t["summary"] = row.summary;
  if (!row.flags.empty()) {
    tree::Tree flags = tree::Tree::array();
    for (const auto& f : row.flags) flags.push_back(FlagJSON(f));
    t["flags"] = std::move(flags);
  }
  if (row.dry_run) t["dry_run"] = true;
  if (!row.example.empty()) t["example"] = row.example;
  if (!row.examples.empty()) t["examples"] = row.examples;
  if (!row.aliases.empty()) t["aliases"] = row.aliases;
  return t;
}

Command SchemaRow() {
  using rows::Switch;
  using rows::Text;
  return Command{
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
  };
}

api::Result<Value> SchemaRun(const std::vector<Command>& table, const Env& env) {
  constexpr std::string_view kSee = "`ostrel schema --brief` lists the commands";
  // Trimmed first, so a value of nothing but spaces counts as not given.
  const std::string command(text::TrimSpace(env.Str("command")));
  const std::string noun(text::TrimSpace(env.Str("noun")));
  const bool brief = env.Bool("brief");
  std::vector<const Command*> selected;
  bool whole = false;
  // --command wins: when both are set, --noun is not looked at, even if no such noun exists.
  if (!command.empty()) {
    const auto words = Words(command);
    const Found found = FindRow(table, words);
    if (found.row == nullptr || found.used != words.size()) {
      return std::unexpected(
          api::NewError(api::kNotFound, strfmt::Sprintf("no command %q", command), std::string(kSee)));
    }
    selected.push_back(found.row);
  } else if (!noun.empty()) {
    selected = NounGroup(table, noun);
    // Adds the rows without a verb, such as status, whose noun is the whole command. The
    // comparison is with the row's own noun, so aliases are resolved by NounGroup alone.
    for (const auto& row : table) {
      if (row.verb.empty() && row.noun == noun) selected.push_back(&row);
    }
    if (selected.empty()) {
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no noun %q", noun), std::string(kSee)));
    }
  } else {
    whole = true;
    for (const auto& row : table) selected.push_back(&row);
  }

  tree::Tree commands = tree::Tree::array();
  bool has_rule = false;
  for (const Command* row : selected) {
    commands.push_back(brief ? BriefJSON(*row) : CommandJSON(*row));
    has_rule = has_rule || row->noun == "rule";
  }
  tree::Tree doc = tree::Tree::object();
  doc["commands"] = std::move(commands);
  doc["exit_codes"] = ExitCodesJSON();
  // Rule types come with the whole schema or with a selection that holds a rule row; `--noun node`
  // and the brief form go without them.
  if (!brief && (whole || has_rule)) {
    tree::Tree types = tree::Tree::array();
    for (auto t : profile::kSupportedRuleTypes) types.push_back(std::string(t));
    doc["rule_types"] = std::move(types);
  }
  doc["schema_version"] = 1;
  return Value::Json(std::move(doc));
}

}  // namespace ostrel::cli
