// The fallback and load-balance groups in the engine, from compiled
// profiles: dante A and B behind relays the test can make refuse, and
// tinyproxy C, carrying curl to a loopback web server.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/compile/compile.h"
#include "internal/core/inproc/compiled_test.h"
#include "internal/core/inproc/engine.h"
#include "internal/core/inproc/testrelay_test.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::core::inproc {
namespace {

namespace prototest = proxycore::prototest;
namespace testenv = proxycore::testenv;
namespace peers = proxycore::peers;
using Relay = testrelay::DelayRelay;
using namespace std::chrono_literals;

using compiled::Eventually;
std::string Compile(const std::string& yaml) { return compiled::CompileProfile(yaml); }

class OwnGroupsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "tinyproxy"}) {
      if (!prototest::HasProgram(p)) GTEST_SKIP() << p << " missing";
    }
    if (!std::filesystem::exists("/usr/sbin/danted")) GTEST_SKIP() << "danted missing";
    int a = testenv::FreePort(), b = testenv::FreePort(), c = testenv::FreePort();
    dante_a_ = peers::StartDante(dir_.path(), a);
    dante_b_ = peers::StartDante(dir_.path(), b);
    tiny_ = peers::StartTinyproxy(dir_.path(), c, "tiny", "proxy-pass");
    ASSERT_TRUE(dante_a_->ok && dante_b_->ok && tiny_->ok) << "a peer did not start";
    relay_a_ = std::make_unique<Relay>(a);
    relay_b_ = std::make_unique<Relay>(b);
    tiny_port_ = c;
    mixed_ = testenv::FreePort();
  }

  void StartWith(const std::string& group) {
    std::string s = "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed_) + "\n";
    s += "test_url: http://127.0.0.1:" + std::to_string(web_.port()) + "/bytes/1\n";
    s += "proxies:\n";
    s += "  - {name: A, type: socks, server: 127.0.0.1, port: " + std::to_string(relay_a_->port()) + "}\n";
    s += "  - {name: B, type: socks, server: 127.0.0.1, port: " + std::to_string(relay_b_->port()) + "}\n";
    s += "  - {name: C, type: http, server: 127.0.0.1, port: " + std::to_string(tiny_port_) +
         ", username: tiny, password: proxy-pass}\n";
    s += "groups:\n  - " + group + "\n";
    s += "rules:\n  - MATCH,G\n";
    std::string doc = Compile(s);
    ASSERT_FALSE(doc.empty());
    engine_.SetWorkers(2);
    auto st = engine_.Start(doc);
    ASSERT_TRUE(st.has_value()) << st.error().message << "\n" << doc;
    // The first round of tests has passed for every member.
    ASSERT_TRUE(Eventually([&] {
      return engine_.URLTestAlive("A").alive && engine_.URLTestAlive("B").alive && engine_.URLTestAlive("C").alive;
    }));
  }

  // One GET through the engine; the member that carried it ("" on failure).
  std::string Curl() {
    auto before = engine_.ClosedConnections(0);
    std::size_t seen = before ? before->connections.size() : 0;
    auto r = testenv::Curl({"-x", "http://127.0.0.1:" + std::to_string(mixed_), "--max-time", "5",
                            "http://127.0.0.1:" + std::to_string(web_.port()) + "/bytes/100"});
    if (r.code != 0 || r.http != 200) return "";
    std::string member;
    Eventually([&] {
      auto page = engine_.ClosedConnections(0);
      if (!page || page->connections.size() <= seen) return false;
      const auto& chain = page->connections.back().chain;
      member = chain.size() >= 2 ? chain[1] : "?";
      return true;
    });
    return member;
  }

  GroupState Group() {
    auto groups = engine_.Groups();
    EXPECT_TRUE(groups.has_value());
    for (const auto& g : *groups) {
      if (g.name == "G") return g;
    }
    ADD_FAILURE() << "no group G";
    return {};
  }

  prototest::TempDir dir_;
  prototest::HttpServer web_;
  std::unique_ptr<peers::Peer> dante_a_, dante_b_, tiny_;
  std::unique_ptr<Relay> relay_a_, relay_b_;
  int tiny_port_ = 0, mixed_ = 0;
  Core engine_;
};

TEST_F(OwnGroupsEngineTest, FallbackMovesDownTheListAndBack) {
  StartWith("{name: G, type: fallback, proxies: [A, B, C], interval: 10m}");
  EXPECT_EQ(Curl(), "A");
  GroupState g = Group();
  EXPECT_EQ(g.type, "fallback");
  EXPECT_EQ(g.selected, "A");
  EXPECT_TRUE(g.unhealthy.empty());

  relay_a_->SetMode(Relay::Mode::kReset);
  EXPECT_EQ(Curl(), "");
  EXPECT_EQ(Curl(), "");
  EXPECT_EQ(Group().selected, "A");
  EXPECT_TRUE(Group().unhealthy.empty());
  int b_accepts = relay_b_->accepts();
  EXPECT_EQ(Curl(), "");
  g = Group();
  EXPECT_EQ(g.selected, "B");
  ASSERT_EQ(g.unhealthy.count("A"), 1u);
  EXPECT_TRUE(g.unhealthy["A"].starts_with("3 connection failures in a row: ") ||
              g.unhealthy["A"].starts_with("health check failed: "))
      << g.unhealthy["A"];
  // Every member is tested at once: B sees a test without any curl.
  EXPECT_TRUE(Eventually([&] { return relay_b_->accepts() > b_accepts; }));
  EXPECT_EQ(Curl(), "B");

  relay_b_->SetMode(Relay::Mode::kReset);
  // The check of B started above may still answer between these failures
  // and begin the count again, so allow one more run of three.
  for (int i = 0; i < 6 && Group().selected != "C"; ++i) EXPECT_EQ(Curl(), "");
  EXPECT_EQ(Group().selected, "C");
  EXPECT_EQ(Curl(), "C");

  // All down: the one that went down first.
  tiny_.reset();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl(), "");
  g = Group();
  EXPECT_EQ(g.unhealthy.size(), 3u);
  EXPECT_EQ(g.selected, "A");
  // One good connection brings it back.
  relay_a_->SetMode(Relay::Mode::kPass);
  EXPECT_EQ(Curl(), "A");
  EXPECT_EQ(Group().unhealthy.count("A"), 0u);
}

TEST_F(OwnGroupsEngineTest, LoadBalanceTakesTurnsAndForgetsARefusingMember) {
  StartWith("{name: G, type: load-balance, proxies: [A, B, C], interval: 10m}");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Curl());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));
  GroupState g = Group();
  EXPECT_EQ(g.type, "load-balance");
  EXPECT_EQ(g.strategy, "round-robin");
  EXPECT_EQ(g.selected, "A");

  // B refuses: its dial fails once and it counts as not alive until its
  // next test; the turns then go over A and C.
  relay_b_->SetMode(Relay::Mode::kReset);
  EXPECT_EQ(Curl(), "");
  EXPECT_FALSE(engine_.URLTestAlive("B").alive);
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(Curl());
  EXPECT_EQ(std::count(got.begin(), got.end(), "B"), 0) << got[0] << got[1] << got[2] << got[3];
  EXPECT_EQ(std::count(got.begin(), got.end(), ""), 0);
}

}  // namespace
}  // namespace ostrel::core::inproc
