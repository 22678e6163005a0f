// Group switching, latency tests and smart-group probes end to end:
// `ostrel group select`, `node test`, `node delays` and `group probe`
// against a running `daemon run`, with curl through the engine and the
// loopback peers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// Counts matches that do not overlap, since the search resumes behind each hit: "aa" in "aaaa"
// gives 2. The word must not be empty, or the position would never move forward.
std::size_t Count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// Gives "" when the state is no object, has no "selected" part or lacks the group, so callers can
// read "" as "no choice stored" without first checking that the file is filled.
std::string Selected(const tree::Tree& state, const std::string& group) {
  if (!state.is_object() || !state.contains("selected") || !state["selected"].contains(group)) return "";
  return state["selected"][group].get<std::string>();
}

// The two groups share the node dante, so the test can tell cutting the connections of one group
// from cutting all connections of a node.
TEST_F(DaemonTest, GroupSelectMovesTrafficAndCutsTheOldMember) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer web(dir_.path(), {"127.0.0.5"});
  ASSERT_TRUE(web.ok()) << web.Log();
  WriteProfile(ProfileHead() + "proxies:\n" + peers.DanteNode() + peers.TinyNode() +
               "groups:\n"
               "  - {name: Proxy, type: select, proxies: [dante, tiny]}\n"
               "  - {name: Other, type: select, proxies: [dante]}\n"
               "  - {name: Auto, type: url-test, proxies: [dante, tiny], url: '" + web.URL() + "', interval: 10m}\n"
               "rules:\n  - IP-CIDR,127.0.0.5/32,Other\n  - MATCH,Proxy\n");
  StartDaemon();
  StartCore();
  ASSERT_EQ(Curl(web.URL()).out, "127.0.0.2");

  // Two long downloads through dante: one through Proxy, one through Other.
  auto through_proxy = CurlInBackground(mixed_, web.URL("/slow"), dir_.path());
  auto through_other = CurlInBackground(mixed_, web.URL("/slow", "127.0.0.5"), dir_.path());
  // Both downloads must have reached the server through dante before the switch, otherwise there
  // would be no open connection to cut or to spare.
  ASSERT_TRUE(Eventually([&] { return Count(web.Log(), "127.0.0.2 /slow") == 2; })) << web.Log();

  auto dry = Ostrel({"--json", "group", "select", "--group", "Proxy", "--member", "tiny", "--dry-run"});
  // A dry run that would change something exits with 10, not 0, and answers changed true with
  // applied false. The checks after it make sure that neither traffic, state.json nor the open
  // download was touched.
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  auto answer = JSONOf(dry.out);
  EXPECT_EQ(answer["dry_run"], true);
  EXPECT_EQ(answer["applied"], false);
  EXPECT_EQ(answer["changed"], true);
  EXPECT_EQ(Curl(web.URL()).out, "127.0.0.2");
  EXPECT_EQ(Selected(ReadHomeJSON("state.json"), "Proxy"), "");
  // Wait(0ms) does not block; -1 means that curl is still running.
  EXPECT_EQ(through_proxy->Wait(0ms), -1) << "the dry run cut a download";

  auto real = Ostrel({"--json", "group", "select", "--group", "Proxy", "--member", "tiny"});
  ASSERT_EQ(real.code, 0) << real.out << real.err;
  answer = JSONOf(real.out);
  EXPECT_EQ(answer["applied"], true);
  // The switch happens in the running engine; a reload is not part of it.
  EXPECT_EQ(answer["reloaded"], false);
  EXPECT_EQ(answer["summary"], "Proxy -> tiny");
  EXPECT_EQ(Curl(web.URL()).out, "127.0.0.3");
  // The download through the old member is cut; curl reports the short body.
  EXPECT_NE(through_proxy->Wait(15s), -1) << "the download through Proxy went on";
  // An exit code of 0 would mean that the download ran to its end, so having exited is not enough
  // to prove the cut.
  EXPECT_NE(through_proxy->Wait(0ms), 0);
  EXPECT_EQ(through_other->Wait(0ms), -1) << "the download through Other was cut: " << through_other->err();
  // Ends the second download, which has served its purpose once it is known to have survived the
  // switch.
  through_other.reset();
  // The answer comes before the synced write of state.json.
  EXPECT_TRUE(Eventually([&] { return Selected(ReadHomeJSON("state.json"), "Proxy") == "tiny"; }))
      << ReadHomeJSON("state.json");
  auto events = Ostrel({"--json", "event", "list"});
  // The count is 1 although two downloads were open through dante, because the one in Other does
  // not belong to the switched group.
  EXPECT_NE(events.out.find("Proxy → tiny (chosen by hand); moved 1 open connections"), std::string::npos)
      << events.out << events.err;

  // A url-test group picks by itself.
  auto refused = Ostrel({"--json", "group", "select", "--group", "Auto", "--member", "tiny"});
  // A refusal exits with 5 and puts its JSON on standard error, so it is parsed from err and not
  // from out.
  EXPECT_EQ(refused.code, 5) << refused.out << refused.err;
  auto e = JSONOf(refused.err);
  EXPECT_EQ(e["error"], "invalid");
  EXPECT_EQ(e["message"], "group \"Auto\" is url-test");
  EXPECT_EQ(e["suggestion"], "url-test groups pick automatically");

  // The choice outlives the daemon.
  RestartDaemon();
  StartCore();
  EXPECT_EQ(Curl(web.URL()).out, "127.0.0.3");
  auto list = Ostrel({"--json", "group", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  // Without this flag a listing that lacks Proxy would pass, since the check inside the loop would
  // never run.
  bool seen = false;
  for (const auto& g : JSONOf(list.out)) {
    if (g["name"] == "Proxy") {
      seen = true;
      EXPECT_EQ(g["selected"], "tiny");
    }
  }
  EXPECT_TRUE(seen) << list.out;
}

// Forwarders with known delays stand before the real peers and put a floor under each measured
// time. The slow node comes first in the profile, so a result in profile order would fail the
// sorting check.
TEST_F(DaemonTest, NodeTestSortsClassifiesAndKeepsDelays) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer web(dir_.path());
  ASSERT_TRUE(web.ok()) << web.Log();
  DelayForwarder slow(dir_.path(), peers.dante_port, 80);
  DelayForwarder fast(dir_.path(), peers.tiny_port, 20);
  ASSERT_TRUE(slow.ok() && fast.ok());
  WriteProfile(ProfileHead() + "test_url: " + web.URL() + "\nproxies:\n" +
               "  - {name: slow, type: socks, server: 127.0.0.1, port: " + std::to_string(slow.port()) + "}\n" +
               "  - {name: fast, type: http, server: 127.0.0.1, port: " + std::to_string(fast.port()) +
               ", username: " + LoopbackPeers::kTinyUser + ", password: " + LoopbackPeers::kTinyPassword + "}\n" +
               "groups:\n  - {name: Proxy, type: select, proxies: [slow, fast]}\nrules:\n  - MATCH,Proxy\n");
  StartDaemon();
  StartCore();

  auto names = [](const tree::Tree& results) {
    std::vector<std::string> out;
    for (const auto& d : results) out.push_back(d["name"].get<std::string>());
    return out;
  };
  auto r = Ostrel({"--json", "node", "test"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto t = JSONOf(r.out);
  ASSERT_EQ(names(t["results"]), (std::vector<std::string>{"fast", "slow"})) << r.out;
  EXPECT_EQ(t["url"], web.URL());
  // Index 0 is the fast node, as the name check just above has made sure; that check is an ASSERT
  // so that these reads cannot run on a shorter list.
  const auto fast_ms = t["results"][0]["ms"].get<std::int64_t>();
  const auto slow_ms = t["results"][1]["ms"].get<std::int64_t>();
  // Only lower limits are fixed, 20 and 80 ms, because a busy machine can stretch either time.
  EXPECT_GE(fast_ms, 20);
  EXPECT_GE(slow_ms, 80);
  EXPECT_LT(fast_ms, slow_ms);

  // A stopped peer refuses: it is classified and sorted after the success.
  fast.Stop();
  r = Ostrel({"--json", "node", "test", "--group", "Proxy"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  t = JSONOf(r.out);
  // The order has turned round: fast led while it answered, but a failed node goes behind each one
  // that has a time.
  ASSERT_EQ(names(t["results"]), (std::vector<std::string>{"slow", "fast"})) << r.out;
  EXPECT_EQ(t["results"][1]["error_code"], "delay.refused") << r.out;
  EXPECT_FALSE(t["results"][1].contains("ms"));

  // The cache outlives the daemon.
  RestartDaemon();
  // The core is not started again after the restart, so these values are read back and not
  // measured anew. A max age of 0 still returns them.
  auto d = Ostrel({"--json", "node", "delays", "--max-age", "0"});
  ASSERT_EQ(d.code, 0) << d.out << d.err;
  auto delays = JSONOf(d.out)["delays"];
  EXPECT_GE(delays["slow"]["ms"].get<std::int64_t>(), 80) << d.out;
  // The refusal from the second run has replaced the time that fast got in the first.
  EXPECT_EQ(delays["fast"]["error_code"], "delay.refused") << d.out;
  EXPECT_TRUE(delays["fast"].contains("at"));
  auto file = ReadHomeJSON("delays.json");
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["delays"], delays);
}

// The engine times a TLS handshake only on the usual TLS ports, so the
// probe test runs again inside a network namespace of its own, where the
// TLS server can take 127.0.0.1:443.
constexpr const char* kInside = "OSTREL_OPS_SELECT_NAMESPACE";

// Starts this same test binary again with the variable set. The variable keeps the two runs apart:
// with it this test skips, without it the probe test does, so the inner run cannot start a third.
TEST(GroupProbeNamespaceTest, RunsInItsOwnNamespace) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  TempDir dir;
  // Having the unshare program is not enough, so a trial run checks that a namespace may really be
  // created.
  if (!HasProgram("unshare") || !HasProgram("ip") || RunProgram({"unshare", "-n", "true"}, dir.path()).code != 0) {
    GTEST_SKIP() << "no network namespace here (unshare -n needs root)";
  }
  // Resolved here because inside the shell the same link would name the shell.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // A new namespace starts with loopback down, so it is brought up first. The argument behind the
  // "sh -c" script becomes $0, here the path of the test binary, and exec makes its exit code the
  // result.
  auto r = RunProgram({"env", std::string(kInside) + "=1", "unshare", "-n", "sh", "-c",
                       "ip link set lo up && exec \"$0\" --gtest_filter=DaemonTest.GroupProbe*", self},
                      dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // A run that merely skipped also exits with 0, and gtest does not count a skipped test as
  // passed, so this asks for one that really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

TEST_F(DaemonTest, GroupProbeTimesEveryMemberDryRunMeasuresNothing) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  if (!HasProgram("openssl")) GTEST_SKIP() << "openssl missing";
  auto cert = proxycore::prototest::MakeCert(dir_);
  const int tls_port = 443;
  // "-state" makes s_server log each handshake step, which is what the hello count below relies
  // on.
  auto tls = peers::StartPeer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls_port), "-cert",
                               cert.cert_path, "-key", cert.key_path, "-www", "-state"},
                              dir_.path() / "s_server.log", tls_port);
  ASSERT_TRUE(tls->ok) << tls->Log();
  WriteProfile(ProfileHead() + "proxies:\n" + peers.DanteNode() + peers.TinyNode() +
               "groups:\n  - {name: Smart, type: smart, proxies: [dante, tiny]}\n"
               "  - {name: Proxy, type: select, proxies: [Smart, DIRECT]}\nrules:\n  - MATCH,Proxy\n");
  StartDaemon();
  StartCore();
  const std::string dest = "127.0.0.1:" + std::to_string(tls_port);
  // One "read client hello" per handshake the server saw.
  auto hellos = [&] { return Count(tls->Log(), "read client hello"); };
  // Taken once everything is up, so handshakes from the start do not count towards the probe.
  const auto before = hellos();

  auto dry = Ostrel({"--json", "group", "probe", "--group", "Smart", "--dest", dest, "--dry-run"});
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  auto p = JSONOf(dry.out);
  EXPECT_EQ(p["dry_run"], true);
  ASSERT_EQ(p["members"].size(), 2u) << dry.out;
  for (const auto& m : p["members"]) EXPECT_FALSE(m.contains("ms")) << dry.out;
  EXPECT_EQ(hellos(), before) << "the dry run reached the server";

  auto real = Ostrel({"--json", "group", "probe", "--group", "Smart", "--dest", dest});
  ASSERT_EQ(real.code, 0) << real.out << real.err;
  p = JSONOf(real.out);
  EXPECT_EQ(p["dest"], dest);
  EXPECT_EQ(p["kind"], "tls");
  ASSERT_EQ(p["members"].size(), 2u) << real.out;
  for (const auto& m : p["members"]) {
    EXPECT_FALSE(m.contains("error")) << real.out;
    // The default of 0 makes a member without a time fail here too.
    EXPECT_GE(m.value("ms", 0), 1) << real.out;
  }
  EXPECT_FALSE(p.value("fastest", "").empty()) << real.out;
  // One handshake for each of the two members is the least; more are allowed.
  EXPECT_GE(hellos(), before + 2) << tls->Log();

  auto not_smart = Ostrel({"--json", "group", "probe", "--group", "Proxy", "--dest", dest});
  // Having Smart as a member does not make Proxy a smart group; its own type decides.
  EXPECT_EQ(not_smart.code, 5) << not_smart.err;
  EXPECT_EQ(JSONOf(not_smart.err)["message"], "group \"Proxy\" is select, not smart");
}

}  // namespace
}  // namespace ostrel
