// The connectivity check against a stand-in service: the request and the
// sentence and figures printed for each verdict.

#include <gtest/gtest.h>

#include <string>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

TEST(NetCheck, SendsAnEmptyObject) {
  FakeService svc;
  testing::ExpectCalls(svc, {{"net check", {}, "POST", "/v1/diagnose", "{}",
                              R"({"verdict":"ok","local":{"samples":10,"lost":0,"bad":false},)"
                              R"("checked_at":"2026-01-01T00:00:00Z"})"}});
}

TEST(NetCheck, SentenceAndFiguresPerVerdict) {
  const std::string local = R"("local":{"target":"223.5.5.5:443","samples":10,"lost":1,"avg_ms":31,"jitter_ms":4,"bad":false})";
  const std::string gone = R"("local":{"samples":4,"lost":4,"bad":true})";
  const std::string line = R"("node":"HK 01","line":{"target":"HK 01","samples":6,"lost":2,"avg_ms":180,"bad":true})";
  struct Case {
    std::string json, text;
  };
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
    const std::string json = c.json.substr(0, c.json.size() - 1) + R"(,"checked_at":"2026-01-01T00:00:00Z"})";
    EXPECT_EQ(Human("net check", json), c.text) << json;
  }
}

}  // namespace
}  // namespace ostrel::cli::commands
