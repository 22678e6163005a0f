// The compiler frame: document skeleton, options, rule-set bookkeeping,
// warnings and the listen-address splitter.

#include "internal/compile/compile.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "internal/compile/nodes.h"
#include "internal/compile/testutil.h"

namespace ostrel::compile {
namespace {

using testutil::CompileError;
using testutil::JSON;
using testutil::Linux;
using testutil::MustCompile;
using testutil::Plain;
using testutil::Tagged;
using tree::Tree;

// The smallest profile used here, with no nodes, groups or rules, so a compile of it shows the
// frame itself plus whatever the options add.
constexpr std::string_view kEmpty = "mode: rule\n";

// Pins down the document that every other profile builds on. Optional sections must be left out
// entirely, not written empty: Run adds "endpoints" and "experimental" only once they hold
// something.
TEST(CoreConfigTest, EmptyProfile) {
  Result r = MustCompile(kEmpty);
  const Tree& c = r.config;
  // DIRECT is added to every document after the nodes and groups. REJECT is missing because no
  // group lists it as a member.
  EXPECT_EQ(Plain(c["outbounds"]), JSON(R"([{"type":"direct","tag":"DIRECT"}])"));
  EXPECT_FALSE(c.contains("endpoints"));
  EXPECT_FALSE(c.contains("experimental"));
  EXPECT_EQ(Plain(c["log"]), JSON(R"({"level":"warn","timestamp":true})"));
  EXPECT_EQ(Plain(c["route"]["rules"]), JSON(R"([{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"}])"));
  EXPECT_EQ(c["route"]["final"], "DIRECT");
  EXPECT_FALSE(c["route"].contains("find_process"));
  EXPECT_FALSE(c["route"].contains("find_neighbor"));
  EXPECT_FALSE(c["route"].contains("rule_set"));
  // One entry per route rule. Both rules come from the compiler and not from the profile, so each
  // has origin -1.
  EXPECT_EQ(r.rule_origin, (std::vector<int>{-1, -1}));
  // Without sub-rule tables the layers stay empty instead of holding one empty string per rule.
  EXPECT_TRUE(r.rule_layer.empty());
  EXPECT_TRUE(r.warnings.empty());
}

// The "experimental" object has two independent sources, the controller address and the cache
// file. Each is set alone here, so the exact comparison also shows that neither brings in the
// other's key.
TEST(CoreConfigTest, Experimental) {
  CoreConfigOptions o = Linux();
  o.controller_address = "127.0.0.1:9090";
  Result controller = MustCompile(kEmpty, o);
  EXPECT_EQ(Plain(controller.config["experimental"]),
            JSON(R"({"clash_api":{"external_controller":"127.0.0.1:9090","secret":""}})"));
  // With TUN off and no process rule, the controller alone turns this on: Run writes it into the
  // route after the route section is finished.
  EXPECT_EQ(controller.config["route"]["find_process"], true);

  o = Linux();
  o.cache_file = "/d/cache.db";
  EXPECT_EQ(Plain(MustCompile(kEmpty, o).config["experimental"]),
            JSON(R"({"cache_file":{"enabled":true,"path":"/d/cache.db"}})"));
  // Fake IP in use: TUN on, rule mode, fake_ip unset.
  EXPECT_EQ(Plain(MustCompile("mode: rule\ntun: true\n", o).config["experimental"]),
            JSON(R"({"cache_file":{"enabled":true,"path":"/d/cache.db","store_fakeip":true}})"));
  // TUN alone is not enough for the stored fake addresses: with fake_ip switched off the cache
  // file stays but loses that key.
  EXPECT_FALSE(MustCompile("mode: rule\ntun: true\nfake_ip: false\n", o)
                   .config["experimental"]["cache_file"]
                   .contains("store_fakeip"));
}

// A compile given the answers of earlier ones checks again every node whose
// objects changed and every node refused before for a reason outside its
// objects, and no other.
TEST(CoreConfigTest, NodeChecksServeOnlyUnchangedAnswers) {
  // Atomic because the check runs on the worker threads as well as on the calling one. The 301
  // nodes divided by 128 per thread allow two threads, given two usable cores.
  std::atomic<int> calls{0};
  // Replaces the process-wide hook from which CheckNodes makes its check. The factory runs at most
  // once per compile and its one check is shared by the threads, so the check must tolerate
  // parallel calls.
  NewOutboundCheck() = [&calls] {
    return OutboundCheck([&calls](const NodeObjects& o) -> failure::Status {
      ++calls;
      // The last outbound is the one that reaches the server; it is also where Run puts a chain's
      // detour.
      const std::string server = o.outbounds.back().value("server", "");
      // The two refusals differ only in their code. CheckNodes keeps passes and refusals coded
      // kInvalid; this one has no such code, so the node is checked again by the next compile,
      // even when its record is unchanged.
      if (server == "bad.test") return failure::Fail("refused here");
      if (server == "odd.test") return failure::Fail("does not decode", failure::kInvalid);
      return {};
    });
  };
  // Declared after `calls`, so it is destroyed first: the hook, which refers to that counter, is
  // gone before the counter is. Later tests then find no hook, even if an assertion ends this one
  // early.
  struct Restore {
    ~Restore() { NewOutboundCheck() = nullptr; }
  } restore;
  // Enough nodes for the checks to spread over more than one thread.
  constexpr int kNodes = 300;
  // Builds the profile text with node n<i> at n<i>.test:1080, except where a map overrides the
  // server or port of that index. Any node not overridden has the same record in every step, which
  // is what lets its answer be reused.
  auto yaml = [](const std::map<int, std::string>& server, const std::map<int, int>& port) {
    std::string y = "mode: rule\nproxies:\n";
    for (int i = 0; i < kNodes; ++i) {
      const std::string host = server.contains(i) ? server.at(i) : "n" + std::to_string(i) + ".test";
      y += "    - {name: n" + std::to_string(i) + ", type: socks, server: " + host +
           ", port: " + std::to_string(port.contains(i) ? port.at(i) : 1080) + "}\n";
    }
    // A node whose objects come with a warning.
    y += "    - {name: odd-hello, type: trojan, server: t.test, port: 443, password: p, "
         "tls: {enabled: true, fingerprint: nosuchbrowser}}\n";
    return y;
  };
  // One memo for all the steps, so each expected count depends on the steps before it and their
  // order matters.
  auto memo = std::make_shared<NodeChecks>();
  // The counts follow what the previous step left in the memo. In step three n7 and n250 differ,
  // giving 2; n250's pass is kept but n7's refusal is not, so step four gives 1. The kInvalid
  // refusal of step five is kept, so step six gives 0. The last step gives 1 although n7 is back
  // to its first record, because each compile replaces the memo with its own answers and the
  // earlier pass is gone.
  struct Step {
    std::string what;
    std::map<int, std::string> server;
    std::map<int, int> port;
    int checks;  // nodes checked by this compile
    // Empty when n7 is expected to pass and come out as a socks outbound.
    std::string n7_refusal;
  } steps[] = {
      {"first compile", {}, {}, kNodes + 1, ""},
      {"same nodes", {}, {}, 0, ""},
      {"n7 moved to a refused server, n250 to another port", {{7, "bad.test"}}, {{250, 1081}}, 2, "refused here"},
      {"a refusal from outside the objects is not remembered", {{7, "bad.test"}}, {{250, 1081}}, 1, "refused here"},
      {"n7 moved to a server its objects cannot hold", {{7, "odd.test"}}, {{250, 1081}}, 1, "does not decode"},
      {"a refusal of the objects is remembered", {{7, "odd.test"}}, {{250, 1081}}, 0, "does not decode"},
      {"n7 back", {}, {{250, 1081}}, 1, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    CoreConfigOptions o = Linux();
    o.node_checks = memo;
    // Must be reset in each step: the comparison compile below has no memo but still goes through
    // the hook, and adds 301 calls after the count has been read.
    calls = 0;
    Result r = MustCompile(yaml(step.server, step.port), o);
    EXPECT_EQ(calls.load(), step.checks);
    const bool refused = !step.n7_refusal.empty();
    const std::string warning =
        "node \"n7\": the engine cannot run it: " + step.n7_refusal + "; it refuses connections";
    EXPECT_EQ(std::find(r.warnings.begin(), r.warnings.end(), warning) != r.warnings.end(), refused);
    // A refused node keeps its name but becomes a block outbound, so it is found under the same
    // tag either way.
    EXPECT_EQ(Tagged(r.config["outbounds"], "n7")["type"], refused ? "block" : "socks");
    // A changed record must yield new objects; a stale answer matched by name alone would be
    // caught here.
    EXPECT_EQ(Tagged(r.config["outbounds"], "n250")["server_port"], step.port.contains(250) ? 1081 : 1080);
    // Answered or checked, the nodes come out as a compile without the
    // answers lays them out, warnings included.
    Result fresh = MustCompile(yaml(step.server, step.port));
    EXPECT_EQ(r.config, fresh.config);
    EXPECT_EQ(r.warnings, fresh.warnings);
    // This warning arises while the node's objects are built, not in the check. The memo holds
    // just the record and the refusal, so Run has to build the objects of an answered node again
    // or the warning would vanish from the second compile on.
    EXPECT_NE(std::find(r.warnings.begin(), r.warnings.end(),
                        "node \"odd-hello\": uTLS fingerprint \"nosuchbrowser\" is unknown; using chrome"),
              r.warnings.end());
  }
  // Without them every node is checked each time.
  calls = 0;
  // The memo still holds answers at this point, but these options do not carry it, so they cannot
  // be used.
  MustCompile(yaml({}, {}));
  EXPECT_EQ(calls.load(), kNodes + 1);
}

// A damaged cached node (no port, a port past 65535, no server) stands in
// as a block outbound even without the engine's check, so the document
// still starts; the other nodes stay as they are.
TEST(CoreConfigTest, NodesTheEngineWouldRefuseStandIn) {
  // With a hook left over from another test, the refusals below could come from it instead of from
  // the compiler's own test of the server address.
  ASSERT_FALSE(NewOutboundCheck());
  // The profile is resolved while still valid and damaged afterwards, so the bad values reach the
  // compiler without passing the profile parser. Index 0 stays intact as the control.
  profile::Resolved r = testutil::ResolveYAML(
      "mode: rule\nproxies:\n"
      "  - {name: good, type: socks, server: a.test, port: 1080}\n"
      "  - {name: cut, type: socks, server: b.test, port: 1080}\n"
      "  - {name: far, type: socks, server: c.test, port: 1080}\n"
      "  - {name: nowhere, type: socks, server: d.test, port: 1080}\n"
      "  - {name: spaced, type: socks, server: e.test, port: 1080}\n");
  ASSERT_EQ(r.nodes.size(), 5u);
  r.nodes[1].port = 0;
  // Just a value above 65535; together with the 0 before it, both ends of the port range are
  // covered.
  r.nodes[2].port = 70000;
  r.nodes[3].server.clear();
  // The host is not empty, but the carriage return and line feed count as characters at or below a
  // space, which no address may contain.
  r.nodes[4].server = "e.test\r\nx";
  auto out = CoreConfig(r, Linux());
  // Bad nodes must not fail the compile as a whole: each one costs a warning and a block outbound.
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(Tagged(out->config["outbounds"], "good")["type"], "socks");
  for (const char* name : {"cut", "far", "nowhere", "spaced"}) {
    EXPECT_EQ(Tagged(out->config["outbounds"], name)["type"], "block") << name;
  }
  auto warned = [&](const std::string& text) {
    return std::find(out->warnings.begin(), out->warnings.end(), text) != out->warnings.end();
  };
  EXPECT_TRUE(warned("node \"cut\": the engine cannot run it: server_port: expected a port from 1 to 65535; it "
                     "refuses connections"));
  EXPECT_TRUE(warned("node \"nowhere\": the engine cannot run it: server: missing server address; it refuses "
                     "connections"));
}

// On a phone CoreConfig forces TUN on in a copy of the profile and clears the DNS listener and the
// controller options before compiling. They are set here so that their absence from the result
// means something.
TEST(CoreConfigTest, PhoneUsesTunWhateverTheProfileSays) {
  CoreConfigOptions o = Linux();
  o.platform = "android";
  o.dns_listen = "127.0.0.1:1053";
  o.controller_address = "127.0.0.1:9090";
  o.controller_secret = "x";
  Result r = MustCompile("mode: rule\nandroid:\n    per_app: exclude\n    apps: [org.example.app]\n", o);
  // A single inbound: the requested DNS listener has produced none.
  EXPECT_EQ(Plain(r.config["inbounds"]), JSON(R"([{"type":"tun","tag":"tun-in",
      "address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"stack":"mixed",
      "exclude_package":["org.example.app"]}])"));
  EXPECT_FALSE(r.config.contains("experimental"));
  EXPECT_EQ(r.config["route"]["find_process"], true);  // TUN, and not iOS
  // The phone keeps the system resolver; fake IP is in use.
  EXPECT_EQ(Plain(r.config["dns"]["servers"][0]), JSON(R"({"type":"local","tag":"dns-direct"})"));
  EXPECT_EQ(r.config["dns"]["servers"][1]["tag"], "dns-fake");

  // The options still carry the controller address. Had it not been cleared, Run would have set
  // find_process, so its absence covers that as well as the iOS case.
  o.platform = "ios";
  Result ios = MustCompile(kEmpty, o);
  EXPECT_FALSE(ios.config["route"].contains("find_process"));
}

// Both settings are bad, but CheckNetwork runs before the compiler is even constructed, so the MTU
// is what gets reported and the listen address is never reached.
TEST(CoreConfigTest, NetworkSettingsFailFirst) {
  EXPECT_EQ(CompileError("mode: rule\ntun_mtu: 100\nlisten: bad\n"), "tun_mtu 100: want 1280 to 9000");
}

// The same set is used four times: by a DNS policy, a plain rule, and inside AND and NOT.
// AddGeoSet returns early for a tag it has seen, so download list, pending list and rule_set each
// get one entry.
TEST(CoreConfigTest, GeoSetsOncePerTag) {
  Result r = MustCompile(R"(
mode: rule
dns:
    policy:
        - match: geosite:cn
          server: 1.1.1.1
rules:
    - GEOSITE,cn,DIRECT
    - AND,((GEOSITE,cn),(NETWORK,udp)),REJECT
    - NOT,((GEOSITE,cn)),DIRECT
)");
  ASSERT_EQ(r.geo_sets.size(), 1u);
  EXPECT_EQ(r.geo_sets[0].tag, "geosite-cn");
  EXPECT_EQ(r.geo_sets[0].url, std::string(kGeoSiteBaseURL) + "geosite-cn.srs");
  // Pending entries are keys of local_rule_sets, prefix included, so a caller can store the
  // downloaded file under the same string.
  EXPECT_EQ(r.pending, std::vector<std::string>{"__ostrel_geo_geosite-cn"});
  // The missing set is stood in for by an inline one that matches nothing, so the rules naming its
  // tag still refer to something that exists.
  EXPECT_EQ(Plain(r.config["route"]["rule_set"]), JSON(R"([{"type":"inline","tag":"geosite-cn",
      "rules":[{"domain":["ostrel.invalid"]}]}])"));
}

// Covers the file lookup for geo sets and profile sets side by side. The name "ads" is used by
// both kinds; the tags "geosite-ads" and "set-ads" keep them apart.
TEST(CoreConfigTest, LocalRuleSetFiles) {
  constexpr std::string_view yaml = R"(
mode: rule
rule_sets:
    - name: ads
      url: https://lists.example.test/ads
    - name: kids
      url: https://lists.example.test/kids
    - name: work
      url: https://lists.example.test/work
rules:
    - GEOIP,cn,DIRECT
    - GEOSITE,ads,REJECT
    - RULE-SET,ads,REJECT
    - RULE-SET,kids,REJECT
    - RULE-SET,work,DIRECT
)";
  CoreConfigOptions o = Linux();
  o.local_rule_sets = {
      {"__ostrel_geo_geoip-cn", {"/r/geoip-cn.srs", ""}},  // format unknown: binary
      {"__ostrel_geo_geosite-ads", {"", "binary"}},        // no file: missing
      {"ads", {"/r/ads.json", "source"}},
      {"kids", {"/r/kids.srs", ""}},  // format unknown: binary
      {"work", {"", "source"}},       // no file: missing
  };
  Result r = MustCompile(yaml, o);
  // The order is that of first use in the rules, not that of the options map or of the profile's
  // rule_sets list.
  EXPECT_EQ(Plain(r.config["route"]["rule_set"]), JSON(R"([
      {"type":"local","tag":"geoip-cn","format":"binary","path":"/r/geoip-cn.srs"},
      {"type":"inline","tag":"geosite-ads","rules":[{"domain":["ostrel.invalid"]}]},
      {"type":"local","tag":"set-ads","format":"source","path":"/r/ads.json"},
      {"type":"local","tag":"set-kids","format":"binary","path":"/r/kids.srs"},
      {"type":"inline","tag":"set-work","rules":[{"domain":["ostrel.invalid"]}]}])"));
  EXPECT_EQ(r.pending, (std::vector<std::string>{"__ostrel_geo_geosite-ads", "work"}));
}

// A rule that needs missing ASN data is dropped with a warning, unlike geo and profile sets, which
// get a placeholder.
TEST(CoreConfigTest, IPASNWithoutData) {
  constexpr std::string_view yaml = R"(
mode: rule
rules:
    - DOMAIN,a.test,DIRECT
    - OR,((IP-ASN,13335),(IP-ASN,13335)),REJECT
    - IP-ASN,15169,REJECT
    - DOMAIN,b.test,REJECT
)";
  Result r = MustCompile(yaml);
  // The OR rule warns twice because HasASNData walks all its parts without stopping at the first
  // one lacking data.
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "IP-ASN 13335: rule skipped until rule-list data is downloaded; run ostrel rulelist update",
                "IP-ASN 13335: rule skipped until rule-list data is downloaded; run ostrel rulelist update",
                "IP-ASN 15169: rule skipped until rule-list data is downloaded; run ostrel rulelist update"}));
  // sniff, hijack, a.test, b.test: the left-out rules do not shift the origins.
  EXPECT_EQ(r.rule_origin, (std::vector<int>{-1, -1, 0, 3}));
  // Missing ASN data is reported through the warnings alone.
  EXPECT_TRUE(r.pending.empty());

  CoreConfigOptions o = Linux();
  o.local_rule_sets = {{"__ostrel_ip_asn_15169", {"/r/asn-15169.json", "source"}}};
  Result with = MustCompile(yaml, o);
  // Only 15169 has a file now, so profile rule 2 returns while rule 1, which needs 13335, stays
  // out.
  EXPECT_EQ(with.rule_origin, (std::vector<int>{-1, -1, 0, -1, 2, 3}));  // one resolve step before it
  EXPECT_EQ(Plain(with.config["route"]["rules"][4]), JSON(R"({"rule_set":"asn-15169","action":"reject"})"));
  EXPECT_EQ(Plain(with.config["route"]["rule_set"]),
            JSON(R"([{"type":"local","tag":"asn-15169","format":"source","path":"/r/asn-15169.json"}])"));
}

// The inbounds, route and DNS sections compile while the nodes are checked, before any node or
// group is laid out. Run sets their warnings aside and appends them later, so the order does not
// depend on that overlap.
TEST(CoreConfigTest, WarningsInStepOrder) {
  Result r = MustCompile(R"(
mode: rule
tun: true
tun_strict_route: false
proxies:
    - name: n
      type: trojan
      server: n.test
      port: 443
      password: p
      tls:
          enabled: true
          fingerprint: netscape
groups:
    - name: S
      type: smart
      proxies: [n]
dns:
    direct: [1.1.1.1, 8.8.8.8]
rules:
    - IN-TYPE,http,S
    - IN-TYPE,http,DIRECT
)");
  // The two IN-TYPE,http rules share one warning.
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "node \"n\": uTLS fingerprint \"netscape\" is unknown; using chrome",
                "group \"S\": ostrel-smart is a Ostrel extension to the proxy core; only Ostrel's embedded core "
                "runs this config",
                "strict routing is off: some traffic, DNS included, can go around enhanced mode",
                "IN-TYPE,http: no local port matches; the rule never matches",
                "dns.direct: only the first server is used for now"}));
}

// Run puts the hop on the endpoint if the node has one, otherwise on its last outbound. The nodes
// cover both forms, plus one without credentials, which is left alone.
TEST(CoreConfigTest, ChainDetour) {
  constexpr std::string_view yaml = R"(
mode: rule
via:
    wrapped: hop
    restored: hop
    wg: hop
proxies:
    - name: hop
      type: socks
      server: 192.0.2.1
      port: 1080
    - name: wrapped
      type: shadowsocks
      server: ss.test
      port: 443
      method: aes-128-gcm
      password: p
      shadow_tls:
          version: 3
          password: s
          sni: cover.test
    - name: restored
      type: vmess
      server: old.test
      port: 443
      missing_credentials: true
    - name: wg
      type: wireguard
      server: wg.test
      port: 51820
      wireguard:
          private_key: eCtXsJZ27+4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU=
          local_address: [10.7.0.2]
          peers:
              - public_key: Cr8hWlKvtDt7nrvf+f0brNQQzabAqrjfBvas9pmowjo=
)";
  Result r = MustCompile(yaml);
  const Tree& out = r.config["outbounds"];
  // The shadowsocks outbound already detours through its own shadow-tls wrapper. Putting the hop
  // here would cut the wrapper out, so it belongs on the wrapper, which is last.
  EXPECT_EQ(Tagged(out, "wrapped")["detour"], "wrapped/shadow-tls");
  EXPECT_EQ(Tagged(out, "wrapped/shadow-tls")["detour"], "hop");
  EXPECT_FALSE(Tagged(out, "restored").contains("detour"));
  EXPECT_EQ(r.config["endpoints"][0]["detour"], "hop");
}

// A rule's REJECT becomes a reject action and needs no outbound; a group can name members only by
// tag, so it does.
TEST(CoreConfigTest, RejectOutboundOnlyForRejectMembers) {
  Result none = MustCompile("mode: rule\nrules: [\"DOMAIN,a.test,REJECT\"]\n");
  EXPECT_TRUE(Tagged(none.config["outbounds"], "REJECT").empty());

  Result two = MustCompile(R"(
mode: rule
groups:
    - name: A
      type: select
      proxies: [REJECT, DIRECT]
    - name: B
      type: select
      proxies: [DIRECT, REJECT]
)");
  const Tree& out = two.config["outbounds"];
  // Two groups, then DIRECT, then REJECT: one block outbound serves both groups.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(Plain(out[2]), JSON(R"({"type":"direct","tag":"DIRECT"})"));
  EXPECT_EQ(Plain(out[3]), JSON(R"({"type":"block","tag":"REJECT"})"));
}

// The tailnet outbounds need both the darwin platform and tun_preserve_tailscale. The route and
// DNS sections refer to their tags, so in this case they compile after the outbounds are added.
TEST(CoreConfigTest, TailnetDirectOnDarwin) {
  CoreConfigOptions o = Linux();
  o.platform = "darwin";
  Result r = MustCompile(R"(
mode: rule
tun: true
tun_preserve_tailscale: true
proxies:
    - name: tailscale-direct
      type: socks
      server: 192.0.2.1
      port: 1080
dns:
    direct: [100.100.100.100]
    policy:
        - match: corp.test
          server: 10.0.0.53
rules:
    - IP-CIDR,10.0.0.0/8,DIRECT
)",
                         o);
  const Tree& out = r.config["outbounds"];
  // A node of the profile already owns the plain tag, so the compiler's outbound takes the first
  // free suffix.
  EXPECT_EQ(Plain(Tagged(out, "tailscale-direct-1")), JSON(R"({"type":"ostrel-tailscale-direct",
      "tag":"tailscale-direct-1"})"));
  // The two resolving variants are added on demand: this one because a DIRECT rule depends on the
  // address, the next because a DNS policy also names a server other than "direct".
  EXPECT_EQ(Tagged(out, "tailscale-direct-resolve")["resolve"], "direct");
  EXPECT_EQ(Tagged(out, "tailscale-direct-policy")["resolve"], "policy");
  EXPECT_EQ(Plain(r.config["dns"]["servers"][0]), JSON(R"({"type":"ostrel-tailscale-dns","tag":"dns-direct",
      "server":"100.100.100.100","network":"udp"})"));
  // The tailnet resolver is used without caches.
  EXPECT_EQ(Plain(r.config["route"]["default_domain_resolver"]),
            JSON(R"({"server":"dns-direct","disable_cache":true,"disable_optimistic_cache":true})"));
  const Tree& dns_rules = r.config["dns"]["rules"];
  EXPECT_EQ(Plain(dns_rules.back()), JSON(R"({"domain_regex":"^","server":"dns-direct","disable_cache":true,
      "disable_optimistic_cache":true})"));

  // The direct IP rule: the deferred rules, then the tailnet rule, then the rule itself, all with its origin.
  const Tree& rules = r.config["route"]["rules"];
  // One profile rule can yield several route rules. Selecting by origin 0 gathers all four in
  // document order, which matters since the first match wins.
  std::vector<std::string> outbounds;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (r.rule_origin[i] == 0) outbounds.push_back(rules[i].value("outbound", ""));
  }
  EXPECT_EQ(outbounds, (std::vector<std::string>{"tailscale-direct-policy", "tailscale-direct-resolve",
                                                 "tailscale-direct-1", "DIRECT"}));
}

struct ListenCase {
  std::string address;
  std::string host;
  int port = 0;
  // Empty when the split must succeed; otherwise host and port are ignored.
  std::string error;
};

// Port 0 parses but is refused, while 65536 and "x" do not parse; all three give the same message.
// A missing colon fails earlier, and the splitter's own error is wrapped. An IPv6 host comes back
// without its brackets.
TEST(SplitListenTest, Cases) {
  const ListenCase cases[] = {
      {":7890", "", 7890, ""},
      {"[::1]:7890", "::1", 7890, ""},
      {"127.0.0.1:65535", "127.0.0.1", 65535, ""},
      {"127.0.0.1:0", "", 0, "listen address \"127.0.0.1:0\": bad port"},
      {"127.0.0.1:65536", "", 0, "listen address \"127.0.0.1:65536\": bad port"},
      {"127.0.0.1:x", "", 0, "listen address \"127.0.0.1:x\": bad port"},
      {"7890", "", 0, "listen address \"7890\": address 7890: missing port in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitListen(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.address;
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    // Has to be an assertion that stops the test, since reading the value of a failed result is
    // undefined.
    ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().message;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace ostrel::compile
