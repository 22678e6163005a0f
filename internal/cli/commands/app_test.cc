/*
 * Runs CLI commands against a fake service and checks the requests they send, the input they
 * refuse and the text they print. Tables of cases go through RunCases, which gives every case its
 * own FakeService and the same canned answer, then compares the one request with the expected
 * body. The listener tests also supply passwords through a pipe and a temporary file. Refusals are
 * checked by error code and by a request count of zero. Printed text is compared as whole strings,
 * so a changed column width or wording fails a test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/cli/commands/sub_expect_test.h"

namespace ostrel::cli::commands::testing {
namespace {

// The answer is the same for each case because RunCases looks only at what was sent and at whether
// the command succeeded.
constexpr std::string_view kChange = R"({"dry_run":false,"applied":true,"revision":"r2","reloaded":true,"changed":true,"summary":"ok"})";

struct Case {
  std::string command;
  Flags flags;
  std::string body;
  std::string stdin_text;  // empty: no stdin
};

// `line` is the method and path shared by the whole table, such as "POST /v1/apps/route". A new
// service for each case keeps requests from adding up, which the check for exactly one request
// depends on.
void RunCases(const std::string& line, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    FakeService svc;
    svc.Answer(line, std::string(kChange));
    StdinPipe in(c.stdin_text);
    // A case without stdin text gets -1 in place of the pipe, so a command that should not read
    // stdin is not handed a readable one.
    auto v = svc.Run(c.command, c.flags, c.stdin_text.empty() ? -1 : in.fd());
    // ASSERT_TRUE returns from this helper only. The remaining cases of the table are skipped, but
    // the calling test goes on to its next statement.
    ASSERT_TRUE(v.has_value()) << v.error().message;
    ExpectOneRequest(svc, line, c.body);
  }
}

TEST(AppCommands, RouteAndSystemProxy) {
  RunCases("POST /v1/apps/route",
           {
               {"app route", {{"name", "ChatGPT"}, {"via", "US"}}, R"({"name":"ChatGPT","via":"US"})"},
               // Temporary keys sit at the top level, beside name and via.
               {"app route",
                {{"name", "ChatGPT"}, {"via", "node:HK 01"}, {"for", "2h"}, {"dry-run", "true"}},
                R"({"name":"ChatGPT","via":"node:HK 01","for":"2h","dry_run":true})"},
               {"app route",
                {{"name", "Steam"}, {"via", "direct"}, {"until", "2026-12-01T23:59:00+08:00"}},
                R"({"name":"Steam","via":"direct","until":"2026-12-01T23:59:00+08:00"})"},
           });
  RunCases("POST /v1/system-proxy",
           {
               {"sysproxy enable", {}, R"({"enabled":true})"},
               // "enabled" false is written, not left out.
               {"sysproxy disable", {}, R"({"enabled":false})"},
               {"sysproxy disable", {{"dry-run", "true"}}, R"({"enabled":false,"dry_run":true})"},
           });
}

TEST(ListenerAdd, Requests) {
  // This must be a writable array, since mkstemp replaces the X characters in place. The same
  // array is then the path passed to --password-file.
  char path[] = "/tmp/ostrel-listener-pw-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the commands read it. The CR LF and second line show that just "from file" may
  // reach the request.
  std::ofstream(path) << "from file\r\nnot this\n";
  RunCases("POST /v1/listeners/set",
           {
               // Without --type: mixed; empty rules and policy left out; no users.
               {"listener add",
                {{"name", "work"}, {"listen", "127.0.0.1:7920"}},
                R"({"listener":{"name":"work","type":"mixed","listen":"127.0.0.1:7920"}})"},
               {"listener add",
                {{"name", "work"}, {"listen", "127.0.0.1:7920"}, {"rules", "work"}, {"policy", "Auto"}},
                R"({"listener":{"name":"work","type":"mixed","listen":"127.0.0.1:7920","rules":"work","policy":"Auto"}})"},
               // "-": the first line of stdin, without its CR LF.
               {"listener add",
                {{"name", "game"}, {"type", "socks"}, {"listen", "0.0.0.0:7921"}, {"policy", "Auto"},
                 {"user", "me"}, {"password", "-"}, {"dry-run", "true"}},
                R"({"listener":{"name":"game","type":"socks","listen":"0.0.0.0:7921",
                    "users":[{"username":"me","password":"s3 cret"}],"policy":"Auto"},"dry_run":true})",
                "s3 cret\r\nsecond line\n"},
               {"listener add",
                {{"name", "game"}, {"listen", "127.0.0.1:7921"}, {"user", "me"}, {"password-file", path}},
                R"({"listener":{"name":"game","type":"mixed","listen":"127.0.0.1:7921",
                    "users":[{"username":"me","password":"from file"}]}})"},
           });
  ::unlink(path);
}

TEST(ListenerAdd, RefusedBeforeAnyCall) {
  struct Refusal {
    Flags flags;
    std::string stdin_text;
    std::string code;
    std::string message;
  };
  const Flags base = {{"name", "w"}, {"listen", "127.0.0.1:7920"}};
  // Adds flags to a copy of `base`, so the required name and address are present and only the
  // password flags can cause the refusal.
  auto with = [&base](Flags more) {
    Flags f = base;
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  const Refusal cases[] = {
      // A password on the command line is visible to every local user.
      {with({{"user", "me"}, {"password", "hunter2"}}), "", "bad_request",
       "--password takes only - (the first line of standard input)"},
      {with({{"user", "me"}, {"password", "-"}, {"password-file", "/nonexistent"}}), "x\n", "bad_request",
       "both --password and --password-file given"},
      {with({{"user", "me"}}), "", "bad_request", "pass both --user and --password"},
      {with({{"password", "-"}}), "secret\n", "bad_request", "pass both --user and --password"},
      // An empty first line is no password.
      {with({{"user", "me"}, {"password", "-"}}), "\nlater\n", "bad_request", "pass both --user and --password"},
      {with({{"user", "me"}, {"password-file", "/nonexistent/pw"}}), "", "not_found", ""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    FakeService svc;
    StdinPipe in(c.stdin_text);
    auto v = svc.Run("listener add", c.flags, in.fd());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, c.code);
    // An empty expected message means that only the code is compared. The missing-file case uses
    // this because its message ends in the system's own error text.
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().message, c.message);
    }
    // Zero requests proves that the refusal was made locally, before the service was contacted.
    EXPECT_EQ(svc.Count(), 0u);
  }
}

TEST(ListenerCommands, ListAndRemove) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      {"listener list", {}, "GET", "/v1/listeners", "", R"({"listeners":[],"sub_rules":[]})"},
      {"listener list", {{"secrets", "true"}}, "GET", "/v1/listeners?secrets=true", "",
       R"({"listeners":[],"sub_rules":[]})"},
      {"listener remove", {{"name", "work"}, {"dry-run", "true"}}, "POST", "/v1/listeners/remove",
       R"({"name":"work","dry_run":true})"},
      {"listener add", {{"name", "lan"}, {"listen", "0.0.0.0:7920"}, {"open", "true"}}, "POST", "/v1/listeners/set",
       R"({"listener":{"name":"lan","type":"mixed","listen":"0.0.0.0:7920"},"open":true})"},
  });
  EXPECT_EQ(Human("listener list", R"({"listeners":[],"sub_rules":["t"],"warnings":["w1"]})"),
            "no listeners\nsub-rule tables: t\nwarning: w1\n");
  // The rows cover a listener with both rules and a policy, one with users, and one whose
  // 25-character name and 27-character address overflow their columns of 16 and 22.
  EXPECT_EQ(Human("listener list", R"({"listeners":[
      {"name":"work","type":"mixed","listen":"127.0.0.1:7920","rules":"office","policy":"HK"},
      {"name":"game","type":"socks","listen":"0.0.0.0:7921","policy":"HK",
       "users":[{"username":"a","password":"***"},{"username":"b","password":"***"}]},
      {"name":"a-very-long-listener-name","type":"http","listen":"[2001:db8::1234:5678]:17920"}],"sub_rules":[]})"),
            "work             mixed  127.0.0.1:7920         sub-rules office\n"
            "game             socks  0.0.0.0:7921           policy HK  2 user(s)\n"
            "a-very-long-listener-name http   [2001:db8::1234:5678]:17920 main rules\n");
}

}  // namespace
}  // namespace ostrel::cli::commands::testing
