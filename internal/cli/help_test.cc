/*
 * Checks the help pages and the schema JSON against exact expected text, using the command table
 * from SmallTable. The page tests call PrintHelp and PrintGroupHelp on a string, while HelpFor
 * runs against captured descriptors so that its status and both output streams can be compared.
 * The schema tests build an Env from arguments, run SchemaRun and compare names, keys and errors.
 * Wording, spacing, key order and the contents of the sample table all matter, so a change to one
 * of them needs a matching change here.
 */
#include <gtest/gtest.h>

#include "internal/cli/dispatch.h"
#include "internal/cli/dispatch_testing.h"
#include "internal/tree/tree.h"

namespace ostrel::cli {
namespace {

using testing::Capture;
using testing::EnvWith;
using testing::SmallTable;

// Finds a row by its full name, such as `node list`. The reference points into the table, so the
// table must outlive it. A missing name records a failure and falls back to the first row, because
// a reference has to be returned; the table must therefore not be empty.
const Command& Named(const std::vector<Command>& table, std::string_view name) {
  for (const auto& row : table) {
    if (row.Name() == name) return row;
  }
  ADD_FAILURE() << "no row " << name;
  return table.front();
}

// Fixes the whole page, with its group order and column width. Two rows test the edges: the long
// profile name runs past its column and keeps one space before the summary, and zeta, which no
// group names, lands under Other.
TEST(HelpTest, General) {
  std::string out;
  PrintHelp(out, SmallTable(), nullptr);
  EXPECT_EQ(out,
            "ostrel — an agent-friendly proxy client (ostrel-core core)\n"
            "\n"
            "Usage: ostrel [--home DIR] [--json] <noun> <verb> [--flags]\n"
            "       ostrel <noun> --help | ostrel help <noun> [verb] | ostrel --version\n"
            "\n"
            "See what is happening:\n"
            "  status                   everything at a glance\n"
            "  conn list                open connections\n"
            "  conn close               close a connection\n"
            "\n"
            "Lines and groups:\n"
            "  node list                the lines\n"
            "  node remove              remove lines\n"
            "  override move            move an override\n"
            "\n"
            "Where traffic goes:\n"
            "  rule list                the rules\n"
            "\n"
            "Turn things on and off:\n"
            "  settings set             change settings\n"
            "\n"
            "The configuration:\n"
            "  profile import-clash-and-more-words a long name\n"
            "\n"
            "For agents and setup:\n"
            "  schema                   describe the commands\n"
            "  version                  print the version\n"
            "  helper status            the helper\n"
            "\n"
            "Other:\n"
            "  zeta odd                 a noun no group names\n"
            "\n"
            "Output is JSON when stdout is not a terminal. Exit codes: 0 ok, 1 internal, 2 usage,\n"
            "3 not found, 4 auth, 5 invalid/conflict, 6 daemon/core unavailable, 7 unsupported, 10 dry-run ok.\n"
            "`ostrel schema` describes every command as JSON.\n");
}

// The input tells the possible orders apart: plain table order would start with zz, and a sort by
// full name would put `zz a` before `zz b`.
TEST(HelpTest, OtherRowsSortedByNounKeepingTableOrder) {
  std::vector<Command> table = {testing::Row("zz", "b", "second zz"), testing::Row("aa", "x", "an aa"),
                                testing::Row("zz", "a", "another zz")};
  std::string out;
  PrintHelp(out, table, nullptr);
  const auto other = out.find("Other:\n");
  ASSERT_NE(other, std::string::npos);
  // Cuts from the heading to the blank line before the closing text. The cut ends ahead of the
  // last row's newline, which is why the expected text has none.
  EXPECT_EQ(out.substr(other, out.find("\n\n", other) - other),
            "Other:\n"
            "  aa x                     an aa\n"
            "  zz b                     second zz\n"
            "  zz a                     another zz");
}

TEST(HelpTest, Commands) {
  const auto table = SmallTable();
  // The name picks the row through Named, and want is that row's complete page.
  struct Case {
    std::string_view name;
    std::string want;
  };
  // The settings row covers the flag forms: on-off, one of a set, a free list, a list of set
  // values, required and dry-run. The conn row adds an alias and the node row examples, while
  // version shows that the Flags heading is printed even when there are no flags.
  const Case cases[] = {
      {"settings set",
       "ostrel settings set — change settings\n"
       "\n"
       "Flags:\n"
       "  --allow-lan[=true|false], --no-allow-lan\n"
       "      let the LAN in\n"
       "  --accent <mist|sage>\n"
       "      colour\n"
       "  --dns <string, repeatable>\n"
       "      servers\n"
       "  --tag <a|b, repeatable>\n"
       "      tags\n"
       "  --must[=true|false], --no-must (required)\n"
       "      a required switch\n"
       "  --dry-run\n"
       "      validate and show the change without applying it (exit 10)\n"},
      {"conn close",
       "ostrel conn close — close a connection\n"
       "\n"
       "Flags:\n"
       "  --id <string> (required)\n"
       "      its id\n"
       "  --dry-run\n"
       "      validate and show the change without applying it (exit 10)\n"
       "\n"
       "Also: ostrel connection close\n"},
      {"node list",
       "ostrel node list — the lines\n"
       "\n"
       "Examples:\n"
       "  ostrel node list --limit 1\n"
       "  ostrel node list --q a\n"
       "\n"
       "Flags:\n"
       "  --q <string>\n"
       "      only names with this text\n"
       "  --limit <int>\n"
       "      at most this many\n"},
      {"version", "ostrel version — print the version\n\nFlags:\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    PrintHelp(out, table, &Named(table, c.name));
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The alias has to resolve to the two conn rows. `ostrel conn list` is 16 characters, padded to
// 28, and the separating space makes the 13 spaces seen here.
TEST(HelpTest, GroupThroughAlias) {
  const auto table = SmallTable();
  std::string out;
  PrintGroupHelp(out, "connection", NounGroup(table, "connection"));
  EXPECT_EQ(out,
            "ostrel connection — 2 commands\n"
            "\n"
            "  ostrel conn list             open connections\n"
            "  ostrel conn close            close a connection\n"
            "\n"
            "Run `ostrel connection <verb> --help` (or `ostrel help connection <verb>`) for its flags and an "
            "example.\n");
}

// The cases walk through the branches of HelpFor: no words, a lone noun, a full command, a noun
// that is itself a command, aliases, and then words that match nothing or are left over.
TEST(HelpForTest, Words) {
  const auto table = SmallTable();
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string first_line;  // of stdout, or the JSON error on stderr
  };
  const Case cases[] = {
      {{}, 0, "ostrel — an agent-friendly proxy client (ostrel-core core)"},
      {{"node"}, 0, "ostrel node — 2 commands"},
      {{"node", "list"}, 0, "ostrel node list — the lines"},
      {{"status"}, 0, "ostrel status — everything at a glance"},
      {{"connection"}, 0, "ostrel connection — 2 commands"},
      {{"connection", "list"}, 0, "ostrel conn list — open connections"},
      {{"node", "list", "x"},
       2,
       R"({"error":"bad_request","message":"no help for \"node list x\"","suggestion":"run `ostrel --help` for the commands","retryable":false})"},
      {{"status", "x"},
       2,
       R"({"error":"bad_request","message":"no help for \"status x\"","suggestion":"run `ostrel --help` for the commands","retryable":false})"},
      {{"node", "bogus"},
       2,
       R"({"error":"bad_request","message":"no help for \"node bogus\"","suggestion":"run `ostrel --help` for the commands","retryable":false})"},
      {{"bogus"},
       2,
       R"({"error":"bad_request","message":"no help for \"bogus\"","suggestion":"run `ostrel --help` for the commands","retryable":false})"},
  };
  for (const auto& c : cases) {
    Capture out, err;
    const std::string where = ::testing::PrintToString(c.words);
    // The json argument is true, so an error is expected as a JSON line on stderr.
    EXPECT_EQ(HelpFor(table, out.fd(), err.fd(), true, c.words), c.status) << where;
    const std::string text = c.status == 0 ? out.Text() : err.Text();
    // If there is no newline, find returns npos and substr gives the whole text, so the comparison
    // still holds.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << where;
    // A success must write nothing to stderr and an error nothing to stdout, so that a program
    // reading stdout does not take an error for help.
    EXPECT_EQ(c.status == 0 ? err.Text() : out.Text(), "") << where;
  }
}

// Compares the JSON as text, so the order of the keys counts as well as their values.
TEST(SchemaTest, CommandForm) {
  const auto table = SmallTable();
  // The row's `example` and `examples` stay under separate keys here, while the help page of the
  // same row lists both together. The default is the string "20" although the flag's type is int.
  EXPECT_EQ(tree::WriteJSON(CommandJSON(Named(table, "node list"))),
            R"({"noun":"node","verb":"list","summary":"the lines","flags":[)"
            R"({"name":"q","type":"string","usage":"only names with this text"},)"
            R"({"name":"limit","type":"int","usage":"at most this many","default":"20"}],)"
            R"("example":"ostrel node list --limit 1","examples":["ostrel node list --q a"]})");
  // This row has no example and the key is absent, while `required` and `dry_run` appear because
  // they are true.
  EXPECT_EQ(tree::WriteJSON(CommandJSON(Named(table, "conn close"))),
            R"({"noun":"conn","verb":"close","summary":"close a connection","flags":[)"
            R"({"name":"id","type":"string","usage":"its id","required":true}],"dry_run":true,)"
            R"("aliases":["connection close"]})");
  // An empty verb is still written in the full form; empty flags, examples and aliases are not.
  EXPECT_EQ(tree::WriteJSON(CommandJSON(Named(table, "version"))),
            R"({"noun":"version","verb":"","summary":"print the version"})");
  // This row has many flags, so the test searches for single flag objects. Each pattern ends with
  // the closing brace, which shows that no further key follows.
  const std::string settings = tree::WriteJSON(CommandJSON(Named(table, "settings set")));
  EXPECT_NE(settings.find(R"({"name":"accent","type":"string","usage":"colour","enum":["mist","sage"]})"),
            std::string::npos);
  EXPECT_NE(settings.find(R"({"name":"allow-lan","type":"on-off","usage":"let the LAN in"})"), std::string::npos);
}

TEST(SchemaTest, Selection) {
  const auto table = SmallTable();
  const auto& schema_row = Named(table, "schema");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;  // selected rows; empty: fails
    // Says whether the document must hold rule_types. An empty error below means that the call
    // must succeed.
    bool rule_types = false;
    std::string error = {};
  };
  // Without a selection the schema lists every row in table order, so the expected names are taken
  // from the table itself.
  std::vector<std::string> all;
  for (const auto& row : table) all.push_back(row.Name());
  // Covers trimming, tabs between words, aliases, leftover words and --command winning over an
  // unknown --noun. `--command node` fails because node alone is not a command, while `--noun
  // node` selects both of its rows.
  const Case cases[] = {
      {{}, all, true},
      {{"--brief"}, all, false},
      {{"--command", "  node list "}, {"node list"}},
      {{"--command", "connection \t list"}, {"conn list"}},
      {{"--command", "status"}, {"status"}},
      {{"--command", "status", "--noun", "bogus"}, {"status"}},
      {{"--command", "rule list"}, {"rule list"}, true},
      {{"--command", "node list x"}, {}, false, "no command \"node list x\""},
      {{"--command", "node"}, {}, false, "no command \"node\""},
      {{"--noun", "rule"}, {"rule list"}, true},
      {{"--noun", "rule", "--brief"}, {"rule list"}, false},
      {{"--noun", " node "}, {"node list", "node remove"}},
      {{"--noun", "connection"}, {"conn list", "conn close"}},
      {{"--noun", "status"}, {"status"}},
      {{"--noun", "nope"}, {}, false, "no noun \"nope\""},
  };
  for (const auto& c : cases) {
    const std::string where = ::testing::PrintToString(c.args);
    // The flags come from the sample table's schema row, so that row has to declare the ones used
    // in these cases.
    Env env = EnvWith(schema_row.flags, c.args);
    auto got = SchemaRun(table, env);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << where;
      EXPECT_EQ(got.error().code, "not_found");
      EXPECT_EQ(got.error().message, c.error) << where;
      EXPECT_EQ(got.error().suggestion, "`ostrel schema --brief` lists the commands");
      // A failed result holds no document, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message;
    const tree::Tree& doc = got->json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    std::vector<std::string> want_keys = {"commands", "exit_codes", "schema_version"};
    // Index 2 lies between exit_codes and schema_version, which is where SchemaRun adds the key;
    // the comparison below depends on the order.
    if (c.rule_types) want_keys.insert(want_keys.begin() + 2, "rule_types");
    EXPECT_EQ(keys, want_keys) << where;
    std::vector<std::string> names;
    for (const auto& cmd : doc["commands"]) {
      // Rebuilds the row's name from either form: brief leaves out an empty verb and the full form
      // writes it as an empty string. Asking contains first avoids reading a missing key.
      names.push_back(cmd.contains("verb") && !cmd["verb"].get<std::string>().empty()
                          ? cmd["noun"].get<std::string>() + " " + cmd["verb"].get<std::string>()
                          : cmd["noun"].get<std::string>());
    }
    EXPECT_EQ(names, c.names) << where;
    EXPECT_EQ(doc["schema_version"], 1);
    if (c.rule_types) {
      // Stops the test on a wrong size, because front and back need a filled array. The count and
      // both ends follow profile::kSupportedRuleTypes, so adding a type there changes the 26.
      ASSERT_EQ(doc["rule_types"].size(), 26u);
      EXPECT_EQ(doc["rule_types"].front(), "DOMAIN");
      EXPECT_EQ(doc["rule_types"].back(), "MATCH");
    }
  }
}

TEST(SchemaTest, BriefAndExitCodes) {
  const auto table = SmallTable();
  Env env = EnvWith(Named(table, "schema").flags, {"--brief"});
  auto got = SchemaRun(table, env);
  ASSERT_TRUE(got.has_value());
  const tree::Tree& doc = got->json();
  // Row 0 has no verb, so the key is absent, and row 2 has both a verb and dry_run. The indexes
  // rely on the row order of SmallTable.
  EXPECT_EQ(tree::WriteJSON(doc["commands"][0]), R"({"noun":"status","summary":"everything at a glance"})");
  EXPECT_EQ(tree::WriteJSON(doc["commands"][2]),
            R"({"noun":"node","verb":"remove","summary":"remove lines","dry_run":true})");
  // Sorted by name and not by number: auth with 4 comes before internal with 1.
  EXPECT_EQ(tree::WriteJSON(doc["exit_codes"]),
            R"({"auth":4,"dry_run_ok":10,"internal":1,"invalid_or_conflict":5,"not_found":3,"ok":0,)"
            R"("unavailable":6,"unsupported":7,"usage":2})");
}

}  // namespace
}  // namespace ostrel::cli
