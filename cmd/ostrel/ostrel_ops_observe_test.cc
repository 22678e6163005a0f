// What tells a user why something does not work, end to end on the real
// program: the request history of curl through two loopback nodes, the
// diagnostics export with a CPU profile, and the diagnosis in a network
// namespace where only a loopback node gets out, then nothing does.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// curl's own byte counts for one request: what it sent, what it received.
struct Counted {
  std::int64_t sent = 0, received = 0;
  std::string body;
};

Counted CurlCounted(const std::string& mixed, const std::string& url, const fs::path& dir) {
  auto r = RunProgram({"curl", "-sS", "--max-time", "10", "-x", "socks5h://" + mixed, "-o", "/dev/null", "-w",
                       "%{size_request} %{size_header} %{size_download}", url},
                      dir);
  EXPECT_EQ(r.code, 0) << r.err;
  Counted c;
  std::int64_t header = 0, body = 0;
  std::istringstream(r.out) >> c.sent >> header >> body;
  c.received = header + body;
  return c;
}

// The closed request of the history through `node` whose upload matches.
tree::Tree FindClosed(const tree::Tree& list, std::int64_t upload, const std::string& node) {
  for (const auto& r : list["requests"]) {
    if (r.value("active", false)) continue;
    if (r["upload"] == upload && !r["chain"].empty() && r["chain"].back() == node) return r;
  }
  return tree::Tree();
}

class ObserveOpsTest : public DaemonTest {
 protected:
  tree::Tree Requests() {
    auto r = Ostrel({"--json", "request", "list", "--state", "closed", "--limit", "100"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return JSONOf(r.out);
  }
};

TEST_F(ObserveOpsTest, RequestHistoryOfCurlThroughTwoNodes) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer web(dir_.path(), {"127.0.0.5"});
  ASSERT_TRUE(web.ok()) << web.Log();
  WriteProfile(ProfileHead() + "proxies:\n" + peers.DanteNode() + peers.TinyNode() +
               "groups:\n"
               "  - {name: Proxy, type: select, proxies: [dante]}\n"
               "  - {name: Other, type: select, proxies: [tiny]}\n"
               "rules:\n  - IP-CIDR,127.0.0.5/32,Other\n  - MATCH,Proxy\n");
  StartDaemon();
  StartCore();
  const Counted a = CurlCounted(mixed_, web.URL("/bytes/5000"), dir_.path());
  const Counted b = CurlCounted(mixed_, web.URL("/bytes/7000", "127.0.0.5"), dir_.path());
  ASSERT_GT(a.received, 5000);

  tree::Tree ra, rb;
  ASSERT_TRUE(Eventually([&] {
    auto list = Requests();
    ra = FindClosed(list, a.sent, "dante");
    rb = FindClosed(list, b.sent, "tiny");
    return !ra.is_null() && !rb.is_null();
  })) << Requests().dump();
  for (const auto& [r, c, rule] : {std::tuple{ra, a, "MATCH,Proxy"}, std::tuple{rb, b, "IP-CIDR,127.0.0.5/32,Other"}}) {
    EXPECT_EQ(r["app"], "curl") << r.dump();
    EXPECT_EQ(r["via"], "proxy");
    EXPECT_EQ(r["rule_line"], rule) << r.dump();
    EXPECT_EQ(r["upload"], c.sent) << r.dump();
    EXPECT_EQ(r["download"], c.received) << r.dump();
  }

  // A reload of the engine: the history goes on from its cursor.
  auto reload = Ostrel({"rule", "add", "--rule", "DOMAIN,never.example,DIRECT"});
  ASSERT_EQ(reload.code, 0) << reload.out << reload.err;
  const Counted c = CurlCounted(mixed_, web.URL("/bytes/3000"), dir_.path());
  ASSERT_TRUE(Eventually([&] { return !FindClosed(Requests(), c.sent, "dante").is_null(); }))
      << Requests().dump();
  EXPECT_FALSE(FindClosed(Requests(), a.sent, "dante").is_null()) << "the reload lost the history";
  // Only open lines for state=active: a closed record never stands in.
  auto active = Ostrel({"--json", "request", "list", "--state", "active"});
  ASSERT_EQ(active.code, 0);
  const tree::Tree listed = JSONOf(active.out);
  for (const auto& r : listed["requests"]) EXPECT_TRUE(r.value("active", false)) << r.dump();
}

TEST_F(ObserveOpsTest, DiagExportWithProfileHoldsNoSecret) {
  for (const char* tool : {"unzip", "google-pprof"}) {
    if (!HasProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  WriteProfile(ProfileHead() +
               "test_url: https://check.example/generate_204?token=tok-9f8e7d6c\n"
               "dns:\n  remote: [https://dns.example/dns-query/acct-5b4a3c2d]\n"
               "proxies:\n"
               "  - {name: Tokyo, type: trojan, server: tokyo.example.net, port: 443, password: pw-1a2b3c4d5e}\n"
               "  - {name: Osaka, type: vless, server: osaka.example.net, port: 8443,"
               " uuid: 0d6f7a1e-3c2b-4a59-9e8d-7c6b5a493827}\n"
               "subscriptions:\n  - {name: Work, url: 'https://sub.example/api?key=sk-77665544'}\n"
               "rules:\n  - MATCH,DIRECT\n");
  StartDaemon();
  // Work for the profiler to see while it records.
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop) APIGet("/v1/diagnostics");
  });
  const fs::path zip = dir_.path() / "report.zip";
  auto r = Ostrel({"--json", "diag", "export", "--profile", "5", "--output", zip.string()});
  stop = true;
  load.join();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const tree::Tree written = JSONOf(r.out);
  EXPECT_EQ(written["output"], zip.string());
  EXPECT_EQ(written["format"], "zip");
  EXPECT_EQ(written["profile_seconds"], 5);
  EXPECT_EQ(written["bytes"], static_cast<std::int64_t>(fs::file_size(zip)));
  EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto test = RunProgram({"unzip", "-t", zip.string()}, dir_.path());
  ASSERT_EQ(test.code, 0) << test.out << test.err;
  const fs::path out = dir_.path() / "unpacked";
  ASSERT_EQ(RunProgram({"unzip", "-q", "-d", out.string(), zip.string()}, dir_.path()).code, 0);
  for (const char* f : {"diagnostics.json", "logs.txt", "goroutines.txt", "cpu.pprof"}) {
    EXPECT_TRUE(fs::exists(out / f)) << f;
  }
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string body = ReadAll(e.path());
    for (const char* secret : {"pw-1a2b3c4d5e", "0d6f7a1e-3c2b", "tok-9f8e7d6c", "acct-5b4a3c2d", "sk-77665544",
                               "tokyo.example.net", "sub.example"}) {
      EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << e.path().filename();
    }
  }
  EXPECT_NE(ReadAll(out / "goroutines.txt").find("thread "), std::string::npos);
  // Function names from the symbol table alone: addr2line and objdump over
  // a sanitizer build's debug information take minutes for each call.
  Proc pprof({"google-pprof", "--tools=addr2line:/bin/false,objdump:/bin/false,nm:/usr/bin/nm,c++filt:/usr/bin/c++filt",
              "--text", OSTREL_BIN, (out / "cpu.pprof").string()},
             dir_.path(), "");
  ASSERT_EQ(pprof.Wait(std::chrono::seconds(200)), 0) << pprof.err();
  EXPECT_NE(pprof.out().find("ostrel::"), std::string::npos) << pprof.out().substr(0, 3000);
}

// The service in a network namespace of its own with only loopback. The
// first resolver of the diagnosis lives on loopback there, behind a rule
// that refuses every direct connection to it except those from 127.0.0.2,
// the address the node (microsocks) connects from; the other three have no
// route. So only the node gets out: "blocked". Then the rule refuses the
// node as well, and nothing gets out: "offline".
TEST_F(ObserveOpsTest, DiagnosisTellsABlockedDirectPathFromOffline) {
  for (const char* tool : {"unshare", "nft", "microsocks", "/usr/bin/script"}) {
    if (!HasProgram(tool)) GTEST_SKIP() << "needs " << tool;
  }
  if (RunProgram({"unshare", "-rn", "true"}, dir_.path()).code != 0) GTEST_SKIP() << "no user namespaces here";
  if (RunProgram({"unshare", "-rn", "nft", "list", "ruleset"}, dir_.path()).code != 0) {
    GTEST_SKIP() << "no nftables in a user namespace here";
  }
  const int socks = FreeTcpPort();
  WriteProfile(ProfileHead() + "test_url: http://223.5.5.5:443/probe\n" +
               "proxies:\n  - {name: edge, type: socks, server: 127.0.0.1, port: " + std::to_string(socks) +
               "}\ngroups:\n  - {name: Proxy, type: select, proxies: [edge]}\nrules:\n  - MATCH,Proxy\n");
  WriteAll(dir_.path() / "echo_server.py", kEchoServer);
  const std::string script = R"(set -e
ip link set lo up
ip addr add 223.5.5.5/32 dev lo
# Direct connections then leave from 127.0.0.1, so the refusal's reset finds them at once.
ip route replace local 223.5.5.5 dev lo table local src 127.0.0.1
nft add table inet gate
nft add chain inet gate out '{ type filter hook output priority 0; }'
nft add rule inet gate out ip daddr 223.5.5.5 ip saddr != 127.0.0.2 reject with tcp reset
"$PY" "$DIR/echo_server.py" 443 223.5.5.5 2>"$DIR/target.log" & WPID=$!
microsocks -i 127.0.0.1 -p "$SOCKS" -b 127.0.0.2 >/dev/null 2>&1 & SPID=$!
"$BIN" --home "$HOME_DIR" daemon run --addr "$ADDR" 2>"$DIR/daemon.log" & PID=$!
for i in $(seq 1 200); do [ -s "$HOME_DIR/daemon.json" ] && break; sleep 0.1; done
"$BIN" --home "$HOME_DIR" core start >/dev/null
"$BIN" --home "$HOME_DIR" --json net check >"$DIR/blocked.json"
/usr/bin/script -qec "'$BIN' --home '$HOME_DIR' net check" /dev/null >"$DIR/blocked.txt"
nft flush chain inet gate out
nft add rule inet gate out ip daddr 223.5.5.5 reject with tcp reset
"$BIN" --home "$HOME_DIR" --json net check >"$DIR/offline.json"
/usr/bin/script -qec "'$BIN' --home '$HOME_DIR' net check" /dev/null >"$DIR/offline.txt"
kill $PID $SPID $WPID; wait $PID || true
)";
  WriteAll(dir_.path() / "ns.sh", script);
  ::setenv("DIR", dir_.path().c_str(), 1);
  ::setenv("SOCKS", std::to_string(socks).c_str(), 1);
  ::setenv("PY", Python3().c_str(), 1);
  ::setenv("BIN", OSTREL_BIN, 1);
  ::setenv("HOME_DIR", home_.c_str(), 1);
  ::setenv("ADDR", addr_.c_str(), 1);
  auto r = RunProgram({"unshare", "-rn", "bash", (dir_.path() / "ns.sh").string()}, dir_.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err << ReadAll(dir_.path() / "daemon.log");
  auto Text = [&](const char* name) {
    std::string t = ReadAll(dir_.path() / name);
    std::erase(t, '\r');
    return t;
  };

  const tree::Tree blocked = JSONOf(ReadAll(dir_.path() / "blocked.json"));
  EXPECT_EQ(blocked["verdict"], "blocked") << blocked.dump();
  EXPECT_EQ(blocked["local"]["samples"], 4);
  EXPECT_EQ(blocked["local"]["lost"], 4);
  EXPECT_EQ(blocked["node"], "edge");
  EXPECT_EQ(blocked["line"]["samples"], 6) << blocked.dump();
  EXPECT_LT(blocked["line"]["lost"].get<std::int64_t>(), 6) << blocked.dump();
  // The node's tests reached the resolver's address, from the node's own.
  EXPECT_NE(ReadAll(dir_.path() / "target.log").find("127.0.0.2 /probe"), std::string::npos)
      << ReadAll(dir_.path() / "target.log");
  EXPECT_TRUE(Text("blocked.txt").starts_with(
      "the node works, but this computer's direct connections are blocked; keep using the node\n"
      "  network: 0 ms, jitter 0 ms, lost 4/4\n  node edge: "))
      << Text("blocked.txt");

  const tree::Tree offline = JSONOf(ReadAll(dir_.path() / "offline.json"));
  EXPECT_EQ(offline["verdict"], "offline") << offline.dump();
  EXPECT_EQ(offline["local"]["lost"], 4);
  EXPECT_EQ(offline["line"]["lost"], 6) << offline.dump();
  EXPECT_TRUE(Text("offline.txt").starts_with(
      "no internet: this computer cannot reach anything\n  network: 0 ms, jitter 0 ms, lost 4/4\n"
      "  node edge: 0 ms, jitter 0 ms, lost 6/6\n"))
      << Text("offline.txt");
}

}  // namespace
}  // namespace ostrel
