/*
 * Checks the rule and route commands from both ends against a fake service, with no real one
 * running. One group of tests runs commands with flags and compares the method, path and JSON body
 * that go out, or the refusal given before anything is sent. The other feeds JSON answers to the
 * human renderers and compares the text to the last space. Column widths, key names and error
 * wording are thus fixed here, and changing them in the commands means changing these strings too.
 */
#include <gtest/gtest.h>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// Each case gives the command, its flags, then the expected method, path and body, and last, where
// the command needs one, the service's answer. The cases with index 0 and without an index belong
// together: 0 must be sent, while the default -1 must leave the key out. For `rule add` and `rule
// move`, -1 is a value like any other and does go out.
TEST(RuleCommands, FlagsBecomeRequests) {
  FakeService svc;
  // rule check needs an answer with ok true, or the handler would return an error instead of a
  // value.
  const std::string ok = R"({"ok":true,"rule":{"type":"DOMAIN-SUFFIX","policy":"Proxy","line":"DOMAIN-SUFFIX,a.com,Proxy"}})";
  testing::ExpectCalls(svc, {
      {"rule check", {{"rule", "DOMAIN-SUFFIX,a.com,Proxy"}}, "POST", "/v1/rules/check",
       R"({"rule":"DOMAIN-SUFFIX,a.com,Proxy"})", ok},
      {"rule check", {{"rule", "MATCH,DIRECT"}, {"index", "3"}}, "POST", "/v1/rules/check",
       R"({"rule":"MATCH,DIRECT","index":3})", ok},
      {"rule check", {{"rule", "MATCH,DIRECT"}, {"index", "0"}}, "POST", "/v1/rules/check",
       R"({"rule":"MATCH,DIRECT","index":0})", ok},
      {"rule set", {{"index", "0"}, {"rule", "DOMAIN,a,US"}}, "POST", "/v1/rules/update",
       R"({"index":0,"rule":"DOMAIN,a,US"})"},
      {"rule add", {{"rule", "DOMAIN,a,US"}}, "POST", "/v1/rules/add", R"({"rule":"DOMAIN,a,US","position":0})"},
      {"rule add", {{"rule", "DOMAIN,a,US"}, {"position", "-1"}, {"ttl", "2h"}, {"until", "x"}, {"dry-run", "true"}},
       "POST", "/v1/rules/add", R"({"rule":"DOMAIN,a,US","position":-1,"for":"2h","until":"x","dry_run":true})"},
      {"rule move", {}, "POST", "/v1/rules/move", R"({"from":-1,"to":-1})"},
      {"rule move", {{"from", "5"}, {"to", "0"}}, "POST", "/v1/rules/move", R"({"from":5,"to":0})"},
      {"rule remove", {{"rule", "DOMAIN,a,US"}}, "POST", "/v1/rules/remove", R"({"rule":"DOMAIN,a,US"})"},
      {"rule remove", {{"index", "0"}, {"rule", "whatever"}, {"dry-run", "true"}}, "POST", "/v1/rules/remove",
       R"({"rule":"whatever","index":0,"dry_run":true})"},
      {"rule remove", {{"index", "2"}}, "POST", "/v1/rules/remove", R"({"index":2})"},
      {"route explain", {{"host", "api.openai.com"}}, "POST", "/v1/route/explain", R"({"host":"api.openai.com"})",
       R"({"mode":"rule","policy":"US"})"},
      {"route explain",
       {{"host", "a.com"}, {"port", "443"}, {"src-port", "5000"}, {"protocol", "quic"}, {"network", "udp"},
        {"process", "Cursor"}, {"user", "work"}, {"listener", "L"}, {"in-port", "7891"}, {"ip", "1.2.3.4"},
        {"ip", "::1"}, {"resolve", "true"}, {"verbose", "true"}},
       "POST", "/v1/route/explain",
       R"({"host":"a.com","port":443,"src_port":5000,"protocol":"quic","network":"udp","process":"Cursor",)"
       R"("user":"work","listener":"L","in_port":7891,"ips":["1.2.3.4","::1"],"resolve":true,"verbose":true})",
       R"({"mode":"rule","policy":"US"})"},
  });
}

// These must fail on the client. The last two strings of a case are the message and the
// suggestion, and an empty one means no suggestion is given.
TEST(RuleCommands, LocalRefusals) {
  FakeService svc;
  testing::ExpectRefusals(svc, {
      {"rule set", {{"rule", "DOMAIN,a,US"}}, "bad_request", "pass --index", "`ostrel rule list` shows indexes"},
      {"rule remove", {}, "bad_request", "pass --rule or --index", ""},
  });
}

// The service answers normally but with ok false; the command must still fail, with the service's
// own error and suggestion passed on unchanged.
TEST(RuleCheck, ARejectedRuleIsABadRequest) {
  FakeService svc;
  svc.Answer("POST /v1/rules/check",
             R"({"ok":false,"error":"unknown policy \"Nope\"","suggestion":"`ostrel rule types` lists policies"})");
  auto v = svc.Run("rule check", {{"rule", "DOMAIN,a,Nope"}});
  // Has to be an ASSERT: reading v.error() below is only valid when v holds an error.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "bad_request");
  EXPECT_EQ(v.error().message, "unknown policy \"Nope\"");
  EXPECT_EQ(v.error().suggestion, "`ostrel rule types` lists policies");
}

// The first listing covers the marks: device rules are labelled, other sources such as override
// are not, and an error is shown in their place. In the temporary listing, before 1 puts a line
// between rules 0 and 1, while before 5 lies past the two rules and ends up last.
TEST(RuleRenderers, ListTypesCheck) {
  EXPECT_EQ(Human("rule list", R"({"rules":[
      {"type":"DOMAIN","policy":"DIRECT","line":"DOMAIN,router.lan,DIRECT","source":"device"},
      {"type":"DOMAIN-SUFFIX","policy":"US","line":"DOMAIN-SUFFIX,a.com,US","source":"profile"},
      {"type":"FOO","policy":"","line":"FOO,bar,US","source":"profile","error":"unknown rule type \"FOO\""},
      {"type":"MATCH","policy":"Proxy","line":"MATCH,Proxy","source":"override"}]})"),
            "  0  DOMAIN,router.lan,DIRECT  (device)\n"
            "  1  DOMAIN-SUFFIX,a.com,US\n"
            "  2  FOO,bar,US  (error: unknown rule type \"FOO\")\n"
            "  3  MATCH,Proxy\n");
  // An empty list prints nothing, not even a heading.
  EXPECT_EQ(Human("rule list", R"({"rules":[]})"), "");
  // Temporary lines stand where they match, without an index.
  EXPECT_EQ(Human("rule list", R"({"rules":[
      {"type":"DOMAIN","policy":"DIRECT","line":"DOMAIN,router.lan,DIRECT","source":"device"},
      {"type":"MATCH","policy":"Proxy","line":"MATCH,Proxy","source":"final"}],
      "temporary":[{"line":"DOMAIN,t.test,REJECT","id":"0a1b2c3d","before":1},
                   {"line":"DOMAIN,late.test,US","id":"0a1b2c3e","before":5}]})"),
            "  0  DOMAIN,router.lan,DIRECT  (device)\n"
            "  -  DOMAIN,t.test,REJECT  (temporary 0a1b2c3d)\n"
            "  1  MATCH,Proxy\n"
            "  -  DOMAIN,late.test,US  (temporary 0a1b2c3e)\n");
  // The answer also has "groups", which the text leaves out.
  EXPECT_EQ(Human("rule types", R"({"types":[
      {"type":"DOMAIN-SUFFIX","kind":"domain","example":"DOMAIN-SUFFIX,google.com,Proxy"},
      {"type":"IP-CIDR","kind":"ip","example":"IP-CIDR,10.0.0.0/8,DIRECT","no_resolve":true}],
      "policies":["DIRECT","Proxy"],"groups":["Proxy"],"rule_sets":["ads"]})"),
            "DOMAIN-SUFFIX   domain    DOMAIN-SUFFIX,google.com,Proxy\n"
            "IP-CIDR         ip        IP-CIDR,10.0.0.0/8,DIRECT  [no-resolve]\n"
            "\n"
            "policies:  DIRECT, Proxy\n"
            "rule sets: ads\n");
  // The newline that sets off the policies is written even with no types above it, so the output
  // begins with a blank line. Without rule sets their line is missing.
  EXPECT_EQ(Human("rule types", R"({"types":[],"policies":["DIRECT"]})"), "\npolicies:  DIRECT\n");
  EXPECT_EQ(Human("rule check", R"({"ok":true,"rule":{"type":"MATCH","policy":"DIRECT","line":"MATCH,DIRECT"}})"),
            "ok  MATCH,DIRECT\n");
}

// The first case has no rule and falls back to the mode; the second fills every optional line,
// including a quoted rule inside %q and a step with a table; the third shows that without optional
// parts only rule and route remain.
TEST(RuleRenderers, Explain) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {R"({"mode":"global","policy":"Proxy","chain":["Proxy","HK"],"node":"HK"})", "mode   global\nroute  Proxy → HK\n"},
      {R"({"mode":"rule","rule":"DOMAIN,a,T","policy":"T","listener":"L","sub_rule":"T","note":"n",)"
       R"("chain":["T","Auto","HK"],"node":"US","via":["HK","JP"],)"
       R"("uncertain":[{"index":4,"rule":"GEOIP,\"CN\",DIRECT","result":"unknown","note":"no address"}],)"
       R"("steps":[{"index":0,"rule":"DOMAIN,b,X","result":"no-match"},)"
       R"({"index":12,"table":"T","rule":"DOMAIN,a,T","result":"match","note":"exact"}]})",
       "in     listener L\n"
       "rule   DOMAIN,a,T (sub-rule table T)\n"
       "note   n\n"
       "route  T → Auto → HK\n"
       "via    HK → JP → US\n"
       "note   rule 4 \"GEOIP,\\\"CN\\\",DIRECT\" not evaluated: no address\n"
       "    0 no-match  DOMAIN,b,X\n"
       "   12 match     T: DOMAIN,a,T  (exact)\n"},
      {R"({"mode":"rule","rule":"MATCH,DIRECT","policy":"DIRECT","chain":["DIRECT"],"node":"DIRECT"})",
       "rule   MATCH,DIRECT\nroute  DIRECT\n"},
  };
  // All cases share this one line, so the answer is printed on failure to tell which of them
  // broke.
  for (const Case& c : cases) EXPECT_EQ(Human("route explain", c.answer), c.want) << c.answer;
}

}  // namespace
}  // namespace ostrel::cli::commands
