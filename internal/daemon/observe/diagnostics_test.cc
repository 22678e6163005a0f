// The server mask and the report on a service whose profile holds
// passwords, UUIDs and tokens in URLs.

#include <gtest/gtest.h>

#include "internal/daemon/observe/fake_test.h"

namespace ostrel::daemon::observe {
namespace {

TEST(ServerMaskTest, Cases) {
  const ServerMask mask({{"tokyo.example.net", {443, 8443}}, {"example.net", {443}}, {"::1f", {9}}, {"a.b", {1}},
                         {"2001:db8::7", {443}}});
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // One alias for both ports; the port goes with the address.
      {"dial tokyo.example.net:443 failed", "dial server#1 failed"},
      {"dial tokyo.example.net:8443", "dial server#1"},
      {"tokyo.example.net", "server#1"},
      // The longer address is never cut by the shorter one it contains.
      {"example.net:443 and tokyo.example.net", "server#2 and server#1"},
      {"[2001:db8::7]:443 / 2001:db8::7:443 / 2001:db8::7", "server#4 / server#4 / server#4"},
      // Three characters or fewer are left alone and take no number.
      {"a.b:1 stays", "a.b:1 stays"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask(c.in), c.out) << c.in;
}

TEST_F(ObserveTest, ReportHoldsNoSecret) {
  Open(kProfile, Peers{.events = [this](std::int64_t n) { return svc_->RecordsSlice().Events(n); },
                       .redact = [](std::string_view s) {
                         std::string out(s);
                         for (const std::string secret : {"tokyo-password-1", "s3cr3t"}) {
                           for (std::size_t at; (at = out.find(secret)) != std::string::npos;) {
                             out.replace(at, secret.size(), "***");
                           }
                         }
                         return out;
                       },
                       .mask_url = [](std::string_view) { return std::string("https://probe.example/…"); }});
  svc_->RecordsSlice().RecordText("select", "Tokyo via tokyo.example.net:443 with tokyo-password-1");
  std::ofstream(home_ / "crash.log") << std::string(200 * 1024, 'x') << "end at example.net:443";
  auto r = slice_->Diagnostics();
  ASSERT_TRUE(r);
  const std::string json = tree::WriteJSON(r->report);
  for (const char* secret : {"tokyo-password", "6f1c3a52", "s3cr3t", "tokyo.example.net", "example.net:443",
                             "ACCOUNT-ID"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json.substr(0, 2000);
  }
  const tree::Tree& t = r->report;
  EXPECT_FALSE(t["running"].get<bool>());
  EXPECT_EQ(t["settings"]["test_url"], "https://probe.example/…");
  EXPECT_EQ(t["profile"]["nodes"].size(), 3u);
  EXPECT_EQ(t["profile"]["nodes"][0], (tree::Tree{{"name", "Tokyo"}, {"type", "trojan"}, {"source", "profile"}}));
  EXPECT_EQ(t["profile"]["groups"][0]["members"], 3);
  EXPECT_EQ(t["profile"]["rules"], 3);
  // The last 64 KiB, then cleaned (the alias is shorter than the address).
  EXPECT_EQ(t["crash"].get<std::string>().size(), 65536u - std::string("example.net:443").size() + 8);
  EXPECT_TRUE(t["crash"].get<std::string>().ends_with("end at server#2"));
  EXPECT_FALSE(t.contains("hang"));
  bool found = false;
  for (const auto& e : t["events"]) found |= e["text"] == "Tokyo via server#1 with ***";
  EXPECT_TRUE(found) << t["events"].dump();
  // The keys stay in the report's order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(keys[0], "generated_at");
  EXPECT_EQ(keys[1], "version");
}

TEST_F(ObserveTest, DiagnosticsRouteAnswersJSONAndZip) {
  Open();
  // The service's own slice answers the route.
  auto [status, body] = ServeRoute(*svc_, "GET", "/v1/diagnostics", "");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body.contains("logs"));
  std::tie(status, body) = ServeRoute(*svc_, "GET", "/v1/diagnostics", "format=pdf");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["message"], "unknown format \"pdf\"");
}

}  // namespace
}  // namespace ostrel::daemon::observe
