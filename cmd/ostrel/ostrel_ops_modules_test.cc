// Rule modules end to end: `ostrel module` against `daemon run`, with
// nginx serving the modules over https (a test CA handed to the service).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;
namespace prototest = proxycore::prototest;

// nginx on loopback over https: /m/ the modules, /hop/N a chain of N
// redirects, /down/ a redirect to http, /big a body over 1 MiB.
struct ModuleServer {
  prototest::TempDir dir;
  // Both ports are chosen before the configuration is written, because the redirect targets
  // contain them as plain text.
  int http = FreeTcpPort(), https = FreeTcpPort();
  prototest::Cert cert;
  std::unique_ptr<prototest::Child> nginx;
  bool ok = false;

  ModuleServer() {
    const std::string d = dir.path().string();
    cert = prototest::MakeCert(dir);
    fs::create_directories(dir.path() / "www" / "m");
    std::string hops;
    // hop/1 points at the module and each later hop at the one before it, so hop/N costs N
    // redirects: hop/4 goes through 3, 2 and 1 to m/ads.yaml and is followed, hop/5 needs one more
    // and is refused.
    for (int n = 1; n <= 5; ++n) {
      hops += "    location = /hop/" + std::to_string(n) + " { return 302 " +
              (n == 1 ? Https("m/ads.yaml") : Https("hop/" + std::to_string(n - 1))) + "; }\n";
    }
    // Both servers share one root, so m/ads.yaml can also be fetched over plain http. The http
    // cases are therefore refused for their scheme and not for a missing file.
    const std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(http) + ";\n    root " + d +
                                "/www;\n  }\n  server {\n    listen 127.0.0.1:" + std::to_string(https) +
                                " ssl;\n    ssl_certificate " + cert.cert_path + ";\n    ssl_certificate_key " +
                                cert.key_path + ";\n    root " + d + "/www;\n" + hops +
                                "    location /down/ { return 302 http://127.0.0.1:" + std::to_string(http) +
                                "/m/ads.yaml; }\n  }\n";
    const std::string conf = dir.Write("nginx.conf", prototest::NginxConf(d, servers, "master_process off;"));
    // "daemon off" keeps nginx in the foreground, so the Child holds the server process itself and
    // not a launcher that forks and exits.
    nginx = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", conf, "-p", d, "-g", "daemon off;"}, d + "/nginx.log");
    ok = nginx->WaitTcp(http) && nginx->WaitTcp(https);
  }
  // The path is relative to the web root. Writing to the same path again replaces what the server
  // hands out, which is how the test plays an edit upstream.
  void Put(const std::string& path, const std::string& data) const { WriteAll(dir.path() / "www" / path, data); }
  std::string Https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https) + "/" + path;
  }
};

// The text ends in a newline at list level, so appending another "  - ..." line gives a valid
// third rule.
constexpr std::string_view kAds = R"(name: Ads
rules:
  - DOMAIN-SUFFIX,ads.test,REJECT
  - DOMAIN-KEYWORD,tracker,PROXY
)";

class ModuleOps : public DaemonTest {};

TEST_F(ModuleOps, AddApplyUpdateReorderDisableRemoveAcrossRestarts) {
  if (!HasProgram("nginx") || !HasProgram("openssl")) GTEST_SKIP() << "nginx or openssl missing";
  ModuleServer srv;
  ASSERT_TRUE(srv.ok) << srv.nginx->Log();
  ::setenv("SSL_CERT_FILE", srv.cert.cert_path.c_str(), 1);
  srv.Put("m/ads.yaml", std::string(kAds));
  // The padding is one long YAML comment of 1,048,576 characters after a valid module, so only the
  // size can be the reason for the refusal.
  srv.Put("m/big.yaml", "name: big\nrules:\n  - DOMAIN,a.test,DIRECT\n" + std::string((1 << 20), '#'));
  // The profile sends ads.test to DIRECT while the module rejects it, so the policy given for one
  // host tells which of the two decided.
  WriteProfile(ProfileHead() +
               "proxies:\n  - {name: hk, type: socks, server: 127.0.0.1, port: 1081}\n"
               "groups:\n  - {name: Proxy, type: select, proxies: [hk, DIRECT]}\n"
               "rules:\n  - DOMAIN-SUFFIX,ads.test,DIRECT\n  - MATCH,Proxy\n");
  // The daemon starts after SSL_CERT_FILE is set so that it inherits the variable; otherwise it
  // could not verify the test certificate.
  StartDaemon();

  // Refusals store nothing.
  struct Refusal {
    std::string url, text;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {srv.Https("hop/5"), "too many redirects"},
           {srv.Https("down/"), "not https"},
           {srv.Https("m/big.yaml"), "the module is larger than 1 MB"},
           {"http://127.0.0.1:" + std::to_string(srv.http) + "/m/ads.yaml", "not an https address"},
       }) {
    auto got = Ostrel({"module", "add", "--url", r.url});
    EXPECT_NE(got.code, 0) << r.url << got.out;
    // Both output streams are searched, so the check does not depend on which one carries the
    // message.
    EXPECT_NE((got.err + got.out).find(r.text), std::string::npos) << r.url << ": " << got.err << got.out;
  }
  EXPECT_FALSE(fs::exists(Home() / "modules"));

  // Four redirects are followed.
  auto add = Ostrel({"--json", "module", "add", "--url", srv.Https("hop/4"), "--interval", "1d"});
  ASSERT_EQ(add.code, 0) << add.err;
  // Without --yes, add only prepares a preview; the module takes effect when apply is given this
  // id.
  const std::string id = JSONOf(add.out).value("preview_id", "");
  ASSERT_EQ(id.substr(0, 2), "a-") << add.out;
  auto applied = Ostrel({"--json", "module", "apply", "--preview", id});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(JSONOf(applied.out).value("summary", ""), "module Ads added (2 rules)") << applied.out;
  // x.ads.test matches a suffix rule in the module and in the profile. REJECT from the layer
  // module:Ads shows that module rules are tried first.
  auto ex = JSONOf(Ostrel({"--json", "route", "explain", "--host", "x.ads.test"}).out);
  EXPECT_EQ(ex.value("policy", ""), "REJECT") << ex.dump();
  EXPECT_EQ(ex.value("layer", ""), "module:Ads") << ex.dump();

  // An edit upstream, found by the check, applied by its "u-" id.
  srv.Put("m/ads.yaml", std::string(kAds) + "  - DOMAIN,new.test,DIRECT\n");
  auto dry = Ostrel({"--json", "module", "update", "--name", "Ads", "--dry-run"});
  ASSERT_EQ(dry.code, 10) << "a dry run exits 10\n" << dry.err << dry.out;
  EXPECT_EQ(JSONOf(dry.out)["preview"]["rules_added"], tree::Tree::array({"DOMAIN,new.test,DIRECT"})) << dry.out;
  // The dry run reports the difference but leaves no preview behind, so the check is run again
  // without --dry-run to get an id that can be applied.
  EXPECT_EQ(Ostrel({"module", "apply", "--preview", JSONOf(dry.out)["preview"].value("preview_id", "")}).code, 3)
      << "a dry check kept nothing to apply";
  auto check = Ostrel({"--json", "module", "update", "--name", "Ads"});
  ASSERT_EQ(check.code, 0) << check.err;
  const std::string uid = JSONOf(check.out).value("preview_id", "");
  ASSERT_EQ(uid.substr(0, 2), "u-") << check.out;
  // The restart falls between check and apply, so the pending update has to outlive the process
  // that found it.
  RestartDaemon();
  auto upd = Ostrel({"--json", "module", "apply", "--preview", uid});
  ASSERT_EQ(upd.code, 0) << upd.err;
  EXPECT_EQ(JSONOf(upd.out).value("summary", ""), "module Ads updated (3 rules)") << upd.out;

  // A second module, reordered first; the first turned off; all through a restart.
  auto second = Ostrel({"module", "add", "--file", "-", "--yes"}, "name: Local\nrules: [\"DOMAIN,l.test,DIRECT\"]\n");
  ASSERT_EQ(second.code, 0) << second.err;
  // Positions count from 0. Local was added after Ads, so without this step it would be listed
  // second.
  ASSERT_EQ(Ostrel({"module", "set", "--name", "Local", "--position", "0"}).code, 0);
  ASSERT_EQ(Ostrel({"module", "disable", "--name", "Ads"}).code, 0);
  RestartDaemon();
  auto list = Ostrel({"--json", "module", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  tree::Tree mods = JSONOf(list.out)["modules"];
  ASSERT_EQ(mods.size(), 2u) << list.out;
  EXPECT_EQ(mods[0]["name"], "Local");
  EXPECT_EQ(mods[0]["source"], "text");
  EXPECT_EQ(mods[1]["name"], "Ads");
  EXPECT_EQ(mods[1]["enabled"], false);
  EXPECT_EQ(mods[1]["interval"], "1d");
  // Turning a module off keeps its content: the two original rules and the one from the update are
  // still listed.
  EXPECT_EQ(mods[1]["rules"].size(), 3u);
  ex = JSONOf(Ostrel({"--json", "route", "explain", "--host", "x.ads.test"}).out);
  // With Ads off, the remaining module names only l.test, so the host falls through to the
  // profile's own DIRECT rule.
  EXPECT_EQ(ex.value("policy", ""), "DIRECT") << ex.dump();

  ASSERT_EQ(Ostrel({"module", "remove", "--name", "Ads"}).code, 0);
  // The list is read after another restart, so it shows the stored state and not just what the old
  // process remembered.
  RestartDaemon();
  mods = JSONOf(Ostrel({"--json", "module", "list"}).out)["modules"];
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0]["name"], "Local");
}

}  // namespace
}  // namespace ostrel
