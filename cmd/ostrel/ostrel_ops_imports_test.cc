// Configuration imports end to end: `ostrel profile import-clash` and
// `profile import-surge` against a running `daemon run`, with the engine
// carrying curl through an imported dante node and an imported
// shadowsocks node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "internal/backup/backup.h"

namespace ostrel {
namespace {

using namespace opstest;
using testing::HasSubstr;

// Both tests that look at refusals or dry runs save the text of profile.yaml first and compare it
// byte for byte afterwards, so an answer that looks right but still writes the profile fails.
class ImportsOps : public DaemonTest {
 protected:
  // This computer: rule mode, the main group on DIRECT, no lines.
  std::string Live() const {
    // With the main group on DIRECT the echo server sees curl come from 127.0.0.1. Each imported
    // peer leaves from another loopback address, so the address in the reply tells who carried the
    // request.
    return ProfileHead() +
           "dns:\n  direct: [127.0.0.1]\n"
           "proxies: []\n"
           "groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
           "rules:\n  - MATCH,Proxy\n";
  }

  // A Clash configuration with the two loopback peers among many proxies
  // that are never used, groups of every kind and one thing refused in
  // each part.
  std::string Big(const LoopbackPeers& peers) const {
    // The mode differs from the rule mode of Live() on purpose: the dry run has to report that the
    // setting was kept.
    std::string y = "mode: global\nallow-lan: true\nproxies:\n";
    y += "  - {name: Dante, type: socks5, server: 127.0.0.1, port: " + std::to_string(peers.dante_port) + "}\n";
    y += "  - {name: SS, type: ss, server: 127.0.0.1, port: " + std::to_string(peers.ss_port) +
         ", cipher: " + LoopbackPeers::kSsMethod + ", password: " + LoopbackPeers::kSsPassword + "}\n";
    // The unknown type makes this the one proxy that is dropped, so 403 entries come in as 402:
    // Dante, SS and the 400 fillers.
    y += "  - {name: Broken, type: nosuch, server: 127.0.0.1, port: 1}\n";
    std::string fillers;
    for (int i = 0; i < 400; ++i) {
      const std::string name = "filler-" + std::to_string(i);
      y += "  - {name: " + name + ", type: socks5, server: 127.0.0.1, port: 9, dialer-proxy: Dante}\n";
      // The separator is left out before the first name only, giving "filler-0, filler-1, ..." for
      // the inline lists of Fill and Spread.
      fillers += (i ? ", " : "") + name;
    }
    y += "proxy-groups:\n";
    // Main has to stay the first group and Dante its first member: the real import is expected to
    // answer with exactly that pair as its selection.
    y += "  - {name: Main, type: select, proxies: [Dante, SS]}\n";
    y += "  - {name: Fill, type: url-test, proxies: [" + fillers + "], interval: 3600}\n";
    y += "  - {name: Spread, type: load-balance, proxies: [" + fillers + "], strategy: round-robin}\n";
    y += "  - {name: Back, type: fallback, proxies: [SS, Dante], timeout: 2000}\n";
    // This provider is not imported, so the RULE-SET line that names it has to be dropped with it.
    y += "rule-providers:\n  bin: {type: http, url: 'https://lists.example.com/x.mrs', format: mrs}\n";
    // No listen address is given while allow-lan is on, and the expected refusal names 0.0.0.0.
    y += "listeners:\n  - {name: open, type: mixed, port: " + std::to_string(FreeTcpPort()) + "}\n";
    y += "rules:\n";
    // These 2000 rules and the final MATCH make the expected 2001; the RULE-SET line between them
    // does not count.
    for (int i = 0; i < 2000; ++i) y += "  - DOMAIN,h" + std::to_string(i) + ".example.com,Fill\n";
    y += "  - RULE-SET,bin,REJECT\n  - MATCH,Main\n";
    return y;
  }
};

TEST_F(ImportsOps, ClashImportDryRunThenRealThroughBothPeers) {
  LoopbackPeers peers(dir_.path());
  if (!peers.problem.empty()) GTEST_SKIP() << peers.problem;
  EchoServer echo(dir_.path());
  ASSERT_TRUE(echo.ok()) << echo.Log();
  WriteProfile(Live());
  StartDaemon();
  StartCore();
  ASSERT_EQ(Curl(echo.URL()).out, "127.0.0.1");
  WriteAll(dir_.path() / "big.yaml", Big(peers));
  const std::string saved = ReadHomeFile("profile.yaml");
  const backup::Store points{.folder = Home() / "backups"};

  // A dry run answers everything and saves nothing.
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script (util-linux) is not installed";
  // No --json here, because the checks below read the text answer line by line.
  auto dry = OnTerminal({"profile", "import-clash", "--file", (dir_.path() / "big.yaml").string(), "--dry-run"});
  // Exit code 10 marks a dry run that would have succeeded; the import that is applied answers 0.
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("[dry-run] "));
  EXPECT_THAT(dry.out, HasSubstr("\n402 proxies, 4 groups, 2001 rules\n"));
  EXPECT_THAT(dry.out, HasSubstr("dropped proxy Broken: clash proxy \"Broken\": "));
  EXPECT_THAT(dry.out, HasSubstr("dropped rule RULE-SET,bin,REJECT: rule-provider \"bin\" not imported\n"));
  EXPECT_THAT(dry.out, HasSubstr("dropped listener open: listens on 0.0.0.0:"));
  // Without --override the computer's own mode wins and the answer says how to take the other one.
  EXPECT_THAT(dry.out, HasSubstr("setting mode: kept rule (config has global; --override mode to take it)\n"));
  EXPECT_EQ(ReadHomeFile("profile.yaml"), saved);
  auto none = points.Scan();
  // A failed scan counts as no recovery point too, so the check holds whether or not the backups
  // folder exists yet.
  EXPECT_TRUE(!none || none->points.empty());
  EXPECT_EQ(Curl(echo.URL()).out, "127.0.0.1");

  // The real import saves, reloads and moves the main group to its first line.
  auto real = Ostrel({"--json", "profile", "import-clash", "--file", (dir_.path() / "big.yaml").string()});
  ASSERT_EQ(real.code, 0) << real.out << real.err;
  const tree::Tree r = JSONOf(real.out);
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["reloaded"], true);
  EXPECT_EQ(r["selected"], (tree::Tree{{"group", "Main"}, {"member", "Dante"}}));
  // These are the counts of Live(), which the import replaces: no proxies, the group Proxy and its
  // MATCH rule.
  EXPECT_EQ(r["replaces"], (tree::Tree{{"proxies", 0}, {"groups", 1}, {"rules", 1}}));
  EXPECT_EQ(r["proxies"], 402);
  auto through_dante = Curl(echo.URL());
  ASSERT_EQ(through_dante.code, 0) << through_dante.err;
  EXPECT_EQ(through_dante.out, "127.0.0.2");

  // Moving to SS proves that the second peer came over with a working cipher and password, which
  // the selected Dante line alone would not show.
  auto picked = Ostrel({"group", "select", "--group", "Main", "--member", "SS"});
  ASSERT_EQ(picked.code, 0) << picked.out << picked.err;
  auto through_ss = Curl(echo.URL());
  ASSERT_EQ(through_ss.code, 0) << through_ss.err;
  EXPECT_EQ(through_ss.out, "127.0.0.4");

  // The profile before the import is one recovery point away.
  auto scanned = points.Scan();
  ASSERT_TRUE(scanned) << scanned.error().message;
  // Exactly one point means that neither the dry run nor the group selection above left one.
  ASSERT_EQ(scanned->points.size(), 1u);
  EXPECT_EQ(scanned->points[0].reason, "before Clash import");
  auto before = points.Read(scanned->points[0].id);
  ASSERT_TRUE(before) << before.error().message;
  // The point must hold the old document: its single group is Proxy, not one of the four imported
  // groups.
  ASSERT_EQ(before->document.profile.groups.size(), 1u);
  EXPECT_EQ(before->document.profile.groups[0].name, "Proxy");
  EXPECT_EQ(r["backup_id"], scanned->points[0].id);
}

TEST_F(ImportsOps, RefusalsAnswerTheirCodes) {
  WriteProfile(Live());
  // The engine is not started in this test, as only answers, exit codes and the saved file are
  // compared.
  StartDaemon();
  const std::string saved = ReadHomeFile("profile.yaml");
  // A small valid Clash file, so that the first case can fail only on its --override key; the
  // third case feeds the same file to the Surge reader.
  WriteAll(dir_.path() / "c.yaml", "proxy-groups: [{name: A, type: select, proxies: [DIRECT]}]\n");
  WriteAll(dir_.path() / "empty.yaml", "mode: rule\n");
  WriteAll(dir_.path() / "s.conf", "[Proxy]\nhk = socks5, 127.0.0.1, 1080\n[Rule]\nFINAL,hk\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error, message;
  };
  for (const Case& c : std::vector<Case>{
           // The front end knows the keys too; the service's own refusal is the slice test's.
           {{"profile", "import-clash", "--file", "c.yaml", "--override", "mode,port"}, 2, "bad_request",
            "--override \"port\": want mode, test_url, dns.direct, dns.hosts, dns.policy, fake_ip_filter, listeners"},
           {{"profile", "import-clash", "--file", "empty.yaml"}, 5, "invalid",
            "clash config has no proxies or proxy-groups"},
           // YAML reads as a Surge proxy line without "=".
           {{"profile", "import-surge", "--file", "c.yaml"}, 5, "invalid", "line 1: expected name = value"},
           {{"profile", "import-clash", "--file", "missing.yaml"}, 3, "not_found", ""},
       }) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // File names in the table are relative and get the test folder in front here, since it is
    // known only at run time. "c.yaml" becomes a full path, while "mode,port" has neither ending
    // and stays as it is.
    for (auto& a : args) {
      if (a.ends_with(".yaml") || a.ends_with(".conf")) a = (dir_.path() / a).string();
    }
    // Index 1 is the subcommand and index 3 the file, so a failure is labelled for example
    // "import-clash empty.yaml".
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    auto ran = Ostrel(args);
    EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
    // The error object is taken from stderr if that starts with a brace, otherwise from stdout.
    const tree::Tree e = JSONOf(ran.err.starts_with("{") ? ran.err : ran.out);
    EXPECT_EQ(e["error"], c.error);
    // An empty expected message matches any text, so the missing file is judged by its code and
    // error name only.
    EXPECT_THAT(e["message"].get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(ReadHomeFile("profile.yaml"), saved);
  }
  // The Surge import's dry run through the program.
  auto dry = Ostrel({"--json", "profile", "import-surge", "--file", (dir_.path() / "s.conf").string(), "--dry-run",
                     "--override", "mode"});
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  const tree::Tree d = JSONOf(dry.out);
  EXPECT_EQ(d["dry_run"], true);
  // s.conf holds the proxy hk and no group section, and its FINAL line is the one rule, aimed
  // straight at the proxy.
  EXPECT_EQ(d["proxies"], 1);
  EXPECT_EQ(d["groups"], 0);
  EXPECT_EQ(d["rules"], 1);
  EXPECT_EQ(ReadHomeFile("profile.yaml"), saved);
}

TEST_F(ImportsOps, OverrideTakesEveryPieceOfACommaList) {
  WriteProfile(Live());
  StartDaemon();
  WriteAll(dir_.path() / "g.yaml", "mode: global\nproxy-groups: [{name: A, type: select, proxies: [DIRECT]}]\n");
  // The list splits into " listeners", an empty piece and " mode ". Spaces must be trimmed and the
  // empty piece passed over, or mode, which comes last, is not taken.
  auto ran = Ostrel({"--json", "profile", "import-clash", "--file", (dir_.path() / "g.yaml").string(), "--override",
                     " listeners,, mode ", "--dry-run"});
  ASSERT_EQ(ran.code, 10) << ran.out << ran.err;
  const tree::Tree answer = JSONOf(ran.out);
  // Starting from false makes the test fail as well when the answer has no entry for mode at all.
  bool took_mode = false;
  for (const tree::Tree& s : answer["settings"]) {
    if (s["key"] == "mode") took_mode = s["overridden"] == true && s["imported"] == "global";
  }
  EXPECT_TRUE(took_mode) << ran.out;
}

}  // namespace
}  // namespace ostrel
