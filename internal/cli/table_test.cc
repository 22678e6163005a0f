/*
 * Checks how command rows get their handlers, the --if-exists behaviour and their examples. Answer
 * makes handlers that return a fixed result, so what differs from that result was added by the
 * code under test. The first two tests take AddIfExists and IfExistsWrapper alone, the next runs
 * them through BuildTable on a table of six rows, and the last looks at the text of the example
 * lines.
 */
#include <gtest/gtest.h>

#include "internal/cli/dispatch.h"
#include "internal/cli/dispatch_testing.h"
#include "internal/tree/tree.h"

namespace ostrel::cli {
namespace {

using testing::EnvWith;
using testing::Flag;
using testing::Row;

// The result is captured by value, so the handler does not depend on the caller's copy and can be
// called repeatedly.
RunFunc Answer(api::Result<Value> r) {
  return [r](const core::Context&, Env&) { return r; };
}

TEST(IfExistsTest, ExactlyTheSixRemoveCommandsGetTheFlagLast) {
  std::vector<Command> rows;
  for (std::string_view n :
       {"rule remove", "group remove", "node remove", "sub remove", "module remove", "rulelist remove",
        "override remove", "listener remove", "subrule remove", "netpolicy remove", "temp remove", "rule list"}) {
    const auto space = n.find(' ');
    rows.push_back(
        Row(std::string(n.substr(0, space)), std::string(n.substr(space + 1)), "s", {Flag("name", FlagKind::kString)}));
  }
  rows[3].aliases = {"subscription remove"};  // aliases are not compared, the row is
  AddIfExists(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The six commands that take the flag come first in the list above, so the index tells which
    // rows should change. A row starts with the one flag "name", and a changed row has two. A new
    // name that should not get the flag belongs after the sixth.
    const bool want = i < 6;
    ASSERT_EQ(rows[i].flags.size(), want ? 2u : 1u) << rows[i].Name();
    if (want) {
      EXPECT_EQ(rows[i].flags.back().name, "if-exists");
      EXPECT_EQ(rows[i].flags.back().kind, FlagKind::kBool);
      EXPECT_EQ(rows[i].flags.back().usage, "nothing to remove is not an error: exit 0 with changed false");
    }
  }
}

TEST(IfExistsTest, Wrapper) {
  const std::vector<FlagSpec> flags = {Flag("if-exists", FlagKind::kBool), Flag("dry-run", FlagKind::kBool)};
  api::Change removed;
  removed.changed = true;
  removed.summary = "removed rule";
  struct Case {
    std::string name;
    api::Result<Value> inner;
    std::vector<std::string> args;
    // A dry_run of true in the result needs both this and the --dry-run argument. The cases all
    // pass true here, so the argument decides, and only the second case gives it.
    bool row_dry_run;
    std::string want_code;     // empty: succeeds
    std::string want_summary;  // of a success
    bool want_dry = false;
  };
  const api::Error not_found = api::NewError("not_found", "no rule \"DOMAIN,a,DIRECT\"");
  const Case cases[] = {
      {"not found, if-exists",
       std::unexpected(not_found),
       {"--if-exists"},
       true,
       "",
       "nothing to remove: no rule \"DOMAIN,a,DIRECT\""},
      {"not found, if-exists, dry run",
       std::unexpected(not_found),
       {"--if-exists", "--dry-run"},
       true,
       "",
       "nothing to remove: no rule \"DOMAIN,a,DIRECT\"",
       true},
      {"not found, no if-exists", std::unexpected(not_found), {}, true, "not_found"},
      {"not found, if-exists=false", std::unexpected(not_found), {"--if-exists=false"}, true, "not_found"},
      {"conflict", std::unexpected(api::NewError("conflict", "in use")), {"--if-exists"}, true, "conflict"},
      {"bad request",
       std::unexpected(api::NewError("bad_request", "no rule given")),
       {"--if-exists"},
       true,
       "bad_request"},
      {"success passes", Value::Of(removed), {"--if-exists"}, true, "", "removed rule"},
  };
  for (const auto& c : cases) {
    RunFunc run = IfExistsWrapper(Answer(c.inner), c.row_dry_run);
    Env env = EnvWith(flags, c.args);
    auto got = run(core::Context(), env);
    if (!c.want_code.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().code, c.want_code) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    auto change = got->As<api::Change>();
    ASSERT_TRUE(change.has_value()) << c.name;
    EXPECT_EQ(change->summary, c.want_summary) << c.name;
    EXPECT_EQ(change->dry_run, c.want_dry) << c.name;
    // Only a result made by the wrapper must say unchanged; the success that passes through has
    // changed set to true.
    if (c.inner.has_value()) continue;
    EXPECT_FALSE(change->changed) << c.name;
    EXPECT_FALSE(change->applied) << c.name;
  }
}

TEST(BuildTableTest, BindingUnsupportedIfExistsAndExamples) {
  std::vector<Command> rows;
  rows.push_back(Row("node", "list", "s"));
  rows.back().run = Answer(Value::Json(tree::Tree("from the row")));
  rows.back().example = "ostrel node list --own";
  rows.push_back(Row("node", "share", "s"));
  rows.back().run = Answer(Value::Json(tree::Tree("from the row")));
  rows.push_back(Row("node", "remove", "s", {Flag("name", FlagKind::kStrings)}));
  rows.back().dry_run = true;
  rows.push_back(Row("settings", "set", "s"));
  rows.back().examples = {"ostrel settings set --own-1", "ostrel settings set --own-2"};
  rows.push_back(Row("webdav", "set", "s"));
  rows.back().examples = {"ostrel webdav set --own"};
  rows.push_back(
      Row("schema", "", "s",
          {Flag("command", FlagKind::kString), Flag("noun", FlagKind::kString), Flag("brief", FlagKind::kBool)}));

  std::map<std::string, Registration> registered;
  HumanFunc human = [](std::string& out, const Value&) { out += "registered text\n"; };
  registered["node list"] = {nullptr, human};  // a renderer for a row's own handler
  registered["node share"] = {Answer(Value::Json(tree::Tree("registered"))), nullptr};
  registered["node remove"] = {Answer(std::unexpected(api::NewError("not_found", "no node \"x\""))), nullptr};
  // A registered name without a row is ignored, so the table still has six rows.
  registered["nobody has this"] = {Answer(Value()), nullptr};

  std::vector<Command> table;
  // The table is declared before it is built because the schema handler keeps its address. It is
  // empty while BuildTable runs and gets its rows by this assignment, which the handler sees
  // because it reads through the pointer only when called.
  table = BuildTable(std::move(rows), registered, &table);
  ASSERT_EQ(table.size(), 6u);
  Env env("", 0, 1, true);
  const core::Context ctx;

  // This row was registered with a null run, so its own handler stays and only the renderer is
  // added.
  EXPECT_EQ(table[0].run(ctx, env)->json(), "from the row");
  ASSERT_TRUE(table[0].human);
  std::string text;
  table[0].human(text, Value());
  EXPECT_EQ(text, "registered text\n");
  EXPECT_EQ(table[1].run(ctx, env)->json(), "registered");

  // The wrapper wraps the registered handler.
  Env remove_env =
      EnvWith({Flag("name", FlagKind::kStrings), Flag("dry-run", FlagKind::kBool), Flag("if-exists", FlagKind::kBool)},
              {"--if-exists"});
  // The registered handler answers not_found, which becomes a success only if the wrapper was put
  // on after the binding.
  auto removed = table[2].run(ctx, remove_env);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->json()["summary"], "nothing to remove: no node \"x\"");
  EXPECT_EQ(table[2].flags.back().name, "if-exists");

  // Nobody registered settings set: it answers "unsupported".
  auto unsupported = table[3].run(ctx, env);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().code, "unsupported");
  EXPECT_EQ(unsupported.error().message, "settings set is not available in this build yet");

  // Examples: the row's own, then the table's; a name the table lacks keeps its own.
  const auto& ex = ExampleTable();
  std::vector<std::string> want = {"ostrel settings set --own-1", "ostrel settings set --own-2"};
  want.insert(want.end(), ex.at("settings set").begin(), ex.at("settings set").end());
  EXPECT_EQ(table[3].examples, want);
  // This row sets no single example, so AllExamples equals examples. The node list row does set
  // one, and it comes ahead of the table's lines.
  EXPECT_EQ(table[3].AllExamples(), want);
  std::vector<std::string> node_list = {"ostrel node list --own"};
  node_list.insert(node_list.end(), ex.at("node list").begin(), ex.at("node list").end());
  EXPECT_EQ(table[0].AllExamples(), node_list);
  // Secures the premise of the next check: if the example table gains this name, the failure shows
  // here.
  EXPECT_FALSE(ex.contains("webdav set"));
  EXPECT_EQ(table[4].examples, (std::vector<std::string>{"ostrel webdav set --own"}));

  // schema describes the finished table.
  Env schema_env = EnvWith(table[5].flags, {"--noun", "node", "--brief"});
  auto schema = table[5].run(ctx, schema_env);
  ASSERT_TRUE(schema.has_value());
  // The three are node list, node share and node remove. A handler that had copied the table
  // during the build would have found none.
  EXPECT_EQ(schema->json()["commands"].size(), 3u);
}

TEST(ExampleTableTest, LinesAreCommandLines) {
  for (const auto& [name, lines] : ExampleTable()) {
    EXPECT_GE(lines.size(), 1u) << name;
    EXPECT_LE(lines.size(), 3u) << name;
    for (const auto& line : lines) {
      // One line may pipe into the command; every line runs this command.
      const auto at = line.find("ostrel ");
      // A line starts with the program or pipes into it, so "sudo ostrel status" would fail. The
      // next check wants the command's name directly after the program's, with flags only behind
      // it.
      EXPECT_TRUE(at == 0 || line.find(" | ostrel ") != std::string::npos) << line;
      EXPECT_NE(line.find("ostrel " + name), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace ostrel::cli
