// The smart group in the engine, from a compiled profile: socks members to
// dante behind delaying relays (20, 80 and 200 ms, one stalled; the fastest
// one's dante refuses one port), curl through "mixed-in" to nginx. Probes
// need the well-known ports, so those tests run in a namespace of their
// own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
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

namespace fs = std::filesystem;
namespace prototest = proxycore::prototest;
namespace testenv = proxycore::testenv;
namespace peers = proxycore::peers;
using Relay = testrelay::DelayRelay;
using namespace std::chrono_literals;

using compiled::Eventually;
std::string Compile(const std::string& yaml) { return compiled::CompileProfile(yaml); }

// The engine with a mixed port, and what the tests read of it.
class EngineFixture : public ::testing::Test {
 protected:
  static std::string Node(const std::string& name, int port, const std::string& auth = "") {
    return "  - {name: " + name + ", type: socks, server: 127.0.0.1, port: " + std::to_string(port) + auth + "}\n";
  }

  void StartEngine(std::string profile) {
    std::string doc = Compile(profile);
    ASSERT_FALSE(doc.empty());
    engine_.SetLogSink([this](const LogLine& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line.text);
    });
    engine_.SetSmartClock([this] {
      std::lock_guard lock(mu_);
      return std::chrono::system_clock::now() + ahead_;
    });
    engine_.SetWorkers(2);
    auto st = engine_.Start(doc);
    // A free port another test took between its pick and the start: the
    // mixed port moves to a fresh one.
    for (int tries = 0; !st && tries < 5 && st.error().message.find("address already in use") != std::string::npos;
         ++tries) {
      const std::string old_listen = "127.0.0.1:" + std::to_string(mixed_);
      mixed_ = testenv::FreePort();
      for (auto at = profile.find(old_listen); at != std::string::npos; at = profile.find(old_listen, at)) {
        profile.replace(at, old_listen.size(), "127.0.0.1:" + std::to_string(mixed_));
      }
      doc = Compile(profile);
      st = engine_.Start(doc);
    }
    ASSERT_TRUE(st.has_value()) << st.error().message << "\n" << doc;
  }

  // One GET through the engine: curl's result and the chain of its
  // closed connection.
  struct Got {
    testenv::CurlResult curl;
    std::vector<std::string> chain;
    double seconds = 0;
  };
  Got Curl(const std::string& url, const std::string& max_time = "8") {
    auto before = engine_.ClosedConnections(0);
    std::size_t seen = before ? before->connections.size() : 0;
    Got g;
    auto t0 = std::chrono::steady_clock::now();
    g.curl = testenv::Curl({"-k", "-x", "http://127.0.0.1:" + std::to_string(mixed_), "--max-time", max_time, url});
    g.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Eventually([&] {
      auto page = engine_.ClosedConnections(0);
      if (!page || page->connections.size() <= seen) return false;
      g.chain = page->connections.back().chain;
      return true;
    });
    return g;
  }

  std::optional<GroupState> Group(const std::string& name) {
    auto groups = engine_.Groups();
    if (!groups) return std::nullopt;
    for (const auto& g : *groups) {
      if (g.name == name) return g;
    }
    return std::nullopt;
  }

  // Moves the smart groups' clock on.
  void Advance(std::chrono::seconds by) {
    std::lock_guard lock(mu_);
    ahead_ += by;
  }

  // Whether a log line holds `text`.
  bool Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The engine goes before the peers its connections reach.
  void TearDown() override { (void)engine_.Stop(); }

  prototest::TempDir dir_;
  int mixed_ = testenv::FreePort();
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::chrono::seconds ahead_{0};  // the smart groups' clock, ahead of the system's
  Core engine_;
};

class SmartEngineTest : public EngineFixture {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "nginx"}) {
      if (!prototest::HasProgram(p)) GTEST_SKIP() << p << " missing";
    }
    if (!fs::exists("/usr/sbin/danted")) GTEST_SKIP() << "danted missing";
    web_ = testenv::FreePort();
    blocked_ = testenv::FreePort();
    tls_ = testenv::FreePort();
    StartNginx();
    int plain = testenv::FreePort(), block = testenv::FreePort();
    dante_ = peers::StartDante(dir_.path(), plain);
    dante_block_ = peers::StartBlockingDante(dir_.path(), block, blocked_);
    ASSERT_TRUE(dante_->ok && dante_block_->ok) << dante_->Log() << dante_block_->Log();
    ASSERT_TRUE(nginx_->WaitTcp(static_cast<std::uint16_t>(web_))) << nginx_->Log();
    a_ = std::make_unique<Relay>(block);
    b_ = std::make_unique<Relay>(plain);
    c_ = std::make_unique<Relay>(plain);
    d_ = std::make_unique<Relay>(plain);
    f_ = std::make_unique<Relay>(plain);
    h_ = std::make_unique<Relay>(plain);
    a_->SetRoundTrip(20ms);
    b_->SetRoundTrip(80ms);
    c_->SetRoundTrip(200ms);
    d_->SetMode(Relay::Mode::kStallAtOnce);
    f_->SetRoundTrip(120ms);
    h_->SetRoundTrip(40ms);
    Start();
  }

  void StartNginx() {
    std::string d = dir_.path().string();
    prototest::Cert cert = prototest::MakeCert(dir_);
    std::string conf = prototest::NginxConf(
        d, "  server {\n    listen 127.0.0.1:" + std::to_string(web_) + ";\n    listen 127.0.0.1:" +
               std::to_string(blocked_) + ";\n    location / { return 200 \"hello\"; }\n  }\n" +
               "  server {\n    listen 127.0.0.1:" + std::to_string(tls_) + " ssl;\n    ssl_certificate " +
               cert.cert_path + ";\n    ssl_certificate_key " + cert.key_path +
               ";\n    location / { return 200 \"hello\"; }\n  }\n");
    std::string path = dir_.Write("nginx.conf", conf);
    nginx_ = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", path, "-p", d, "-g", "daemon off;"}, d + "/nginx.log");
  }

  void Start() {
    std::string s = "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed_) + "\n";
    s += "test_url: http://127.0.0.1:" + std::to_string(web_) + "/generate_204\n";
    s += "proxies:\n" + Node("A", a_->port()) + Node("B", b_->port()) + Node("C", c_->port()) +
         Node("D", d_->port()) + Node("E", testenv::FreePort()) + Node("F", f_->port()) + Node("H", h_->port());
    s += "groups:\n"
         "  - {name: S, type: select, proxies: [G, B]}\n"
         "  - {name: G, type: smart, proxies: [A, B, C, D], interval: 10m, timeout: 2000}\n"
         "  - {name: P, type: smart, proxies: [E, F, H], interval: 10m, timeout: 2000}\n";
    s += "rules:\n  - MATCH,S\n";
    StartEngine(s);
  }

  std::string Web(int port, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(port) + "/";
  }

  int web_ = 0, blocked_ = 0, tls_ = 0;
  std::unique_ptr<prototest::Child> nginx_;
  std::unique_ptr<peers::Peer> dante_, dante_block_;
  std::unique_ptr<Relay> a_, b_, c_, d_, f_, h_;
};

TEST_F(SmartEngineTest, FirstRoundRowsAndASelectGroupOverIt) {
  ASSERT_TRUE(Eventually([&] {
    auto g = Group("G");
    return g && g->last_switch.has_value();
  }));
  GroupState g = *Group("G");
  EXPECT_EQ(g.type, "smart");
  EXPECT_EQ(g.members, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(g.selected, "A");
  EXPECT_EQ(g.now, "A");
  EXPECT_EQ(g.last_switch->to, "A");
  EXPECT_TRUE(g.last_switch->reason.ends_with(" answered the health check first")) << g.last_switch->reason;
  EXPECT_EQ(g.scores.size(), 4u);
  // The stalled member fails its check once the timeout passes.
  ASSERT_TRUE(Eventually([&] { return Group("G")->scores["D"].down; }, 8000ms));
  EXPECT_EQ(Group("G")->scores["D"].down_reason, "check");
  GroupState s = *Group("S");
  EXPECT_EQ(s.selected, "G");
  EXPECT_EQ(s.now, "A");

  Got got = Curl(Web(web_));
  EXPECT_EQ(got.curl.http, 200) << got.curl.err;
  EXPECT_EQ(got.chain, (std::vector<std::string>{"S", "G", "A"}));
}

TEST_F(SmartEngineTest, AStalledFirstCandidateLosesTheRace) {
  ASSERT_TRUE(Eventually([&] {
    auto g = Group("G");
    return g && g->scores["B"].samples > 0 && g->selected == "A";
  }));
  std::int64_t a_samples = Group("G")->scores["A"].samples;
  // A answers, but only after its wait (50 ms) has started B.
  a_->SetRoundTrip(1200ms);
  Got got = Curl(Web(web_));
  EXPECT_EQ(got.curl.http, 200) << got.curl.err;
  ASSERT_FALSE(got.chain.empty());
  EXPECT_EQ(got.chain.back(), "B");
  EXPECT_LT(got.seconds, 1.5);
  // A's late connection was taken, recorded, and closed.
  EXPECT_TRUE(Eventually([&] { return Group("G")->scores["A"].samples > a_samples; }));
}

TEST_F(SmartEngineTest, ADestinationMovesWhileTheGroupKeepsItsMember) {
  ASSERT_TRUE(Eventually([&] {
    auto g = Group("G");
    return g && g->scores["B"].samples > 0 && g->selected == "A";
  }));
  // A's dante refuses this port: the race carries it through another.
  Got first = Curl(Web(blocked_, "localhost"));
  EXPECT_EQ(first.curl.http, 200) << first.curl.err;
  ASSERT_FALSE(first.chain.empty());
  EXPECT_NE(first.chain.back(), "A");
  // The next connection is planned on the moved destination.
  Got second = Curl(Web(blocked_, "localhost"));
  EXPECT_EQ(second.curl.http, 200) << second.curl.err;
  ASSERT_FALSE(second.chain.empty());
  EXPECT_NE(second.chain.back(), "A");
  EXPECT_TRUE(Logged("smart[G]: destination localhost moved from A to "));
  EXPECT_TRUE(Logged(": its member is down for it"));
  GroupState g = *Group("G");
  EXPECT_EQ(g.selected, "A");
  EXPECT_GE(g.site_moves, 1);
  EXPECT_EQ(Curl(Web(web_)).chain.back(), "A");
}

TEST_F(SmartEngineTest, AConnectionAfterAnIdleHourWakesACheck) {
  ASSERT_TRUE(Eventually([&] {
    auto g = Group("G");
    return g && g->scores["C"].samples > 0 && g->selected == "A";
  }));
  std::int64_t checked = Group("G")->scores["C"].samples;
  // Idle for an hour on the group's clock; the next check is 10 minutes
  // away, but the connection wakes one (C only ever gets checked).
  Advance(1h);
  EXPECT_EQ(Curl(Web(web_)).curl.http, 200);
  EXPECT_TRUE(Eventually([&] { return Group("G")->scores["C"].samples > checked; }));
}

TEST_F(SmartEngineTest, SniffedTLSOnAnyPortArmsTheFirstByteTimer) {
  ASSERT_TRUE(Eventually([&] {
    auto g = Group("G");
    return g && g->scores["B"].samples > 0 && g->selected == "A";
  }));
  // dante answers greeting and request; then A passes nothing. The port is
  // no TLS port: the ClientHello the engine sniffed (it names a server)
  // makes the connection one.
  a_->SetMode(Relay::Mode::kStallAfter, 2);
  auto stalled = testenv::Curl({"-k", "-x", "http://127.0.0.1:" + std::to_string(mixed_), "--max-time", "5",
                                "https://localhost:" + std::to_string(tls_) + "/"});
  EXPECT_NE(stalled.http, 200);
  EXPECT_TRUE(Eventually([&] { return Logged("smart[G]: failure through A for localhost: first-byte timeout"); }));
}

TEST_F(SmartEngineTest, ProbeGroup) {
  ASSERT_TRUE(Eventually([&] {
    auto p = Group("P");
    return p && p->scores["F"].samples > 0 && p->scores["H"].samples > 0 && p->scores["E"].samples > 0;
  }));
  Context ctx;
  std::string dest = "127.0.0.1:" + std::to_string(web_);
  int f = f_->accepts(), h = h_->accepts();
  auto dry = engine_.ProbeGroup(ctx, "P", dest, true);
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_EQ(dry->kind, "tls");
  ASSERT_EQ(dry->members.size(), 3u);
  EXPECT_EQ(dry->members[0].member, "E");
  EXPECT_EQ(dry->fastest, "");
  EXPECT_EQ(f_->accepts(), f);
  EXPECT_EQ(h_->accepts(), h);

  // A TLS handshake to an address: no name sent, nothing verified.
  auto run = engine_.ProbeGroup(ctx, "P", "127.0.0.1:" + std::to_string(tls_), false);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->members.size(), 3u);
  EXPECT_EQ(run->members[0].member, "H");
  EXPECT_EQ(run->members[1].member, "F");
  EXPECT_EQ(run->members[2].member, "E");
  EXPECT_EQ(run->members[2].error, "connection refused");
  EXPECT_GT(run->members[1].ms, run->members[0].ms);
  EXPECT_GE(run->members[0].ms, 40);
  EXPECT_EQ(run->fastest, "H");

  struct Case {
    std::string group, dest, want;
  };
  const Case cases[] = {
      {"nope", dest, "no group \"nope\""},
      {"S", dest, "not a smart group"},
      {"P", "localhost", "dest \"localhost\": want host:port"},
      {"P", "localhost:0", "dest \"localhost:0\": want host:port"},
  };
  for (const auto& c : cases) {
    auto r = engine_.ProbeGroup(ctx, c.group, c.dest, true);
    ASSERT_FALSE(r.has_value()) << c.group << " " << c.dest;
    EXPECT_EQ(r.error().message, c.want);
  }
}

// --- probes, in a namespace of the test's own ---
//
// The test runs itself again under `unshare -rnm` (user, network and mount
// namespaces): there nginx serves proxy.test on 443 and 8443 (TLS, its
// certificate trusted through SSL_CERT_FILE) and on 80, a hosts file bound
// over /etc/hosts names it for the socks server, and microsocks stands in
// for dante, which switches to a user the namespace does not map. The
// smart group runs on the test's clock. The outer run checks how the inner
// one ended.

constexpr const char* kInside = "OSTREL_SMART_NAMESPACE";

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(SmartNamespaceTest, RunsInItsOwnNamespace) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  for (const char* p : {"unshare", "ip", "mount", "nginx", "microsocks", "curl"}) {
    if (!prototest::HasProgram(p)) GTEST_SKIP() << p << " missing";
  }
  if (!Sh("unshare -rnm true")) GTEST_SKIP() << "user, network and mount namespaces are not available here";
  auto r = testenv::RunProgram({"env", std::string(kInside) + "=1", "unshare", "-rnm",
                                fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SmartInsideTest.*"},
                               std::chrono::seconds(150));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out << r.err;
}

// Members A (20 ms) and B (80 ms) to one microsocks.
class SmartInsideTest : public EngineFixture {
 protected:
  void SetUp() override {
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    const std::string d = dir_.path().string();
    ASSERT_TRUE(Sh("ip link set lo up"));
    dir_.Write("hosts", "127.0.0.1 localhost\n127.0.0.1 proxy.test\n");
    ASSERT_TRUE(Sh("mount --bind " + d + "/hosts /etc/hosts"));
    prototest::Cert cert = prototest::MakeCert(dir_);
    ASSERT_FALSE(cert.cert_path.empty());
    std::string conf = prototest::NginxConf(
        d,
        "  server {\n    listen 127.0.0.1:443 ssl;\n    listen 127.0.0.1:8443 ssl;\n"
        "    ssl_certificate " + cert.cert_path + ";\n    ssl_certificate_key " + cert.key_path + ";\n"
        "    location / { return 200 \"hello\"; }\n  }\n"
        "  server {\n    listen 127.0.0.1:80;\n    location / { return 200 \"hello\"; }\n  }\n",
        "master_process off;\nuser root root;");
    nginx_ = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", dir_.Write("nginx.conf", conf), "-p", d, "-g", "daemon off;"},
        d + "/nginx.log");
    for (int port : {443, 8443, 80}) ASSERT_TRUE(peers::WaitTcp(port)) << nginx_->Log();
    // The certificate names proxy.test and is its own issuer.
    setenv("SSL_CERT_FILE", cert.cert_path.c_str(), 1);
    int socks = testenv::FreePort();
    socks_ = peers::StartMicrosocks(dir_.path(), socks, "u", "pw");
    ASSERT_TRUE(socks_->ok) << socks_->Log();
    a_ = std::make_unique<Relay>(socks);
    b_ = std::make_unique<Relay>(socks);
    a_->SetRoundTrip(20ms);
    b_->SetRoundTrip(80ms);
    const std::string auth = ", username: u, password: pw";
    StartEngine("mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed_) +
                "\ntest_url: http://127.0.0.1:80/generate_204\nproxies:\n" + Node("A", a_->port(), auth) +
                Node("B", b_->port(), auth) +
                "groups:\n  - {name: G, type: smart, proxies: [A, B], interval: 10m, timeout: 5000}\n"
                "rules:\n  - MATCH,G\n");
    // The first round: A is the group's member.
    ASSERT_TRUE(Eventually([&] {
      auto g = Group("G");
      return g && g->selected == "A" && g->scores["B"].samples > 0;
    }));
  }

  void TearDown() override {
    EngineFixture::TearDown();
    if (std::getenv(kInside) != nullptr) (void)Sh("umount /etc/hosts");
  }

  std::unique_ptr<prototest::Child> nginx_;
  std::unique_ptr<peers::Peer> socks_;
  std::unique_ptr<Relay> a_, b_;
};

TEST_F(SmartInsideTest, AProbeRoundMovesADestinationToTheClearlyFasterChallenger) {
  Got first = Curl("https://proxy.test/");
  EXPECT_EQ(first.curl.http, 200) << first.curl.err;
  ASSERT_FALSE(first.chain.empty());
  EXPECT_EQ(first.chain.back(), "A");
  // A slows down. The destination may move for speed only 5 minutes after
  // it was placed; the next round (every 30 s) probes A and B side by side.
  a_->SetRoundTrip(300ms);
  Advance(5min + 1s);
  ASSERT_TRUE(Eventually([&] { return Group("G")->site_moves == 1; }, 45s));
  EXPECT_TRUE(Logged("destination proxy.test moved from A to B: the probe found the other clearly faster"));
  Got next = Curl("https://proxy.test/");
  EXPECT_EQ(next.curl.http, 200) << next.curl.err;
  ASSERT_FALSE(next.chain.empty());
  EXPECT_EQ(next.chain.back(), "B");
  EXPECT_EQ(Group("G")->selected, "A");
}

TEST_F(SmartInsideTest, AMemberSilentAfterTheHandshakeTimesOutOn8443AndIsProbed) {
  // Microsocks answers greeting, login and request; then A passes nothing.
  // (The connection stays open upstream, so it does not reach the closed
  // list.)
  a_->SetMode(Relay::Mode::kStallAfter, 3);
  auto stalled = testenv::Curl({"-k", "-x", "http://127.0.0.1:" + std::to_string(mixed_), "--max-time", "6",
                                "https://proxy.test:8443/"});
  EXPECT_NE(stalled.http, 200);
  EXPECT_TRUE(Eventually([&] { return Logged("smart[G]: failure through A for proxy.test: first-byte timeout"); }));
  // The failure probe: A fails again, B answers, and the destination
  // moves at once.
  EXPECT_TRUE(Eventually([&] { return Logged("smart[G]: probe proxy.test: A failed, B "); }));
  EXPECT_TRUE(Eventually([&] { return Group("G")->site_moves == 1; }));
  EXPECT_TRUE(Logged("destination proxy.test moved from A to B: the probe failed through its member and got through "
                     "the other"));
  Got next = Curl("https://proxy.test:8443/");
  EXPECT_EQ(next.curl.http, 200) << next.curl.err;
  ASSERT_FALSE(next.chain.empty());
  EXPECT_EQ(next.chain.back(), "B");
  EXPECT_EQ(Group("G")->selected, "A");
}

}  // namespace
}  // namespace ostrel::core::inproc
