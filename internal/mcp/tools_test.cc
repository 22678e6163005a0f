/*
 * Pins the table that Tools() returns: its size and the position of some entries, the class of its
 * annotations, the shape of its JSON schemas, and how a tools/list request renders it. ClassOf
 * reduces an annotation object to one letter and Find looks a tool up by name, so the tests can
 * state expectations per tool. Adding, removing or reclassifying a tool means updating the counts
 * here along with the table.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/mcp/mcp.h"
#include "internal/mcp/mcp_testing.h"

namespace ostrel::mcp {
namespace {

// Compares whole objects, so an extra, missing or differing hint gives "?". For example,
// readOnlyHint false with destructiveHint false and nothing else matches neither "C" nor "O".
std::string ClassOf(const Json& a) {
  if (a == Json{{"readOnlyHint", true}}) return "R";
  if (a == Json{{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", true}}) return "C";
  if (a == Json{{"readOnlyHint", false}, {"destructiveHint", true}}) return "D";
  if (a == Json{{"readOnlyHint", false}, {"destructiveHint", false}, {"openWorldHint", true}}) return "O";
  return "?";
}

// An unknown name records a non-fatal failure and yields the first tool, so the calling expression
// still has a valid reference to work on. The result refers into the table, not to a copy.
const Tool& Find(std::string_view name) {
  for (const auto& t : Tools()) {
    if (t.name == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  return Tools().front();
}

TEST(ToolsTest, TheTableInOrderWithItsClasses) {
  const auto& tools = Tools();
  // Fatal on a mismatch, since the fixed indexes below, up to 101, need a table of this size.
  ASSERT_EQ(tools.size(), 120u);
  EXPECT_EQ(tools.front().name, "export_profile_backup");
  EXPECT_EQ(tools[4].name, "status");
  EXPECT_EQ(tools[101].name, "select_node");
  EXPECT_EQ(tools.back().name, "close_connections");
  std::set<std::string> names;
  std::map<std::string, int> classes;
  for (const auto& t : tools) {
    // insert() reports false for a repeated name. Find returns the first match, so a duplicate
    // would hide the later entry from the other tests.
    EXPECT_TRUE(names.insert(t.name).second) << t.name;
    EXPECT_FALSE(t.description.empty()) << t.name;
    classes[ClassOf(t.annotations)]++;
  }
  // check_module_update stores what it found: a change, not a read.
  EXPECT_EQ(classes, (std::map<std::string, int>{{"R", 53}, {"C", 51}, {"D", 15}, {"O", 1}}));
  // These 15 names match the "D" count above, so together they fix the full destructive set: a new
  // "D" tool breaks the count, a swapped one breaks this loop.
  for (std::string_view d :
       {"restore_profile", "remove_group", "remove_listener", "remove_sub_rules", "remove_override",
        "remove_subscription", "remove_rule_list", "remove_nodes", "install_update", "set_router_mode", "remove_module",
        "remove_rule", "migrate_profile", "stop", "close_connections"}) {
    EXPECT_EQ(ClassOf(Find(d).annotations), "D") << d;
  }
  // A name starting with remove_ does not by itself make a tool "D"; the first three here are "C".
  for (std::string_view c : {"remove_network_policy", "remove_dns_host", "remove_temporary_rule", "check_module_update",
                             "set_subscription"}) {
    EXPECT_EQ(ClassOf(Find(c).annotations), "C") << c;
  }
  EXPECT_EQ(ClassOf(Find("check_unlock").annotations), "O");
}

// Every schema has the one form the clients read.
TEST(ToolsTest, SchemasHaveTheirForm) {
  const std::set<std::string> types = {"string", "boolean", "integer", "array", "object"};
  for (const auto& t : Tools()) {
    SCOPED_TRACE(t.name);
    const Json& s = t.input_schema;
    EXPECT_EQ(s["type"], "object");
    ASSERT_TRUE(s["properties"].is_object());
    // A new top-level schema key fails here until it is added to this list.
    for (const auto& [key, _] : s.items()) {
      EXPECT_TRUE(key == "type" || key == "properties" || key == "required") << key;
    }
    for (const auto& [name, p] : s["properties"].items()) {
      // A property without a type reads as "", which is not in the set, and so fails.
      EXPECT_TRUE(types.contains(p.value("type", ""))) << name;
      if (p["type"] == "array") EXPECT_TRUE(p.contains("items")) << name;
    }
    // With no mandatory arguments the key must be left out, not given as an empty array.
    if (s.contains("required")) {
      ASSERT_FALSE(s["required"].empty());
      for (const auto& r : s["required"]) EXPECT_TRUE(s["properties"].contains(r.get<std::string>())) << r;
    }
    if (t.input_schema["properties"].contains("if_exists")) {
      EXPECT_EQ(s["properties"]["if_exists"]["description"], "nothing to remove is not an error (changed false)");
    }
  }
}

TEST(ToolsTest, SchemasThatThePartsSingleOut) {
  EXPECT_EQ(Find("traffic").input_schema, (Json{{"properties", Json::object()}, {"type", "object"}}));
  EXPECT_EQ(Find("preview_subscription").input_schema, Find("set_subscription").input_schema);
  EXPECT_NE(Find("preview_subscription").annotations, Find("set_subscription").annotations);
  EXPECT_EQ(Find("preview_override").input_schema,
            Json::parse(R"({"properties":{"override":{"description":"the override, as for set_override",)"
                        R"("type":"object"}},"required":["override"],"type":"object"})"));
  EXPECT_EQ(Find("set_mode").input_schema["properties"]["mode"],
            Json::parse(R"({"enum":["rule","global","direct"],"type":"string"})"));
  EXPECT_EQ(Find("move_rule").input_schema["properties"]["from"], Json::parse(R"({"type":"integer"})"));
  EXPECT_EQ(Find("move_rule").input_schema["required"], Json::parse(R"(["from","to"])"));
  EXPECT_EQ(Find("list_nodes").input_schema["properties"]["limit"]["minimum"], 0);
  EXPECT_EQ(Find("set_network_policy").input_schema["properties"]["select"]["additionalProperties"],
            Json::parse(R"({"type":"string"})"));
  EXPECT_EQ(Find("set_listener").input_schema["properties"]["users"]["items"]["required"],
            Json::parse(R"(["username","password"])"));
  EXPECT_EQ(Find("set_settings").input_schema["properties"]["quick_links_trusted"]["items"]["enum"],
            Json::parse(R"(["mode","select","route"])"));
  EXPECT_FALSE(Find("preview_override").input_schema["properties"].contains("dry_run"));
  // The second count is a subset of the first: 62 tools take dry_run, 43 describe it exactly as
  // "validate only", and the other 19 word it differently.
  int dry_runs = 0, validate_only = 0;
  for (const auto& t : Tools()) {
    if (!t.input_schema["properties"].contains("dry_run")) continue;
    ++dry_runs;
    if (t.input_schema["properties"]["dry_run"]["description"] == "validate only") ++validate_only;
  }
  EXPECT_EQ(dry_runs, 62);
  EXPECT_EQ(validate_only, 43);
}

TEST(ToolsTest, CredentialToolsNeedConfirm) {
  for (std::string_view name :
       {"export_profile_backup", "share_node", "export_nodes", "list_listeners", "list_overrides"}) {
    EXPECT_EQ(Find(name).input_schema["properties"]["confirm"]["type"], "boolean") << name;
  }
}

TEST(ToolsTest, ToolsListShowsEveryToolWithItsMembersInOrder) {
  Recorder rec;
  auto r = Handle(core::Context(), rec.caller(), {"1", "tools/list", std::nullopt});
  ASSERT_TRUE(r);
  // Checked on the raw text, because the contains() checks on the parsed form say nothing about
  // member order. The prefix stops inside the description, so its wording is free to change.
  EXPECT_TRUE(r->starts_with(R"({"tools":[{"name":"export_profile_backup","description":")")) << r->substr(0, 80);
  const Json j = Json::parse(*r);
  ASSERT_EQ(j["tools"].size(), 120u);
  for (const auto& t : j["tools"]) {
    EXPECT_TRUE(t.contains("name") && t.contains("description") && t.contains("inputSchema") &&
                t.contains("annotations"));
  }
  // Listing the tools must leave nothing recorded as sent.
  EXPECT_TRUE(rec.sent.empty());
}

}  // namespace
}  // namespace ostrel::mcp
