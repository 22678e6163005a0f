/*
 * Checks the site, rulelist and ruleset commands from both ends: the request that a set of flags
 * turns into, and the text printed for a given answer. The request tests run commands against a
 * FakeService, which records the call and returns an answer. The renderer tests hand JSON to Human
 * under the command's name and compare the whole output, spaces included. A changed flag name,
 * JSON key or column width therefore fails a comparison here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

TEST(SiteCommands, FlagsBecomeRequests) {
  FakeService svc;
  // A case gives the command, its flags, then the expected method, path and body; one more string,
  // where present, is the service's answer. The first `rulelist add` has spaces around its address
  // that must not reach the body, and its missing `via` becomes proxy. With no names, `rulelist
  // update` sends names as null while `ruleset update` sends an empty object, so the two bodies
  // are not interchangeable.
  testing::ExpectCalls(svc, {
      {"site route", {{"category", "ai"}, {"via", "US"}}, "POST", "/v1/sites/route",
       R"({"category":"ai","via":"US"})"},
      {"site route",
       {{"domain", "https://a.com/x"}, {"exact", "true"}, {"via", "off"}, {"for", "30m"}, {"dry-run", "true"}},
       "POST", "/v1/sites/route", R"({"domain":"https://a.com/x","exact":true,"via":"off","for":"30m","dry_run":true})"},
      {"site route", {{"list", "ads"}, {"final", "true"}, {"via", "direct"}, {"until", "2026-12-01T23:59:00+08:00"}},
       "POST", "/v1/sites/route", R"({"list":"ads","final":true,"via":"direct","until":"2026-12-01T23:59:00+08:00"})"},
      {"rulelist add", {{"url", " https://l.example/a.list "}}, "POST", "/v1/rulelists",
       R"({"url":"https://l.example/a.list","via":"proxy"})"},
      {"rulelist add", {{"url", "https://l/x"}, {"name", "x"}, {"via", "US"}, {"interval", "12h"}, {"dry-run", "true"}},
       "POST", "/v1/rulelists", R"({"name":"x","url":"https://l/x","via":"US","interval":"12h","dry_run":true})"},
      {"rulelist update", {}, "POST", "/v1/rulelists/update", R"({"names":null})", "[]"},
      {"rulelist update", {{"name", "a"}, {"name", "b"}}, "POST", "/v1/rulelists/update",
       R"({"names":["a","b"]})", "[]"},
      {"rulelist remove", {{"name", "a"}, {"dry-run", "true"}}, "POST", "/v1/rulelists/remove",
       R"({"names":["a"],"dry_run":true})"},
      {"ruleset list", {}, "GET", "/v1/rulesets", "", R"({"rule_sets":[]})"},
      {"ruleset update", {}, "POST", "/v1/rulesets/update", "{}", R"({"results":[],"reload":"none"})"},
      {"ruleset update", {{"name", "geoip-cn"}, {"dry-run", "true"}}, "POST", "/v1/rulesets/update",
       R"({"names":["geoip-cn"],"dry_run":true})", R"({"results":[],"reload":"none"})"},
  });
}

TEST(SiteCommands, RuleListAddAddressFromStdinOrRefused) {
  FakeService svc;
  svc.Answer("POST /v1/rulelists", R"({"summary":"added"})");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // One address must come out of three lines: the blank first line is skipped, the second is
  // trimmed, and the third must not reach the request.
  const std::string text = "\n  https://l.example/t?token=s3cret  \nignored\n";
  // The text is short enough to sit in the pipe, so it can be written before anything reads it.
  // Closing the write end afterwards lets the reader reach end of input instead of waiting for
  // more.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto v = svc.Run("rulelist add", {{"url", "-"}}, fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE(testing::SameJSON(svc.Last().body, R"({"url":"https://l.example/t?token=s3cret","via":"proxy"})"));
  // Drops the recorded add request, so the refusals start with no calls behind them.
  svc.Clear();
  // Both ways of naming no single address are refused: two sources at once, and none at all. The
  // second hint names --url-file because an address may carry a token.
  testing::ExpectRefusals(svc, {
      {"rulelist add", {{"url", "https://a"}, {"url-file", "f"}}, "bad_request", "both --url and --url-file given",
       "pass one of them"},
      {"rulelist add", {}, "bad_request", "--url is required",
       "pass --url, or --url-file (- for stdin) to keep a token out of the command line"},
  });
}

TEST(SiteRenderers, SitesWithLabelsAndListStates) {
  // The last column of a rule list holds one of three things: the rule count, a note that no copy
  // has arrived, or the error. A label follows the route in parentheses only when the answer has
  // one, as for ai but not for cn.
  EXPECT_EQ(Human("site list", testing::TestData("sites.json")),
            "categories:\n"
            "  ai         auto (Auto US)\n"
            "  streaming  proxy\n"
            "  cn         direct\n"
            "sites:\n"
            "  example.org                  node:HK 01 (HK 01)\n"
            "rule lists:\n"
            "  ads                  reject (REJECT)        3100 rules\n"
            "  fresh                US                     not downloaded yet\n"
            "  broken               direct                 error: HTTP 404\n"
            "everything else: proxy (Proxy)\n");
  // A section without entries loses its heading as well: this answer has no sites and no rule
  // lists, and neither heading is printed.
  EXPECT_EQ(Human("site list", R"({"categories":[{"id":"ai","route":"proxy"}],"final":{"route":"direct"}})"),
            "categories:\n  ai         proxy\neverything else: direct\n");
}

TEST(SiteRenderers, RuleSetTable) {
  EXPECT_EQ(Human("ruleset list", R"({"rule_sets":[]})"), "no downloaded rule sets\n");
  // A failed update adds a row of its own under the set, and its text takes part in the column
  // width. Here it is the widest first cell: 51 characters plus two gives 53, though the names are
  // far shorter. The year-one time prints as never, and a set without a size gets a dash.
  EXPECT_EQ(Human("ruleset list", R"({"rule_sets":[
      {"name":"geoip-cn","kind":"geoip","source":"https://r.example/cn.srs","loaded":"local",
       "updated_at":"2025-03-01T14:05:09Z","tried_at":"2025-03-01T14:05:09Z","bytes":2048,"rules":300},
      {"name":"AS13335","kind":"asn","source":"bgp","loaded":"waiting",
       "updated_at":"0001-01-01T00:00:00Z","tried_at":"2025-03-02T08:00:01Z","error":"timeout"}]})"),
            // Columns: the widest cell plus two (53, 7, 9, 18 and 20); the last cell unpadded.
            "NAME" + std::string(49, ' ') + "KIND   LOADED   UPDATED           SIZE" + std::string(16, ' ') +
                "SOURCE\n"
                "geoip-cn" + std::string(45, ' ') + "geoip  local    2025-03-01 14:05  2.0 KB (300 rules)  "
                "https://r.example/cn.srs\n"
                "AS13335" + std::string(46, ' ') + "asn    waiting  never             -" + std::string(19, ' ') +
                "bgp\n"
                "  last update failed (2025-03-02 08:00:01): timeout" + std::string(2 + 7 + 9 + 18 + 20, ' ') +
                "\n");
}

TEST(SiteRenderers, RuleSetUpdate) {
  struct Case {
    std::string answer;
    std::string want;
  };
  // The cases cover each outcome of a set and of the reload: 1536 bytes print as 1.5 KB, and a
  // failed set says that its earlier copy stays. With reload "none", the closing line about
  // connections appears after a real update but not after a dry run, where nothing was changed.
  const Case cases[] = {
      {R"({"results":[{"name":"a","changed":true,"bytes":1536},{"name":"b"},{"name":"c","error":"HTTP 500"}],)"
       R"("reload":"reloaded","reload_reason":"geoip-cn changed"})",
       "a: updated (1.5 KB)\nb: unchanged\nc: failed, the copy from before is kept: HTTP 500\n"
       "core reloaded: geoip-cn changed\n"},
      {R"({"results":[{"name":"a"}],"reload":"none"})",
       "a: unchanged\nno reload: copies change in place, connections stay\n"},
      {R"({"results":[{"name":"a"},{"name":"b"}],"reload":"none","dry_run":true})",
       "a: would download\nb: would download\n"},
      {R"({"results":[{"name":"a"}],"reload":"would_reload","reload_reason":"new set","dry_run":true})",
       "a: would download\nwould reload the core: new set\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Human("ruleset update", c.answer), c.want) << c.answer;
}

TEST(SiteCheck, SendsAnEmptyObjectAndPrintsOneLinePerSite) {
  FakeService svc;
  testing::ExpectCalls(svc, {{"site check", {}, "POST", "/v1/check", "{}", "[]"}});
  // A site that answered shows its time and the line it went through; one that failed shows the
  // error instead. The status code in the answer is not printed.
  EXPECT_EQ(Human("site check", R"([{"id":"google","name":"Google","url":"https://g/","ok":true,"ms":42,"status":204,)"
                                R"("via":"HK 01"},{"id":"baidu","name":"百度","url":"https://b/","ok":false,)"
                                R"("error":"timeout"}])"),
            "✓ Google        42 ms  via HK 01\n"
            "✗ 百度         timeout\n");
}

}  // namespace
}  // namespace ostrel::cli::commands
