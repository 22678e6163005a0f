/*
 * Pins the checks on listeners, the gateway section and the nesting of sub-rule tables, mostly
 * with profiles parsed from YAML, so the defaults that parsing fills in take part in the results.
 * Error texts are compared whole and in order, which fixes both the wording and the sequence of
 * the checks. Where a limit exists, the cases sit on both sides of it, such as ports 65535 and
 * 65536 or chains of eight and nine tables.
 */
#include "internal/profile/listeners.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/profile/profile.h"

namespace ostrel::profile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A parse failure is recorded without ending the test, and an empty profile is returned so that
// the caller can go on. The error is read only when there is one.
Profile FromYAML(const std::string& yaml) {
  auto p = Parse(yaml);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return p ? *p : Profile{};
}

std::vector<std::string> Messages(const std::vector<failure::Error>& errs) {
  std::vector<std::string> out;
  for (const failure::Error& e : errs) out.push_back(e.message);
  return out;
}

TEST(ListenerPortTest, Addresses) {
  struct Case {
    std::string listen;
    std::string host;
    int port;  // 0: failure
    std::string failure;
  };
  // The brackets of an IPv6 host are dropped from the result, and an empty host is no failure.
  // 65535 is the last port accepted; 0, 65536 and a service name share one message.
  const std::vector<Case> cases = {
      {"127.0.0.1:7920", "127.0.0.1", 7920, ""},
      {":7920", "", 7920, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"7920", "", 0, "listen \"7920\": want host:port, such as 127.0.0.1:7920"},
      {"h:0", "", 0, "listen \"h:0\": bad port"},
      {"h:65536", "", 0, "listen \"h:65536\": bad port"},
      {"h:http", "", 0, "listen \"h:http\": bad port"},
  };
  for (const Case& c : cases) {
    auto a = ListenerPort(c.listen);
    // Port 0 can mark the failing rows because ListenerPort does not return it, as the "h:0" row
    // shows.
    if (c.port == 0) {
      ASSERT_FALSE(a) << c.listen;
      EXPECT_EQ(a.error().message, c.failure);
      continue;
    }
    ASSERT_TRUE(a) << c.listen << ": " << a.error().message;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(ListenerTest, OpenAndWarnings) {
  struct Case {
    std::string listen;
    bool open;
  };
  const std::vector<Case> cases = {
      {":7920", true},           {"lan.example:7920", true}, {"0.0.0.0:7920", true},
      {"[::]:7920", true},       {"192.168.1.2:7920", true}, {"LOCALHOST:7920", false},
      {"127.0.0.2:7920", false}, {"[::1]:7920", false},      {"bad", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Open(Listener{.listen = c.listen}), c.open) << c.listen;
  }
  const Profile p = FromYAML(R"(
listeners:
    - {name: open, type: mixed, listen: "0.0.0.0:7920"}
    - {name: users, type: mixed, listen: "0.0.0.0:7921", users: [{username: u, password: p}]}
    - {name: local, type: mixed, listen: "127.0.0.1:7922"}
    - {name: bad, type: mixed, listen: "nowhere"}
)");
  // Only the first listener is named: the second has a user, the third is on loopback, and the
  // address of the last cannot be read.
  EXPECT_THAT(ListenerWarnings(p),
              ElementsAre("listener open listens on 0.0.0.0:7920 without a password: any device "
                          "that can reach it can use it (add users, or listen on 127.0.0.1)"));
  ASSERT_NE(FindListener(p, "local"), nullptr);
  EXPECT_EQ(FindListener(p, "local")->listen, "127.0.0.1:7922");
  // Names are compared with their case.
  EXPECT_EQ(FindListener(p, "Local"), nullptr);
}

TEST(BuiltinPortsTest, SettingsInOrder) {
  // `listen` is not set, yet it holds 7890 below, so the default comes from Parse. socks_listen
  // asks for the same port on another host and loses to it, as only port numbers count. The
  // malformed http_listen takes none.
  Profile p = FromYAML("socks_listen: 10.0.0.1:7890\nhttp_listen: bad\n");
  p.browser_listen.clear();  // counts as 127.0.0.1:7891
  EXPECT_EQ(BuiltinPorts(p),
            (std::map<std::uint16_t, std::string>{{7890, "listen"}, {7891, "browser_listen"}}));
  // dns_listen is empty, so the default port 1053 is used, and it is taken only once the gateway
  // is enabled.
  p.gateway = Gateway{.enabled = false};
  EXPECT_EQ(BuiltinPorts(p).count(1053), 0u);
  p.gateway->enabled = true;
  EXPECT_EQ(BuiltinPorts(p).at(1053), "gateway dns_listen");
}

TEST(CheckListenersTest, EveryProblem) {
  // Listener "a" meets the default `listen` on 7890. The first "b" has a wrong type but still
  // takes 7920, which "c" then finds in use; the hosts differ, but that does not matter. The
  // nameless ones are told apart by their index, counted from 0.
  const Profile p = FromYAML(R"(
sub_rules: {games: ["MATCH,DIRECT"]}
listeners:
    - {name: a, type: mixed, listen: "0.0.0.0:7890"}
    - {name: b, type: SOCKS, listen: "0.0.0.0:7920", rules: games}
    - {name: c, type: http, listen: "127.0.0.1:7920", rules: nope}
    - {name: "", type: mixed, listen: ":7930", policy: Proxy}
    - {name: "", type: mixed, listen: ":7930", users: [{username: u, password: ""}, {username: v, password: w}]}
    - {name: "-bad", type: mixed, listen: "x", rules: games, policy: DIRECT}
    - {name: b, type: mixed, listen: ":7940", policy: DIRECT}
    - {name: "-bad", type: mixed, listen: ":7941"}
)");
  // Stands in for the profile's policy names, so "Proxy" is unknown although it is well formed.
  auto known = [](std::string_view name) { return name == "DIRECT" || name == "REJECT"; };
  // Within one listener the order is name, type, address, users, then rules or policy. The second
  // "-bad" gets the pattern error alone, not a duplicate error as well, while the second "b" is a
  // duplicate.
  EXPECT_THAT(
      Messages(CheckListeners(p, known)),
      ElementsAre(
          "listener \"a\": port 7890 is already used by listen",
          "listener \"b\": type \"SOCKS\", want mixed, socks or http",
          "listener \"c\": port 7920 is already used by listener \"b\"",
          "listener \"c\": unknown sub-rule table \"nope\"",
          "listeners[3]: name must be 1-64 letters, digits, - or _, starting with a letter or "
          "digit",
          "listeners[3]: unknown policy \"Proxy\"",
          "listeners[4]: name must be 1-64 letters, digits, - or _, starting with a letter or "
          "digit",
          "listeners[4]: port 7930 is already used by listeners[3]",
          "listeners[4]: users[0] needs a username and a password",
          "listener \"-bad\": name must be 1-64 letters, digits, - or _, starting with a letter or "
          "digit",
          "listener \"-bad\": listen \"x\": want host:port, such as 127.0.0.1:7920",
          "listener \"-bad\": set rules or policy, not both",
          "listener \"b\": name already used by another listener",
          "listener \"-bad\": name must be 1-64 letters, digits, - or _, starting with a letter or "
          "digit"));
}

TEST(SubRuleCycleTest, LoopsAndDepth) {
  EXPECT_TRUE(SubRuleCycle({"a"}, {{"a", {"b"}}, {"b", {}}}));
  auto loop = SubRuleCycle({"a"}, {{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}});
  ASSERT_FALSE(loop);
  // The text begins at the table that repeats; "a" only leads into the loop and is left out.
  EXPECT_EQ(loop.error().message, "sub_rules: SUB-RULE loop b -> c -> b");
  // Tables no main rule names are walked too, in name order.
  loop = SubRuleCycle({}, {{"x", {"y"}}, {"y", {"x"}}});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "sub_rules: SUB-RULE loop x -> y -> x");

  // Every table that names another is a start, so a chain is judged whole.
  std::map<std::string, std::vector<std::string>> chain;
  // Links t1 -> t2 up to t7 -> t8, so t8 is named but has no entry of its own.
  for (int i = 1; i < 8; ++i) chain["t" + std::to_string(i)] = {"t" + std::to_string(i + 1)};
  EXPECT_TRUE(SubRuleCycle({"t2"}, chain));  // t1..t8: 8 tables
  // From root t2 the chain is now t2 to t9, still eight tables, so the failure can only come from
  // the later start at t1.
  chain["t8"] = {"t9"};
  auto deep = SubRuleCycle({"t2"}, chain);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message,
            "sub_rules: SUB-RULE nests more than 8 tables deep (t1 -> t2 -> t3 -> t4 -> t5 -> t6 "
            "-> t7 -> t8 -> t9)");
}

TEST(GatewayTest, AccessorsAndCheck) {
  Profile p;
  // Without a gateway section the accessors still answer with the defaults and the check finds
  // nothing.
  EXPECT_FALSE(GatewayOn(p));
  EXPECT_THAT(GatewayInterfaces(p), ElementsAre("br-lan"));
  EXPECT_EQ(GatewayDNS(p), "127.0.0.1:1053");
  EXPECT_THAT(CheckGateway(p), IsEmpty());

  p = FromYAML(R"(
tun: true
gateway:
    enabled: true
    interfaces: ["eth0", "exactly15bytes_", "sixteen_bytes_xx", "br lan", ""]
    exclude_mac: ["aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "aabb.ccdd.eeff", "aa:bb:cc:dd:ee", "aa:bb-cc:dd:ee:ff"]
    dns_listen: "127.0.0.1:0"
)");
  EXPECT_TRUE(GatewayOn(p));
  EXPECT_THAT(GatewayInterfaces(p).front(), "eth0");
  // The 15-byte name passes and the 16-byte one fails. "aa:bb:cc:dd:ee" has the minimum of 14
  // characters and is refused for its five bytes, the last address for its mixed separators. Port
  // 0 is no port to listen on.
  EXPECT_THAT(
      Messages(CheckGateway(p)),
      ElementsAre("gateway and tun cannot both be on: a router captures its LAN with gateway",
                  "gateway interface \"sixteen_bytes_xx\": not an interface name",
                  "gateway interface \"br lan\": not an interface name",
                  "gateway interface \"\": not an interface name",
                  "gateway exclude_mac \"aa:bb:cc:dd:ee\": invalid MAC address",
                  "gateway exclude_mac \"aa:bb-cc:dd:ee:ff\": invalid MAC address",
                  "gateway dns_listen \"127.0.0.1:0\": want host:port"));
  p.gateway->enabled = false;
  // Seven problems above, less the clash with tun.
  EXPECT_EQ(CheckGateway(p).size(), 6u);  // only the tun clash needs router mode on
}

TEST(ParseMACTest, Forms) {
  EXPECT_THAT(*ParseMAC("00:11:22:aa:BB:cc"), ElementsAre(0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc));
  // 19 characters give 2 * 20 / 5 = 8 bytes.
  EXPECT_EQ(ParseMAC("0011.22aa.bbcc.ddee")->size(), 8u);
  EXPECT_EQ(ParseMAC("00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff-00-11-22-33")->size(), 20u);
  // The layout is right, as 20 characters make seven pairs, but seven is not an accepted length.
  EXPECT_FALSE(ParseMAC("00:11:22:33:44:55:66"));  // 7 bytes
  EXPECT_FALSE(ParseMAC("0g:11:22:33:44:55"));
  EXPECT_TRUE(ParseMAC("0011.22aa.bbcc"));
  // The first separator chooses the dotted form, so the hyphen after the second group is refused.
  EXPECT_FALSE(ParseMAC("0011.22aa-bbcc"));
}

}  // namespace
}  // namespace ostrel::profile
