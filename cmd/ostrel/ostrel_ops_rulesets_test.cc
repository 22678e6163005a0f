// Rule lists and rule-set downloads end to end: `ostrel rulelist` and
// `ostrel ruleset` against `daemon run`, with nginx serving the lists and
// the geo sets on loopback and curl carried through dante (from 127.0.0.2).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "internal/core/inproc/rulesets.h"
#include "internal/daemon/rules/rulesets.h"

namespace ostrel {
namespace {

using namespace opstest;
namespace prototest = proxycore::prototest;

// Compiles one rule that holds all the suffixes. A compile failure is recorded by EXPECT and gives
// an empty string, so the caller goes on with empty data instead of stopping here.
std::string BinarySet(std::vector<std::string> suffixes) {
  auto bytes = core::inproc::CompileRuleSet({ruleset::SetRule{.domain_suffix = std::move(suffixes)}});
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

// Keeps the nine permission bits only, so a file that just its owner may read and write gives 0600
// with no file type mixed in. A path that stat cannot read gives 0, so a missing file fails a
// comparison with 0600.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// nginx on loopback: /www over http and https (test certificate), /guard/
// only for callers from 127.0.0.2, and an https address that redirects to http.
struct ListServer {
  // Declared ahead of nginx because members are destroyed in reverse order: the directory must
  // outlive the child, whose config, log and certificate lie in it.
  prototest::TempDir dir;
  // Both ports are picked before the constructor body runs, since the config text and the redirect
  // target are built from them.
  int http = FreeTcpPort(), https = FreeTcpPort();
  prototest::Cert cert;
  std::unique_ptr<prototest::Child> nginx;
  // Becomes true only after both ports have answered, so a test must assert it before it uses the
  // server.
  bool ok = false;

  ListServer() {
    const std::string d = dir.path().string();
    cert = prototest::MakeCert(dir);
    fs::create_directories(dir.path() / "www");
    const std::string servers =
        "  server {\n    listen 127.0.0.1:" + std::to_string(http) + ";\n    root " + d + "/www;\n" +
        "    location /guard/ { allow 127.0.0.2; deny all; }\n  }\n" + "  server {\n    listen 127.0.0.1:" +
        std::to_string(https) + " ssl;\n    ssl_certificate " + cert.cert_path + ";\n    ssl_certificate_key " +
        cert.key_path + ";\n    root " + d + "/www;\n    location /down/ { return 302 http://127.0.0.1:" +
        std::to_string(http) + "/lists/surge.list; }\n  }\n";
    const std::string conf = dir.Write("nginx.conf", prototest::NginxConf(d, servers, "master_process off;"));
    // With "daemon off" here and "master_process off" in the config, nginx stays one foreground
    // process, so the child held here is the one that listens.
    nginx = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", conf, "-p", d, "-g", "daemon off;"}, d + "/nginx.log");
    ok = nginx->WaitTcp(http) && nginx->WaitTcp(https);
  }
  // Works while nginx is running, because static files are opened for each request.
  // "lists/surge.list" goes to www/lists/surge.list, and a second Put to the same path stands for
  // a list that changed at its source.
  void Put(const std::string& path, const std::string& data) const {
    fs::create_directories((dir.path() / "www" / path).parent_path());
    WriteAll(dir.path() / "www" / path, data);
  }
  // Requests for the path get a 404 from then on, which is how a test makes an update fail.
  void Drop(const std::string& path) const { fs::remove(dir.path() / "www" / path); }
  std::string Http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http) + "/" + path; }
  std::string Https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https) + "/" + path;
  }
};

// The names curl asks for. The engine hands a name to dante as a name, so
// they stand for "localhost", which dante finds in /etc/hosts.
std::string Names() {
  std::string out;
  for (const char* n : {"a.surge.test", "b.surge.test", "x.clash.test", "plain.test", "y.bin.test", "new.inplace.test",
                        "guarded.test", "www.geo.test"}) {
    // The four spaces matter: callers paste the result right below an indented "hosts:" key in the
    // profile, and another depth would break the YAML.
    out += std::string("    ") + n + ": localhost\n";
  }
  return out;
}

class RuleSetOps : public DaemonTest {
 protected:
  tree::Tree Get(const std::string& path) { return APIGet(path); }
  // Looks at no more than 1000 events, so the number is meant for before-and-after comparison
  // within one test, not as a total.
  int Reloads() {
    int n = 0;
    const tree::Tree events = Get("/v1/events?limit=1000");
    for (const auto& e : events["events"]) n += e.value("kind", "") == "reload" ? 1 : 0;
    return n;
  }
  // Reads the profile on disk, not the running engine, and keeps the order of the file, so a test
  // can check where a command put its line. A profile that does not parse records a failure and
  // gives an empty list.
  std::vector<std::string> Rules() {
    auto prof = tree::ReadYAML(ReadHomeFile("profile.yaml"));
    EXPECT_TRUE(prof);
    std::vector<std::string> out;
    if (prof) {
      for (const auto& r : (*prof)["rules"]) out.push_back(r.get<std::string>());
    }
    return out;
  }
  // Takes the stem from the daemon's own naming function, so the tests hold no copy of that
  // scheme. The extension includes its leading dot, as in ".meta.json".
  fs::path SetFile(const std::string& name, const std::string& ext) const {
    return Home() / "rulesets" / (daemon::rules::RuleSetStem(name) + ext);
  }
};

TEST_F(RuleSetOps, RuleListsOfEveryKindRouteAndUpdate) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  if (!HasProgram("nginx") || !HasProgram("openssl")) GTEST_SKIP() << "nginx or openssl missing";
  EchoServer echo(dir_.path(), {"127.0.0.5"});
  ASSERT_TRUE(echo.ok()) << echo.Log();
  ListServer srv;
  ASSERT_TRUE(srv.ok) << srv.nginx->Log();
  ::setenv("SSL_CERT_FILE", srv.cert.cert_path.c_str(), 1);
  // The USER-AGENT line shares the list with a suffix rule; the add must succeed with it there,
  // and a.surge.test must still match.
  srv.Put("lists/surge.list", "DOMAIN-SUFFIX,surge.test\nUSER-AGENT,x*\n");
  srv.Put("lists/clash.yaml", "payload:\n  - '+.clash.test'\n");
  srv.Put("lists/plain.txt", "plain.test\n");
  srv.Put("lists/bin.srs", BinarySet({"bin.test"}));
  srv.Put("lists/AS64500.json", R"({"version":2,"rules":[{"ip_cidr":["127.0.0.5/32"]}]})");
  srv.Put("guard/guarded.list", "DOMAIN-SUFFIX,guarded.test\n");

  // The DST-PORT rule sends requests for nginx's http port through dante, which opens /guard/ to
  // them. Everything else on the echo server's port falls to MATCH,DIRECT until a list is added.
  WriteProfile(ProfileHead() +
               "dns:\n  hosts:\n    lead.test: 127.0.0.1\n" + Names() +
               "proxies:\n" + peers.DanteNode() +
               "groups:\n  - {name: Proxy, type: select, proxies: [DIRECT, dante]}\n"
               "rules:\n  - SRC-IP-CIDR,192.168.9.9/32,DIRECT\n  - DOMAIN,lead.test,DIRECT\n"
               "  - DST-PORT," + std::to_string(srv.http) + ",dante\n  - MATCH,DIRECT\n");
  StartDaemon();
  StartCore();
  ASSERT_EQ(Curl(echo.URL("/", "lead.test")).out, "127.0.0.1");
  ASSERT_NE(Curl(echo.URL("/", "a.surge.test")).out, "127.0.0.2");

  struct Kind {
    std::string path, name, host, kind;
  } kinds[] = {
      {"lists/surge.list", "surge", "a.surge.test", "surge"},
      {"lists/clash.yaml", "clash", "x.clash.test", "clash"},
      {"lists/plain.txt", "plain", "plain.test", "domains"},
      {"lists/bin.srs", "bin", "y.bin.test", "core binary"},
      {"lists/AS64500.json", "AS64500", "127.0.0.5", "core"},
  };
  // Each host matches just its own list, so a rule from an earlier pass cannot make a later one
  // succeed.
  for (const Kind& k : kinds) {
    const int before = Reloads();
    // "--url -" takes the address from standard input, hence the second argument. The "--via"
    // value becomes the last field of the new line, as in RULE-SET,surge,dante.
    auto add = Ostrel({"--json", "rulelist", "add", "--url", "-", "--via", "dante"}, srv.Http(k.path) + "\n");
    ASSERT_EQ(add.code, 0) << k.path << ": " << add.out << add.err;
    const tree::Tree change = JSONOf(add.out);
    EXPECT_TRUE(change.value("reloaded", false)) << add.out;
    EXPECT_EQ(Reloads(), before + 1) << k.path;
    auto meta = tree::ReadJSON(ReadAll(SetFile(k.name, ".meta.json")));
    ASSERT_TRUE(meta) << k.path;
    EXPECT_EQ(meta->value("kind", ""), k.kind) << k.path;
    // The stored format picks the extension, so the test follows the metadata and does not fix
    // which kinds end up binary.
    const std::string ext = meta->value("format", "") == "binary" ? ".srs" : ".json";
    EXPECT_TRUE(fs::is_regular_file(SetFile(k.name, ext))) << k.path;
    EXPECT_EQ(Mode(SetFile(k.name, ".meta.json")), 0600u) << k.path;
    EXPECT_EQ(Curl(echo.URL("/", k.host)).out, "127.0.0.2") << k.path;
  }
  // The lines sit after the leading zone, the newest first.
  const std::vector<std::string> want = {
      "SRC-IP-CIDR,192.168.9.9/32,DIRECT", "DOMAIN,lead.test,DIRECT", "RULE-SET,AS64500,dante",
      "RULE-SET,bin,dante", "RULE-SET,plain,dante", "RULE-SET,clash,dante", "RULE-SET,surge,dante",
      "DST-PORT," + std::to_string(srv.http) + ",dante", "MATCH,DIRECT"};
  // Surge was added first and so has been pushed down to just above DST-PORT, while AS64500, added
  // fifth, sits directly below DOMAIN,lead.test.
  EXPECT_EQ(Rules(), want);

  // Unchanged: no reload. Changed: no reload either, the engine reads the
  // file again in place.
  int before = Reloads();
  auto same = Ostrel({"--json", "rulelist", "update", "--name", "surge"});
  ASSERT_EQ(same.code, 0) << same.out << same.err;
  EXPECT_FALSE(JSONOf(same.out)[0].value("changed", false)) << same.out;
  EXPECT_NE(Curl(echo.URL("/", "new.inplace.test")).out, "127.0.0.2");
  srv.Put("lists/surge.list", "DOMAIN-SUFFIX,surge.test\nDOMAIN-SUFFIX,inplace.test\n");
  auto changed = Ostrel({"--json", "rulelist", "update", "--name", "surge"});
  ASSERT_EQ(changed.code, 0) << changed.out << changed.err;
  EXPECT_TRUE(JSONOf(changed.out)[0].value("changed", false)) << changed.out;
  // The count was taken ahead of both updates, so this one comparison covers the unchanged and the
  // changed case.
  EXPECT_EQ(Reloads(), before);
  // The watcher may take a moment to read the file again.
  std::string via;
  // There is no pause before the first try, so 50 tries hold 49 pauses, about 4.9 seconds plus the
  // time curl takes.
  for (int i = 0; i < 50 && via != "127.0.0.2"; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    via = Curl(echo.URL("/", "new.inplace.test")).out;
  }
  EXPECT_EQ(via, "127.0.0.2");

  // A failed update keeps the copy in use.
  const std::string stored = ReadAll(SetFile("plain", ".srs")) + ReadAll(SetFile("plain", ".json"));
  srv.Drop("lists/plain.txt");
  auto failed = Ostrel({"--json", "rulelist", "update", "--name", "plain"});
  // The command exits with 0 although the list could not be fetched; the failure is reported in
  // that list's own entry.
  ASSERT_EQ(failed.code, 0) << failed.out << failed.err;
  EXPECT_EQ(JSONOf(failed.out)[0].value("error", ""), "HTTP 404 Not Found") << failed.out;
  // Both extensions are read and joined, so the check holds whichever format the copy was stored
  // in.
  EXPECT_EQ(ReadAll(SetFile("plain", ".srs")) + ReadAll(SetFile("plain", ".json")), stored);
  EXPECT_EQ(Curl(echo.URL("/", "plain.test")).out, "127.0.0.2");

  // Direct, nginx answers 403; through the listener (DST-PORT to dante) it serves.
  auto guarded = Ostrel({"--json", "rulelist", "add", "--url", srv.Http("guard/guarded.list"), "--via", "dante"});
  EXPECT_EQ(guarded.code, 0) << guarded.out << guarded.err;

  // https to http is refused.
  auto down = Ostrel({"--json", "rulelist", "add", "--url", srv.Https("down/x")});
  // The redirect leads to surge.list on the plain http port, which was added without trouble
  // above, so the change of scheme is what gets refused.
  EXPECT_NE(down.code, 0);
  EXPECT_NE(JSONOf(down.err).value("message", "").find("redirected from https to an address that is not https"),
            std::string::npos)
      << down.err;

  // Removal deletes the files and the line.
  auto rm = Ostrel({"--json", "rulelist", "remove", "--name", "surge"});
  ASSERT_EQ(rm.code, 0) << rm.out << rm.err;
  EXPECT_FALSE(fs::exists(SetFile("surge", ".meta.json")));
  EXPECT_FALSE(fs::exists(SetFile("surge", ".srs")) || fs::exists(SetFile("surge", ".json")));
  // With its line gone the name matches no other list and falls through to MATCH,DIRECT.
  EXPECT_NE(Curl(echo.URL("/", "a.surge.test")).out, "127.0.0.2");
}

// Follows geo sets that are named in the rules but not yet on disk: the engine starts without
// them, a background download brings one, and the other never arrives.
TEST_F(RuleSetOps, GeoSetArrivesByTheKickAndMatches) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  if (!HasProgram("nginx") || !HasProgram("openssl")) GTEST_SKIP() << "nginx or openssl missing";
  EchoServer echo(dir_.path());
  ASSERT_TRUE(echo.ok()) << echo.Log();
  ListServer srv;
  ASSERT_TRUE(srv.ok) << srv.nginx->Log();
  // Only this set is put on the server. The request for geosite-other finds no file, which keeps
  // that set waiting to the end of the test.
  srv.Put("geo/geosite-test.srs", BinarySet({"geo.test"}));
  // The geo host answers slowly, so that the wait can be seen.
  DelayForwarder slow(dir_.path(), srv.http, 2500);
  ASSERT_TRUE(slow.ok());
  // The base ends in a slash because the file name is appended as it is: base + "geosite-test.srs"
  // is the address checked in geo.json below. It is in the environment before the daemon starts.
  const std::string base = "http://127.0.0.1:" + std::to_string(slow.port()) + "/geo/";
  ::setenv("OSTREL_GEOSITE_BASE_URL", base.c_str(), 1);
  ::setenv("OSTREL_GEOIP_BASE_URL", base.c_str(), 1);

  WriteProfile(ProfileHead() + "dns:\n  hosts:\n" + Names() + "proxies:\n" + peers.DanteNode() +
               "rules:\n  - GEOSITE,test,dante\n  - GEOSITE,other,dante\n  - MATCH,DIRECT\n");
  StartDaemon();
  StartCore();
  // The checks from here to the curl must run while the first download is still held up by the
  // forwarder; once stored, geosite-test would no longer be pending.
  const tree::Tree st = Get("/v1/status");
  ASSERT_TRUE(st.contains("rule_data")) << st.dump();
  // Array comparison is sensitive to order, and the order expected here is that of the GEOSITE
  // rules in the profile.
  EXPECT_EQ(st["rule_data"]["pending"], tree::Tree::array({"geosite-test", "geosite-other"})) << st.dump();
  EXPECT_NE(Curl(echo.URL("/", "www.geo.test")).out, "127.0.0.2");

  // The kick downloads; the first copy reloads; the other set stays pending.
  // A set leaves the list once stored, and the kick counts as downloading
  // until its reload is done.
  const auto until = std::chrono::steady_clock::now() + 30s;
  tree::Tree data;
  for (;;) {
    data = Get("/v1/status")["rule_data"];
    if (data["pending"] == tree::Tree::array({"geosite-other"}) && !data.value("downloading", false)) break;
    // Ends the loop with a failure after 30 seconds and prints the last state seen, so a download
    // that never finishes cannot hang the test.
    ASSERT_LT(std::chrono::steady_clock::now(), until) << data.dump();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(Curl(echo.URL("/", "www.geo.test")).out, "127.0.0.2");
  // A geo set is stored under a prefixed name, unlike a list the user added, so the prefix has to
  // be there before the stem is taken.
  EXPECT_TRUE(fs::is_regular_file(Home() / "rulesets" / (daemon::rules::RuleSetStem("__ostrel_geo_geosite-test") + ".srs")));
  auto geo = tree::ReadJSON(ReadHomeFile("rulesets/geo.json"));
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->value("geosite-test", ""), base + "geosite-test.srs");

  // A user's dry run for the waiting set says it would reload.
  auto dry = Ostrel({"--json", "ruleset", "update", "--name", "geosite-other", "--dry-run"});
  const tree::Tree answer = JSONOf(dry.out);
  EXPECT_EQ(answer.value("reload", ""), "would_reload") << dry.out << dry.err;
  EXPECT_NE(answer.value("reload_reason", "").find("first copy of geosite-other"), std::string::npos);

  auto list = Ostrel({"--json", "ruleset", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  const tree::Tree sets = JSONOf(list.out)["rule_sets"];
  ASSERT_EQ(sets.size(), 2u) << list.out;
  // The listing puts geosite-other first, the reverse of the pending order above, so index 1 is
  // the set that arrived.
  EXPECT_EQ(sets[1].value("name", ""), "geosite-test");
  EXPECT_EQ(sets[1].value("loaded", ""), "local");
  EXPECT_EQ(sets[1].value("interval", ""), "72h");
  EXPECT_EQ(sets[0].value("loaded", ""), "waiting");
}

}  // namespace
}  // namespace ostrel
