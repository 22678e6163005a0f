// Subscriptions end to end: `ostrel sub add`, `sub list` and `sub remove`
// against `daemon run` on a temporary data folder, downloading from nginx
// and a python3 server on loopback, with traffic through ss-server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "cmd/ostrel/subs_fixture_test.h"

namespace ostrel::opstest {
namespace {

namespace sf = subsfixture;

// Rides in the path and the query of the subscription's address.
constexpr const char* kToken = "airportT0kenXYZ0123456789";

class SubAddOps : public DaemonTest {
 protected:
  // The starter profile the daemon writes, on free ports, without its rule
  // for 127.0.0.0/8, so that the echo server on loopback stands for a site
  // out there.
  void StartOnStarter() {
    StartDaemon();
    PinPorts();
    StopDaemon();
    std::string p = ReadHomeFile("profile.yaml");
    const std::string loopback = "IP-CIDR,127.0.0.0/8,DIRECT";
    const auto at = p.find(loopback);
    ASSERT_NE(at, std::string::npos) << p;
    const auto line = p.rfind('\n', at) + 1;
    p.erase(line, p.find('\n', at) + 1 - line);
    WriteProfile(p);
    StartDaemon();
  }

  tree::Tree Get(const std::string& path) { return APIGet(path); }

  fs::path Cache(const std::string& name) const {
    return Home() / "subscriptions" / (daemon::SafeName(name) + ".yaml");
  }

  // Every file of the data folder but the profile, which keeps the address.
  std::string FilesButProfile() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(Home())) {
      if (e.is_regular_file() && e.path().filename() != "profile.yaml") all += ReadAll(e.path());
    }
    return all;
  }
};

TEST_F(SubAddOps, StarterProfileTakesASubscription) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  sf::SubServers srv(dir_.path() / "srv");
  if (!srv.problem.empty()) GTEST_SKIP() << srv.problem;
  EchoServer echo(dir_.path());
  ASSERT_TRUE(echo.ok()) << echo.Log();
  srv.Put(std::string(kToken) + ".yaml",
          sf::ClashDoc({sf::SsProxy("HK 01", peers.ss_port, LoopbackPeers::kSsMethod, LoopbackPeers::kSsPassword),
                        sf::SocksProxy("US 01", peers.dante_port)}));
  const std::string url = srv.Sub(std::string(kToken) + ".yaml") + "?token=" + kToken;

  StartOnStarter();
  StartCore();
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.1");

  // No address: a usage error.
  auto none = Ostrel({"sub", "add", "--name", "airport", "--group", "Proxy"});
  EXPECT_EQ(none.code, 2) << none.out << none.err;

  // A dry run downloads nothing and writes no cache.
  auto dry = Ostrel({"sub", "add", "--name", "airport", "--url", "-", "--group", "Proxy", "--dry-run"}, url + "\n");
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_EQ(srv.Hits(kToken), 0);
  EXPECT_FALSE(fs::exists(Cache("airport")));

  auto added = Ostrel({"--json", "sub", "add", "--name", "airport", "--url", "-", "--group", "Proxy"}, url + "\n");
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  const tree::Tree a = JSONOf(added.out);
  EXPECT_EQ(a["summary"], "subscription airport added with 2 node(s); Proxy now uses HK 01");
  EXPECT_EQ(a["summary_code"], "sub.added_nodes");
  EXPECT_EQ(a["selected"]["member"], "HK 01");
  EXPECT_EQ(a["reloaded"], true);
  EXPECT_EQ(srv.Hits(kToken), 1);
  EXPECT_TRUE(fs::exists(Cache("airport")));

  // The list: nodes, data used of the total, the expiry with its days and
  // the provider's interval.
  if (HasProgram("script")) {
    // Standard output a terminal: the text layout.
    auto list = RunProgram(
        {"script", "-qec", std::string(OSTREL_BIN) + " --home " + home_ + " sub list", "/dev/null"}, dir_.path());
    ASSERT_EQ(list.code, 0) << list.out;
    EXPECT_NE(list.out.find("airport"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("2 nodes"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" used"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("expires 2100-01-01 ("), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" days)"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("every 6h"), std::string::npos) << list.out;
  }
  auto json = Ostrel({"--json", "sub", "list"});
  ASSERT_EQ(json.code, 0) << json.err;
  const tree::Tree l = JSONOf(json.out);
  ASSERT_TRUE(l.is_array() && l.size() == 1) << json.out;
  EXPECT_EQ(l[0]["nodes"], 2);
  EXPECT_EQ(l[0]["interval"], "6h0m0s");
  EXPECT_EQ(l[0]["usage"]["used"], 4294967296);
  EXPECT_EQ(l[0]["usage"]["total"], 107374182400);
  EXPECT_GT(l[0]["usage"].value("days_left", 0), 1000);
  EXPECT_EQ(json.out.find(kToken), std::string::npos) << json.out;

  // The main group left DIRECT for the first new line: ss-server.
  auto through = Curl(echo.URL());
  ASSERT_EQ(through.code, 0) << through.err;
  EXPECT_EQ(through.out, "127.0.0.4");
  EXPECT_EQ(ReadHomeJSON("state.json")["selected"]["Proxy"], "HK 01");
}

// Failures of each code and a success: the token is in no answer, event,
// log line, state.json or cache file.
TEST_F(SubAddOps, TheTokenStaysOutOfEverything) {
  sf::SubServers srv(dir_.path() / "srv");
  if (!srv.problem.empty()) GTEST_SKIP() << srv.problem;
  const std::string tok = kToken;
  srv.Put(tok + ".txt", sf::LinkList({sf::SsLink("SG 01", 8390, "aes-256-gcm", "pw-sg")}));
  srv.Put("guard-" + tok + ".txt", sf::LinkList({sf::SsLink("G 01", 8391, "aes-256-gcm", "pw-g")}));
  StartDaemon();
  PinPorts();

  const std::string q = "/" + tok + "?token=" + tok;
  struct Case {
    const char* name;
    std::string url;
    std::string reason;
  } cases[] = {
      {"refused with 403", srv.Py("/guarded/guard-" + tok + ".txt") + q, "sub.http"},
      {"a 204", srv.Py("/status/204") + q, "sub.http"},
      {"nothing listens", "http://127.0.0.1:9" + q, "sub.network"},
      {"an HTML page", srv.Py("/html") + q, "sub.format"},
  };
  std::string seen;
  for (const auto& c : cases) {
    auto r = Ostrel({"--json", "sub", "add", "--name", "bad", "--url", c.url});
    EXPECT_EQ(r.code, 6) << c.name << ": " << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.reason), std::string::npos) << c.name << ": " << r.out << r.err;
    auto text = Ostrel({"sub", "add", "--name", "bad", "--url", c.url});
    EXPECT_EQ(text.code, 6) << c.name;
    seen += r.out + r.err + text.out + text.err;
  }
  auto ok = Ostrel({"sub", "add", "--name", "good", "--url", srv.Plain(tok + ".txt") + q});
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  seen += ok.out + ok.err;
  for (const auto& args : {std::vector<std::string>{"sub", "list"}, std::vector<std::string>{"--json", "sub", "list"}}) {
    auto r = Ostrel(args);
    ASSERT_EQ(r.code, 0) << r.err;
    seen += r.out + r.err;
  }
  seen += Get("/v1/subscriptions").dump() + Get("/v1/subscriptions?secrets=yes").dump();
  seen += Get("/v1/events").dump() + Get("/v1/logs").dump() + Get("/v1/status").dump();
  EXPECT_EQ(seen.find(kToken), std::string::npos) << seen;
  // Asked for, the address is there.
  EXPECT_NE(Get("/v1/subscriptions?secrets=true").dump().find(kToken), std::string::npos);

  StopDaemon();
  EXPECT_EQ(daemon_->err().find(kToken), std::string::npos);
  EXPECT_TRUE(fs::exists(Cache("good")));
  EXPECT_FALSE(fs::exists(Cache("bad")));
  EXPECT_EQ(FilesButProfile().find(kToken), std::string::npos);
}

TEST_F(SubAddOps, RemoveTakesTheCacheAndTheLineSource) {
  sf::SubServers srv(dir_.path() / "srv");
  if (!srv.problem.empty()) GTEST_SKIP() << srv.problem;
  srv.Put("a.txt", sf::LinkList({sf::SsLink("A 01", 8390, "aes-256-gcm", "pw-a")}));
  StartDaemon();
  PinPorts();
  auto added = Ostrel({"sub", "add", "--name", "airport", "--url", srv.Plain("a.txt"), "--group", "Proxy"});
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  auto use = Ostrel({"sub", "use", "--name", "airport"});
  ASSERT_EQ(use.code, 0) << use.out << use.err;
  ASSERT_NE(ReadHomeFile("profile.yaml").find("subscription:airport"), std::string::npos)
      << ReadHomeFile("profile.yaml");

  auto dry = Ostrel({"sub", "remove", "--name", "airport", "--dry-run"});
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_TRUE(fs::exists(Cache("airport")));

  auto removed = Ostrel({"--json", "sub", "remove", "--name", "airport"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(JSONOf(removed.out)["summary"], "removed subscription(s) airport");
  EXPECT_FALSE(fs::exists(Cache("airport")));
  const std::string profile = ReadHomeFile("profile.yaml");
  EXPECT_EQ(profile.find("lines_from"), std::string::npos) << profile;
  EXPECT_EQ(profile.find("airport"), std::string::npos) << profile;

  auto again = Ostrel({"sub", "remove", "--name", "airport"});
  EXPECT_EQ(again.code, 3) << again.out << again.err;
  auto quiet = Ostrel({"sub", "remove", "--name", "nope", "--if-exists"});
  EXPECT_EQ(quiet.code, 0) << quiet.out << quiet.err;
}

}  // namespace
}  // namespace ostrel::opstest
