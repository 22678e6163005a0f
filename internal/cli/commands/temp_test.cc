/*
 * Checks the temp and subrule commands from both ends: flags in and request out through
 * ExpectCalls, then a JSON answer in and printed text out through Human. The renderer test swaps
 * the global Now for a fixed clock and must put it back, and the subrule test passes a real
 * temporary file through --file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/cli/commands/fake_service_test.h"
#include "internal/cli/commands/format.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// Flags that are not given leave no key in the body. The third call has neither --for nor --until
// and is still sent, with the id alone.
TEST(TempCommands, FlagsBecomeRequests) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      {"temp extend", {{"id", "3f2a9c01"}, {"for", "1h"}}, "POST", "/v1/temporary/extend",
       R"({"id":"3f2a9c01","for":"1h"})"},
      {"temp extend", {{"id", "3f2a9c01"}, {"until", "2026-03-05T18:00:00Z"}, {"dry-run", "true"}}, "POST",
       "/v1/temporary/extend", R"({"id":"3f2a9c01","until":"2026-03-05T18:00:00Z","dry_run":true})"},
      {"temp extend", {{"id", "3f2a9c01"}}, "POST", "/v1/temporary/extend", R"({"id":"3f2a9c01"})"},
      {"temp remove", {{"id", "3f2a9c01"}}, "POST", "/v1/temporary/remove", R"({"id":"3f2a9c01"})"},
  });
}

// With the clock at 12:00:00 the rows cover each side of the rounding: 20 s gives 0s, 1m40s gives
// 2m, exactly 30 s goes up to 1m, and 2h0m10s drops to 2h. The last two pass a day without a day
// unit and lie five minutes in the past.
TEST(TempRenderers, EndTimesAndTimeLeft) {
  const auto saved = Now;
  // Noon UTC on 5 March 2026, the moment that the expected times left are counted from.
  Now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours{12}; };
  EXPECT_EQ(Human("temp list", R"({"rules":[
      {"id":"0000000a","text":"ai via US","expires":"2026-03-05T12:00:20Z"},
      {"id":"0000000b","text":"site a.com via HK","expires":"2026-03-05T12:01:40Z"},
      {"id":"0000000c","text":"rule X","expires":"2026-03-05T12:00:30Z"},
      {"id":"0000000d","text":"rule Y","expires":"2026-03-05T14:00:10Z"},
      {"id":"0000000e","text":"rule Z","expires":"2026-03-06T14:30:00Z"},
      {"id":"0000000f","text":"late","expires":"2026-03-05T11:55:00Z"}]})"),
            "0000000a  ai via US  ends Mar 5 12:00 (in 0s)\n"
            "0000000b  site a.com via HK  ends Mar 5 12:01 (in 2m0s)\n"
            "0000000c  rule X  ends Mar 5 12:00 (in 1m0s)\n"
            "0000000d  rule Y  ends Mar 5 14:00 (in 2h0m0s)\n"
            "0000000e  rule Z  ends Mar 6 14:30 (in 26h30m0s)\n"
            "0000000f  late  ends Mar 5 11:55 (in -5m0s)\n");
  EXPECT_EQ(Human("temp list", R"({"rules":[]})"), "no temporary rules\n");
  // Now is shared by the whole program, so a later test would otherwise run with the fixed clock.
  // The checks above are EXPECTs, which do not return early, so a failed one still reaches this
  // line.
  Now = saved;
}

TEST(SubRuleCommands, RequestsAndRendering) {
  char path[] = "/tmp/ostrel-subrule-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Splits into four pieces: a rule, an empty line, a rule, and the empty rest after the final
  // line feed. The CR of each CR LF must be gone in the request.
  const std::string text = "DOMAIN,a.test,DIRECT\r\n\r\nMATCH,Proxy\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  FakeService svc;
  // The file's lines follow the --rule lines, empty ones too.
  testing::ExpectCalls(svc, {
      {"subrule set", {{"name", "work"}, {"rule", "DOMAIN,b.test,DIRECT"}, {"file", path}, {"dry-run", "true"}},
       "POST", "/v1/sub-rules/set",
       R"({"name":"work","rules":["DOMAIN,b.test,DIRECT","DOMAIN,a.test,DIRECT","","MATCH,Proxy",""],"dry_run":true})"},
      {"subrule remove", {{"name", "work"}}, "POST", "/v1/sub-rules/remove", R"({"name":"work"})"},
  });
  ::unlink(path);

  EXPECT_EQ(Human("subrule list", "[]"), "no sub-rule tables\n");
  // "game" ends in a lower-case match, which counts, so it gets no note. "idle" has no rules or
  // users and "work" ends in another rule, so both get it. Keys that are left out read as no
  // listeners and a count of zero.
  EXPECT_EQ(Human("subrule list", R"([
      {"name":"game","rules":["DOMAIN,a.test,DIRECT","match,Proxy"],"listeners":["g1","g2"],"sub_rules":2},
      {"name":"idle","rules":[]},
      {"name":"work","rules":["DOMAIN,b.test,DIRECT"],"sub_rules":1}])"),
            "game (listener g1, listener g2, 2 SUB-RULE rule(s))\n"
            "    0 DOMAIN,a.test,DIRECT\n"
            "    1 match,Proxy\n"
            "idle (unused)\n"
            "      (no MATCH: falls back to the main rules)\n"
            "work (1 SUB-RULE rule(s))\n"
            "    0 DOMAIN,b.test,DIRECT\n"
            "      (no MATCH: falls back to the main rules)\n");
}

}  // namespace
}  // namespace ostrel::cli::commands
