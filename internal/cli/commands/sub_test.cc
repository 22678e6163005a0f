/*
 * Runs the subscription commands against a fake service and compares the request each one makes
 * with the expected method, target and JSON body. RunCases drives the tables: a new service per
 * case, a canned answer filed under the request line, then the one-request check from the shared
 * header. The remaining tests cover input that is refused before a request leaves, an answer that
 * is kept whole, and the text that the list and preview renderers write for recorded data.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/cli/commands/sub_expect_test.h"

namespace ostrel::cli::commands::testing {
namespace {

// The tables check the request and not the printed text, so this one successful answer serves all
// their cases.
constexpr std::string_view kChange = R"({"dry_run":false,"applied":true,"revision":"r2","reloaded":false,"changed":true,"summary":"ok"})";

// One table row: the command line that goes in and the request that must come out. A flag name may
// stand twice in flags, as rename does below, and both values reach the body in order.
struct Case {
  std::string command;
  Flags flags;
  // Used twice: the canned answer is filed under it, and the recorded request must equal it.
  std::string line;  // "METHOD target"
  // Compared as parsed JSON, so key order is free, but a missing or additional key fails the case.
  std::string body;
};

void RunCases(const std::vector<Case>& cases, std::string_view answer) {
  for (const Case& c : cases) {
    // All cases share this loop, so the trace is what tells which one failed.
    SCOPED_TRACE(c.command + " " + c.body);
    // A new service for each case keeps the count at one; a shared one would still hold the
    // requests of earlier cases.
    FakeService svc;
    svc.Answer(c.line, std::string(answer));
    auto v = svc.Run(c.command, c.flags);
    // On failure this leaves RunCases, so later cases of the table do not run. The error is read
    // just in that case, when v holds one.
    ASSERT_TRUE(v.has_value()) << v.error().message;
    ExpectOneRequest(svc, c.line, c.body);
  }
}

// A flag that is not given leaves its key out of the body, while one given as empty is sent as "".
// For the paired flags the positive one wins: --no-rename alone sends [], but together with
// "^A=>B" the pair is sent, and --flag beats --no-flag.
TEST(SubCommands, EditFlagsBecomeAPartialUpdate) {
  const std::string set = "POST /v1/subscriptions/set";
  const std::string preview = "POST /v1/subscriptions/preview";
  RunCases(
      {
          // Only the name: the service changes nothing.
          {"sub set", {{"name", "air"}}, set, R"({"name":"air"})"},
          {"sub set", {{"name", "air"}, {"dry-run", "true"}}, set, R"({"name":"air","dry_run":true})"},
          // An empty filter keeps every node; it differs from no --filter.
          {"sub set", {{"name", "air"}, {"filter", ""}}, set, R"({"name":"air","filter":""})"},
          {"sub set",
           {{"name", "air"}, {"interval", "12h"}, {"exclude", "expired"}},
           set,
           R"({"name":"air","interval":"12h","exclude":"expired"})"},
          {"sub set", {{"name", "air"}, {"no-rename", "true"}}, set, R"({"name":"air","rename":[]})"},
          {"sub set",
           {{"name", "air"}, {"no-rename", "true"}, {"rename", "^A=>B"}},
           set,
           R"({"name":"air","rename":[{"pattern":"^A","replace":"B"}]})"},
          // Cut at the first "=>"; an empty replacement is allowed.
          {"sub set",
           {{"name", "air"}, {"rename", "x=>y=>z"}, {"rename", "tail=>"}},
           set,
           R"({"name":"air","rename":[{"pattern":"x","replace":"y=>z"},{"pattern":"tail","replace":""}]})"},
          {"sub set", {{"name", "air"}, {"flag", "true"}, {"no-flag", "true"}}, set, R"({"name":"air","flag":true})"},
          {"sub set", {{"name", "air"}, {"no-flag", "true"}}, set, R"({"name":"air","flag":false})"},
          // The preview takes the same flags and never a dry run.
          {"sub preview",
           {{"name", "air"}, {"filter", "HK"}, {"rename", "a=>b"}},
           preview,
           R"({"name":"air","filter":"HK","rename":[{"pattern":"a","replace":"b"}]})"},
      },
      kChange);
}

// The bad value comes after a good one, so the handler has to check the whole list before it sends
// anything. "=>B" has an empty pattern and "no arrow" has no separator; both get the same message.
TEST(SubCommands, BadRenameFailsBeforeAnyCall) {
  // Each literal becomes a std::string here so that the expected message below can be joined with
  // +.
  for (const std::string bad : {"=>B", "no arrow"}) {
    for (const char* command : {"sub set", "sub preview"}) {
      FakeService svc;
      auto v = svc.Run(command, {{"name", "air"}, {"rename", "ok=>fine"}, {"rename", bad}});
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().code, "bad_request");
      // The message quotes the bad value and not the good one before it.
      EXPECT_EQ(v.error().message, "rename \"" + bad + "\": want PATTERN=>REPLACEMENT");
      EXPECT_EQ(svc.Count(), 0u);
    }
  }
}

// Some values are translated on the way: `sub use` turns "all" into an empty source, "manual" into
// "profile", and another name into "subscription:" plus that name. `sub add` sends update in both
// cases, true unless --no-update is given. A comma does not split a name, so "b,c" stays one
// entry.
TEST(SubCommands, AddUseUpdateRemove) {
  char path[] = "/tmp/ostrel-sub-url-XXXXXX";
  // mkstemp writes the chosen name over the X's, so path must be a writable array and not a
  // pointer to a literal. The descriptor is closed unused; the file is filled by name below.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // command reads the file. The text starts with a blank line, has spaces around the address and
  // adds a second line: the expected url is the first non-blank line, trimmed.
  std::ofstream(path) << "\n  https://sub.invalid/t?token=abc  \nsecond\n";

  const std::string add = "POST /v1/subscriptions/add";
  const std::string use = "POST /v1/lines/from";
  RunCases(
      {
          {"sub add",
           {{"name", "air"}, {"url", "https://sub.invalid/a"}, {"group", "Proxy"}},
           add,
           R"({"name":"air","url":"https://sub.invalid/a","group":"Proxy","update":true})"},
          {"sub add",
           {{"name", "air"}, {"url-file", path}, {"interval", "12h"}, {"filter", "HK"}, {"no-update", "true"},
            {"dry-run", "true"}},
           add,
           R"({"name":"air","url":"https://sub.invalid/t?token=abc","interval":"12h","filter":"HK","update":false,"dry_run":true})"},
          {"sub use", {{"name", "all"}}, use, R"({"source":""})"},
          {"sub use", {{"name", "manual"}, {"dry-run", "true"}}, use, R"({"source":"profile","dry_run":true})"},
          // Exact comparison: ALL is a subscription's name.
          {"sub use", {{"name", "ALL"}}, use, R"({"source":"subscription:ALL"})"},
          {"sub use", {{"name", "air"}}, use, R"({"source":"subscription:air"})"},
          {"sub remove",
           {{"name", "a"}, {"name", "b,c"}, {"dry-run", "true"}},
           "POST /v1/subscriptions/remove",
           R"({"names":["a","b,c"],"dry_run":true})"},
          // No --name: every subscription.
          {"sub update", {}, "POST /v1/subscriptions/update", R"({"names":null})"},
          {"sub update", {{"name", "a"}, {"name", "b"}}, "POST /v1/subscriptions/update", R"({"names":["a","b"]})"},
      },
      kChange);
  ::unlink(path);
}

// With neither --url nor --url-file the command fails locally, so the count of requests stays at
// zero.
TEST(SubCommands, AddWithoutAddressMakesNoCall) {
  FakeService svc;
  auto v = svc.Run("sub add", {{"name", "air"}});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, "bad_request");
  EXPECT_EQ(v.error().message, "--url is required");
  EXPECT_EQ(svc.Count(), 0u);
}

// The key "extra" in the skipped entry must survive the trip through the command and back to JSON.
TEST(SubCommands, UpdateAnswerIsKeptWholeAndPrintedAsJSON) {
  FakeService svc;
  const std::string answer =
      R"([{"name":"air","format":"clash","nodes":3,"skipped":[{"item":"x","reason":"unknown type","extra":1}]}])";
  svc.Answer("POST /v1/subscriptions/update", answer);
  auto v = svc.Run("sub update", {});
  ASSERT_TRUE(v.has_value());
  // Both sides are parsed again, so spacing and key order do not matter.
  EXPECT_EQ(nlohmann::json::parse(tree::WriteJSON(v->json())), nlohmann::json::parse(answer));
  // The row has no text renderer, so human must test false.
  EXPECT_FALSE(FakeService::FindRow("sub update")->human);
}

// The name is padded to 16 columns and the node count is right-aligned in 4. A longer name is not
// cut but pushes the rest of its row to the right, as the 21-character one shows.
TEST(SubCommands, ListLayout) {
  EXPECT_EQ(Render("sub list", TestData("sub_list.json")),
            "NAME             NODES · DETAILS\n"
            "airport           120 nodes · 50.0 GB of 100.0 GB used · expires 2027-01-31 (35 days) · LOW · every 24h\n"
            "half               12 nodes · every 1h30m\n"
            "hand                0 nodes · manual · failing (3 in a row): HTTP 403\n"
            "weekly-very-long-name    7 nodes · expires 2026-12-28 (1 days) · EXPIRING · every 30m\n"
            "zero                2 nodes · every 1m\n"
            "plain               1 nodes · every 24h\n");
  // An empty list prints nothing, not even the heading.
  EXPECT_EQ(Render("sub list", "[]"), "");
}

// A kept node gets "+", with its old name after the arrow if it was renamed, and a dropped one
// gets "-". Two "+" rows and one "-" row make "2 of 3 kept", and one arrow makes "1 renamed".
TEST(SubCommands, PreviewLayout) {
  EXPECT_EQ(Render("sub preview", TestData("sub_preview.json")),
            "+ 🇭🇰 HK 01  ←  HK 01\n"
            "+ JP 02\n"
            "- expired\n"
            "2 of 3 kept, 1 renamed\n"
            "follows the rename: HK 01 → 🇭🇰 HK 01 (group Proxy; selection Proxy)\n"
            "dropped but used: expired (rule 3)\n");
}

}  // namespace
}  // namespace ostrel::cli::commands::testing
