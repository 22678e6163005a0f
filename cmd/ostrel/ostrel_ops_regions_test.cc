// Node exit locations end to end: `ostrel node locate` against a running
// `daemon run`, through the loopback peers (dante leaves from 127.0.0.2,
// tinyproxy from 127.0.0.3, ss-server from 127.0.0.4) to a geo server in
// the test that answers by the caller's address.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// Answers the trace address "/json" and the fallback "/geoip" in the JSON
// form and "/cdn-cgi/trace" in lines, by the caller's address. control.json
// beside the script is read on every request: "countries" (address ->
// country), "fail" (path -> status) and "delay_ms". Logs "<caller> <path>".
constexpr const char* kGeoServer = R"py(
import http.server, json, os, socketserver, sys, time
port, control = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, fmt, *args):
        pass
    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        caller = self.client_address[0]
        sys.stderr.write("%s %s\n" % (caller, self.path))
        sys.stderr.flush()
        with open(control) as f:
            c = json.load(f)
        time.sleep(c.get("delay_ms", 0) / 1000.0)
        if self.path in c.get("fail", {}):
            return self.answer(c["fail"][self.path], b"failed")
        country = c.get("countries", {}).get(caller)
        if not country:
            return self.answer(404, b"unknown caller")
        if self.path == "/cdn-cgi/trace":
            return self.answer(200, ("fl=1\nip=%s\nloc=%s\nwarp=off\n" % (caller, country.lower())).encode())
        return self.answer(200, json.dumps({"ip": caller, "city": "City " + country, "region": "Area " + country,
                                            "country": country, "org": "Loopback Net"}).encode())
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
Server(("127.0.0.1", port), Handler).serve_forever()
)py";

class GeoServer {
 public:
  explicit GeoServer(const fs::path& dir) : dir_(dir), port_(FreeTcpPort()) {
    Control(R"({"countries": {}})");
    WriteAll(dir / "geo_server.py", kGeoServer);
    peer_ = peers::StartPeer({"python3", (dir / "geo_server.py").string(), std::to_string(port_),
                              (dir / "control.json").string()},
                             dir / "geo.log", port_);
  }
  bool ok() const { return peer_->ok; }
  void Control(const std::string& json) {
    WriteAll(dir_ / "control.json.tmp", json);
    fs::rename(dir_ / "control.json.tmp", dir_ / "control.json");
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Log() const { return peer_->Log(); }
  // Requests from `caller` for `path` so far.
  int Hits(const std::string& caller, const std::string& path) const {
    const std::string log = Log(), line = caller + " " + path + "\n";
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

 private:
  fs::path dir_;
  int port_;
  std::unique_ptr<peers::Peer> peer_;
};

constexpr const char* kCountries = R"({"countries": {"127.0.0.2": "DE", "127.0.0.3": "JP", "127.0.0.4": "DE"}})";

class RegionsTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (!peers_.problem.empty()) GTEST_SKIP() << peers_.problem;
    ASSERT_TRUE(geo_.ok()) << geo_.Log();
    // The daemon asks the geo server in place of the public services.
    ::setenv("OSTREL_TRACE_URL", geo_.URL("/json").c_str(), 1);
    ::setenv("OSTREL_GEOIP_URL", geo_.URL("/geoip").c_str(), 1);
    ::setenv("OSTREL_CDN_TRACE_URL", geo_.URL("/cdn-cgi/trace").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OSTREL_TRACE_URL");
    ::unsetenv("OSTREL_GEOIP_URL");
    ::unsetenv("OSTREL_CDN_TRACE_URL");
  }

  // dante, tiny and ss, a node nothing answers for, and, when asked, a
  // group of the German nodes.
  std::string Profile(bool country_group) {
    return ProfileHead() + "proxies:\n" + peers_.AllNodes() +
           "  - {name: dead, type: socks, server: 127.0.0.1, port: " + std::to_string(FreeTcpPort()) + "}\n" +
           "groups:\n  - {name: Proxy, type: select, proxies: [DIRECT, dante, tiny, ss, dead]}\n" +
           (country_group ? "  - {name: Germany, type: select, country: DE}\n" : "") + "rules:\n  - MATCH,Proxy\n";
  }

  tree::Tree Regions() { return ReadHomeJSON("regions.json"); }

  // Waits until regions.json has an entry for every name (the background
  // pass after a start or reload has stored them).
  void WaitForEntries(const std::vector<std::string>& names) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      tree::Tree r = Regions();
      bool all = r.is_object();
      for (const auto& n : names) all = all && r.contains(n);
      if (all) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << r.dump();
      std::this_thread::sleep_for(50ms);
    }
  }

  int Reloads() {
    auto c = client::Client::New(home_);
    EXPECT_TRUE(c) << c.error().message;
    tree::Tree events;
    auto r = c->Do(core::Context(), "GET", "/v1/events?limit=1000", nullptr, &events);
    EXPECT_TRUE(r) << r.error().message;
    int n = 0;
    for (const auto& e : events["events"]) n += e.value("kind", "") == "reload" ? 1 : 0;
    return n;
  }

  std::vector<std::string> Members(const std::string& group) {
    auto st = Ostrel({"--json", "status"});
    EXPECT_EQ(st.code, 0) << st.err;
    const tree::Tree status = JSONOf(st.out);
    for (const auto& g : status["groups"]) {
      if (g.value("name", "") == group) return g.value("members", std::vector<std::string>{});
    }
    return {};
  }

  tree::Tree Locate(std::vector<std::string> args) {
    args.insert(args.begin(), {"--json", "node", "locate"});
    auto r = Ostrel(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return JSONOf(r.out);
  }

  LoopbackPeers peers_{dir_.path()};
  GeoServer geo_{dir_.path()};
};

TEST_F(RegionsTest, LocateFillsTheCacheAndCountryGroupsFollow) {
  // The pass after the start finds no location yet: errors only, so
  // nothing moves and nothing reloads.
  geo_.Control(R"({"fail": {"/json": 500, "/geoip": 500, "/cdn-cgi/trace": 500}})");
  WriteProfile(Profile(true));
  StartDaemon();
  StartCore();
  WaitForEntries({"dante", "tiny", "ss", "dead"});
  EXPECT_EQ(Regions()["dante"].value("error", ""), "HTTP 500 Internal Server Error");
  EXPECT_FALSE(Regions()["dante"].contains("country"));
  EXPECT_EQ(Reloads(), 0);
  EXPECT_EQ(Members("Germany"), std::vector<std::string>{"REJECT"});

  // `node locate` fills the cache; two nodes land in Germany, which moves
  // the group's members with one reload.
  geo_.Control(kCountries);
  tree::Tree got = Locate({});
  // The file holds the answer (but for "dead", which the pass after the
  // reload tries again).
  tree::Tree file = Regions();
  for (const char* name : {"dante", "tiny", "ss"}) EXPECT_EQ(got[name], file[name]) << name;
  EXPECT_EQ(got["dante"]["country"], "DE");
  EXPECT_EQ(got["dante"]["city"], "City DE");
  EXPECT_EQ(got["dante"]["area"], "Area DE");
  EXPECT_EQ(got["dante"]["org"], "Loopback Net");
  EXPECT_EQ(got["dante"]["ip"], "127.0.0.2");
  EXPECT_FALSE(got["dante"].contains("error"));
  EXPECT_EQ(got["tiny"]["country"], "JP");
  EXPECT_EQ(got["ss"]["country"], "DE");
  EXPECT_EQ(got["dead"].value("error", ""), "refused");
  EXPECT_EQ(Reloads(), 1);
  EXPECT_EQ(Members("Germany"), (std::vector<std::string>{"dante", "ss"}));

  // tinyproxy's exit moves to Germany: one more reload.
  geo_.Control(R"({"countries": {"127.0.0.2": "DE", "127.0.0.3": "DE", "127.0.0.4": "DE"}})");
  got = Locate({"--name", "tiny", "--force"});
  EXPECT_EQ(got["tiny"]["country"], "DE");
  EXPECT_EQ(Reloads(), 2);
  EXPECT_EQ(Members("Germany"), (std::vector<std::string>{"dante", "tiny", "ss"}));

  // The trace address answers 500 (and so does the geo-IP fallback): the
  // trace lines give the country and the address.
  geo_.Control(R"({"countries": {"127.0.0.2": "DE", "127.0.0.3": "DE", "127.0.0.4": "DE"},
                   "fail": {"/json": 500, "/geoip": 503}})");
  const int lines = geo_.Hits("127.0.0.2", "/cdn-cgi/trace");
  got = Locate({"--name", "dante", "--force"});
  EXPECT_EQ(geo_.Hits("127.0.0.2", "/cdn-cgi/trace"), lines + 1);
  EXPECT_EQ(got["dante"]["country"], "DE");
  EXPECT_EQ(got["dante"]["ip"], "127.0.0.2");
  EXPECT_FALSE(got["dante"].contains("city"));
  EXPECT_EQ(Reloads(), 2);

  // All three fetches through tinyproxy fail: it keeps its country and
  // the time it was found, and gets the reason.
  const tree::Tree before = got["tiny"];
  peers_.tiny.reset();
  got = Locate({"--name", "tiny", "--force"});
  EXPECT_EQ(got["tiny"]["country"], "DE");
  EXPECT_EQ(got["tiny"]["checked_at"], before["checked_at"]);
  EXPECT_EQ(got["tiny"].value("error", ""), "refused");
  EXPECT_EQ(Reloads(), 2);

  // `node regions` reads the same cache; it survives a restart.
  RestartDaemon();
  auto shown = Ostrel({"--json", "node", "regions", "--name", "tiny"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(JSONOf(shown.out), tree::Tree({{"tiny", got["tiny"]}}));
}

TEST_F(RegionsTest, WithoutCountryGroupsNothingReloads) {
  geo_.Control(kCountries);
  WriteProfile(Profile(false));
  StartDaemon();
  StartCore();
  WaitForEntries({"dante", "tiny", "ss", "dead"});
  // The start's pass may have met a slow peer; a forced pass sets the
  // baseline either way.
  tree::Tree got = Locate({"--force"});
  EXPECT_EQ(got["tiny"]["country"], "JP") << got.dump();
  geo_.Control(R"({"countries": {"127.0.0.2": "JP", "127.0.0.3": "DE", "127.0.0.4": "DE"}})");
  got = Locate({"--force"});
  EXPECT_EQ(got["tiny"]["country"], "DE") << got.dump();
  EXPECT_EQ(got["dante"]["country"], "JP") << got.dump();
  EXPECT_EQ(Reloads(), 0);
}

TEST_F(RegionsTest, KillDuringAPassLeavesACacheThatLoads) {
  // Forty nodes through dante, each answer late enough that the pass runs
  // for seconds and the cache is rewritten (once a second) while it runs.
  std::string nodes;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("n" + std::to_string(i));
    nodes += peers_.DanteNode(names.back());
  }
  geo_.Control(R"({"countries": {}, "fail": {"/json": 500, "/geoip": 500, "/cdn-cgi/trace": 500}})");
  WriteProfile(ProfileHead() + "proxies:\n" + nodes + "groups:\n  - {name: Germany, type: select, country: DE}\n" +
               "rules:\n  - MATCH,DIRECT\n");
  StartDaemon();
  StartCore();
  WaitForEntries(names);

  geo_.Control(R"({"countries": {"127.0.0.2": "DE"}, "delay_ms": 500})");
  Proc locate({OSTREL_BIN, "--home", home_, "node", "locate", "--force"}, dir_.path());
  // Killed once some entries, not all, have their country.
  const auto until = std::chrono::steady_clock::now() + 30s;
  int located = 0;
  while (located < 8 && std::chrono::steady_clock::now() < until) {
    located = 0;
    const tree::Tree now = Regions();
    for (const auto& [name, r] : now.items()) located += r.contains("country") ? 1 : 0;
    std::this_thread::sleep_for(5ms);
  }
  KillDaemon();
  ASSERT_GE(located, 8);
  EXPECT_NE(locate.Wait(), 0);

  tree::Tree cache = Regions();
  ASSERT_TRUE(cache.is_object()) << ReadHomeFile("regions.json");
  EXPECT_EQ(cache.size(), names.size());
  int kept = 0;
  for (const auto& [name, r] : cache.items()) kept += r.contains("country") ? 1 : 0;
  EXPECT_GE(kept, 8);
  EXPECT_LT(kept, 40);

  // A new daemon loads it: the located entries are fresh, so the pass its
  // start may set off leaves them as they were.
  StartDaemon();
  auto shown = Ostrel({"--json", "node", "regions"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  tree::Tree loaded = JSONOf(shown.out);
  EXPECT_EQ(loaded.size(), names.size());
  for (const auto& [name, r] : cache.items()) {
    if (r.contains("country")) {
      EXPECT_EQ(loaded[name], r) << name;
    }
  }
}

}  // namespace
}  // namespace ostrel
