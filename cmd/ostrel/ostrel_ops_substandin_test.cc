// A subscription holding a node the engine refuses, through the shipped
// program: `daemon run`, `core start`, `sub add`, curl through the nodes
// that run, and a restart of the service on that profile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "cmd/ostrel/subs_fixture_test.h"

namespace ostrel::opstest {
namespace {

namespace sf = subsfixture;

// microsocks on 127.0.0.1:port whose connections leave from `exit`.
std::unique_ptr<peers::Peer> StartExitSocks(const fs::path& dir, int port, const std::string& exit) {
  return peers::StartPeer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", exit},
                          dir / ("microsocks-" + std::to_string(port) + ".log"), port);
}

// A vision flow with no TLS under it: read fine, refused by the engine.
sf::ClashNode PlainVision(const std::string& name) {
  return {name, "  - {name: \"" + name + "\", type: vless, server: 127.0.0.1, port: 1, "
                "uuid: 8e1d7d3c-4b2a-4c55-9d0e-2f6a1b3c4d5e, flow: xtls-rprx-vision, network: tcp}\n"};
}

// A proxy the reader cannot take.
sf::ClashNode Unreadable(const std::string& name) {
  return {name, "  - {name: \"" + name + "\", type: carrier-pigeon, server: 127.0.0.1, port: 1}\n"};
}

std::vector<std::string> Texts(const tree::Tree& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& t : list) out.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  return out;
}

class SubStandInOps : public DaemonTest {};

TEST_F(SubStandInOps, ARefusedNodeStandsInAndTheOthersCarryTraffic) {
  for (const char* p : {"microsocks", "curl", "python3"}) {
    if (!HasProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  sf::SubServers srv(dir_.path() / "srv");
  if (!srv.problem.empty()) GTEST_SKIP() << srv.problem;
  EchoServer echo(dir_.path());
  ASSERT_TRUE(echo.ok()) << echo.Log();
  const int a_port = FreeTcpPort(), b_port = FreeTcpPort();
  auto a = StartExitSocks(dir_.path(), a_port, "127.0.0.5");
  auto b = StartExitSocks(dir_.path(), b_port, "127.0.0.6");
  ASSERT_TRUE(a->ok && b->ok) << a->Log() << b->Log();
  srv.Put("air.yaml", sf::ClashDoc({sf::SocksProxy("A 01", a_port), PlainVision("V 01"), Unreadable("X 01"),
                                    sf::SocksProxy("B 01", b_port)}));
  srv.Put("dead.yaml", sf::ClashDoc({Unreadable("X 02"), Unreadable("X 03")}));

  WriteProfile(ProfileHead() + "groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n" +
               "rules:\n  - MATCH,Proxy\n");
  StartDaemon();
  StartCore();
  ASSERT_EQ(Curl(echo.URL()).out, "127.0.0.1");

  auto added = Ostrel({"--json", "sub", "add", "--name", "air", "--url", srv.Sub("air.yaml"), "--group", "Proxy"});
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  const tree::Tree c = JSONOf(added.out);
  EXPECT_EQ(c["summary_code"], "sub.added_nodes");
  EXPECT_EQ(c["reloaded"], true);
  bool named = false;
  for (const std::string& w : Texts(c["warnings"])) {
    if (w.starts_with("node \"V 01\": the engine cannot run it: ") && w.find("xtls-rprx-vision") != std::string::npos)
      named = true;
  }
  EXPECT_TRUE(named) << added.out;
  // What the reader skipped is told too: its count and each with its reason.
  EXPECT_NE(c.value("summary", "").find("subscription air added with 3 node(s); 1 skipped while reading"),
            std::string::npos)
      << added.out;
  bool skipped = false;
  for (const std::string& w : Texts(c["warnings"])) skipped = skipped || w.starts_with("skipped \"X 01\": ");
  EXPECT_TRUE(skipped) << added.out;
  auto listed = Ostrel({"--json", "sub", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const tree::Tree l = JSONOf(listed.out);
  ASSERT_TRUE(l.is_array() && l.size() == 1) << listed.out;
  EXPECT_EQ(l[0]["nodes"], 3);
  ASSERT_EQ(l[0]["skipped"].size(), 1u) << listed.out;
  EXPECT_EQ(l[0]["skipped"][0]["item"], "X 01");
  EXPECT_FALSE(l[0]["skipped"][0].value("reason", "").empty());

  // The first new line was picked; the other one runs too.
  EXPECT_EQ(c["selected"]["member"], "A 01");
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.5");
  ASSERT_EQ(Ostrel({"group", "select", "--group", "Proxy", "--member", "B 01"}).code, 0);
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.6");
  // The refused one refuses connections instead of taking the rest down.
  ASSERT_EQ(Ostrel({"group", "select", "--group", "Proxy", "--member", "V 01"}).code, 0);
  EXPECT_NE(Curl(echo.URL()).code, 0);
  ASSERT_EQ(Ostrel({"group", "select", "--group", "Proxy", "--member", "B 01"}).code, 0);

  // A body whose every proxy was skipped does not pass for an empty one.
  auto dead = Ostrel({"--json", "sub", "add", "--name", "dead", "--url", srv.Sub("dead.yaml")});
  ASSERT_EQ(dead.code, 0) << dead.out << dead.err;
  EXPECT_EQ(JSONOf(dead.out)["summary"], "subscription dead added with 0 node(s); 2 skipped while reading");

  // A new service on the same folder starts the engine again.
  RestartDaemon();
  auto st = Ostrel({"--json", "status"});
  ASSERT_EQ(st.code, 0) << st.err;
  const tree::Tree s = JSONOf(st.out);
  EXPECT_EQ(s["running"], true) << st.out << daemon_->err();
  EXPECT_EQ(s.value("last_error", ""), "") << st.out;
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.6");
}

}  // namespace
}  // namespace ostrel::opstest
