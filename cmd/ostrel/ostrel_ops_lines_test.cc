// Offered lines, chains, the routing mode and nicknames end to end:
// `ostrel sub use`, `node via`, `mode set` and `node nickname` against a
// running `daemon run`, with curl through the engine showing which peer
// carried the traffic.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// Reads stderr only, so it also checks that a refusal under --json is written there and not to
// stdout.
tree::Tree ErrorOf(const Ran& r) { return JSONOf(r.err); }

// "2026-03-01T12:00:00Z" for `ago` before now.
std::string UTCAgo(std::chrono::seconds ago) {
  // Whole seconds are enough here: the tests place measurements minutes apart. The result is 20
  // characters long, which fits the buffer with its end mark.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The cache file of a subscription: its name's file-safe form (letters,
// digits, ".", "_" and "-" stay), "-" and 8 hex digits of its SHA-256.
std::string SubCacheFile(const std::string& name, const fs::path& dir) {
  // printf adds no newline, which would change the hash. The name goes into single quotes and
  // unchanged into the file name, so it must have no quote and only file-safe characters; "air"
  // gives "subscriptions/air-" plus 8 digits.
  auto sum = RunProgram({"sh", "-c", "printf %s '" + name + "' | sha256sum"}, dir);
  EXPECT_EQ(sum.code, 0) << sum.err;
  return "subscriptions/" + name + "-" + sum.out.substr(0, 8) + ".yaml";
}

// The text at object[outer][inner], or "<none>".
std::string At(const tree::Tree& t, const std::string& outer, const std::string& inner) {
  if (!t.is_object() || !t.contains(outer) || !t[outer].is_object() || !t[outer].contains(inner)) return "<none>";
  return t[outer][inner].get<std::string>();
}

std::string Selected(const tree::Tree& state, const std::string& group) { return At(state, "selected", group); }

// dante from 127.0.0.2 that logs every connection it makes.
std::unique_ptr<peers::Peer> LoggingDante(const fs::path& dir, int port) {
  // The external address is what the echo server sees, and "log: connect" is what puts each
  // destination into the log file that the chain test searches. The port is the caller's, as it
  // also goes into the profile.
  const fs::path conf = dir / "danted-logging.conf";
  WriteAll(conf, "logoutput: stderr\n"
                 "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                 "external: 127.0.0.2\n"
                 "socksmethod: none\nclientmethod: none\n"
                 "user.privileged: root\nuser.unprivileged: nobody\n"
                 "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                 "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect\n  log: connect\n}\n");
  return peers::StartPeer({"/usr/sbin/danted", "-f", conf.string(), "-N", "1", "-p", (dir / "danted-logging.pid").string()},
                          dir / "danted-logging.log", port);
}

// The loopback peers and the echo server beside every test's daemon.
class LinesTest : public DaemonTest {
 protected:
  // The base comes first because the peers need dir_. A skip or a failed assertion here returns at
  // once and the test body does not run, so the bodies may use both pointers without checking
  // them.
  void SetUp() override {
    DaemonTest::SetUp();
    peers_ = std::make_unique<LoopbackPeers>(dir_.path());
    if (!peers_->problem.empty()) GTEST_SKIP() << peers_->problem;
    echo_ = std::make_unique<EchoServer>(dir_.path());
    ASSERT_TRUE(echo_->ok()) << echo_->Log();
  }

  // A hand-added dante line and subscription "air" delivering tiny and ss;
  // the main group offers all three and remembers dante.
  void WriteLinesProfile(const LoopbackPeers& p) {
    // The order of the group matters: tiny stands before ss, so it is the first line of air when
    // nothing has been measured. The subscription's lines come from the cache file below, so its
    // address need not answer.
    WriteProfile(ProfileHead() + "proxies:\n" + p.DanteNode() +
                 "subscriptions:\n  - {name: air, url: \"http://127.0.0.1:9/air\"}\n"
                 "groups:\n  - {name: Proxy, type: select, proxies: [dante, tiny, ss]}\n"
                 "rules:\n  - MATCH,Proxy\n");
    // This file and state.json have to be in place before StartDaemon, so that the service finds
    // the lines and the remembered choice when it starts.
    WriteHomeFile(SubCacheFile("air", dir_.path()), "nodes:\n" + p.TinyNode() + p.SsNode() + "format: uri-list\n");
    WriteHomeFile("state.json", R"({"selected": {"Proxy": "dante"}})");
  }

  // Pointers, because the peers and the server can be built only in SetUp. As members of the
  // derived class they are destroyed before the base's dir_, where their files lie.
  std::unique_ptr<LoopbackPeers> peers_;
  std::unique_ptr<EchoServer> echo_;
};

TEST_F(LinesTest, SubUseMovesToTheFastestRecentLine) {
  const LoopbackPeers& peers = *peers_;
  const EchoServer& echo = *echo_;
  // Three measurements, one winner: tiny's 5 ms is 30 minutes old and too old to count, dante's 1
  // ms is recent but dante is not a line of air, so ss with 40 ms two minutes ago is left.
  WriteLinesProfile(peers);
  // tiny was fastest half an hour ago; of the last 10 minutes ss is.
  WriteHomeFile("delays.json", R"({"version": 1, "delays": {)"
                               R"("tiny": {"ms": 5, "at": ")" + UTCAgo(30min) + R"("},)"
                               R"("ss": {"ms": 40, "at": ")" + UTCAgo(2min) + R"("},)"
                               R"("dante": {"ms": 1, "at": ")" + UTCAgo(1min) + R"("}}})");
  StartDaemon();
  StartCore();
  // The remembered dante is in use at the start, so a move to ss is visible both in the reply and
  // in state.json.
  ASSERT_EQ(Curl(echo.URL()).out, "127.0.0.2");

  // The name is looked up as a source, and the message shows the full form with its
  // "subscription:" prefix, the same form that lines_from stores in the profile.
  auto unknown = Ostrel({"--json", "sub", "use", "--name", "nope"});
  EXPECT_EQ(unknown.code, 3) << unknown.out << unknown.err;
  EXPECT_EQ(ErrorOf(unknown).value("message", ""), "no source \"subscription:nope\"");

  // The dry run already names the outcome with its summary code, yet both the route and the stored
  // choice have to stay on dante.
  auto dry = Ostrel({"--json", "sub", "use", "--name", "air", "--dry-run"});
  ASSERT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_EQ(JSONOf(dry.out).value("summary_code", ""), "lines.sub_moved");
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.2");
  EXPECT_EQ(Selected(ReadHomeJSON("state.json"), "Proxy"), "dante");

  auto use = Ostrel({"--json", "sub", "use", "--name", "air"});
  ASSERT_EQ(use.code, 0) << use.out << use.err;
  const tree::Tree change = JSONOf(use.out);
  EXPECT_EQ(change.value("summary", ""), "only the lines of subscription air; now using ss");
  EXPECT_TRUE(change.value("reloaded", false));
  // The reply, the stored choice and the profile are checked apart: the engine has switched,
  // state.json remembers the line and lines_from keeps the restriction.
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.4");
  EXPECT_EQ(Selected(ReadHomeJSON("state.json"), "Proxy"), "ss");
  EXPECT_NE(ReadHomeFile("profile.yaml").find("lines_from: subscription:air"), std::string::npos);

  // The move is what a new service starts with.
  RestartDaemon();
  // The engine may already be running again after the restart, so it is started only when status
  // says it is not.
  if (!JSONOf(Ostrel({"--json", "status"}).out).value("running", false)) StartCore();
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.4");

  // Back to every source: ss is still offered, nothing moves.
  auto all = Ostrel({"--json", "sub", "use", "--name", "all"});
  // Lifting the restriction only adds lines to the offer, so a choice that is still offered must
  // not be disturbed.
  ASSERT_EQ(all.code, 0) << all.out << all.err;
  EXPECT_EQ(JSONOf(all.out).value("summary_code", ""), "lines.all");
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.4");
}

TEST_F(LinesTest, SubUseWithoutMeasurementsTakesTheFirstLine) {
  const LoopbackPeers& peers = *peers_;
  const EchoServer& echo = *echo_;
  WriteLinesProfile(peers);
  StartDaemon();
  StartCore();
  ASSERT_EQ(Curl(echo.URL()).out, "127.0.0.2");

  // No delays.json was written, so there is nothing to compare. dante leads the group but is not
  // from air, which makes tiny the first candidate.
  auto use = Ostrel({"--json", "sub", "use", "--name", "air"});
  ASSERT_EQ(use.code, 0) << use.out << use.err;
  EXPECT_EQ(At(JSONOf(use.out), "summary_args", "node"), "tiny");
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.3");
  EXPECT_EQ(Selected(ReadHomeJSON("state.json"), "Proxy"), "tiny");

  // The lines added by hand: only dante is left.
  auto manual = Ostrel({"--json", "sub", "use", "--name", "manual"});
  // tiny is no longer offered under this restriction, so here the selection has to move, unlike
  // with "all", where the current line stays.
  ASSERT_EQ(manual.code, 0) << manual.out << manual.err;
  EXPECT_EQ(JSONOf(manual.out).value("summary", ""), "only the lines added by hand; now using dante");
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.2");
}

TEST_F(LinesTest, NodeViaChainsThroughDanteAndRefusesALoop) {
  const LoopbackPeers& peers = *peers_;
  const EchoServer& echo = *echo_;
  // This dante runs beside the one in peers_ on a port of its own. The profile gives its port to
  // the name dante, so that the log searched below belongs to the node in the chain.
  const int dante_port = FreeTcpPort();
  auto dante = LoggingDante(dir_.path(), dante_port);
  ASSERT_TRUE(dante->ok) << dante->Log();
  // No choice is stored in this test and ss is listed first, so the traffic starts on ss.
  WriteProfile(ProfileHead() + "proxies:\n" +
               "  - {name: dante, type: socks, server: 127.0.0.1, port: " + std::to_string(dante_port) + "}\n" +
               peers.SsNode() +
               "groups:\n  - {name: Proxy, type: select, proxies: [ss, dante]}\n"
               "rules:\n  - MATCH,Proxy\n");
  StartDaemon();
  StartCore();
  ASSERT_EQ(Curl(echo.URL()).out, "127.0.0.4");
  // danted joins address and port with a dot in its log, so port 8388 would be searched as
  // "127.0.0.1.8388".
  const std::string ss_hop = "127.0.0.1." + std::to_string(peers.ss_port);
  // The log must not have this hop yet, otherwise finding it after the change would prove nothing.
  ASSERT_EQ(dante->Log().find(ss_hop), std::string::npos) << dante->Log();

  auto dry = Ostrel({"node", "via", "--name", "ss", "--via", "dante", "--dry-run"});
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_EQ(ReadHomeFile("profile.yaml").find("via:"), std::string::npos);

  auto via = Ostrel({"--json", "node", "via", "--name", "ss", "--via", "dante"});
  ASSERT_EQ(via.code, 0) << via.out << via.err;
  EXPECT_EQ(JSONOf(via.out).value("summary", ""), "\"ss\" connects via \"dante\"");
  // ss still carries it out, but dante made the connection to ss.
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.4");
  // The reply is the same as before the change, because ss is still the exit; only dante's log can
  // show the extra hop.
  EXPECT_NE(dante->Log().find(ss_hop), std::string::npos) << dante->Log();

  // Saved while ss already goes through dante. That makes the next request a loop, dante to ss to
  // dante, and the refusals must leave the existing chain in place.
  const std::string saved = ReadHomeFile("profile.yaml");
  auto loop = Ostrel({"--json", "node", "via", "--name", "dante", "--via", "ss"});
  EXPECT_EQ(loop.code, 5) << loop.out << loop.err;
  EXPECT_EQ(ErrorOf(loop).value("error", ""), "invalid");
  EXPECT_EQ(ErrorOf(loop).value("reason_code", ""), "node.via_cycle");
  // A group cannot be a hop, which makes the request invalid (5). As the node to change, the same
  // name is simply not found (3), because --name looks among nodes.
  auto group = Ostrel({"--json", "node", "via", "--name", "dante", "--via", "Proxy"});
  EXPECT_EQ(group.code, 5) << group.out << group.err;
  auto missing = Ostrel({"--json", "node", "via", "--name", "Proxy", "--via", "ss"});
  EXPECT_EQ(missing.code, 3) << missing.out << missing.err;
  EXPECT_EQ(ErrorOf(missing).value("reason_code", ""), "node.not_found");
  EXPECT_EQ(ReadHomeFile("profile.yaml"), saved);

  // An empty --via takes the hop away, and the key itself has to leave the profile.
  auto direct = Ostrel({"--json", "node", "via", "--name", "ss", "--via", ""});
  ASSERT_EQ(direct.code, 0) << direct.out << direct.err;
  EXPECT_EQ(JSONOf(direct.out).value("summary_code", ""), "node.via_direct");
  EXPECT_EQ(ReadHomeFile("profile.yaml").find("via:"), std::string::npos);
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.4");
}

TEST_F(LinesTest, ModeSetRoutesRegardlessOfTheRules) {
  const LoopbackPeers& peers = *peers_;
  const EchoServer& echo = *echo_;
  // By the rules "localhost" is refused and every other address goes
  // through dante. (Global mode keeps private addresses direct, so its
  // test asks by name: dante resolves it.)
  WriteProfile(ProfileHead() + "proxies:\n" + peers.DanteNode() +
               "groups:\n  - {name: Proxy, type: select, proxies: [dante]}\n"
               "rules:\n  - DOMAIN,localhost,REJECT\n  - MATCH,Proxy\n");
  StartDaemon();
  StartCore();
  const std::string by_name = echo.URL("/", "localhost");
  const std::string by_ip = echo.URL();
  // The refused name is checked by curl's exit code, as no reply with an address comes back.
  ASSERT_NE(Curl(by_name).code, 0);
  ASSERT_EQ(Curl(by_ip).out, "127.0.0.2");

  // Mode names are matched with their case, so the capital letter alone makes this a bad request.
  auto bad = Ostrel({"--json", "mode", "set", "--mode", "Global"});
  EXPECT_EQ(bad.code, 2) << bad.out << bad.err;

  auto dry = Ostrel({"mode", "set", "--mode", "global", "--dry-run"});
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_NE(Curl(by_name).code, 0);

  auto global = Ostrel({"--json", "mode", "set", "--mode", "global"});
  ASSERT_EQ(global.code, 0) << global.out << global.err;
  EXPECT_EQ(JSONOf(global.out).value("summary", ""), "mode -> global");
  EXPECT_TRUE(JSONOf(global.out).value("reloaded", false));
  // The REJECT rule for localhost is no longer asked in global mode, so the name that failed
  // before now goes out through the main group.
  EXPECT_EQ(Curl(by_name).out, "127.0.0.2");
  EXPECT_EQ(Curl(by_ip).out, "127.0.0.1");  // private addresses stay direct

  auto direct = Ostrel({"--json", "mode", "set", "--mode", "direct"});
  ASSERT_EQ(direct.code, 0) << direct.out << direct.err;
  EXPECT_EQ(Curl(by_ip).out, "127.0.0.1");
  EXPECT_NE(ReadHomeFile("profile.yaml").find("mode: direct"), std::string::npos);

  ASSERT_EQ(Ostrel({"mode", "set", "--mode", "rule"}).code, 0);
  // Back in rule mode both first results return, dante by address and a refusal by name, so the
  // rules survived the switches.
  EXPECT_EQ(Curl(by_ip).out, "127.0.0.2");
  EXPECT_NE(Curl(by_name).code, 0);
}

TEST_F(LinesTest, NicknameWhileTheEngineRunsKeepsConnections) {
  const LoopbackPeers& peers = *peers_;
  const EchoServer& echo = *echo_;
  WriteProfile(ProfileHead() + "proxies:\n" + peers.DanteNode() + peers.TinyNode() +
               "groups:\n  - {name: Proxy, type: select, proxies: [dante, tiny]}\n"
               "rules:\n  - MATCH,Proxy\n");
  StartDaemon();
  StartCore();
  // A slow transfer stays open through the whole test; a reload or restart of the engine that cut
  // connections would end it.
  auto download = CurlInBackground(mixed_, echo.URL("/slow"), dir_.path());
  // Measures from the size at the time of the call, so each call proves fresh bytes. It looks
  // again every 20 ms, at most 100 times, and so gives up after about 2 seconds.
  auto grows = [&] {
    const std::size_t before = download->out().size();
    for (int i = 0; i < 100 && download->out().size() <= before; ++i) std::this_thread::sleep_for(20ms);
    return download->out().size() > before;
  };
  ASSERT_TRUE(grows()) << download->err();
  const std::string rev = Revision();

  // The outer spaces go and the inner run shrinks to one, so "  my   tiny " is stored as "my
  // tiny".
  auto nick = Ostrel({"--json", "node", "nickname", "--name", "tiny", "--nickname", "  my   tiny "});
  ASSERT_EQ(nick.code, 0) << nick.out << nick.err;
  const tree::Tree change = JSONOf(nick.out);
  EXPECT_EQ(change.value("summary", ""), "\"tiny\" is shown as \"my tiny\"");
  // The fallback is the wrong answer on purpose: a missing "reloaded" reads as true and fails,
  // just as a missing "applied" below reads as false.
  EXPECT_FALSE(change.value("reloaded", true));
  EXPECT_TRUE(change.value("applied", false));
  // A nickname is a change of the profile and gets a new revision even though the engine is left
  // alone, and the answer has to name the revision now in force.
  EXPECT_NE(change.value("revision", ""), rev);
  EXPECT_EQ(Revision(), change.value("revision", ""));

  // The download through the engine goes on: no reload, no restart.
  EXPECT_EQ(download->Wait(0ms), -1) << download->err();
  // A process that still runs could have stalled, so new bytes are asked for as well.
  EXPECT_TRUE(grows()) << download->err();
  auto status = Ostrel({"--json", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(At(JSONOf(status.out), "nicknames", "tiny"), "my tiny");
  EXPECT_NE(ReadHomeFile("profile.yaml").find("my tiny"), std::string::npos);
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.2");

  // Two refusals with different codes: a nickname of 41 characters is a bad request (2), while a
  // group is not found as a node (3).
  auto too_long = Ostrel({"--json", "node", "nickname", "--name", "tiny", "--nickname", std::string(41, 'x')});
  EXPECT_EQ(too_long.code, 2) << too_long.out << too_long.err;
  auto group = Ostrel({"--json", "node", "nickname", "--name", "Proxy", "--nickname", "x"});
  EXPECT_EQ(group.code, 3) << group.out << group.err;

  auto clear = Ostrel({"--json", "node", "nickname", "--name", "tiny", "--nickname", ""});
  ASSERT_EQ(clear.code, 0) << clear.out << clear.err;
  EXPECT_EQ(JSONOf(clear.out).value("summary_code", ""), "node.nickname_clear");
  // tiny had the only nickname, so clearing it removes the whole section and leaves no empty one
  // behind.
  EXPECT_EQ(ReadHomeFile("profile.yaml").find("nicknames"), std::string::npos);
  EXPECT_EQ(download->Wait(0ms), -1) << download->err();
}

}  // namespace
}  // namespace ostrel
