/*
 * Checks network settings, filter parsing, policy validation, policy choice and the Android
 * section against exact results. Profiles mostly come from short YAML texts through FromYAML, so
 * these tests depend on the profile parser as well. Messages reduces errors to their text, which
 * is compared in order, so a change of wording or of the order of checks shows up here. The
 * resolved groups and the network snapshot are filled in by hand, without resolving a profile or
 * asking the system.
 */
#include "internal/profile/network.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"

namespace ostrel::profile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ASSERT macros need a void function, so a parse failure is recorded with EXPECT and an empty
// profile is returned to let the test go on.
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

// Several cases hold two problems to fix which one wins: with stack "System" and MTU 1, only the
// stack is reported.
TEST(CheckNetworkTest, FirstProblemOnly) {
  struct Case {
    std::string yaml;
    std::optional<NetworkError> want;
  };
  const std::string forms =
      "example.com, +.example.com, .example.com, *.example.com, geosite:<category> or "
      "rule-set:<name>";
  std::string five_hundred = "fake_ip_filter:\n";
  // Exactly 500 entries, the most allowed. The indentation leaves the list open, so a case can
  // append a 501st entry; that entry is malformed too, yet the count is what gets reported.
  for (int i = 0; i < 500; ++i) five_hundred += "    - h" + std::to_string(i) + ".example\n";
  const std::vector<Case> cases = {
      {"tun_mtu: 1280\n", std::nullopt},
      {"tun_mtu: 9000\ntun_stack: userspace\n", std::nullopt},
      {"tun_mtu: 1279\n",
       NetworkError{"tun_mtu", {{"value", "1279"}, {"min", "1280"}, {"max", "9000"}},
                    "tun_mtu 1279: want 1280 to 9000"}},
      {"tun_mtu: 9001\n",
       NetworkError{"tun_mtu", {{"value", "9001"}, {"min", "1280"}, {"max", "9000"}},
                    "tun_mtu 9001: want 1280 to 9000"}},
      {"tun_stack: System\ntun_mtu: 1\n",
       NetworkError{"tun_stack", {{"value", "System"}}, "tun_stack \"System\": want system, "
                                                        "userspace or mixed"}},
      {five_hundred, std::nullopt},
      {five_hundred + "    - \"*bad\"\n",
       NetworkError{"fake_ip_filter", {{"count", "501"}, {"max", "500"}},
                    "fake_ip_filter has 501 entries; at most 500"}},
      {"fake_ip_filter: [ok.example, \"a*.corp.test\", \"rule-set:none\"]\n",
       NetworkError{"fake_ip_filter", {{"entry", "a*.corp.test"}},
                    "fake_ip_filter \"a*.corp.test\": want " + forms}},
      {"rule_sets: [{name: Ads, url: \"https://r.example\"}]\n"
       "fake_ip_filter: [\"RuleSet: Ads\", \"rule-set:ads\"]\n",
       NetworkError{"fake_ip_filter", {{"entry", "rule-set:ads"}, {"name", "ads"}},
                    "fake_ip_filter \"rule-set:ads\": the profile has no rule set \"ads\""}},
  };
  // Comparing whole NetworkError values covers the field and the arguments as well as the message.
  // The failure text is cut to 60 characters because of the long filter list.
  for (const Case& c : cases) {
    EXPECT_EQ(CheckNetwork(FromYAML(c.yaml)), c.want) << c.yaml.substr(0, 60);
  }
}

// The expected values are kind, value and valid. Invalid entries keep the kind and value found so
// far, as "geosite:a..b" does, while an unknown prefix leaves both empty.
TEST(ParseFakeIPFilterTest, Forms) {
  const std::vector<std::pair<std::string, FakeIPFilter>> cases = {
      {"RuleSet: Ads", {"rule-set", "Ads", true}},
      {"rule-set:ads", {"rule-set", "ads", true}},
      {"rule-set:", {"rule-set", "", false}},
      {"geosite:", {"geosite", "", false}},
      {" GEOSITE:CN ", {"geosite", "cn", true}},
      {"geosite:a..b", {"geosite", "a..b", false}},
      {"Foo:bar", {"", "", false}},
      {"+.Corp.test", {"suffix", "corp.test", true}},
      {".corp.test", {"sub", "corp.test", true}},
      {"*.corp.test", {"one", "corp.test", true}},
      {"a*.corp.test", {"exact", "a*.corp.test", false}},
      {"Host.Example", {"exact", "host.example", true}},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(ParseFakeIPFilter(entry), want) << entry;
}

// Nine messages are expected: none from the first policy, three from the second, two from the
// unnamed one and four from work. The first policy is sound and only makes the second use of home
// a duplicate.
TEST(ValidatePoliciesTest, Problems) {
  const Profile p = FromYAML(R"(
network_policies:
    - {name: home, match: {ssid: [Home]}, select: {Proxy: A}}
    - {name: home, match: {}, mode: Rule}
    - {name: "", match: {type: [wifi]}}
    - {name: work, match: {router: [zz]}, mode: global, select: {Auto: A, Nope: A, Proxy: B}}
)");
  // Two groups are enough: Proxy can be picked from and lacks member B, and Auto has the member
  // asked for but the wrong type.
  std::vector<ResolvedGroup> groups(2);
  groups[0].name = "Proxy";
  groups[0].type = "select";
  groups[0].members = {"A", "DIRECT"};
  groups[1].name = "Auto";
  groups[1].type = "url-test";
  groups[1].members = {"A"};
  const auto msgs = Messages(ValidatePolicies(p.network_policies, groups));
  // Has to be an ASSERT, since the lines below index up to msgs[8].
  ASSERT_EQ(msgs.size(), 9u);
  EXPECT_EQ(msgs[0], "network policy \"home\": name used twice");
  EXPECT_EQ(msgs[1], "network policy \"home\": match needs ssid, router, gateway, cidr or type");
  EXPECT_EQ(msgs[2], "network policy \"home\": mode \"Rule\", want rule, global or direct");
  EXPECT_EQ(msgs[3], "network_policies[2]: needs a name");
  EXPECT_EQ(msgs[4], "network_policies[2]: set mode, select or both");
  // Only the prefix is compared, because the rest is the text of the match's own validation.
  EXPECT_THAT(msgs[5], ::testing::StartsWith("network policy \"work\": "));
  EXPECT_EQ(msgs[6],
            "network policy \"work\": group \"Auto\" is url-test; only select groups can be picked");
  EXPECT_EQ(msgs[7], "network policy \"work\": no group \"Nope\"");
  EXPECT_EQ(msgs[8], "network policy \"work\": group \"Proxy\" has no member \"B\"");
}

// The router policy stands first but cannot be decided while the router MAC is missing. It must be
// passed over, not taken as a match and not allowed to end the search.
TEST(PolicyForTest, OnlyCertainMatches) {
  const Profile p = FromYAML(R"(
network_policies:
    - {name: router, match: {router: ["aa:bb:cc:dd:ee:ff"]}, mode: direct}
    - {name: office, match: {cidr: ["10.1.0.0/16"]}, mode: global}
)");
  netinfo::Snapshot s;
  s.interface = "eth0";
  s.gateway = *netaddr::Addr::Parse("10.1.0.1");  // a gateway but no router MAC: unknown
  s.addrs = {*netaddr::Prefix::Parse("10.1.2.3/16")};
  const NetworkPolicy* got = PolicyFor(p, s);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name, "office");
  s.addrs = {*netaddr::Prefix::Parse("192.168.1.3/24")};
  EXPECT_EQ(PolicyFor(p, s), nullptr);
  s.router_mac = "aa:bb:cc:dd:ee:ff";
  // Comparing addresses shows that the result points into the profile and is not a copy.
  EXPECT_EQ(PolicyFor(p, s), &p.network_policies[0]);
}

// A missing section has no problems, while include with no apps has one.
TEST(ValidateAndroidTest, Problems) {
  EXPECT_THAT(ValidateAndroid(std::nullopt), IsEmpty());
  EXPECT_THAT(Messages(ValidateAndroid(Android{.per_app = "include"})),
              ElementsAre("android.per_app include: list at least one app, or no app would use "
                          "the VPN"));
  // The three errors are independent. The index in the message is the place in the list, so the
  // duplicate is reported at 2, its second appearance.
  EXPECT_THAT(Messages(ValidateAndroid(
                  Android{.per_app = "Include", .apps = {"org.example.app", "nodot", "org.example.app"}})),
              ElementsAre("android.per_app \"Include\": want off, include or exclude",
                          "android.apps[1] \"nodot\": not a package name (like org.example.app)",
                          "android.apps[2] \"org.example.app\": listed twice"));
}

// Covers all three states of the optional: absent, true and false.
TEST(IPv6OffTest, OnlyExplicitFalse) {
  Profile p;
  EXPECT_FALSE(IPv6Off(p));
  p.ipv6 = true;
  EXPECT_FALSE(IPv6Off(p));
  p.ipv6 = false;
  EXPECT_TRUE(IPv6Off(p));
}

}  // namespace
}  // namespace ostrel::profile
