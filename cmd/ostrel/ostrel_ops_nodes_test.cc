// The node list, import and removal end to end: `ostrel node list`,
// `node import` and `node remove` against a running `daemon run`, with the
// engine carrying curl through the imported nodes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "internal/client/client.h"

namespace ostrel {
namespace {

using namespace opstest;
using testing::ElementsAre;
using testing::HasSubstr;

std::vector<std::string> Strings(const tree::Tree& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// The error object a failed command printed.
tree::Tree ErrorOf(const Ran& r) {
  const std::string& text = r.err.starts_with("{") ? r.err : r.out;
  return JSONOf(text);
}

class NodesOps : public DaemonTest {
 protected:
  // A profile whose main group is on DIRECT with no lines: a SOCKS node
  // through dante that only a side group and a rule name, and a node
  // restored without its password.
  std::string Profile(const LoopbackPeers& peers) const {
    return ProfileHead() +
           "proxies:\n" + peers.DanteNode("Keep") +
           "  - name: Restored\n"
           "    type: trojan\n"
           "    server: Restored.Example\n"
           "    port: 443\n"
           "    tls: {enabled: true, sni: r.example}\n"
           "    missing_credentials: true\n"
           "    missing_fields: [password]\n"
           "groups:\n"
           "  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
           "  - {name: Side, type: select, proxies: [Keep]}\n"
           "rules:\n"
           "  - DOMAIN,side.example,Side\n"
           "  - DOMAIN,keep.example,Keep\n"
           "  - MATCH,Proxy\n";
  }

  // One API call with the data folder's token; the answer's JSON and the
  // error's code.
  std::pair<tree::Tree, std::string> Get(const std::string& path) {
    auto c = client::Client::New(home_);
    EXPECT_TRUE(c) << c.error().message;
    tree::Tree out;
    auto r = c->Do(core::Context(), "GET", path, nullptr, &out);
    if (!r) return {tree::Tree(), r.error().code};
    return {out, ""};
  }
};

TEST_F(NodesOps, ImportMovesTheMainGroupAndRemoveCleansUp) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer echo(dir_.path());
  ASSERT_TRUE(echo.ok()) << echo.Log();
  WriteProfile(Profile(peers));
  StartDaemon();
  StartCore();

  // On DIRECT the echo server sees the loopback address itself.
  auto direct = Curl(echo.URL());
  ASSERT_EQ(direct.code, 0) << direct.err;
  EXPECT_EQ(direct.out, "127.0.0.1");

  const std::string ss = "ss://" + std::string(LoopbackPeers::kSsMethod) + ":" + LoopbackPeers::kSsPassword +
                         "@127.0.0.1:" + std::to_string(peers.ss_port);
  const std::string links =
      ss + "#SS\n" +
      "http://" + LoopbackPeers::kTinyUser + ":" + LoopbackPeers::kTinyPassword + "@127.0.0.1:" +
      std::to_string(peers.tiny_port) + "#Tiny\n" +
      "socks://127.0.0.1:" + std::to_string(peers.dante_port) + "#Dante copy\n" +
      "vmess://11111111-1111-1111-1111-111111111111@127.0.0.1:10086?encryption=auto#VMess\n"
      "vless://22222222-2222-2222-2222-222222222222@127.0.0.1:8443?security=tls&sni=v.example#VLESS\n"
      "trojan://pw@127.0.0.1:9443?sni=t.example#Trojan\n"
      "ssh://root:pw@127.0.0.1:2222#SSH\n"
      "trojan://r-secret@restored.example:443?sni=r.example#Restored\n" +
      ss + "#SS again\n";

  // A dry run shows the change and makes none.
  auto dry = Ostrel({"--json", "node", "import", "--text", "-", "--dry-run"}, links);
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.1");

  auto imported = Ostrel({"--json", "node", "import", "--text", "-"}, links);
  ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
  const tree::Tree r = JSONOf(imported.out);
  EXPECT_THAT(Strings(r["imported"]), ElementsAre("SS", "Tiny", "VMess", "VLESS", "Trojan", "SSH"));
  EXPECT_THAT(Strings(r["filled"]), ElementsAre("Restored"));
  ASSERT_EQ(r["skipped"].size(), 2u) << imported.out;
  EXPECT_EQ(r["skipped"][0]["item"], "Dante copy");
  EXPECT_EQ(r["skipped"][0]["reason"], "already in the profile as \"Keep\"");
  EXPECT_EQ(r["skipped"][1]["reason"], "already in the profile as \"SS\"");
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["reloaded"], true);
  EXPECT_EQ(r["summary"], "imported 7 node(s); Proxy now uses SS");
  EXPECT_EQ(r["selected"]["member"], "SS");
  EXPECT_EQ(ReadHomeJSON("state.json")["selected"]["Proxy"], "SS");

  // The group moved off DIRECT: the next connection leaves through ss-server.
  auto through = Curl(echo.URL());
  ASSERT_EQ(through.code, 0) << through.err;
  EXPECT_EQ(through.out, "127.0.0.4");

  // The same text again adds nothing and moves nothing.
  const std::string rev = Revision();
  auto again = Ostrel({"--json", "node", "import", "--text", "-"}, links);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  const tree::Tree a = JSONOf(again.out);
  EXPECT_EQ(a["changed"], false);
  EXPECT_EQ(a["imported"], tree::Tree::array());
  EXPECT_EQ(Revision(), rev);

  // The list: sources, the filter and its refusals.
  auto listed = Ostrel({"--json", "node", "list", "--source", "manual", "--q", " s", "--limit", "2"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const tree::Tree l = JSONOf(listed.out);
  EXPECT_EQ(l["total"], 5);  // Restored, SS, VMess, VLESS, SSH
  EXPECT_EQ(l["truncated"], true);
  ASSERT_EQ(l["nodes"].size(), 2u);
  EXPECT_EQ(l["nodes"][0]["name"], "Restored");
  EXPECT_EQ(l["nodes"][0]["source"], "profile");
  EXPECT_EQ(l["nodes"][0]["password"], "***");
  EXPECT_FALSE(l["nodes"][0].contains("missing_credentials"));

  auto negative = Ostrel({"node", "list", "--limit", "-1"});
  EXPECT_EQ(negative.code, 2);
  EXPECT_EQ(ErrorOf(negative)["message"], "limit \"-1\"");
  EXPECT_EQ(ErrorOf(negative)["suggestion"], "limit is a whole number; 0 means no limit");
  auto unknown = Ostrel({"node", "list", "--source", "Home"});
  EXPECT_EQ(unknown.code, 3);
  EXPECT_EQ(ErrorOf(unknown)["message"], "no source \"subscription:Home\"");
  EXPECT_EQ(ErrorOf(unknown)["suggestion"], "sources: profile");
  EXPECT_EQ(Get("/v1/nodes?limit=abc").second, "bad_request");
  EXPECT_EQ(Get("/v1/nodes?limit=0&q=%20VM").first["total"], 1);

  // Removal takes the group and rule references with it; a group left
  // without members rejects and says so.
  auto none = Ostrel({"node", "remove", "--name", "ghost"});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(ErrorOf(none)["message"], "no profile node named ghost");
  EXPECT_EQ(ErrorOf(none)["reason_code"], "node.not_found");
  auto removed = Ostrel({"--json", "node", "remove", "--name", "SS", "--name", "Keep", "--name", "ghost"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  const tree::Tree c = JSONOf(removed.out);
  EXPECT_EQ(c["summary"], "removed 2 node(s)");
  EXPECT_THAT(Strings(c["warnings"]),
              testing::Contains("group \"Side\" lost all its members; it rejects until you add some"));
  const std::string yaml = ReadHomeFile("profile.yaml");
  EXPECT_THAT(yaml, testing::Not(HasSubstr("keep.example")));
  EXPECT_THAT(yaml, HasSubstr("side.example"));
  auto [nodes, err] = Get("/v1/nodes?source=profile");
  ASSERT_EQ(err, "");
  std::vector<std::string> left;
  for (const auto& n : nodes["nodes"]) left.push_back(n["name"]);
  EXPECT_THAT(left, ElementsAre("Restored", "Tiny", "VMess", "VLESS", "Trojan", "SSH"));
}

}  // namespace
}  // namespace ostrel
