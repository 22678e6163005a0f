/*
 * Checks the status commands at three levels: the request made for given flags, a run through Main
 * with real file descriptors, and the text HumanStatus prints. Requests are answered by a
 * FakeService, and expected text is compared in full. The dispatcher test also covers two `rule`
 * commands, because they are refused before a request is made.
 */
#include "internal/cli/commands/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::CallCase;
using testing::FakeService;
using testing::Human;
using testing::TestData;

TEST(StatusCommands, FlagsBecomeRequests) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      {"status", {}, "GET", "/v1/status", ""},
      {"status", {{"brief", "true"}}, "GET", "/v1/status?brief=true", ""},
      {"core start", {}, "POST", "/v1/core/start", R"({"system_proxy":false})"},
      {"core start", {{"system-proxy", "true"}, {"dry-run", "true"}}, "POST", "/v1/core/start",
       R"({"system_proxy":true,"dry_run":true})"},
      {"core stop", {{"dry-run", "true"}}, "POST", "/v1/core/stop", R"({"dry_run":true})"},
      {"mode set", {{"mode", "global"}}, "POST", "/v1/mode", R"({"mode":"global"})"},
  });
}

TEST(StatusCommands, ServiceErrorsPassUnchanged) {
  FakeService svc;
  // The service's code and message must come back as sent, not wrapped or reworded by the command.
  svc.AnswerError("POST /v1/core/start", 503, "unavailable", "core failed to start");
  auto v = svc.Run("core start", {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "unavailable");
  EXPECT_EQ(v.error().message, "core failed to start");
}

// Output read back from a pipe after the command finished.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  // Reads until end of input or an error. End of input comes only once every write end is closed,
  // so callers must close theirs first or this blocks.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Through the real dispatcher: flags parsed from the command line, the
// dry run's exit status, JSON on a pipe, and no request after a local
// refusal.
TEST(StatusCommands, ThroughTheDispatcher) {
  FakeService svc;
  svc.Answer("POST /v1/core/start", R"({"dry_run":true,"applied":false,"revision":"r1","summary":"core would start"})");
  struct Case {
    // The arguments as typed after the program name, without --home, which the loop puts in front.
    std::vector<std::string> args;
    int status;
    std::string out_has;  // in stdout
    std::string err_has;  // in stderr
    std::string body;  // of the one request, when one is made
  };
  // A dry run that would change something exits with 10, and a command refused locally exits with
  // 2. The refused ones must write nothing to the service, which the empty body stands for.
  const Case cases[] = {
      {{"core", "start", "--dry-run", "--system-proxy"}, 10, "\"summary\": \"core would start\"", "",
       R"({"system_proxy":true,"dry_run":true})"},
      {{"rule", "set", "--rule", "MATCH,DIRECT"}, 2, "", "pass --index", ""},
      {{"rule", "remove"}, 2, "", "pass --rule or --index", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Clears the recorded requests so that Count covers this case alone. The answer set before the
    // loop survives it, as the first case relies on.
    svc.Clear();
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    std::vector<std::string> args = {"--home", svc.home()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Standard input is -1 because none of these commands reads it. Main finishes before the pipes
    // are read, so the output of a case has to fit in the pipe's buffer.
    const int status = Main(args, -1, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    const std::string stdout_text = Drain(out[0]), stderr_text = Drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    EXPECT_EQ(status, c.status) << stderr_text;
    // An empty expected text is found in any string, so it places no demand on that stream.
    EXPECT_NE(stdout_text.find(c.out_has), std::string::npos) << stdout_text;
    EXPECT_NE(stderr_text.find(c.err_has), std::string::npos) << stderr_text;
    EXPECT_EQ(svc.Count(), c.body.empty() ? 0u : 1u);
    // Last is looked at only when there is exactly one request; a wrong count has already been
    // reported by the line above.
    if (!c.body.empty() && svc.Count() == 1) {
      EXPECT_TRUE(testing::SameJSON(svc.Last().body, c.body));
    }
  }
}

TEST(HumanStatus, EveryLineOfARecordedStatus) {
  // Padding counts characters, not screen columns: "台湾" is 2 characters, so 14 spaces fill the
  // name column of 16, and the separating space comes before "url-test". The Auto group shows one
  // name because its selected and current lines are the same.
  EXPECT_EQ(Human("status", TestData("status.json")),
            std::string("ostrel v0.3.29 · ostrel-core 1.2.0 · core running\n"
            "mode rule · proxy 127.0.0.1:7890 · 42 nodes · revision a1b2c3\n"
            "system proxy on → 127.0.0.1:7890\n"
            "  Proxy            select    Auto → HK 01\n"
            "  Auto             smart     HK 01\n") +
            "  台湾" + std::string(14, ' ') + " url-test  TW 1\n" +
            "helper: outdated: the core runs in a Ostrel Helper from another Ostrel version, so this version's core "
            "changes (Auto choosing a line per site, among others) are not active; update it with `ostrel helper "
            "update` (the system asks for the administrator password)\n"
            "rule data: geosite-cn, geoip-cn not downloaded yet: timeout (retried every minute, directly then "
            "through Ostrel; `ostrel ruleset update` tries now)\n"
            "last error: start: port busy\n");
}

TEST(HumanStatus, OptionalLines) {
  const std::string head =
      "ostrel v1 · c 2 · core stopped\n"
      "mode direct · proxy 127.0.0.1:1 · 0 nodes · revision r\n";
  // Left without its closing brace on purpose: a case adds its fields after a comma, and the loop
  // adds the brace.
  const std::string base =
      R"({"version":"v1","core":"c","core_version":"2","running":false,"mode":"direct","listen":"127.0.0.1:1",)"
      R"("revision":"r","nodes":0,"features":{})";
  struct Case {
    std::string extra;
    std::string want;
  };
  // Each optional part is tried alone. A running download wins over an error, an error with
  // nothing pending prints nothing, and a group whose current line equals its selection shows no
  // arrow.
  const Case cases[] = {
      {"", ""},
      {R"(,"system_proxy":{"enabled":false})", "system proxy off\n"},
      {R"(,"rule_data":{"pending":["a"],"downloading":true,"error":"x"})",
       "rule data: downloading a (rules that use it match nothing until it arrives)\n"},
      {R"(,"rule_data":{"pending":["a","b"]})", "rule data: waiting to download a, b\n"},
      {R"(,"rule_data":{"pending":[],"error":"x"})", ""},
      {R"(,"groups":[{"name":"G","type":"select","members":[],"selected":"A","now":"A"}])",
       "  G                select    A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(Human("status", base + c.extra + "}"), head + c.want);
  }
}

TEST(HumanStatus, DryRunChangeOfCoreStart) {
  // `core start` prints a change, not a status, so the summary line with its dry-run mark is the
  // whole output.
  EXPECT_EQ(Human("core start", R"({"dry_run":true,"applied":false,"revision":"r","summary":"core would start"})"),
            "[dry-run] core would start\n");
}

}  // namespace
}  // namespace ostrel::cli::commands
