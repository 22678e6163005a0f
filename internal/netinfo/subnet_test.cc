/*
 * Checks SubnetMatcher on its own and then EvalSubnet with the reason texts it returns. Both tests
 * are tables that compare messages word for word, so rewording one in subnet.cc means changing it
 * here too.
 */
#include "internal/netinfo/subnet.h"

#include <gtest/gtest.h>

namespace ostrel::netinfo {
namespace {

// The unnamed namespace keeps these helpers apart from the ones of the same name in
// netinfo_test.cc.
netaddr::Addr A(std::string_view s) { return *netaddr::Addr::Parse(s); }
netaddr::Prefix P(std::string_view s) { return *netaddr::Prefix::Parse(s); }

// Expected for values without a colon, such as a bare address or empty text, and for a colon with
// nothing after it.
constexpr std::string_view kExpects =
    "SUBNET expects a CIDR, SSID:name, ROUTER:gateway-IP or TYPE:WIFI/WIRED";

TEST(SubnetMatcherTest, Cases) {
  struct Case {
    std::string value;
    Matcher want;
    std::string error;  // set: the value is refused with this text
  };
  // Keywords are accepted in any case, while the SSID keeps its spelling. "fe80::1" has no prefix
  // length, so it is split at its first colon and "fe80" is refused as a keyword.
  const Case cases[] = {
      {"192.168.1.7/24", Matcher{.cidr = {P("192.168.1.0/24")}}, ""},
      {"2001:db8::1/32", Matcher{.cidr = {P("2001:db8::/32")}}, ""},
      {"SSID:Home*", Matcher{.ssid = {"Home*"}}, ""},
      {"ssid:Café:Guest", Matcher{.ssid = {"Café:Guest"}}, ""},
      {"Router:192.168.1.1", Matcher{.gateway = {A("192.168.1.1")}}, ""},
      {"TYPE:wired", Matcher{.type = {"ethernet"}}, ""},
      {"type:Ethernet", Matcher{.type = {"ethernet"}}, ""},
      {"TYPE:WIFI", Matcher{.type = {"wifi"}}, ""},
      {"TYPE:other", Matcher{.type = {"other"}}, ""},
      {"10.0.0.1", {}, std::string(kExpects)},
      {"SSID:", {}, std::string(kExpects)},
      {"", {}, std::string(kExpects)},
      {"ROUTER:aa:bb:cc:dd:ee:ff", {}, "SUBNET ROUTER expects a gateway IP, not a MAC address"},
      {"TYPE:cellular", {}, "SUBNET TYPE must be WIFI, WIRED or OTHER"},
      {"fe80::1", {}, "unsupported SUBNET expression; use CIDR, SSID:, ROUTER: or TYPE:"},
      {"MAC:aa:bb", {}, "unsupported SUBNET expression; use CIDR, SSID:, ROUTER: or TYPE:"},
  };
  for (const auto& c : cases) {
    auto m = SubnetMatcher(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(m.has_value()) << c.value;
      EXPECT_EQ(m.error().message, c.error) << c.value;
      // A refused value holds no matcher, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.value << ": " << m.error().message;
    EXPECT_EQ(*m, c.want) << c.value;
  }
}

TEST(EvalSubnetTest, Cases) {
  Snapshot home;
  home.interface = "wlan0";
  home.type = "wifi";
  home.addrs = {P("192.168.1.23/24")};
  home.gateway = A("192.168.1.1");
  home.ssid = "Home-5G";

  Snapshot hidden = home;
  hidden.ssid.clear();
  hidden.ssid_hidden = true;

  const Snapshot offline;

  // With an interface but no further facts, range, ROUTER and TYPE values each reach their own
  // unknown reason.
  Snapshot bare;  // a default route known, nothing else
  bare.interface = "ppp0";

  const std::string kOutgoing = "current outgoing network";
  struct Case {
    std::string value;
    // Points at the snapshots above, which live until the test ends; null stands for no snapshot
    // at all.
    const Snapshot* s;
    Result want;
    std::string reason;
  };
  const Case cases[] = {
      {"SSID:Home*", nullptr, Result::kUnknown,
       "current network is unknown (offline explanation has no network snapshot)"},
      {"MAC:aa", &home, Result::kUnknown,
       "unsupported SUBNET expression; use CIDR, SSID:, ROUTER: or TYPE:"},
      {"SSID:Home*", &home, Result::kMatch, kOutgoing},
      {"SSID:Office", &home, Result::kNoMatch, kOutgoing},
      {"SSID:Home", &hidden, Result::kUnknown,
       "Wi-Fi name is hidden or unavailable; grant Location permission or match ROUTER instead"},
      {"192.168.1.0/24", &home, Result::kMatch, kOutgoing},
      {"10.0.0.0/8", &home, Result::kNoMatch, kOutgoing},
      {"10.0.0.0/8", &bare, Result::kUnknown, "current interface addresses are unavailable"},
      {"10.0.0.0/8", &offline, Result::kNoMatch, kOutgoing},
      {"ROUTER:192.168.1.1", &home, Result::kMatch, kOutgoing},
      {"ROUTER:192.168.1.1", &bare, Result::kUnknown, "current default gateway is unavailable"},
      {"TYPE:WIRED", &home, Result::kNoMatch, kOutgoing},
      {"TYPE:WIRED", &bare, Result::kUnknown, "current network type is unavailable"},
  };
  for (const auto& c : cases) {
    auto [r, reason] = EvalSubnet(c.value, c.s);
    EXPECT_EQ(r, c.want) << c.value;
    EXPECT_EQ(reason, c.reason) << c.value;
  }
}

}  // namespace
}  // namespace ostrel::netinfo
