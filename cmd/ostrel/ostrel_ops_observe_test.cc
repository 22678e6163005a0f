// What tells a user why something does not work, end to end on the real
// program: the request history of curl through two loopback nodes, the
// diagnostics export with a CPU profile, and the diagnosis in a network
// namespace with no route out.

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
  auto r = Ostrel({"--json", "diag", "export", "--profile", "3", "--output", zip.string()});
  stop = true;
  load.join();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const tree::Tree written = JSONOf(r.out);
  EXPECT_EQ(written["output"], zip.string());
  EXPECT_EQ(written["format"], "zip");
  EXPECT_EQ(written["profile_seconds"], 3);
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

// The service in a network namespace of its own with only loopback: the
// public resolvers have no route, so the diagnosis says "offline" even with
// a working loopback node and the engine running.
TEST_F(ObserveOpsTest, DiagnosisOfflineWithoutARoute) {
  if (!HasProgram("unshare") || !HasProgram("/usr/sbin/danted")) GTEST_SKIP() << "needs unshare and dante";
  if (RunProgram({"unshare", "-rn", "true"}, dir_.path()).code != 0) GTEST_SKIP() << "no user namespaces here";
  const int dante = FreeTcpPort();
  WriteProfile(ProfileHead() + "proxies:\n  - {name: dante, type: socks, server: 127.0.0.1, port: " +
               std::to_string(dante) + "}\ngroups:\n  - {name: Proxy, type: select, proxies: [dante]}\n" +
               "rules:\n  - MATCH,Proxy\n");
  const std::string script = R"(set -e
ip link set lo up
printf '%s\n' "logoutput: stderr" "internal: 127.0.0.1 port = $DANTE" "external: 127.0.0.1" \
  "clientmethod: none" "socksmethod: none" "user.privileged: root" "user.notprivileged: root" \
  "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }" "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }" > "$DIR/danted.conf"
/usr/sbin/danted -f "$DIR/danted.conf" 2>"$DIR/danted.log" & DPID=$!
"$BIN" --home "$HOME_DIR" daemon run --addr "$ADDR" 2>"$DIR/daemon.log" & PID=$!
for i in $(seq 1 200); do [ -s "$HOME_DIR/daemon.json" ] && break; sleep 0.1; done
"$BIN" --home "$HOME_DIR" core start >/dev/null
TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$HOME_DIR/daemon.json")
curl -sS -m 60 -H "Authorization: Bearer $TOKEN" -X POST -d '{}' "http://$ADDR/v1/diagnose"
kill $PID $DPID; wait $PID || true
)";
  WriteAll(dir_.path() / "ns.sh", script);
  ::setenv("DIR", dir_.path().c_str(), 1);
  ::setenv("DANTE", std::to_string(dante).c_str(), 1);
  ::setenv("BIN", OSTREL_BIN, 1);
  ::setenv("HOME_DIR", home_.c_str(), 1);
  ::setenv("ADDR", addr_.c_str(), 1);
  auto r = RunProgram({"unshare", "-rn", "bash", (dir_.path() / "ns.sh").string()}, dir_.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err << ReadAll(dir_.path() / "daemon.log");
  auto d = JSONOf(r.out);
  EXPECT_EQ(d["verdict"], "offline") << r.out;
  EXPECT_EQ(d["local"]["samples"], 4);
  EXPECT_EQ(d["local"]["lost"], 4);
  EXPECT_FALSE(d.contains("line"));
}

}  // namespace
}  // namespace ostrel
