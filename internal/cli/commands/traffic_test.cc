/*
 * Tests the traffic, connection and request commands against a fake service: what their flags
 * send, how a refusal comes back, and the exact text their renderers print. ExpectCalls covers
 * flags to request, Human covers JSON to text, and the close tests also run the command and look
 * at the error or value it returns. Expected rows are compared character by character, so a change
 * to a column width or a unit shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// --id and --all each set their own key, and flags that are not given leave none behind.
TEST(ConnClose, FlagsBecomeRequests) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      {"conn close", {{"id", "3f2a"}}, "POST", "/v1/connections/close", R"({"id":"3f2a"})"},
      {"conn close", {{"all", "true"}, {"dry-run", "true"}}, "POST", "/v1/connections/close",
       R"({"all":true,"dry_run":true})"},
      // Nothing chosen is still sent: the service decides.
      {"conn close", {}, "POST", "/v1/connections/close", "{}"},
  });
}

// The service's code, message and suggestion must reach the caller word for word, whatever the
// HTTP status.
TEST(ConnClose, ServiceRefusalsPassThrough) {
  // A canned refusal, made of body and status, and the three error fields expected from it.
  struct Case {
    std::string body;
    int status;
    std::string code, message, suggestion;
  };
  const Case cases[] = {
      {R"({"error":"bad_request","message":"nothing to close","suggestion":"pass id or all","retryable":false})",
       400, "bad_request", "nothing to close", "pass id or all"},
      {R"({"error":"not_found","message":"no connection \"x\"","suggestion":"`ostrel conn list` shows open )"
       R"(connections","retryable":false})",
       404, "not_found", "no connection \"x\"", "`ostrel conn list` shows open connections"},
      {R"({"error":"unavailable","message":"core is not running","suggestion":"run `ostrel core start` first",)"
       R"("retryable":false})",
       503, "unavailable", "core is not running", "run `ostrel core start` first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeService svc;
    // The status goes with the body; it is what makes this answer a refusal.
    svc.Answer("POST /v1/connections/close", c.body, c.status);
    // The same call is made for each case, so the canned answer alone accounts for the different
    // errors.
    auto v = svc.Run("conn close", {{"id", "x"}});
    ASSERT_FALSE(v);
    // The code comes from the body's "error" key and not from the status number.
    EXPECT_EQ(v.error().code, c.code);
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(v.error().suggestion, c.suggestion);
  }
}

// Takes the value of a real run and hands it to the row's own renderer, so the handler's result
// type and HumanChange are tested together.
TEST(ConnClose, ChangeText) {
  FakeService svc;
  // The answer says dry_run, and that has to show up as the "[dry-run]" prefix before the summary.
  svc.Answer("POST /v1/connections/close",
             R"({"dry_run":true,"applied":false,"changed":true,"summary":"closed all connections"})");
  auto v = svc.Run("conn close", {{"all", "true"}, {"dry-run", "true"}});
  ASSERT_TRUE(v) << v.error().message;
  const Command* row = FakeService::FindRow("conn close");
  // Must stop the test on failure, because the row is dereferenced below.
  ASSERT_NE(row, nullptr);
  std::string out;
  row->human(out, *v);
  EXPECT_EQ(out, "[dry-run] closed all connections\n");
}

// Units step by 1024: 512 stays in bytes, 1536 is 1.5 KB, 5242880 is 5 × 1024 × 1024 or 5.0 MB,
// and 3221225472 is 3.0 GB. Whole bytes have no decimal. The history in the answer does not appear
// in the line.
TEST(TrafficRenderers, TrafficLine) {
  EXPECT_EQ(Human("traffic show", R"({"running":true,"up_bps":512,"down_bps":1536,"up_total":5242880,)"
                                  R"("down_total":3221225472,"connections":7,"history":[{"up":1,"down":2}]})"),
            "↑ 512 B/s  ↓ 1.5 KB/s  · total ↑ 5.0 MB ↓ 3.0 GB · 7 connections\n");
  // With running false the same line is printed with zeros, and there is no separate wording for a
  // stopped core.
  EXPECT_EQ(Human("traffic show", R"({"running":false,"up_bps":0,"down_bps":0,"up_total":0,"down_total":0,)"
                                  R"("connections":0,"history":[]})"),
            "↑ 0 B/s  ↓ 0 B/s  · total ↑ 0 B ↓ 0 B · 0 connections\n");
}

// The cases cover a chain of several hops, a Windows path, an empty chain, and a connection with
// no host and no process. Empty fields still take up their full column.
TEST(TrafficRenderers, ConnectionLines) {
  struct Case {
    std::string connection;
    std::string want;
  };
  // Fields that the row does not show. The trailing comma lets this piece be joined into the
  // middle of a JSON object.
  const std::string base = R"("network":"tcp","rule":"MATCH","start":"2026-01-02T03:04:05Z",)";
  // Each row leads with the whole id, which `conn close --id` wants.
  const std::string id1 = "0b8e5f2a-3c41-4d7e-9a10-6f2d8c4b1e01";
  // Both ids are 36 characters long and fill their column exactly, so one space separates them
  // from the host.
  const std::string id2 = "7c1d9e3b-2a64-4f08-8b5c-1e9a0d7f3c02";
  // In the raw literals the doubled backslashes reach the JSON parser as they are and decode to
  // single ones, so the program path there has plain Windows separators.
  const Case cases[] = {
      // Columns are counted in characters, so the arrows of a chain do not shift them.
      {R"({"id":")" + id1 + R"(",)" + base +
           R"("host":"github.com","process":"/usr/bin/curl","chain":["Proxy","Auto","HK 01"],)"
           R"("upload":2048,"download":10})",
       id1 + " github.com                       curl           Proxy → Auto → HK 01         ↑2.0 KB   ↓10 B\n"},
      {R"({"id":")" + id2 + R"(",)" + base +
           R"("host":"a.example","process":"C:\\Apps\\app.exe","chain":["DIRECT"],"upload":0,)"
           R"("download":1048576})",
       id2 + " a.example                        app.exe        DIRECT                       ↑0 B      ↓1.0 MB\n"},
      {R"({"id":")" + id1 + R"(",)" + base + R"("host":"b.example","process":"sshd","chain":[],"upload":1,)"
           R"("download":1})",
       id1 + " b.example                        sshd                                        ↑1 B      ↓1 B\n"},
      {R"({"id":")" + id2 + R"(",)" + base + R"("host":"","chain":["REJECT"],"upload":0,"download":0})",
       id2 + "                                                 REJECT                       ↑0 B      ↓0 B\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Human("conn list", R"({"connections":[)" + c.connection + "]}"), c.want) << c.connection;
  }
  // No connections means no output at all, unlike the temporary rules, which print a line of their
  // own.
  EXPECT_EQ(Human("conn list", R"({"connections":[]})"), "");
  // Answer order is kept.
  EXPECT_EQ(Human("conn list", R"({"connections":[)" + cases[2].connection + "," + cases[0].connection + "]}"),
            cases[2].want + cases[0].want);
}

// Flags that are not set stay out of the query. A limit of 0 is sent as given and not replaced by
// 50. In q a space becomes "+" and a quote becomes %22, while the minus sign stays as it is.
TEST(RequestList, FlagsBecomeTheQuery) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      // The limit always goes, 50 unless given; keys in byte order.
      {"request list", {}, "GET", "/v1/requests?limit=50", "", R"({"requests":[],"total":0})"},
      {"request list",
       {{"app", "curl"}, {"q", "github -\"raw x\""}, {"collapse", "true"}, {"limit", "0"}, {"state", "failed"}},
       "GET", "/v1/requests?app=curl&collapse=true&limit=0&q=github+-%22raw+x%22&state=failed", "",
       R"({"requests":[],"total":0})"},
  });
}

// The rows print their start in local time, so the zone is set to UTC first and 03:04:05Z appears
// unchanged. The variable is removed again at the end.
TEST(RequestList, Lines) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Shared by the three requests; it ends in a comma so that more fields can follow.
  const std::string base = R"("network":"tcp","rule":"MATCH","start":"2026-01-02T03:04:05Z",)";
  // The first request is active, the second is a closed one folded from three, and the third has
  // an error. The total of 5 is above the three rows sent, which brings out the closing note.
  const std::string text = Human(
      "request list",
      R"({"total":5,"requests":[{"id":"1",)" + base +
          R"("host":"github.com","process":"/usr/bin/curl","app":"curl","chain":["Proxy","HK 01"],"upload":2048,)"
          R"("download":10,"active":true},{"id":"2",)" + base +
          R"("host":"a.example","chain":["DIRECT"],"upload":0,"download":0,"count":3},{"id":"3",)" + base +
          R"("host":"b.example","chain":[],"upload":0,"download":0,"error":"HK 01: timed out"}]})");
  // In the second row the state is blank and "×3" counts as part of the host column. The missing
  // app and the empty chain leave blank columns, so the byte counts stay aligned in all three
  // rows.
  EXPECT_EQ(text,
            "03:04:05 open github.com                       curl             Proxy → HK 01                ↑2.0 KB   ↓10 B\n"
            "03:04:05      a.example ×3                                      DIRECT                       ↑0 B      ↓0 B\n"
            "03:04:05 fail b.example                                                                      ↑0 B      ↓0 B\n"
            "         HK 01: timed out\n"
            "(3 of 5; --limit for more)\n");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ostrel::cli::commands
