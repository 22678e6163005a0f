/*
 * Checks the matching code on hand-built snapshots, without reading the system. Most tests are
 * tables whose rows hold an input and the expected result, with the input or a row name printed on
 * failure. WifiHome is the shared starting point, and variants copy it and remove or replace
 * single facts. The encoding tests tie the field lists of Snapshot and Matcher to their JSON and
 * YAML keys, which a renamed field key would break.
 */
#include "internal/netinfo/netinfo.h"

#include <gtest/gtest.h>

#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::netinfo {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that parse.
netaddr::Addr A(std::string_view s) { return *netaddr::Addr::Parse(s); }
netaddr::Prefix P(std::string_view s) { return *netaddr::Prefix::Parse(s); }

// The fingerprint and JSON tests spell these values out, so a change here must be repeated there.
Snapshot WifiHome() {
  Snapshot s;
  s.interface = "wlan0";
  s.type = "wifi";
  s.addrs = {P("192.168.1.23/24"), P("2001:db8::23/64")};
  s.gateway = A("192.168.1.1");
  s.router_mac = "aa:bb:cc:dd:ee:01";
  s.ssid = "Home-5G";
  return s;
}

TEST(NormalizeMACTest, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Stray separators are tolerated as long as six pieces remain, and the two kinds may be mixed.
  // Five or seven pieces, a piece of three digits, a non-hex digit, and text without colons or
  // dashes are refused; "aabbccddeeff" counts as one piece.
  const Case cases[] = {
      {"AA-B-CC-dd-E0-1", "aa:0b:cc:dd:e0:01"},
      {" aa:bb:cc:dd:ee:ff ", "aa:bb:cc:dd:ee:ff"},
      {"aa::bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"aa:-bb-cc:dd:ee:ff:", "aa:bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee", std::nullopt},
      {"aa:bb:cc:dd:ee:ff:00", std::nullopt},
      {"aaa:bb:cc:dd:ee:ff", std::nullopt},
      {"gg:bb:cc:dd:ee:ff", std::nullopt},
      {"aabbccddeeff", std::nullopt},
      {"aa.bb.cc.dd.ee.ff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeMAC(c.in), c.want) << c.in;
}

TEST(GlobTest, Cases) {
  struct Case {
    std::string pattern;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"Home*", "Home", true},
      {"Home*", "Home-5G", true},
      {"Home*", "home-5G", false},
      {"Caf?", "Cafe", true},
      {"Caf?", "Caf", false},
      {"Caf?", "Café", true},  // one character, two bytes
      {"??", "é", false},
      {"*-5G", "Home-5G", true},
      {"*a*b", "xaxxab", true},
      {"*a*b", "xaxxa", false},
      {"a*b*c", "abbbc", true},
      {"Office", "Office", true},
      {"Office", "Office2", false},
      {"**", "", true},
      {"", "", true},
      {"", "x", false},
      {"*", "anything at all", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Glob(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

TEST(ResultTest, Texts) {
  EXPECT_EQ(String(Result::kNoMatch), "no-match");
  EXPECT_EQ(String(Result::kMatch), "match");
  EXPECT_EQ(String(Result::kUnknown), "unknown");
  // 7 is no enumerator; it must fall through to the default text.
  EXPECT_EQ(String(static_cast<Result>(7)), "no-match");
}

TEST(FingerprintTest, Forms) {
  // Five separators stand before "false" because the five text fields are empty, and one follows
  // it before the empty address list.
  EXPECT_EQ(Snapshot{}.Fingerprint(), "|||||false|");
  EXPECT_FALSE(Snapshot{}.Online());

  Snapshot s = WifiHome();
  EXPECT_TRUE(s.Online());
  EXPECT_EQ(s.Fingerprint(),
            "wlan0|wifi|192.168.1.1|aa:bb:cc:dd:ee:01|Home-5G|false|"
            "192.168.1.23/24,2001:db8::23/64");

  // Same addresses in the other order must give the same line.
  Snapshot reordered = s;
  reordered.addrs = {P("2001:db8::23/64"), P("192.168.1.23/24")};
  EXPECT_EQ(reordered.Fingerprint(), s.Fingerprint());

  // The flag is what separates a hidden name from no name, since the ssid slot is empty in both.
  Snapshot hidden;
  hidden.interface = "wlan0";
  hidden.type = "wifi";
  hidden.ssid_hidden = true;
  EXPECT_EQ(hidden.Fingerprint(), "wlan0|wifi||||true|");
}

TEST(SnapshotTest, JSONKeys) {
  tree::Tree got = tree::Encode(WifiHome(), tree::Form::kJSON);
  // Keys come in the order of kFields, and ssid_hidden is absent because false is omitted.
  EXPECT_EQ(tree::WriteJSON(got),
            R"({"interface":"wlan0","type":"wifi","addrs":["192.168.1.23/24","2001:db8::23/64"],)"
            R"("gateway":"192.168.1.1","router_mac":"aa:bb:cc:dd:ee:01","ssid":"Home-5G"})");

  Snapshot hidden;
  hidden.interface = "wlan0";
  hidden.type = "wifi";
  hidden.ssid_hidden = true;
  EXPECT_EQ(tree::WriteJSON(tree::Encode(hidden, tree::Form::kJSON)),
            R"({"interface":"wlan0","type":"wifi","ssid_hidden":true})");
  EXPECT_EQ(tree::WriteJSON(tree::Encode(Snapshot{}, tree::Form::kJSON)), "{}");

  // Decoding restores the omitted flag to its default, so the round trip gives an equal snapshot.
  auto back = tree::Decode<Snapshot>(got);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, WifiHome());
}

TEST(MatcherTest, DecodesFromYAML) {
  auto t = tree::ReadYAML(
      "ssid: [Home*]\nrouter: [AA-BB-CC-DD-EE-01]\ngateway: [192.168.1.1]\n"
      "cidr: [10.0.0.0/8]\ntype: [wifi]\n");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  auto m = tree::Decode<Matcher>(*t);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->ssid, std::vector<std::string>{"Home*"});
  EXPECT_EQ(m->gateway, std::vector<netaddr::Addr>{A("192.168.1.1")});
  EXPECT_EQ(m->cidr, std::vector<netaddr::Prefix>{P("10.0.0.0/8")});
  // The router is written back as typed, since decoding does not normalise it; MatchRouter does
  // that when it compares.
  EXPECT_EQ(tree::WriteJSON(tree::Encode(*m, tree::Form::kYAML)),
            R"({"ssid":["Home*"],"router":["AA-BB-CC-DD-EE-01"],"gateway":["192.168.1.1"],)"
            R"("cidr":["10.0.0.0/8"],"type":["wifi"]})");
  EXPECT_EQ(tree::WriteJSON(tree::Encode(Matcher{}, tree::Form::kYAML)), "{}");

  // This is valid YAML, so the refusal comes from decoding the address. Validate therefore has no
  // gateway check of its own.
  auto bad = tree::ReadYAML("gateway: [not-an-ip]\n");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(tree::Decode<Matcher>(*bad).has_value());
}

TEST(MatcherTest, Validate) {
  struct Case {
    Matcher m;
    std::string want;  // empty: passes
  };
  // Rows with several faults fix the order of the checks: the third reports the router although
  // its type and ssid are wrong too, and the fourth reports the type before the empty ssid.
  const Case cases[] = {
      {Matcher{}, ""},
      {Matcher{.ssid = {"Home*"}, .router = {"AA-B-CC-dd-E0-1"}, .type = {"wifi", "other"}}, ""},
      {Matcher{.ssid = {""}, .router = {"aa:bb"}, .type = {"lte"}},
       "router \"aa:bb\" is not a MAC address like aa:bb:cc:dd:ee:ff"},
      {Matcher{.ssid = {""}, .type = {"Wifi"}}, "type \"Wifi\": use wifi, ethernet or other"},
      {Matcher{.ssid = {"ok", ""}}, "empty ssid"},
  };
  for (const auto& c : cases) {
    auto s = c.m.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      // An assertion rather than an expectation, because the next line reads the error, which
      // exists only on failure.
      ASSERT_FALSE(s.has_value()) << c.want;
      EXPECT_EQ(s.error().message, c.want);
    }
  }
  EXPECT_TRUE(Matcher{}.Empty());
  // A range alone is enough to make a matcher non-empty.
  EXPECT_FALSE(Matcher{.cidr = {P("10.0.0.0/8")}}.Empty());
}

TEST(MatcherTest, Eval) {
  Snapshot home = WifiHome();

  // The name is cleared as well, because the hidden flag only counts when the ssid is empty.
  Snapshot hidden = home;
  hidden.ssid.clear();
  hidden.ssid_hidden = true;

  Snapshot no_mac = home;  // a gateway without an ARP entry
  no_mac.router_mac.clear();

  // Only the interface is known. Gateway and type criteria then give unknown, but ssid, router and
  // cidr criteria give no-match.
  Snapshot link_only;  // a default route straight onto the link
  link_only.interface = "wg0";

  // The same gateway as in home, written as ::ffff:192.168.1.1.
  Snapshot mapped_gw = home;
  mapped_gw.gateway = netaddr::Addr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1});

  const Snapshot offline;

  struct Case {
    std::string name;
    Matcher m;
    Snapshot s;
    Result want;
  };
  // Rows with one criterion pin the answer of a single Match function; those with several pin how
  // Eval combines them. Hidden ssid plus a matching range gives match, while hidden ssid plus the
  // wrong type gives unknown. The "junk" router entry must be skipped, not end the search. In the
  // last row the offline snapshot has no interface, gateway or hidden flag, so none of the five
  // criteria can become unknown.
  const Case cases[] = {
      {"empty matcher", Matcher{}, home, Result::kNoMatch},
      {"ssid glob", Matcher{.ssid = {"Office", "Home*"}}, home, Result::kMatch},
      {"ssid other", Matcher{.ssid = {"Office"}}, home, Result::kNoMatch},
      {"ssid hidden", Matcher{.ssid = {"Home*"}}, hidden, Result::kUnknown},
      {"ssid on wired", Matcher{.ssid = {"Home*"}}, link_only, Result::kNoMatch},
      {"hidden ssid but range matches", Matcher{.ssid = {"Home*"}, .cidr = {P("192.168.0.0/16")}},
       hidden, Result::kMatch},
      {"router any notation", Matcher{.router = {"junk", "AA-BB-CC-DD-EE-1"}}, home,
       Result::kMatch},
      {"router other", Matcher{.router = {"aa:bb:cc:dd:ee:02"}}, home, Result::kNoMatch},
      {"router without arp entry", Matcher{.router = {"aa:bb:cc:dd:ee:01"}}, no_mac,
       Result::kUnknown},
      {"router without gateway", Matcher{.router = {"aa:bb:cc:dd:ee:01"}}, link_only,
       Result::kNoMatch},
      {"gateway equal", Matcher{.gateway = {A("10.0.0.1"), A("192.168.1.1")}}, home,
       Result::kMatch},
      {"gateway mapped on the snapshot", Matcher{.gateway = {A("192.168.1.1")}}, mapped_gw,
       Result::kMatch},
      {"gateway mapped in the matcher",
       Matcher{.gateway = {netaddr::Addr::V6(
           {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1})}},
       home, Result::kMatch},
      {"gateway other", Matcher{.gateway = {A("10.0.0.1")}}, home, Result::kNoMatch},
      {"gateway unknown on link route", Matcher{.gateway = {A("10.0.0.1")}}, link_only,
       Result::kUnknown},
      {"cidr v4", Matcher{.cidr = {P("192.168.1.0/24")}}, home, Result::kMatch},
      {"cidr v6", Matcher{.cidr = {P("2001:db8::/32")}}, home, Result::kMatch},
      {"cidr outside", Matcher{.cidr = {P("10.0.0.0/8")}}, home, Result::kNoMatch},
      {"cidr without addrs", Matcher{.cidr = {P("10.0.0.0/8")}}, link_only, Result::kNoMatch},
      {"type", Matcher{.type = {"ethernet", "wifi"}}, home, Result::kMatch},
      {"type other", Matcher{.type = {"ethernet"}}, home, Result::kNoMatch},
      {"type unknown", Matcher{.type = {"ethernet"}}, link_only, Result::kUnknown},
      {"unknown and no-match", Matcher{.ssid = {"Home*"}, .type = {"ethernet"}}, hidden,
       Result::kUnknown},
      {"offline never unknown",
       Matcher{.ssid = {"*"}, .router = {"aa:bb:cc:dd:ee:01"}, .gateway = {A("192.168.1.1")},
               .cidr = {P("0.0.0.0/0")}, .type = {"wifi"}},
       offline, Result::kNoMatch},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Eval(c.s), c.want) << c.name;
}

}  // namespace
}  // namespace ostrel::netinfo
