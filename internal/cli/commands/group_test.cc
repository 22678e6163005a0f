/*
 * Runs the group commands against a fake service and checks both directions: flags going out as a
 * request with the right method, path and JSON body, and JSON answers coming back as text. The
 * renderer tests compare the whole output, so every space and line break counts. A change to a
 * column width or a phrase in group.cc needs the same change here.
 */
#include <gtest/gtest.h>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// The first case gives only name and type, and the body holds nothing else, so unset flags must
// stay out of it. The second sets every flag: " a, b" and "c,," become a, b and c, while
// "Air,port" under use keeps its comma. The probe case brings an answer of its own in the shape of
// a GroupProbe.
TEST(GroupCommands, FlagsBecomeRequests) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      {"group set", {{"name", "G"}, {"type", "select"}}, "POST", "/v1/groups/set",
       R"({"group":{"name":"G","type":"select"}})"},
      {"group set",
       {{"name", "B"}, {"type", "load-balance"}, {"proxies", " a, b"}, {"proxies", "c,,"}, {"use", "Air,port"},
        {"filter", "HK"}, {"include-all", "true"}, {"country", "JP"}, {"strategy", "consistent-hashing"},
        {"url", "http://t/"}, {"interval", "5m"}, {"timeout", "3000"}, {"dry-run", "true"}},
       "POST", "/v1/groups/set",
       R"({"group":{"name":"B","type":"load-balance","proxies":["a","b","c"],"use":["Air,port"],"filter":"HK",)"
       R"("include_all":true,"country":"JP","strategy":"consistent-hashing","url":"http://t/","interval":"5m",)"
       R"("timeout":3000},"dry_run":true})"},
      {"group probe", {{"group", "Auto"}, {"dest", "example.com:443"}}, "POST", "/v1/groups/probe",
       R"({"group":"Auto","dest":"example.com:443"})", R"({"group":"Auto","dest":"example.com:443","members":[]})"},
      {"group remove", {{"name", "G"}, {"dry-run", "true"}}, "POST", "/v1/groups/remove",
       R"({"name":"G","dry_run":true})"},
      {"group select", {{"group", "Proxy"}, {"member", "HK 01"}}, "POST", "/v1/groups/select",
       R"({"group":"Proxy","member":"HK 01"})"},
  });
}

// The Proxy group has no scores and lists bare names. Auto's five members go through a healthy
// rate, both named reasons for being down, too few samples, and no test at all. Fallback has
// neither a selection nor members, so its first line ends in a space and its second is only the
// indent.
TEST(GroupRenderers, ListWithScoresSwitchesAndMoves) {
  EXPECT_EQ(Human("group list", testing::TestData("groups.json")),
            "GROUP (TYPE) → SELECTED\n"
            "    MEMBERS\n"
            "Proxy (select) → Auto\n"
            "    Auto · HK 01 · DIRECT\n"
            "Auto (smart) → HK 01\n"
            "    HK 01 92 (98%, 41 ms) · JP 02 40, down: 3 connection failures in a row · "
            "US 03 10, down: health check failed · SG 04 55 (just started) · TW 05 (not tested)\n"
            "    last switch 14:30: JP 02 → HK 01, JP 02 failed 3 times\n"
            "    2 site(s) moved to a faster line for them in the last hour\n"
            "Fallback (fallback) → \n"
            "    \n"
            "    first chose X at 08:05: first pick\n");
  // No groups, no header.
  EXPECT_EQ(Human("group list", "[]"), "");
}

TEST(GroupRenderers, Probe) {
  // Shared by three of the cases: a quick member, one that failed and is down, and one with a
  // four-digit time that tests the column width.
  const std::string members =
      R"("members":[{"member":"HK","ms":40,"score":90},{"member":"JP","error":"timeout","score":20,"down":true},)"
      R"({"member":"US","ms":1234,"score":50}])";
  struct Case {
    std::string answer;
    std::string want;
  };
  // In order: the pick is also the fastest; the pick is not among the members, so no row is
  // starred; there is no pick and no fastest, which must read as a failure and not as agreement;
  // and a dry run, which ignores the times and the error present in the same member data.
  const Case cases[] = {
      {R"({"group":"Auto","dest":"a.com:443","key":"a.com","kind":"tls","pick":"HK","pick_reason":"best score",)"
       R"("fastest":"HK",)" + members + "}",
       "a.com:443 through Auto (tls, scored as a.com)\n"
       "Auto uses HK: best score\n"
       "fastest: HK (Auto agrees)\n"
       "* HK                              40 ms  (score 90)\n"
       "  JP                            ✗ timeout  (score 20  down for it)\n"
       "  US                            1234 ms  (score 50)\n"},
      {R"({"group":"Auto","dest":"a.com:80","key":"a.com","kind":"http","pick":"Gone","pick_reason":"kept",)"
       R"("fastest":"US",)" + members + "}",
       "a.com:80 through Auto (http, scored as a.com)\n"
       "Auto uses Gone: kept\n"
       "fastest: US (Auto uses Gone)\n"
       "  HK                              40 ms  (score 90)\n"
       "  JP                            ✗ timeout  (score 20  down for it)\n"
       "  US                            1234 ms  (score 50)\n"},
      {R"({"group":"Auto","dest":"a.com:443","key":"a.com","kind":"tls","pick_reason":"no samples","members":[]})",
       "a.com:443 through Auto (tls, scored as a.com)\nAuto has no member for it yet: no samples\nevery member failed\n"},
      {R"({"group":"Auto","dest":"a.com:443","key":"a.com","kind":"tls","pick":"HK","pick_reason":"best",)"
       R"("dry_run":true,)" + members + "}",
       "[dry-run] a.com:443 through Auto (tls, scored as a.com)\n"
       "Auto uses HK: best\n"
       "* HK                            score  90\n"
       "  JP                            score  20  down for it\n"
       "  US                            score  50\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Human("group probe", c.answer), c.want) << c.answer;
}

}  // namespace
}  // namespace ostrel::cli::commands
