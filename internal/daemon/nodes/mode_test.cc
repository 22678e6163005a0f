// The routing mode over a recording engine, on a network whose policy lays
// its own mode over the profile.

#include "internal/daemon/nodes/mode.h"

#include <gtest/gtest.h>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/profile/profile.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::nodes {
namespace {

// The two modes differ on purpose: the profile says rule, the policy for HomeNet says direct. The
// final outbound then shows which one is in force, Proxy for rule and DIRECT for direct.
constexpr const char* kProfile = R"(mode: rule
listen: 127.0.0.1:17890
proxies:
  - {name: A, type: http, server: 127.0.0.1, port: 1001}
groups:
  - {name: Proxy, type: select, proxies: [A, DIRECT]}
rules: ["DOMAIN,direct.example,DIRECT", "MATCH,Proxy"]
network_policies:
  - {name: home, match: {ssid: [HomeNet]}, mode: direct}
)";

// Each test starts with the policy in force, so Status reports direct while the profile still
// holds rule.
struct ModeFixture : ::testing::Test {
  TempHome home;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Service> svc;

  // On the home network: its policy lays mode direct over the profile.
  void Open(const std::string& profile) {
    WriteFile(home.path / "profile.yaml", profile);
    ServiceOptions o = FakeOptions(home.path, engine);
    // Replaces the reading of the real network, so the policy matches on any machine. The ssid has
    // to equal the one in the profile's match.
    o.net_read = [](const core::Context&) -> failure::Result<netinfo::Snapshot> {
      netinfo::Snapshot s;
      s.interface = "wlan0";
      s.type = "wifi";
      s.ssid = "HomeNet";
      return s;
    };
    auto s = Service::New(o);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    svc = std::move(*s);
    // Makes the service read the network now. The check after it stops a test early if the policy
    // did not take hold, since the later results would then mean nothing.
    svc->RefreshNetwork(core::Context());
    ASSERT_EQ(svc->Status().mode, "direct");
  }
  // The final outbound of the engine's last configuration.
  std::string FinalOutbound() {
    std::lock_guard lock(engine->mu);
    // The markers tell three cases apart: no configuration sent yet, one that is not valid JSON,
    // and one without a final outbound.
    if (engine->configs.empty()) return "<none>";
    auto doc = tree::ReadJSON(engine->configs.back());
    if (!doc) return "<bad>";
    return (*doc)["route"].value("final", std::string("<unset>"));
  }
};

TEST(ModeTest, RefusesAnythingButTheThreeWords) {
  TempHome home;
  auto engine = std::make_shared<FakeEngine>();
  auto s = Service::New(FakeOptions(home.path, engine));
  ASSERT_TRUE(s.has_value());
  const std::string rev = (*s)->CurrentRevision();
  // The words are compared exactly. Case counts and blanks are not trimmed, unlike the source
  // given to SetLinesFrom.
  for (std::string mode : {"Rule", " rule", "rule ", "GLOBAL", "", "tun"}) {
    auto r = (*s)->NodesSlice().SetMode(mode, false);
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error().code, "bad_request");
    EXPECT_EQ(r.error().message, "mode \"" + mode + "\": want rule, global or direct");
    EXPECT_EQ(r.error().suggestion, "mode is rule, global or direct");
    EXPECT_FALSE(r.error().retryable);
  }
  EXPECT_EQ((*s)->CurrentRevision(), rev);
}

TEST_F(ModeFixture, DryRunLeavesThePolicyModeInPlace) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  const std::string rev = svc->CurrentRevision();
  auto r = svc->NodesSlice().SetMode("global", true);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->dry_run);
  EXPECT_FALSE(r->applied);
  // changed is true although nothing is applied: it tells that global differs from the profile's
  // rule.
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->revision, rev);
  EXPECT_EQ(r->summary_code, "mode.set");
  EXPECT_EQ(r->summary, "mode -> global");
  EXPECT_EQ(r->summary_args, (api::Args{{"mode", "global"}}));
  EXPECT_EQ(svc->CurrentProfile().mode, "rule");
  EXPECT_EQ(svc->Status().mode, "direct");
}

// Starts the engine first, because the mode in force is read from the configurations it receives.
TEST_F(ModeFixture, TheChosenModeWinsOverThePolicyAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  ASSERT_TRUE(svc->Start(false, false).has_value());
  EXPECT_EQ(FinalOutbound(), "DIRECT");  // the policy's direct mode

  // The profile already says rule; the change still takes the policy's mode away.
  auto r = svc->NodesSlice().SetMode("rule", false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->applied);
  EXPECT_TRUE(r->reloaded);
  EXPECT_EQ(svc->Status().mode, "rule");
  EXPECT_EQ(FinalOutbound(), "Proxy");

  // The same policy still in force keeps its mode dropped.
  svc->RefreshNetwork(core::Context());
  EXPECT_EQ(svc->Status().mode, "rule");

  // Sets by hand the same mode the policy wanted. This time it is the profile's own, as the file
  // on disk shows.
  ASSERT_TRUE(svc->NodesSlice().SetMode("direct", false).has_value());
  EXPECT_EQ(FinalOutbound(), "DIRECT");
  EXPECT_EQ(profile::Load(home.path / "profile.yaml")->mode, "direct");
  EXPECT_EQ(svc->Status().mode, "direct");
}

TEST_F(ModeFixture, AFailedChangeKeepsThePolicyMode) {
  // A gateway needs root, which the test service never has: the build fails.
  ASSERT_NO_FATAL_FAILURE(Open(std::string(kProfile) + "gateway: {enabled: true}\n"));
  const std::string rev = svc->CurrentRevision();
  auto r = svc->NodesSlice().SetMode("global", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "unsupported");
  EXPECT_EQ(svc->CurrentRevision(), rev);
  EXPECT_EQ(svc->CurrentProfile().mode, "rule");
  // The policy's mode is still in force, so it is not dropped for a change that failed.
  EXPECT_EQ(svc->Status().mode, "direct");
}

}  // namespace
}  // namespace ostrel::daemon::nodes
