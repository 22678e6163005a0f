/*
 * Checks the module commands from both ends: the requests their flags turn into, and the text
 * printed for a service's answers. FakeService stands in for the service, giving canned answers
 * and recording what was sent, so a test can count requests and compare their bodies. The update
 * test covers the order of the two steps and which of them carries the dry-run mark. Renderer
 * tests feed JSON to a command's text output through Human and compare the whole text.
 */
#include <gtest/gtest.h>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// The two "module set" cases belong together: without the flag no position is sent, while position
// 0 is sent as a value and not dropped as empty.
TEST(ModuleCommands, FlagsBecomeRequests) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      {"module list", {{"secrets", "true"}}, "GET", "/v1/modules?secrets=true", "", R"({"modules":[]})"},
      {"module apply", {{"preview", "a-1"}, {"dry-run", "true"}}, "POST", "/v1/modules/apply",
       R"({"preview_id":"a-1","dry_run":true})"},
      {"module set", {{"name", "M"}}, "POST", "/v1/modules/set", R"({"name":"M"})"},
      {"module set", {{"name", "M"}, {"position", "0"}}, "POST", "/v1/modules/set", R"({"name":"M","position":0})"},
      {"module disable", {{"name", "M"}}, "POST", "/v1/modules/disable", R"({"name":"M"})"},
  });
  testing::ExpectRefusals(svc, {
      {"module add", {{"url", "https://m.example/a"}, {"file", "x.yaml"}}, "bad_request",
       "both an address and --file given", "pass --url (or --url-file) or --file"},
  });
}

// A dry check keeps nothing: its preview prints no apply line, and with
// --yes the check is real so that the apply finds what it kept.
TEST(ModuleCommands, UpdateDryRunAndYes) {
  FakeService svc;
  const std::string newer =
      R"({"preview_id":"u-0123456789ab","kind":"update","name":"M","rules":1,"hosts":0,"dns_policy":0,"sites":[],)"
      R"("rules_added":["DOMAIN,n.example,DIRECT"],"expires":"0001-01-01T00:00:00Z"})";
  // The same answer, id included, serves all three runs below. The missing apply line in the dry
  // run therefore comes from how ModuleUpdate wraps the preview, not from an empty id.
  svc.Answer("POST /v1/modules/update", newer);
  svc.Answer("POST /v1/modules/apply", R"js({"dry_run":true,"summary":"module M updated (1 rules)"})js");

  auto dry = svc.Run("module update", {{"name", "M"}, {"dry-run", "true"}});
  ASSERT_TRUE(dry) << dry.error().message;
  // One request only: without --yes no apply may follow the check.
  ASSERT_EQ(svc.Count(), 1u);
  EXPECT_TRUE(testing::SameJSON(svc.Last().body, R"({"name":"M","dry_run":true})"));
  std::string text;
  FakeService::FindRow("module update")->human(text, *dry);
  EXPECT_EQ(text, "M (update): 1 rules, 0 hosts, 0 DNS servers\n+ DOMAIN,n.example,DIRECT\n");

  // Clearing drops the recorded requests, so the count below starts from zero, but the canned
  // answers stay.
  svc.Clear();
  auto yes = svc.Run("module update", {{"name", "M"}, {"dry-run", "true"}, {"yes", "true"}});
  ASSERT_TRUE(yes) << yes.error().message;
  const auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The check goes out without dry_run although the flag was given; the mark appears on the apply,
  // with the id taken from the first answer.
  EXPECT_TRUE(testing::SameJSON(reqs[0].body, R"({"name":"M"})"));
  EXPECT_TRUE(testing::SameJSON(reqs[1].body, R"({"preview_id":"u-0123456789ab","dry_run":true})"));

  svc.Clear();
  // With neither flag the preview comes back bare, so the renderer adds the apply line.
  auto real = svc.Run("module update", {{"name", "M"}});
  ASSERT_TRUE(real);
  text.clear();
  FakeService::FindRow("module update")->human(text, *real);
  EXPECT_NE(text.find("apply: ostrel module apply --preview u-0123456789ab\n"), std::string::npos) << text;
}

TEST(ModuleRenderers, ListAndPreview) {
  EXPECT_EQ(Human("module list", R"({"modules":[]})"), "no modules\n");
  // Ads has 1 host and 0 DNS servers, so both counts appear; Mine has none of either, so both are
  // left out. Mine is not remote and thus shows no "every".
  EXPECT_EQ(Human("module list", R"({"modules":[
      {"name":"Ads","enabled":true,"rules":["a","b"],"hosts":1,"dns_policy":0,"source":"https://m.example/…",
       "remote":true,"interval":"24h0m0s","left_out":["x"],"update":{"preview_id":"u-1","kind":"update","name":"Ads",
       "rules_added":["c"],"rules_removed":["a","b"],"sites":[],"expires":"0001-01-01T00:00:00Z"}},
      {"name":"Mine","enabled":false,"rules":[],"hosts":0,"dns_policy":0,"source":"text","remote":false}]})"),
            "1. Ads [on]  2 rules, 1 hosts, 0 DNS servers · https://m.example/… every 24h0m0s\n"
            "   1 rules not used now (a rule list not subscribed?)\n"
            "   newer version: +1 -2 rules; look: ostrel module update --name \"Ads\"; apply: ostrel module apply "
            "--preview u-1\n"
            "2. Mine [off]  0 rules · text\n");
  // A bare preview as add returns it. The skipped entry has a count but no line number, so the
  // label takes the "(3 lines)" form.
  EXPECT_EQ(Human("module add", R"({"preview_id":"a-1","kind":"add","name":"Ads","rules":2,"hosts":1,"dns_policy":0,
      "sites":["a.example","b.example"],"sites_more":30,"overrides":["category:ads"],"hosts_changed":["h.example"],
      "skipped":[{"section":"MITM","lines":3,"code":"needs_mitm","reason":"needs MITM"}],
      "expires":"2026-01-01T00:00:00Z"})"),
            "Ads (add): 2 rules, 1 hosts, 0 DNS servers\n"
            "routes: a.example, b.example and 30 more\n"
            "decides instead of your routes for: category:ads\n"
            "hosts changed: h.example\n"
            "skipped [MITM] (3 lines): needs MITM\n"
            "apply: ostrel module apply --preview a-1\n");
}

}  // namespace
}  // namespace ostrel::cli::commands
