// Site and app routes end to end: `ostrel site route`, `site list` and
// `app route` against a running `daemon run`, with the engine carrying
// curl and a python3 client through the loopback peers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// Flattens the profile's rule list into strings in file order, so one comparison covers both the
// content and the order of the rules. Each entry has to be a string, because get throws on another
// type.
std::vector<std::string> Rules(const tree::Tree& profile) {
  std::vector<std::string> out;
  for (const auto& r : profile["rules"]) out.push_back(r.get<std::string>());
  return out;
}

// Three permanent edits pile up on one profile and are checked together at the end, so each later
// step builds on what the earlier ones wrote.
TEST_F(DaemonTest, SiteRoutesCategoriesDomainsAndFinal) {
  WriteProfile(ProfileHead() +
               "groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
               "rules:\n  - DOMAIN,keep.test,DIRECT\n  - GEOSITE,category-ads-all,REJECT\n  - GEOSITE,cn,DIRECT\n"
               "  - GEOIP,cn,DIRECT\n  - MATCH,DIRECT\n");
  StartDaemon();

  // The starting profile has no group for JP, so this command has to create "Auto JP" as well as
  // the rules that point to it.
  auto cat = Ostrel({"--json", "site", "route", "--category", "streaming", "--via", "JP"});
  ASSERT_EQ(cat.code, 0) << cat.out << cat.err;
  const tree::Tree change = JSONOf(cat.out);
  EXPECT_EQ(change.value("summary", ""), R"(category streaming goes through Auto JP (new group "Auto JP"))");
  EXPECT_EQ(change["summary_args"].value("new_group", ""), "Auto JP");

  auto dom = Ostrel({"--json", "site", "route", "--domain", "https://WWW.Example.TEST:8443/x?y", "--via", "proxy"});
  ASSERT_EQ(dom.code, 0) << dom.out << dom.err;
  EXPECT_EQ(JSONOf(dom.out).value("summary", ""), "example.test goes through Proxy");

  auto fin = Ostrel({"--json", "site", "route", "--final", "--via", "proxy"});
  ASSERT_EQ(fin.code, 0) << fin.out << fin.err;

  auto prof = tree::ReadYAML(ReadHomeFile("profile.yaml"));
  ASSERT_TRUE(prof) << prof.error().message;
  // Order matters here. The new domain goes ahead of keep.test, the six streaming rules sit
  // between the ads rule and the cn rule, and MATCH stays last with only its target changed from
  // DIRECT to Proxy.
  const std::vector<std::string> want = {
      "DOMAIN-SUFFIX,example.test,Proxy", "DOMAIN,keep.test,DIRECT", "GEOSITE,category-ads-all,REJECT",
      "GEOSITE,youtube,Auto JP",          "GEOSITE,netflix,Auto JP", "GEOSITE,disney,Auto JP",
      "GEOSITE,hbo,Auto JP",              "GEOSITE,primevideo,Auto JP", "GEOSITE,spotify,Auto JP",
      "GEOSITE,cn,DIRECT",                "GEOIP,cn,DIRECT",          "MATCH,Proxy"};
  EXPECT_EQ(Rules(*prof), want) << ReadHomeFile("profile.yaml");

  auto json = Ostrel({"--json", "site", "list"});
  ASSERT_EQ(json.code, 0) << json.err;
  const tree::Tree view = JSONOf(json.out);
  // Sites and categories are read by position, so reordering the listed categories breaks these
  // checks. For streaming, route gives the word that was asked for, JP, while policy gives the
  // group that carries it, Auto JP.
  EXPECT_EQ(view["sites"][0].value("domain", ""), "example.test");
  EXPECT_EQ(view["categories"][2].value("id", ""), "streaming");
  EXPECT_EQ(view["categories"][2].value("route", ""), "JP");
  EXPECT_EQ(view["categories"][2].value("policy", ""), "Auto JP");
  EXPECT_EQ(view["categories"][9].value("route", ""), "reject");
  EXPECT_EQ(view["final"].value("route", ""), "proxy");

  // A temporary route leaves the profile alone and lives in state.json.
  const std::string rev = Revision();
  // The revision taken just before must survive this command, which shows that --for does not edit
  // the profile.
  auto temp = Ostrel({"--json", "site", "route", "--domain", "video.test", "--via", "direct", "--for", "30m"});
  ASSERT_EQ(temp.code, 0) << temp.out << temp.err;
  EXPECT_EQ(Revision(), rev);
  const tree::Tree state = ReadHomeJSON("state.json");
  ASSERT_TRUE(state.contains("layers")) << state.dump();
  EXPECT_EQ(state["layers"][0].value("subject", ""), "site:video.test");

  // Exit code 2 stands for a value that makes no sense, 3 for a well-formed name that does not
  // exist, such as the rule list nope.
  struct Refusal {
    std::vector<std::string> args;
    int exit;
    std::string message;
  } refusals[] = {
      {{"--domain", "localhost", "--via", "proxy"}, 2, R"("localhost" is not a site name)"},
      {{"--final", "--via", "off"}, 2, "everything else has to go somewhere"},
      {{"--final", "--via", "proxy", "--for", "1h"}, 2, "everything else cannot be temporary"},
      {{"--list", "nope", "--via", "proxy"}, 3, R"(no rule list "nope")"},
      {{"--domain", "a.test", "--via", "nowhere"}, 2, R"(unknown route "nowhere")"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"--json", "site", "route"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto got = Ostrel(args);
    EXPECT_EQ(got.code, r.exit) << got.out << got.err;
    // With --json a refusal is a JSON object on stderr, so the message is read from there and
    // compared whole.
    EXPECT_EQ(JSONOf(got.err).value("message", ""), r.message) << got.err;
  }
  EXPECT_EQ(Revision(), rev);

  // A dry run of a valid change exits with 10, which sets it apart from success and from the
  // refusals above.
  auto dry = Ostrel({"site", "route", "--category", "ai", "--via", "direct", "--dry-run"});
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_EQ(Revision(), rev);
}

// A python3 client of the mixed port, as an HTTP proxy: the body it got.
constexpr const char* kPythonClient = R"py(
import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": "http://" + sys.argv[1]}))
sys.stdout.write(opener.open(sys.argv[2], timeout=10).read().decode())
)py";

TEST_F(DaemonTest, AppRouteMovesOnlyThatAppsTraffic) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer echo(dir_.path(), {"127.0.0.5"});
  ASSERT_TRUE(echo.ok()) << echo.Log();
  // MATCH,DIRECT starts both programs on the direct path, and tiny comes first in Proxy, so
  // routing curl to Proxy later shows up as 127.0.0.3.
  WriteProfile(ProfileHead() + "proxies:\n" + peers.DanteNode() + peers.TinyNode() +
               "groups:\n  - {name: Proxy, type: select, proxies: [tiny, DIRECT]}\n"
               "rules:\n  - MATCH,DIRECT\n");
  StartDaemon();
  StartCore();
  const std::string url = echo.URL("/", "127.0.0.5");
  const fs::path script = dir_.path() / "client.py";
  WriteAll(script, kPythonClient);
  // Runs the client as a process of its own through the same mixed port as curl, so the two differ
  // by program and not by destination.
  auto python = [&] { return RunProgram({Python3(), script.string(), mixed_, url}, dir_.path()).out; };
  ASSERT_EQ(Curl(url).out, "127.0.0.1");
  ASSERT_EQ(python(), "127.0.0.1");

  auto routed = Ostrel({"--json", "app", "route", "--name", "curl", "--via", "node:dante"});
  ASSERT_EQ(routed.code, 0) << routed.out << routed.err;
  // The default is false, so an answer without the key fails here. The check below defaults to
  // true for the same reason.
  EXPECT_TRUE(JSONOf(routed.out).value("reloaded", false));
  EXPECT_EQ(Curl(url).out, "127.0.0.2");
  EXPECT_EQ(python(), "127.0.0.1");

  // A second word only switches the app group's member.
  const std::string rev = Revision();
  auto proxy = Ostrel({"--json", "app", "route", "--name", "curl", "--via", "proxy"});
  ASSERT_EQ(proxy.code, 0) << proxy.out << proxy.err;
  EXPECT_FALSE(JSONOf(proxy.out).value("reloaded", true));
  EXPECT_EQ(Revision(), rev);
  EXPECT_EQ(Curl(url).out, "127.0.0.3");
  // The choice is kept as the selected member of the group "App: curl" in state.json, which is why
  // neither a reload nor a new revision was needed.
  EXPECT_EQ(ReadHomeJSON("state.json")["selected"].value("App: curl", ""), "Proxy");

  auto reject = Ostrel({"--json", "app", "route", "--name", "curl", "--via", "reject"});
  EXPECT_EQ(reject.code, 2) << reject.out << reject.err;
  EXPECT_EQ(JSONOf(reject.err).value("message", ""), "an app cannot be blocked here");

  // Going back to follow has to remove both the app's group and its process rule from the profile,
  // after which curl is direct again.
  auto follow = Ostrel({"--json", "app", "route", "--name", "curl", "--via", "follow"});
  ASSERT_EQ(follow.code, 0) << follow.out << follow.err;
  const std::string yaml = ReadHomeFile("profile.yaml");
  EXPECT_EQ(yaml.find("App: curl"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("PROCESS-NAME"), std::string::npos) << yaml;
  EXPECT_EQ(Curl(url).out, "127.0.0.1");

  // For a while: a layer, the profile untouched.
  const std::string plain = Revision();
  // The revision is taken afresh because follow has just edited the profile. The temporary route
  // must still move curl's traffic, though it exists only as a layer.
  auto temp = Ostrel({"--json", "app", "route", "--name", "curl", "--via", "node:dante", "--for", "1m"});
  ASSERT_EQ(temp.code, 0) << temp.out << temp.err;
  EXPECT_TRUE(JSONOf(temp.out).contains("temporary")) << temp.out;
  EXPECT_EQ(Revision(), plain);
  EXPECT_EQ(ReadHomeJSON("state.json")["layers"][0].value("subject", ""), "app:curl");
  EXPECT_EQ(Curl(url).out, "127.0.0.2");
  EXPECT_EQ(python(), "127.0.0.1");
}

}  // namespace
}  // namespace ostrel
