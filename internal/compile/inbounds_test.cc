// Inbounds, listener tables and the inbound conditions of rules.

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

// Compiles small YAML profiles and inspects the inbounds, rules, origins and warnings that come
// out. The tests cover the hosts that ports are opened on, refused and colliding addresses, the
// browser port, tun, inbound conditions on desktop and phone, and the expansion of sub-rule
// tables. Rules are addressed by index, and the rules the compiler puts ahead of the profile's own
// count too, so a new leading rule shifts the indexes in several tests.
TEST(InboundsTest, ListenHosts) {
  struct Case {
    std::string yaml;
    std::string mixed, socks, http, listener;
  };
  // An empty expected host means that the inbound is absent. The listener stays on "::" in every
  // row, because allow_lan does not govern listeners.
  const Case cases[] = {
      {"allow_lan: true\nlisten: 127.0.0.1:7890\nsocks_listen: 127.0.0.1:7892\nhttp_listen: :7893\n",
       "::", "::", "::", "::"},
      // An empty main host with allow_lan off stays on this computer.
      {"listen: :7890\nsocks_listen: :7892\nhttp_listen: '[::1]:7893'\n", "127.0.0.1", "127.0.0.1", "::1", "::"},
      {"listen: 127.0.0.2:7890\n", "127.0.0.2", "", "", "::"},
      {"listen: LocalHost:7890\n", "127.0.0.1", "", "", "::"},
  };
  for (const auto& c : cases) {
    Result r = MustCompile("mode: rule\n" + c.yaml +
                           "listeners:\n    - {name: l, type: http, listen: ':7920', users: [{username: u, "
                           "password: p}]}\n");
    const Tree& in = r.config["inbounds"];
    EXPECT_EQ(Tagged(in, "mixed-in")["listen"], c.mixed) << c.yaml;
    EXPECT_EQ(Tagged(in, "socks-in").value("listen", ""), c.socks) << c.yaml;
    EXPECT_EQ(Tagged(in, "http-in").value("listen", ""), c.http) << c.yaml;
    EXPECT_EQ(Plain(Tagged(in, "listener:l")),
              JSON(R"({"type":"http","tag":"listener:l","listen":"::","listen_port":7920,
                       "users":[{"username":"u","password":"p"}]})"));
  }
}

TEST(InboundsTest, AddressFailures) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Cases without a listen line rely on the default main port being 7890, as the collision with
  // listen shows. The pair on port 1080 collides although the addresses differ, since extra ports
  // are compared by number alone.
  const Case cases[] = {
      {"socks_listen: 0.0.0.0:1080\n",
       "socks_listen 0.0.0.0:1080: with allow_lan off it must be a loopback address such as 127.0.0.1"},
      {"http_listen: 192.168.1.2:8080\n",
       "http_listen 192.168.1.2:8080: with allow_lan off it must be a loopback address such as 127.0.0.1"},
      {"socks_listen: localhost:1080\n",
       "socks_listen localhost:1080: with allow_lan off it must be a loopback address such as 127.0.0.1"},
      {"socks_listen: 127.0.0.1:1080\nhttp_listen: 127.0.0.2:1080\n",
       "http_listen 127.0.0.2:1080 collides with socks_listen"},
      {"socks_listen: 127.0.0.1:7890\n", "socks_listen 127.0.0.1:7890 collides with listen"},
      {"socks_listen: '1080'\n", "socks_listen: listen address \"1080\": address 1080: missing port in address"},
      {"listen: 127.0.0.1:0\n", "listen address \"127.0.0.1:0\": bad port"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompileError("mode: rule\n" + c.yaml), c.error) << c.yaml;

  CoreConfigOptions o = Linux();
  // This address is read only with tun on, hence the "tun: true" below. The message names no
  // setting because the error is passed on unwrapped.
  o.dns_listen = "127.0.0.1:99999";
  EXPECT_EQ(CompileError("mode: rule\ntun: true\n", o), "listen address \"127.0.0.1:99999\": bad port");
}

TEST(InboundsTest, BrowserPort) {
  // chrome appears twice and firefox sits inside an AND: the user list must hold each of them
  // once, in order of first appearance.
  constexpr std::string_view kRules = R"(
rules:
    - IN-USER,chrome,DIRECT
    - AND,((IN-USER,firefox),(NETWORK,tcp)),DIRECT
    - IN-USER,chrome,REJECT
)";
  struct Case {
    std::string settings;
    std::string error;  // empty: accepted
  };
  // The last case fails although the two addresses differ: against socks_listen only the port
  // number counts, while against listen the host counts as well.
  const Case cases[] = {
      {"listen: 127.0.0.1:7890\nbrowser_listen: 127.0.0.1:7891\n", ""},
      // The same port on another loopback address is a port of its own.
      {"listen: 127.0.0.1:7890\nbrowser_listen: 127.0.0.2:7890\n", ""},
      {"listen: 127.0.0.1:7890\nbrowser_listen: 127.0.0.1:7890\n",
       "browser_listen 127.0.0.1:7890 collides with listen"},
      // A wildcard on either side takes the port on every address.
      {"listen: 127.0.0.1:7890\nbrowser_listen: 0.0.0.0:7890\n", "browser_listen 0.0.0.0:7890 collides with listen"},
      {"listen: 127.0.0.1:7890\nbrowser_listen: :7890\n", "browser_listen :7890 collides with listen"},
      {"allow_lan: true\nlisten: 127.0.0.1:7890\nbrowser_listen: 127.0.0.1:7890\n",
       "browser_listen 127.0.0.1:7890 collides with listen"},
      {"listen: 0.0.0.0:7890\nbrowser_listen: 127.0.0.1:7890\n", "browser_listen 127.0.0.1:7890 collides with listen"},
      {"socks_listen: 127.0.0.1:7892\nbrowser_listen: 127.0.0.5:7892\n",
       "browser_listen 127.0.0.5:7892 collides with socks_listen"},
  };
  for (const auto& c : cases) {
    const std::string yaml = "mode: rule\n" + c.settings + std::string(kRules);
    if (!c.error.empty()) {
      EXPECT_EQ(CompileError(yaml), c.error) << c.settings;
      continue;
    }
    Result r = MustCompile(yaml);
    const Tree b = Tagged(r.config["inbounds"], "browser-in");
    EXPECT_EQ(b["type"], "mixed") << c.settings;
    EXPECT_EQ(Plain(b["users"]), JSON(R"([{"username":"chrome","password":"chrome"},
                                          {"username":"firefox","password":"firefox"}])"));
    // Two rules written by the compiler come first, so index 2 is the first IN-USER rule of the
    // profile.
    EXPECT_EQ(Plain(r.config["route"]["rules"][2]),
              JSON(R"({"auth_user":"chrome","action":"route","outbound":"DIRECT"})"));
  }

  // Without IN-USER rules there is no browser port, whatever it says.
  Result none = MustCompile("mode: rule\nbrowser_listen: 127.0.0.1:7890\n");
  // The address equals the default main address and would collide if it were looked at, so this
  // also shows that it is not.
  EXPECT_TRUE(Tagged(none.config["inbounds"], "browser-in").empty());

  // One IN-USER inside a sub-rule table is enough.
  Result table = MustCompile(R"(
mode: rule
sub_rules:
    t:
        - AND,((IN-USER,x),(NETWORK,udp)),DIRECT
rules:
    - SUB-RULE,(NETWORK,udp),t
)");
  // The IN-USER rule stands only in the table, so it is found by searching the tables as well as
  // the main list.
  EXPECT_FALSE(Tagged(table.config["inbounds"], "browser-in").empty());
}

TEST(InboundsTest, Tun) {
  CoreConfigOptions o = Linux();
  o.no_ipv6 = true;
  Result r = MustCompile("mode: rule\ntun: true\ntun_stack: system\ntun_preserve_tailscale: true\n", o);
  // no_ipv6 removes the IPv6 address of the tun itself, but the excluded tailnet ranges keep both
  // families.
  EXPECT_EQ(Plain(Tagged(r.config["inbounds"], "tun-in")),
            JSON(R"({"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"auto_route":true,"strict_route":true,
                     "stack":"system","route_exclude_address":["100.64.0.0/10","fd7a:115c:a1e0::/48"]})"));
  // Tun alone opens no DNS inbound; that takes a DNS address in the options or an enabled gateway.
  EXPECT_TRUE(Tagged(r.config["inbounds"], "dns-in").empty());
  EXPECT_EQ(r.warnings, std::vector<std::string>{
                            "Tailscale bypass: tailnet ranges and known Tailscale process names bypass enhanced-mode "
                            "proxy rules; exit-node coexistence is not supported"});
  // The bypass rule stands ahead of the profile's rules, right after the first two, so that no
  // rule of the profile can catch this traffic earlier.
  EXPECT_EQ(r.config["route"]["rules"][2]["process_name"][0], "tailscaled");
}

TEST(InboundsTest, InboundConditions) {
  // The range 7890-7920 includes both ends: the main port and the listener "high" sit exactly on
  // them, and "low" on 7000 lies outside. Tun is off, so IN-TYPE,tun has nothing to match on the
  // desktop.
  constexpr std::string_view yaml = R"(
mode: rule
listen: 127.0.0.1:7890
listeners:
    - {name: low, type: socks, listen: '127.0.0.1:7000', policy: DIRECT}
    - {name: high, type: mixed, listen: '127.0.0.1:7920', policy: DIRECT}
rules:
    - IN-PORT,7890-7920,REJECT
    - IN-TYPE,tun,REJECT
    - IN-TYPE,tun,DIRECT
    - IN-TYPE,socks,REJECT
    - IN-NAME,low,REJECT
)";
  Result r = MustCompile(yaml);
  const Tree& rules = r.config["route"]["rules"];
  // sniff, hijack, the two listener policies, then the main rules.
  EXPECT_EQ(Plain(rules[2]), JSON(R"({"inbound":["listener:low"],"action":"route","outbound":"DIRECT"})"));
  EXPECT_EQ(Plain(rules[4]), JSON(R"({"inbound":["mixed-in","listener:high"],"action":"reject"})"));
  EXPECT_EQ(Plain(rules[5]), JSON(R"({"domain":"ostrel.invalid","action":"reject"})"));
  EXPECT_EQ(Plain(rules[6]), JSON(R"({"domain":"ostrel.invalid","action":"route","outbound":"DIRECT"})"));
  EXPECT_EQ(Plain(rules[7]), JSON(R"({"inbound":["listener:low"],"action":"reject"})"));
  EXPECT_EQ(Plain(rules[8]), JSON(R"({"inbound":["listener:low"],"action":"reject"})"));
  // Four entries of -1 for the two leading rules and the two listener policies, then the indexes
  // of the five main rules.
  EXPECT_EQ(r.rule_origin, (std::vector<int>{-1, -1, -1, -1, 0, 1, 2, 3, 4}));
  // Two rules use IN-TYPE,tun, yet the warning comes once, because it is keyed by type and value.
  EXPECT_EQ(r.warnings, std::vector<std::string>{"IN-TYPE,tun: no local port matches; the rule never matches"});

  // On a phone listeners are not opened: no per-rule warning, one listener warning.
  CoreConfigOptions ios = Linux();
  ios.platform = "ios";
  Result phone = MustCompile(yaml, ios);
  const Tree& phone_rules = phone.config["route"]["rules"];
  // Two leading rules and the five main ones; the entries of the two listeners are left out on a
  // phone.
  ASSERT_EQ(phone_rules.size(), 7u);
  EXPECT_EQ(Plain(phone_rules[2]), JSON(R"({"domain":"ostrel.invalid","action":"reject"})"));
  // The same profile without tun matches here, since a phone always has the tun inbound.
  EXPECT_EQ(Plain(phone_rules[3]), JSON(R"({"inbound":["tun-in"],"action":"reject"})"));
  EXPECT_EQ(Plain(phone_rules[6]), JSON(R"({"domain":"ostrel.invalid","action":"reject"})"));
  EXPECT_EQ(phone.warnings,
            std::vector<std::string>{"listeners are not opened on phones: their ports, rules and policies apply on "
                                     "computers only (IN-NAME and IN-PORT rules never match)"});
}

TEST(InboundsTest, ListenerTablesAndLayers) {
  // The listener table t gives entries 2 and 3, the four domain rules are 4 to 7, the SUB-RULE
  // expands to the single entry 8, and e.test is 9.
  Result r = MustCompile(R"(
mode: rule
groups:
    - {name: X, type: select, proxies: [DIRECT]}
    - {name: Y, type: select, proxies: [DIRECT]}
listeners:
    - {name: lab, type: mixed, listen: '127.0.0.1:7920', rules: t}
sub_rules:
    t:
        - DOMAIN-SUFFIX,lab.test,X
        - MATCH,Y
    inner:
        - DOMAIN,deep.test,REJECT
    outer:
        - SUB-RULE,(NETWORK,udp),inner
rules:
    - DOMAIN,a.test,X
    - DOMAIN,b.test,X
    - DOMAIN,c.test,X
    - DOMAIN,d.test,X
    - SUB-RULE,(DOMAIN-SUFFIX,corp.test),outer
    - DOMAIN,e.test,Y
)");
  const Tree& rules = r.config["route"]["rules"];
  EXPECT_EQ(Plain(rules[2]), JSON(R"({"type":"logical","mode":"and","rules":[{"inbound":["listener:lab"]},
      {"domain_suffix":"lab.test"}],"action":"route","outbound":"X"})"));
  // MATCH adds no condition of its own, so the AND holds just the listener.
  EXPECT_EQ(Plain(rules[3]), JSON(R"({"type":"logical","mode":"and","rules":[{"inbound":["listener:lab"]}],
      "action":"route","outbound":"Y"})"));
  // Conditions are joined from the outside in: the SUB-RULE of the main list, the one in outer,
  // then the rule in inner.
  EXPECT_EQ(Plain(rules[8]), JSON(R"({"type":"logical","mode":"and","rules":[{"domain_suffix":"corp.test"},
      {"network":"udp"},{"domain":"deep.test"}],"action":"reject"})"));
  // A rule that came from a table has no origin of its own.
  EXPECT_EQ(r.rule_origin, (std::vector<int>{-1, -1, -1, -1, 0, 1, 2, 3, -1, 5}));
  // The layer names the table that holds the rule itself, so entry 8 says inner and not outer.
  // Origin 4, the index of the SUB-RULE, appears nowhere in the list above.
  EXPECT_EQ(r.rule_layer,
            (std::vector<std::string>{"", "", "sub_rules:t", "sub_rules:t", "", "", "", "", "sub_rules:inner", ""}));
}

}  // namespace
}  // namespace ostrel::compile
