// Rule edits end to end: `ostrel rule ...` and `ostrel route explain`
// against a running `daemon run`, with the engine carrying curl through the
// loopback peers (dante leaves from 127.0.0.2, tinyproxy from 127.0.0.3)
// to a server that answers with the caller's address.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

tree::Tree ErrorOf(const Ran& r) { return JSONOf(r.err); }

class RulesE2E : public DaemonTest {
 protected:
  std::vector<std::string> Lines() {
    auto r = Ostrel({"--json", "rule", "list"});
    EXPECT_EQ(r.code, 0) << r.err;
    const tree::Tree list = JSONOf(r.out);
    std::vector<std::string> out;
    for (const auto& rule : list["rules"]) out.push_back(rule.value("line", ""));
    return out;
  }
};

// The names the tests curl, in the profile's hosts. A name the engine
// sends to a peer reaches it as a name, so those stand for "localhost",
// which the peers find in /etc/hosts; plain.test, sent out directly, is
// the echo server's address itself.
std::string Hosts() {
  std::string out = "dns:\n  hosts:\n    plain.test: 127.0.0.1\n";
  for (const char* name : {"a.site.test", "b.site.test", "other.test", "grp.test", "last.test"}) {
    out += std::string("    ") + name + ": localhost\n";
  }
  return out;
}

// state.json "layers", null when there is none.
tree::Tree Layers(const tree::Tree& state) {
  return state.is_object() ? state.value("layers", tree::Tree()) : tree::Tree();
}

// A rule added through the command line moves the running engine's
// traffic, and the explanation names the rule and node that carry each
// host.
TEST_F(RulesE2E, AddedRuleRoutesAndExplanationAgrees) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer echo(dir_.path());
  ASSERT_TRUE(echo.ok()) << echo.Log();
  WriteProfile(ProfileHead() + Hosts() + "proxies:\n" + peers.AllNodes() +
               "groups:\n  - {name: Proxy, type: select, proxies: [tiny, dante]}\n"
               "rules:\n  - DOMAIN,plain.test,DIRECT\n  - DOMAIN,other.test,tiny\n  - DOMAIN,grp.test,Proxy\n"
               "  - MATCH,tiny\n");
  StartDaemon();
  StartCore();
  auto url = [&](const std::string& host) { return echo.URL("/", host); };
  EXPECT_EQ(Curl(url("a.site.test")).out, "127.0.0.3");

  auto added = Ostrel({"--json", "rule", "add", "--rule", "DOMAIN-SUFFIX,site.test,dante"});
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  const tree::Tree change = JSONOf(added.out);
  EXPECT_EQ(change.value("summary", ""), "rule \"DOMAIN-SUFFIX,site.test,dante\" added at 0");
  EXPECT_TRUE(change.value("reloaded", false));
  EXPECT_EQ(Curl(url("a.site.test")).out, "127.0.0.2");

  const std::map<std::string, std::string> from = {{"dante", "127.0.0.2"}, {"tiny", "127.0.0.3"}, {"DIRECT", "127.0.0.1"}};
  struct Case {
    std::string host, rule, node;
    std::int64_t index;
  } cases[] = {
      {"a.site.test", "DOMAIN-SUFFIX,site.test,dante", "dante", 0},
      {"b.site.test", "DOMAIN-SUFFIX,site.test,dante", "dante", 0},
      {"plain.test", "DOMAIN,plain.test,DIRECT", "DIRECT", 1},
      {"other.test", "DOMAIN,other.test,tiny", "tiny", 2},
      {"grp.test", "DOMAIN,grp.test,Proxy", "tiny", 3},
      {"last.test", "MATCH,tiny", "tiny", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto ex = Ostrel({"--json", "route", "explain", "--host", c.host, "--port", std::to_string(echo.port())});
    ASSERT_EQ(ex.code, 0) << ex.err;
    const tree::Tree e = JSONOf(ex.out);
    EXPECT_EQ(e.value("rule", ""), c.rule);
    EXPECT_EQ(e.value("rule_index", -1), c.index);
    EXPECT_EQ(e.value("node", ""), c.node);
    auto got = Curl(url(c.host));
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, from.at(e.value("node", ""))) << "explained " << ex.out;
  }

  // A switch of the group shows in both.
  ASSERT_EQ(Ostrel({"group", "select", "--group", "Proxy", "--member", "dante"}).code, 0);
  auto ex = Ostrel({"--json", "route", "explain", "--host", "grp.test"});
  EXPECT_EQ(JSONOf(ex.out).value("node", ""), "dante");
  EXPECT_EQ(Curl(url("grp.test")).out, "127.0.0.2");

  // Removing the rule sends the site back to MATCH.
  auto removed = Ostrel({"rule", "remove", "--rule", "domain-suffix, site.test, dante"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(Curl(url("a.site.test")).out, "127.0.0.3");
}

// Where `rule add`, `rule move` and `rule set` put lines; refusals exit 2
// with their hints, dry runs exit 10; neither changes the revision.
TEST_F(RulesE2E, PlacementRefusalsAndDryRuns) {
  const std::string dev = "SRC-IP-CIDR,192.168.1.20/32,DIRECT";
  WriteProfile(ProfileHead() +
               "proxies:\n  - {name: n1, type: socks, server: 127.0.0.1, port: 1}\n"
               "groups:\n  - {name: Proxy, type: select, proxies: [n1, DIRECT]}\n"
               "rules:\n  - " + dev + "\n  - DOMAIN,a.test,n1\n  - domain-suffix,SITE.TEST,Proxy\n  - MATCH,Proxy\n");
  StartDaemon();

  // Dry runs first: exit 10, the same answer, nothing saved.
  const std::string rev = Revision();
  const std::string yaml = ReadHomeFile("profile.yaml");
  const std::vector<std::vector<std::string>> dry = {
      {"rule", "add", "--rule", "DOMAIN,b.test,n1", "--dry-run"},
      {"rule", "add", "--rule", "DOMAIN,b.test,n1", "--ttl", "2m", "--dry-run"},
      {"rule", "move", "--from", "1", "--to", "2", "--dry-run"},
      {"rule", "remove", "--index", "1", "--dry-run"},
      {"rule", "set", "--index", "3", "--rule", "MATCH,DIRECT", "--dry-run"},
  };
  for (const auto& args : dry) {
    std::vector<std::string> a = {"--json"};
    a.insert(a.end(), args.begin(), args.end());
    auto r = Ostrel(a);
    EXPECT_EQ(r.code, 10) << args[1] << ": " << r.out << r.err;
    EXPECT_TRUE(JSONOf(r.out).value("dry_run", false)) << r.out;
    EXPECT_EQ(JSONOf(r.out).value("revision", ""), rev);
  }
  EXPECT_EQ(Revision(), rev);
  EXPECT_EQ(ReadHomeFile("profile.yaml"), yaml);
  EXPECT_TRUE(Layers(ReadHomeJSON("state.json")).is_null());

  struct Refusal {
    std::vector<std::string> args;
    int exit;
    std::string message, suggestion;
  } refusals[] = {
      {{"rule", "add", "--rule", "DOMAIN,,n1"}, 2, "", "format: DOMAIN,www.example.com,Proxy"},
      {{"rule", "add", "--rule", "MATCH,n1"}, 2, "MATCH cannot be added; the profile already ends with one",
       "edit the final rule to change where everything else goes"},
      {{"rule", "add", "--rule", "DOMAIN,b.test,proxy"}, 5, "unknown policy \"proxy\"",
       "use DIRECT, REJECT, a group or a node (`ostrel rule types` lists them)"},
      {{"rule", "add", "--rule", "RULE-SET,nope,n1"}, 5, "unknown rule set \"nope\"",
       "add the rule list on the Sites page or with `ostrel rulelist add` first"},
      {{"rule", "add", "--rule", "SRC-IP-CIDR,10.0.0.9/32,n1", "--ttl", "1h"}, 2, "a device rule cannot be temporary",
       ""},
      {{"rule", "move", "--from", "0", "--to", "2"}, 2, "cannot move rule 0 to 2: device rules come first",
       "device rules stay at 0-0; move other rules to 1 or below"},
      {{"rule", "move", "--from", "1", "--to", "3"}, 2, "cannot move rule 1 to 3",
       "indexes run 0-2; the final MATCH rule stays last"},
      {{"rule", "set", "--index", "3", "--rule", "DOMAIN,b.test,n1"}, 2, "the final rule must stay MATCH",
       "change only its policy, e.g. MATCH,Proxy"},
      {{"rule", "set", "--index", "2", "--rule", "SRC-IP-CIDR,10.0.0.9/32,n1"}, 2,
       "rule 2 would break the device rules' place at the top",
       "device rules come first; remove this rule and add the new one instead"},
      {{"rule", "remove", "--rule", "DOMAIN,zzz.test,n1"}, 3, "rule not found",
       "`ostrel rule list` shows rules and indexes"},
  };
  for (const auto& c : refusals) {
    for (bool dry_run : {false, true}) {
      std::vector<std::string> a = {"--json"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      if (dry_run) a.push_back("--dry-run");
      auto r = Ostrel(a);
      SCOPED_TRACE(testing::PrintToString(a));
      EXPECT_EQ(r.code, c.exit) << r.out << r.err;
      const tree::Tree e = ErrorOf(r);
      if (!c.message.empty()) {
        EXPECT_EQ(e.value("message", ""), c.message);
      }
      if (!c.suggestion.empty()) {
        EXPECT_EQ(e.value("suggestion", ""), c.suggestion);
      }
    }
  }
  // The check answers the same reasons without acting.
  auto check = Ostrel({"--json", "rule", "check", "--rule", "DOMAIN,b.test,proxy"});
  EXPECT_EQ(check.code, 2) << check.out << check.err;
  EXPECT_EQ(ErrorOf(check).value("message", ""), "unknown policy \"proxy\"");
  EXPECT_EQ(Ostrel({"rule", "check", "--rule", "DOMAIN,b.test,n1"}).code, 0);
  EXPECT_EQ(Revision(), rev);

  // Placements for real.
  struct Step {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } steps[] = {
      {{"rule", "add", "--rule", "DOMAIN,b.test,n1"},
       {dev, "DOMAIN,b.test,n1", "DOMAIN,a.test,n1", "domain-suffix,SITE.TEST,Proxy", "MATCH,Proxy"}},
      {{"rule", "add", "--rule", "SRC-IP-CIDR,192.168.1.21/32,n1", "--position", "9"},
       {dev, "SRC-IP-CIDR,192.168.1.21/32,n1", "DOMAIN,b.test,n1", "DOMAIN,a.test,n1", "domain-suffix,SITE.TEST,Proxy",
        "MATCH,Proxy"}},
      {{"rule", "add", "--rule", "DST-PORT,22,DIRECT", "--position", "-1"},
       {dev, "SRC-IP-CIDR,192.168.1.21/32,n1", "DOMAIN,b.test,n1", "DOMAIN,a.test,n1", "domain-suffix,SITE.TEST,Proxy",
        "DST-PORT,22,DIRECT", "MATCH,Proxy"}},
      {{"rule", "add", "--rule", "DOMAIN-SUFFIX,site.test,DIRECT", "--position", "2"},
       {dev, "SRC-IP-CIDR,192.168.1.21/32,n1", "DOMAIN-SUFFIX,site.test,DIRECT", "DOMAIN,b.test,n1", "DOMAIN,a.test,n1",
        "DST-PORT,22,DIRECT", "MATCH,Proxy"}},
      {{"rule", "move", "--from", "5", "--to", "2"},
       {dev, "SRC-IP-CIDR,192.168.1.21/32,n1", "DST-PORT,22,DIRECT", "DOMAIN-SUFFIX,site.test,DIRECT",
        "DOMAIN,b.test,n1", "DOMAIN,a.test,n1", "MATCH,Proxy"}},
      {{"rule", "set", "--index", "6", "--rule", "MATCH,DIRECT"},
       {dev, "SRC-IP-CIDR,192.168.1.21/32,n1", "DST-PORT,22,DIRECT", "DOMAIN-SUFFIX,site.test,DIRECT",
        "DOMAIN,b.test,n1", "DOMAIN,a.test,n1", "MATCH,DIRECT"}},
  };
  for (const auto& s : steps) {
    auto r = Ostrel(s.args);
    ASSERT_EQ(r.code, 0) << testing::PrintToString(s.args) << r.out << r.err;
    EXPECT_EQ(Lines(), s.want) << testing::PrintToString(s.args);
  }
  auto replaced = Ostrel({"--json", "rule", "add", "--rule", "domain-suffix,SITE.test,n1", "--position", "-1"});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(JSONOf(replaced.out).value("summary_code", ""), "rule.added_replacing");
  EXPECT_EQ(JSONOf(replaced.out)["summary_args"].value("replaced", ""), "DOMAIN-SUFFIX,site.test,DIRECT");
  EXPECT_EQ(Lines().at(5), "domain-suffix,SITE.test,n1");
  auto same = Ostrel({"--json", "rule", "set", "--index", "6", "--rule", " MATCH,DIRECT "});
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(JSONOf(same.out).value("summary_code", ""), "rule.unchanged");
}

// Lines that an override adds are listed with the profile index they take
// effect before; lines it deletes carry its name.
TEST_F(RulesE2E, OverrideLinesListed) {
  WriteProfile(ProfileHead() +
               "proxies:\n  - {name: n1, type: socks, server: 127.0.0.1, port: 1}\n"
               "overrides:\n  - name: work\n    scope: all\n    rules:\n      prepend: ['DOMAIN,o1.test,n1', 'DOMAIN,o2.test,DIRECT']\n"
               "      append: ['DOMAIN,o3.test,n1']\n      delete: ['DOMAIN,b.test,n1']\n"
               "rules:\n  - DOMAIN,a.test,n1\n  - DOMAIN,b.test,n1\n  - MATCH,DIRECT\n");
  StartDaemon();
  auto r = Ostrel({"--json", "rule", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  const tree::Tree list = JSONOf(r.out);
  ASSERT_EQ(list["rules"].size(), 3u);
  EXPECT_EQ(list["rules"][1].value("removed_by", ""), "work");
  EXPECT_FALSE(list["rules"][0].contains("removed_by"));
  ASSERT_EQ(list["overrides"].size(), 3u) << r.out;
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"DOMAIN,o1.test,n1", 0}, {"DOMAIN,o2.test,DIRECT", 0}, {"DOMAIN,o3.test,n1", 2}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list["overrides"][i].value("line", ""), want[i].first);
    EXPECT_EQ(list["overrides"][i].value("before", -1), want[i].second);
    EXPECT_EQ(list["overrides"][i].value("override", ""), "work");
  }
  auto ex = Ostrel({"--json", "route", "explain", "--host", "o3.test"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  EXPECT_EQ(JSONOf(ex.out).value("layer", ""), "override:work");
  EXPECT_FALSE(JSONOf(ex.out).contains("rule_index"));
  ex = Ostrel({"--json", "route", "explain", "--host", "b.test"});
  EXPECT_EQ(JSONOf(ex.out).value("rule", ""), "MATCH,DIRECT");
  EXPECT_EQ(JSONOf(ex.out).value("rule_index", -1), 2);
}

// A temporary rule is laid after the device rules, before the user's other
// rules, without touching the profile's list, and carries traffic.
TEST_F(RulesE2E, TemporaryRuleLaidAfterDevices) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer echo(dir_.path());
  ASSERT_TRUE(echo.ok()) << echo.Log();
  WriteProfile(ProfileHead() + Hosts() + "proxies:\n" + peers.AllNodes() +
               "rules:\n  - SRC-IP-CIDR,192.168.77.20/32,tiny\n  - DOMAIN-SUFFIX,site.test,tiny\n  - MATCH,DIRECT\n");
  StartDaemon();
  StartCore();
  const std::string url = echo.URL("/", "a.site.test");
  EXPECT_EQ(Curl(url).out, "127.0.0.3");
  const std::string yaml = ReadHomeFile("profile.yaml");

  auto added = Ostrel({"--json", "rule", "add", "--rule", "DOMAIN-SUFFIX,site.test,dante", "--ttl", "2m"});
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  const tree::Tree change = JSONOf(added.out);
  EXPECT_EQ(change.value("summary_code", ""), "rule.added_temp");
  EXPECT_EQ(change.value("summary", "").rfind("rule \"DOMAIN-SUFFIX,site.test,dante\" added before your rules", 0), 0u)
      << change.value("summary", "");
  EXPECT_EQ(ReadHomeFile("profile.yaml"), yaml);
  EXPECT_EQ(Curl(url).out, "127.0.0.2");

  // In the running configuration the temporary line comes right after the
  // device rule, before the profile's own site line.
  auto compiled = Ostrel({"--json", "profile", "compile"});
  ASSERT_EQ(compiled.code, 0) << compiled.err;
  const tree::Tree doc = JSONOf(compiled.out);
  std::vector<std::string> order;  // outbounds of the device and site rules, in order
  for (const auto& r : doc["route"]["rules"]) {
    if (r.value("source_ip_cidr", "") == "192.168.77.20/32") order.push_back("device");
    if (r.value("domain_suffix", "") == "site.test") order.push_back(r.value("outbound", ""));
  }
  ASSERT_EQ(order.size(), 3u) << compiled.out;
  EXPECT_EQ(order[0], "device");
  EXPECT_NE(order[1], "tiny");
  EXPECT_EQ(order[2], "tiny");

  auto ex = Ostrel({"--json", "route", "explain", "--host", "a.site.test"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  const tree::Tree e = JSONOf(ex.out);
  EXPECT_FALSE(e.contains("rule_index")) << ex.out;
  const tree::Tree layers = Layers(ReadHomeJSON("state.json"));
  ASSERT_TRUE(layers.is_array() && layers.size() == 1) << tree::WriteJSON(layers);
  EXPECT_EQ(e.value("layer", ""), layers[0].value("id", ""));
  EXPECT_EQ(layers[0].value("subject", ""), "rule:DOMAIN-SUFFIX,site.test");
  // The profile's own rules keep their indexes beside the layer.
  ex = Ostrel({"--json", "route", "explain", "--host", "plain.test"});
  EXPECT_EQ(JSONOf(ex.out).value("rule_index", -1), 2);
}


// Names in the hosts table (set through the command line, a "+." wildcard
// and an exact name, and an exact address under a wildcard alias), private
// addresses, a temporary rule and a module's rule in each mode: the
// explanation names the node the engine really takes, as the echo server
// sees it, and the address the explained DNS answer gives is where the
// connection arrives.
TEST_F(RulesE2E, ExplanationFollowsHostsModesAndLayersAsTheEngine) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer echo(dir_.path(), {"127.0.0.9"});
  ASSERT_TRUE(echo.ok()) << echo.Log();
  WriteProfile(ProfileHead() + "proxies:\n" + peers.AllNodes() +
               "groups:\n  - {name: Proxy, type: select, proxies: [dante, tiny]}\n"
               "rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT\n  - MATCH,Proxy\n");
  StartDaemon();
  StartCore();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"dns", "host-set", "--name", "+.t3.test", "--value", "127.0.0.1"},
           {"dns", "host-set", "--name", "nine.test", "--value", "127.0.0.9"},
           {"dns", "host-set", "--name", "+.wa.test", "--value", "localhost"},
           {"dns", "host-set", "--name", "www.wa.test", "--value", "127.0.0.9"},
           {"rule", "add", "--rule", "DOMAIN,localhost,dante", "--ttl", "10m"},
       }) {
    auto r = Ostrel(args);
    ASSERT_EQ(r.code, 0) << testing::PrintToString(args) << r.out << r.err;
  }
  auto mod = Ostrel({"module", "add", "--file", "-", "--yes"},
                    "name: Nine\nrules: [\"IP-CIDR,127.0.0.9/32,tiny,no-resolve\"]\n");
  ASSERT_EQ(mod.code, 0) << mod.out << mod.err;
  // The text a user reads names the address rule, not the final one.
  auto text = Ostrel({"route", "explain", "--host", "www.t3.test"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("IP-CIDR,127.0.0.0/8,DIRECT"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("MATCH"), std::string::npos) << text.out;

  const std::map<std::string, std::string> from = {{"dante", "127.0.0.2"}, {"tiny", "127.0.0.3"}, {"DIRECT", "127.0.0.1"}};
  struct Case {
    std::string mode, host, node;
    bool curl = true;  // false where the peer would have to resolve a name of our hosts table
    std::string at;    // where the connection arrives, when the case says
  } cases[] = {
      {"rule", "www.t3.test", "DIRECT"}, {"rule", "t3.test", "DIRECT"},   {"rule", "nine.test", "tiny", false},
      {"rule", "127.0.0.9", "tiny"},     {"rule", "127.0.0.1", "DIRECT"}, {"rule", "localhost", "dante"},
      {"global", "www.t3.test", "DIRECT"}, {"global", "nine.test", "DIRECT"}, {"global", "127.0.0.9", "DIRECT"},
      {"global", "127.0.0.1", "DIRECT"},   {"global", "localhost", "dante"},
      {"global", "www.wa.test", "DIRECT", true, "127.0.0.9"}, {"global", "x.wa.test", "dante", true, "127.0.0.1"},
      {"direct", "www.t3.test", "DIRECT"}, {"direct", "nine.test", "DIRECT"}, {"direct", "127.0.0.9", "DIRECT"},
      {"direct", "localhost", "DIRECT"},
      {"direct", "www.wa.test", "DIRECT", true, "127.0.0.9"}, {"direct", "x.wa.test", "DIRECT", true, "127.0.0.1"},
  };
  std::string mode = "rule";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.host);
    if (c.mode != mode) {
      auto set = Ostrel({"mode", "set", "--mode", c.mode});
      ASSERT_EQ(set.code, 0) << set.out << set.err;
      mode = c.mode;
    }
    auto ex = Ostrel({"--json", "route", "explain", "--host", c.host, "--port", std::to_string(echo.port())});
    ASSERT_EQ(ex.code, 0) << ex.err;
    const tree::Tree e = JSONOf(ex.out);
    EXPECT_EQ(e.value("mode", ""), c.mode);
    EXPECT_EQ(e.value("node", ""), c.node) << ex.out;
    if (!c.curl) continue;
    auto got = Curl(echo.URL("/", c.host));
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, from.at(c.node)) << "explained " << ex.out;
    if (c.at.empty()) continue;
    auto at = Curl(echo.URL("/at", c.host));
    EXPECT_EQ(at.out, c.at) << at.err;
  }
  // The explained answer for the exact name under the wildcard alias is its
  // address, and so is the engine's.
  auto q = Ostrel({"--json", "dns", "query", "--name", "www.wa.test"});
  ASSERT_EQ(q.code, 0) << q.err;
  const tree::Tree answer = JSONOf(q.out);
  EXPECT_EQ(tree::WriteJSON(answer.value("hosts", tree::Tree())), R"(["127.0.0.9"])") << q.out;
  EXPECT_FALSE(answer.contains("alias")) << q.out;
  const tree::Tree live = answer.value("answers", tree::Tree());
  ASSERT_TRUE(live.is_array() && live.size() == 1) << q.out;
  EXPECT_EQ(live[0].value("data", ""), "127.0.0.9") << q.out;
}

}  // namespace
}  // namespace ostrel
