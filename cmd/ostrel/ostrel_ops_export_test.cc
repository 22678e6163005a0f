// Sharing and exporting nodes end to end: `ostrel node share` and `ostrel
// node export` against a running `daemon run`, and the shared fixture's
// peers carrying traffic.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// The peers carry curl through the engine, each from its own address; a
// name from the profile's hosts table reaches the echo server; the
// forwarder adds its delay; the daemon comes back after a stop and a kill.
TEST_F(DaemonTest, LoopbackPeersCarryCurlFromTheirOwnAddresses) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer echo(dir_.path(), {"127.0.0.5", "127.0.0.6", "127.0.0.7"});
  ASSERT_TRUE(echo.ok()) << echo.Log();
  WriteProfile(ProfileHead() +
               "dns:\n  hosts:\n    echo.test: 127.0.0.1\n"
               "proxies:\n" + peers.AllNodes() +
               "groups:\n  - {name: Proxy, type: select, proxies: [dante, tiny, ss]}\n"
               "rules:\n  - IP-CIDR,127.0.0.5/32,dante\n  - IP-CIDR,127.0.0.6/32,tiny\n"
               "  - IP-CIDR,127.0.0.7/32,ss\n  - MATCH,DIRECT\n");
  StartDaemon();
  StartCore();

  for (const auto& [host, from] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.5", "127.0.0.2"}, {"127.0.0.6", "127.0.0.3"}, {"127.0.0.7", "127.0.0.4"},
           {"echo.test", "127.0.0.1"}}) {
    auto got = Curl(echo.URL("/", host));
    EXPECT_EQ(got.code, 0) << host << ": " << got.err;
    EXPECT_EQ(got.out, from) << host;
  }

  DelayForwarder slow(dir_.path(), echo.port(), 300);
  ASSERT_TRUE(slow.ok());
  const auto t0 = std::chrono::steady_clock::now();
  auto got = Curl("http://127.0.0.1:" + std::to_string(slow.port()) + "/");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "127.0.0.1");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // The folder serves again after a stop and after a kill -9.
  const std::string revision = Revision();
  RestartDaemon();
  EXPECT_EQ(Revision(), revision);
  KillDaemon();
  StartDaemon();
  EXPECT_EQ(Revision(), revision);
}

// Own nodes with passwords (two of the loopback peers' entries), one
// restored without its password, and a subscription "Work" whose cache file
// is in the data folder before the start.
class NodeExportTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    WriteProfile(ProfileHead() +
                 "proxies:\n" + Nodes() +
                 "  - {name: Restored, type: trojan, server: r.example, port: 443, tls: {enabled: true, sni: "
                 "r.example}, missing_credentials: true, missing_fields: [password]}\n"
                 "subscriptions:\n  - {name: Work, url: 'https://sub.example/list'}\n"
                 "groups:\n  - {name: Proxy, type: select, proxies: [DIRECT, tiny, ss]}\n"
                 "rules:\n  - MATCH,Proxy\n");
    WriteSubscriptionCache("Work",
                  "nodes:\n  - {name: Work HK, type: trojan, server: w.example, port: 443, password: work-secret, "
                  "tls: {enabled: true, sni: w.example}}\nformat: uri-list\n");
    StartDaemon();
  }

  static std::string Nodes() {
    // Port numbers are only written, never dialled.
    return "  - {name: tiny, type: http, server: 127.0.0.1, port: 3128, username: tp-user, password: tp-secret}\n"
           "  - {name: ss, type: shadowsocks, server: 127.0.0.1, port: 8388, method: aes-256-gcm, "
           "password: ss-secret}\n";
  }

  static unsigned ModeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(NodeExportTest, ShareGivesPlaceholdersUnlessSecretsAreAsked) {
  auto plain = Ostrel({"--json", "node", "share", "--name", "tiny"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  auto j = JSONOf(plain.out);
  EXPECT_EQ(j["secrets"], false);
  EXPECT_EQ(j["source"], "profile");
  EXPECT_NE(j.value("uri", "").find("YOUR_PASSWORD"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("tp-secret"), std::string::npos) << plain.out;

  auto shown = Ostrel({"--json", "node", "share", "--name", "tiny", "--secrets"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  j = JSONOf(shown.out);
  EXPECT_EQ(j["secrets"], true);
  EXPECT_NE(j.value("uri", "").find("tp-secret"), std::string::npos) << shown.out;

  auto sub = Ostrel({"--json", "node", "share", "--name", "Work HK"});
  ASSERT_EQ(sub.code, 0) << sub.err;
  j = JSONOf(sub.out);
  EXPECT_EQ(j["source"], "subscription:Work");
  EXPECT_EQ(j["warnings"], tree::Tree::array({"from subscription \"Work\": better to share the subscription itself"}));

  struct Refusal {
    std::string name;
    int code;
    std::string error;
  };
  for (const Refusal& r : std::vector<Refusal>{{"Restored", 5, "invalid"}, {"nobody", 3, "not_found"}}) {
    auto got = Ostrel({"--json", "node", "share", "--name", r.name, "--secrets"});
    EXPECT_EQ(got.code, r.code) << r.name << ": " << got.err;
    EXPECT_EQ(JSONOf(got.err)["error"], r.error) << got.err;
  }
}

TEST_F(NodeExportTest, ExportFileModesFollowTheSecrets) {
  const fs::path out = dir_.path() / "nodes.yaml";
  auto plain = Ostrel({"--json", "node", "export", "--format", "clash", "--output", out.string()});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(JSONOf(plain.out)["output"], out.string());
  EXPECT_EQ(ModeOf(out), 0644u);
  std::string text = ReadAll(out);
  EXPECT_NE(text.find("YOUR_PASSWORD"), std::string::npos) << text;
  for (const char* secret : {"tp-secret", "ss-secret", "work-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(text.find("Restored"), std::string::npos) << text;

  // The same path with secrets: the file is replaced and closed to others.
  auto shown = Ostrel({"--json", "node", "export", "--format", "clash", "--secrets", "--output", out.string()});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(ModeOf(out), 0600u);
  text = ReadAll(out);
  for (const char* secret : {"tp-secret", "ss-secret", "work-secret"}) {
    EXPECT_NE(text.find(secret), std::string::npos) << secret;
  }
  auto j = JSONOf(shown.out);
  EXPECT_EQ(j["from_subscription"], JSONOf(R"([{"name":"Work HK","subscription":"Work"}])"));
  EXPECT_EQ(j["skipped"][0]["name"], "Restored");

  // A dry run writes nothing.
  const fs::path links = dir_.path() / "nodes.txt";
  auto dry = Ostrel({"--json", "node", "export", "--format", "links", "--secrets", "--output", links.string(),
                     "--dry-run"});
  EXPECT_EQ(dry.code, 10) << dry.err;
  EXPECT_FALSE(fs::exists(links));

  // Named nodes only; an unknown name exports nothing.
  auto one = Ostrel({"--json", "node", "export", "--format", "links", "--name", "ss", "--secrets", "--output",
                     links.string()});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(JSONOf(one.out)["nodes"], tree::Tree::array({"ss"}));
  EXPECT_EQ(ModeOf(links), 0600u);
  const fs::path none = dir_.path() / "none.json";
  auto missing = Ostrel({"--json", "node", "export", "--format", "core", "--name", "ss", "--name", "nobody",
                         "--output", none.string()});
  EXPECT_EQ(missing.code, 3) << missing.err;
  EXPECT_EQ(JSONOf(missing.err)["message"], "no node \"nobody\"");
  EXPECT_FALSE(fs::exists(none));
}

}  // namespace
}  // namespace ostrel
