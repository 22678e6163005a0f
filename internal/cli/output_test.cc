/*
 * Pins down, byte for byte, the text and the exit statuses with which the front end answers. The
 * tests of Fail hand it a Capture's descriptor and compare what Capture reads back, while
 * FormatJSON and HumanChange are compared through the strings they give. Both of these get parsed
 * trees as well as raw JSON text, since a Value can hold either. The wanted strings are exact, so
 * a change to a sign, a space or a line end in the output has to be made here too.
 */
#include "internal/cli/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/cli/dispatch_testing.h"

namespace ostrel::cli {
namespace {

using testing::Capture;

TEST(ExitCodeTest, Table) {
  // Two codes share 5, and the last two cases take the fallback 1, which "internal" has too, so a
  // caller cannot tell them apart by the status alone.
  const std::pair<std::string_view, int> cases[] = {
      {"internal", 1}, {"bad_request", 2}, {"not_found", 3},   {"unauthorized", 4}, {"invalid", 5},
      {"conflict", 5}, {"unavailable", 6}, {"unsupported", 7}, {"canceled", 1},     {"", 1},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(ExitCode(code), want) << code;
}

TEST(IsTerminalTest, CharacterDevicesOnly) {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // No check of open() is needed: a failed open gives -1, for which IsTerminal answers false, and
  // this line then fails.
  EXPECT_TRUE(IsTerminal(null_fd));
  close(null_fd);
  int p[2];
  // p holds no descriptors unless pipe() succeeds, so the test has to stop here on failure.
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[1]));
  close(p[0]);
  close(p[1]);
  Capture file;
  EXPECT_FALSE(IsTerminal(file.fd()));
  EXPECT_FALSE(IsTerminal(-1));
  testing::Terminal term;
  EXPECT_TRUE(IsTerminal(term.fd()));
}

api::Error TwoDetails() {
  api::Error e = api::NewError("conflict", "group <a> & <b> in use", "run `ostrel group list`");
  e.details = {"rule 3 names it", "rule 7 names it"};
  return e;
}

TEST(FailTest, JSONLine) {
  Capture err;
  EXPECT_EQ(Fail(err.fd(), true, TwoDetails()), 5);
  EXPECT_EQ(err.Text(),
            "{\"error\":\"conflict\",\"message\":\"group \\u003ca\\u003e \\u0026 \\u003cb\\u003e in use\","
            "\"suggestion\":\"run `ostrel group list`\",\"retryable\":false,"
            "\"details\":[\"rule 3 names it\",\"rule 7 names it\"]}\n");

  // An error without a code is reported as "internal".
  Capture bare;
  EXPECT_EQ(Fail(bare.fd(), true, api::NewError({}, "disk full")), 1);
  // An empty suggestion and empty details leave their keys out, while "retryable" is written even
  // when false.
  EXPECT_EQ(bare.Text(), "{\"error\":\"internal\",\"message\":\"disk full\",\"retryable\":false}\n");

  // A code outside the table keeps its word and exits 1.
  Capture odd;
  EXPECT_EQ(Fail(odd.fd(), true, api::NewError("canceled", "stopped")), 1);
  EXPECT_EQ(odd.Text(), "{\"error\":\"canceled\",\"message\":\"stopped\",\"retryable\":false}\n");
}

TEST(FailTest, TextLines) {
  struct Case {
    api::Error error;
    std::string want;
    int status;
  };
  api::Error no_hint = TwoDetails();
  no_hint.suggestion.clear();
  api::Error with_reason = api::NewError("unauthorized", "bad token", "", true);
  // A reason code adds nothing to the text form: the wanted output is the message line alone.
  with_reason.reason_code = "token";
  const Case cases[] = {
      {TwoDetails(),
       "error: group <a> & <b> in use\n  - rule 3 names it\n  - rule 7 names it\nhint: run `ostrel group list`\n", 5},
      {no_hint, "error: group <a> & <b> in use\n  - rule 3 names it\n  - rule 7 names it\n", 5},
      {with_reason, "error: bad token\n", 4},
  };
  for (const auto& c : cases) {
    Capture err;
    EXPECT_EQ(Fail(err.fd(), false, c.error), c.status);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(FormatJSONTest, TreeValues) {
  tree::Tree t = tree::Tree::object();
  t["zeta"] = "<a href=\"x\">&amp;</a>";
  t["alpha"] = tree::Tree::array({1, 2.5, true, nullptr});
  t["empty_list"] = tree::Tree::array();
  t["empty_map"] = tree::Tree::object();
  t["nested"] = {{"k", "\\u003c stays"}};
  auto got = FormatJSON(Value::Json(t));
  ASSERT_TRUE(got.has_value());
  // Keys keep the tree's order; "<", ">" and "&" are not escaped, a
  // literal backslash before "u003c" stays escaped.
  EXPECT_EQ(*got,
            "{\n"
            "  \"zeta\": \"<a href=\\\"x\\\">&amp;</a>\",\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"k\": \"\\\\u003c stays\"\n"
            "  }\n"
            "}\n");

  // Text that is not UTF-8 is written with replacement characters, not thrown.
  auto bad = FormatJSON(Value::Json(tree::Tree(std::string("a\xff\xfe"))));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, "\"a\\ufffd\\ufffd\"\n");
}

TEST(FormatJSONTest, RawText) {
  struct Case {
    std::string raw;
    std::string want;  // empty: fails
  };
  // The first case sorts keys by byte, so "B" comes before "a" and "b". Its 9007199254740993 is
  // 2^53 + 1, which a double would round to 9007199254740992, so numbers have to pass through as
  // text. Of a repeated key the last value wins, empty raw text counts as null, and trailing words
  // or a cut-off object fail.
  const Case cases[] = {
      {R"({"b":1,"a":{"d":[9007199254740993,2.50,1.0E5,-0.0],"c":"<&>"},"B":[]})",
       "{\n  \"B\": [],\n  \"a\": {\n    \"c\": \"<&>\",\n    \"d\": [\n      9007199254740993,\n      2.50,\n"
       "      1.0E5,\n      -0.0\n    ]\n  },\n  \"b\": 1\n}\n"},
      {"123456789012345678901234567890", "123456789012345678901234567890\n"},
      {R"({"k":1,"k":2})", "{\n  \"k\": 2\n}\n"},
      {R"(  {"s":"tab\there \u00e9 \u2028"}  )", "{\n  \"s\": \"tab\\there é \\u2028\"\n}\n"},
      {"", "null\n"},
      {"[]", "[]\n"},
      {"{}", "{}\n"},
      {"not json", ""},
      {R"({"a":1} trailing)", ""},
      {R"({"a":)", ""},
  };
  for (const auto& c : cases) {
    auto got = FormatJSON(Value::Raw(c.raw));
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(got.error().code, "internal");
    } else {
      // error() may be named here because the streamed message is evaluated only when the
      // assertion fails.
      ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

TEST(HumanChangeTest, Lines) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Add, update, move and remove each have a sign; an action without one, here "rename", leaves
  // the sign empty and so three spaces before the kind. An underscore in the kind becomes a space,
  // an empty summary still gives its line, and a key with no text form, such as "extra", is passed
  // over.
  const Case cases[] = {
      {R"({"dry_run":true,"summary":"3 rules changed","changes":[
            {"action":"add","kind":"rule","name":"DOMAIN,a,DIRECT"},
            {"action":"update","kind":"policy_group","name":"Proxy"},
            {"action":"move","kind":"rule","name":"MATCH,Proxy"}],
          "changes_more":2,"warnings":["rule 4 is shadowed"]})",
       "[dry-run] 3 rules changed\n"
       "  + rule DOMAIN,a,DIRECT\n"
       "  ~ policy group Proxy\n"
       "  ↕ rule MATCH,Proxy\n"
       "  … 2 more\n"
       "warning: rule 4 is shadowed\n"},
      {R"({"summary":"core started","reloaded":true})", "core started (core reloaded)\n"},
      {R"({"summary":"","changes":[{"action":"remove","kind":"node","name":"a"},
            {"action":"rename","kind":"node","name":"b"}]})",
       "\n  - node a\n   node b\n"},
      {R"({"summary":"profile replaced","revision":"abc123","backup_id":"20260101-1","extra":{"x":1}})",
       "profile replaced\n  recovery point 20260101-1 saved first; to undo: ostrel profile restore --backup "
       "20260101-1 --expect-revision abc123, then --apply --preview <id>\n"},
  };
  for (const auto& c : cases) {
    auto t = tree::ReadJSON(c.json);
    ASSERT_TRUE(t.has_value());
    std::string out;
    HumanChange(out, Value::Json(*t));
    EXPECT_EQ(out, c.want) << c.json;
    std::string from_raw;
    HumanChange(from_raw, Value::Raw(c.json));
    EXPECT_EQ(from_raw, c.want) << c.json;
  }
}

TEST(ErrorsTest, BadRequestAndUnsupported) {
  const api::Error b = BadRequest("no input", "pass --file");
  EXPECT_EQ(b.code, "bad_request");
  EXPECT_EQ(b.message, "no input");
  EXPECT_EQ(b.suggestion, "pass --file");
  const api::Error u = Unsupported("node speed");
  EXPECT_EQ(u.code, "unsupported");
  EXPECT_EQ(u.message, "node speed is not available in this build yet");
  EXPECT_EQ(ExitCode(u.code), 7);
}

}  // namespace
}  // namespace ostrel::cli
