/*
 * Checks the requests and the printed layout of the stats commands, along with the requests of
 * `node speed`. Requests go to a FakeService; layouts are compared character by character through
 * Human, so padding and trailing spaces count.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

TEST(Stats, FlagsBecomeRequests) {
  FakeService svc;
  // Out-of-range numbers (top 0, days 500) must reach the query unchanged. For `node speed`,
  // --last turns the POST into a GET with no body, even when --dry-run is given too.
  testing::ExpectCalls(svc, {
      {"stats series", {}, "GET", "/v1/stats/series?by=app&range=7d&top=10", ""},
      {"stats series", {{"by", "device"}, {"range", "today"}, {"top", "0"}}, "GET",
       "/v1/stats/series?by=device&range=today&top=0", ""},
      {"stats show", {}, "GET", "/v1/stats?days=7", ""},
      {"stats show", {{"days", "500"}}, "GET", "/v1/stats?days=500", ""},
      {"node speed", {}, "POST", "/v1/speed", "{}"},
      {"node speed", {{"dry-run", "true"}}, "POST", "/v1/speed", R"({"dry_run":true})"},
      {"node speed", {{"last", "true"}, {"dry-run", "true"}}, "GET", "/v1/speed", ""},
  });
}

TEST(Stats, SeriesLayout) {
  // Exactly as wide as the label column, so it must print uncut; the same text with a 9 added is
  // one too long and gets the ellipsis.
  const std::string label28 = "abcdefghijklmnopqrstuvwxyz01";
  const std::string json =
      R"({"by":"device","range":"today","buckets":["a","b"],"total":[{"up":0,"down":0},{"up":1024,"down":1024}],)"
      R"("up":1024,"down":1024,"items":[)"
      R"({"name":"192.168.1.7","label":"Pixel","up":1024,"down":0,"series":[{"up":0,"down":0},{"up":1024,"down":0}]},)"
      R"({"name":")" + label28 + R"(","up":0,"down":1000,"series":[]},)"
      R"({"name":")" + label28 + R"(9","up":0,"down":24,"series":[]}]})";
  // A bucket without traffic draws a space and the peak a full block, so the two points of "all"
  // print as " █". An empty series draws nothing, leaving just the two separating spaces at the
  // end of the row.
  EXPECT_EQ(Human("stats series", json),
            "by device · today · ↑ 1.0 KB ↓ 1.0 KB\n"
            "  all                             2.0 KB   █\n"
            "  Pixel (192.168.1.7)             1.0 KB   █\n"
            "  " + label28 + "    1000 B  \n"
            "  abcdefghijklmnopqrstuvwxyz0…      24 B  \n");
  EXPECT_EQ(Human("stats series", R"({"by":"app","range":"7d","buckets":["a"],"total":[{"up":0,"down":0}],)"
                                  R"("up":0,"down":0,"items":[]})"),
            "by app · 7d · ↑ 0 B ↓ 0 B\n"
            "  all                                0 B   \n"
            "  no traffic counted in this range yet\n");
}

TEST(Stats, ShowLayout) {
  // Four apps, of which the fourth must not be printed. Together they make 3072 + 2048 + 1024 + 10
  // = 6154 bytes, the day's total, shown as 6.0 KB.
  const std::string apps =
      R"([{"name":"a","up":3072,"down":0},{"name":"b","up":2048,"down":0},{"name":"c","up":1024,"down":0},)"
      R"({"name":"d","up":10,"down":0}])";
  EXPECT_EQ(Human("stats show", R"({"days":[{"date":"2026-12-01","up":6154,"down":0,"apps":)" + apps +
                                    R"(,"vias":[],"devices":[]}],"months":[{"date":"2026-12","up":6154,"down":2048,)"
                                    R"("apps":[],"vias":[],"devices":[]}]})"),
            "2026-12-01  ↑ 6.0 KB    ↓ 0 B       apps: a 3.0 KB, b 2.0 KB, c 1.0 KB · lines: \n"
            "2026-12     ↑ 6.0 KB    ↓ 2.0 KB\n");
  // The note depends on the days alone, so it appears after a month that does have traffic.
  EXPECT_EQ(Human("stats show", R"({"days":[],"months":[{"date":"2026-10","up":1,"down":2,"apps":[],"vias":[],)"
                                  R"("devices":[]}]})"),
            "2026-10     ↑ 1 B       ↓ 2 B\nno traffic counted yet\n");
}

}  // namespace
}  // namespace ostrel::cli::commands
