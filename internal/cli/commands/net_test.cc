// The connectivity check and the network audit against a stand-in service:
// the requests, and the lines printed for each answer.

#include <gtest/gtest.h>

#include <string>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// The body must be "{}" and not empty, even though the command takes no flags.
TEST(NetCheck, SendsAnEmptyObject) {
  FakeService svc;
  testing::ExpectCalls(svc, {{"net check", {}, "POST", "/v1/diagnose", "{}",
                              R"({"verdict":"ok","local":{"samples":10,"lost":0,"bad":false},)"
                              R"("checked_at":"2026-01-01T00:00:00Z"})"}});
}

// One case for each verdict in the sentence table, plus one that is not in it.
TEST(NetCheck, SentenceAndFiguresPerVerdict) {
  const std::string local = R"("local":{"target":"223.5.5.5:443","samples":10,"lost":1,"avg_ms":31,"jitter_ms":4,"bad":false})";
  // Has no avg_ms or jitter_ms, so the missing figures must print as 0 ms. The line fragment below
  // likewise leaves out jitter_ms.
  const std::string gone = R"("local":{"samples":4,"lost":4,"bad":true})";
  const std::string line = R"("node":"HK 01","line":{"target":"HK 01","samples":6,"lost":2,"avg_ms":180,"bad":true})";
  struct Case {
    std::string json, text;
  };
  // The "off", "ok", "local" and "offline" cases carry no line figures and so expect no node line.
  // The last case, "later", is an unknown verdict: its sentence is empty, but the network figures
  // still print.
  const Case cases[] = {
      {"{\"verdict\":\"ok\"," + local + "}",
       "all good: the network and the node are steady\n  network: 31 ms, jitter 4 ms, lost 1/10\n"},
      {"{\"verdict\":\"line\"," + local + "," + line + "}",
       "the network is fine, the node is unstable; try another node\n"
       "  network: 31 ms, jitter 4 ms, lost 1/10\n  node HK 01: 180 ms, jitter 0 ms, lost 2/6\n"},
      {"{\"verdict\":\"blocked\"," + gone + "," + line + "}",
       "the node works, but this computer's direct connections are blocked; keep using the node\n"
       "  network: 0 ms, jitter 0 ms, lost 4/4\n  node HK 01: 180 ms, jitter 0 ms, lost 2/6\n"},
      {"{\"verdict\":\"offline\"," + gone + "}",
       "no internet: this computer cannot reach anything\n  network: 0 ms, jitter 0 ms, lost 4/4\n"},
      {"{\"verdict\":\"local\"," + local + "}",
       "this computer's network is unstable; switching nodes will not help, try another Wi-Fi\n"
       "  network: 31 ms, jitter 4 ms, lost 1/10\n"},
      {"{\"verdict\":\"off\"," + local + "}",
       "the network is fine (Ostrel is off, so no node was checked)\n  network: 31 ms, jitter 4 ms, lost 1/10\n"},
      {"{\"verdict\":\"later\"," + local + "}", "\n  network: 31 ms, jitter 4 ms, lost 1/10\n"},
  };
  for (const Case& c : cases) {
    // Drops the closing brace and puts checked_at and a new brace in its place, so
    // {"verdict":"ok",...} becomes {"verdict":"ok",...,"checked_at":"..."}. This works only while
    // each case's JSON ends in "}" with nothing after it.
    const std::string json = c.json.substr(0, c.json.size() - 1) + R"(,"checked_at":"2026-01-01T00:00:00Z"})";
    EXPECT_EQ(Human("net check", json), c.text) << json;
  }
}

// The first case passes no flags and still expects redact=true, which pins the default. The last
// one gives two targets and expects them in the order given, with the colons and the "%" of the
// scoped IPv6 address escaped and the plain IPv4 address unchanged.
TEST(NetAudit, AlwaysSendsRedactAndTheTargetsInOrder) {
  FakeService svc;
  const std::string answer = R"({"platform":"linux","redacted":true,"findings":[]})";
  testing::ExpectCalls(svc, {
                                {"net audit", {}, "GET", "/v1/net/audit?redact=true", "", answer},
                                {"net audit", {{"redact", "false"}}, "GET", "/v1/net/audit?redact=false", "", answer},
                                {"net audit",
                                 {{"target", "fe80::1%eth0"}, {"target", "10.0.0.1"}},
                                 "GET",
                                 "/v1/net/audit?redact=true&target=fe80%3A%3A1%25eth0&target=10.0.0.1",
                                 "",
                                 answer},
                            });
}

// The ids and the "supported" field are in the answer but must not show up in the text. Findings
// keep the order of the answer, and the heading shows redacted=false because the answer says so.
TEST(NetAudit, PrintsTheFindings) {
  EXPECT_EQ(Human("net audit", R"({"platform":"linux","redacted":false,"supported":false,"findings":[)"
                               R"({"id":"helper_journal_unavailable","severity":"info","summary":"no record"},)"
                               R"({"id":"dns_recovery","severity":"warning","summary":"DNS change record: pending."}]})"),
            "Network audit (linux, redacted=false); observations do not certify connectivity\n"
            "  info: no record\n"
            "  warning: DNS change record: pending.\n"
            "Use --json for interfaces, routes, resolvers and change records.\n");
}

}  // namespace
}  // namespace ostrel::cli::commands
