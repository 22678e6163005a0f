/*
 * Tests the import merge, its report, the listener repair and the small helpers. Mine and Theirs
 * each build a fresh profile on top of StarterProfile, set up to disagree on every reported
 * setting, and several tests merge the two. Messages and notes are compared as full strings, so
 * changing their wording breaks these tests.
 */
#include "internal/profile/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/profile/starter.h"

namespace ostrel::profile {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// This computer: its own mode, test address, DNS, listeners and router mode.
Profile Mine() {
  Profile p = StarterProfile();
  p.mode = "global";
  p.allow_lan = true;
  p.gateway = Gateway{.enabled = true};
  p.dns.direct = {"system"};
  p.dns.hosts = {{"nas.lan", HostValue{{"192.168.1.5"}}}};
  p.proxies = {ProxyEntry{{}, node::Node{.name = "home", .type = "socks", .server = "10.1.1.1", .port = 1080}}};
  // The three cover a listener bound to a table, one bound to a node the import lacks, and one on
  // a built-in policy that has to survive.
  p.listeners = {Listener{.name = "work", .type = "mixed", .listen = "127.0.0.1:7920", .rules = "work"},
                 Listener{.name = "pin", .type = "mixed", .listen = "127.0.0.1:7921", .policy = "home"},
                 Listener{.name = "out", .type = "mixed", .listen = "127.0.0.1:7922", .policy = "DIRECT"}};
  // The table work leads to inner, so the repair has to follow SUB-RULE to copy both.
  p.sub_rules = {{"work", {"SUB-RULE,(NETWORK,udp),inner", "MATCH,DIRECT"}}, {"inner", {"MATCH,REJECT"}}};
  p.overrides = {Override{.name = "mine", .scope = "all"}};
  return p;
}

// An import that disagrees on every local setting.
Profile Theirs() {
  Profile p = StarterProfile();
  p.mode = "direct";
  p.test_url = "https://user:pw@check.example.com/204?k=secret#frag";
  p.dns.direct = {"https://user:pw@dns.example.com/dns-query?token=x"};
  p.dns.hosts = {{"a.lan", HostValue{{"10.0.0.1"}}}, {"b.lan", HostValue{{"10.0.0.2"}}}};
  p.dns.policy = {{"corp.example.com", "10.0.0.53"}};
  p.fake_ip_filter = {"+.lan"};
  // Port 7890 is already taken by this computer's own listen address, and b and c share 7930.
  p.listeners = {Listener{.name = "a", .type = "mixed", .listen = "127.0.0.1:7890"},
                 Listener{.name = "b", .type = "socks", .listen = "127.0.0.1:7930"},
                 Listener{.name = "c", .type = "socks", .listen = "127.0.0.1:7930"}};
  // The first rule names a listener that only Mine has; the second hides its IN-NAME inside AND.
  p.rules = {"IN-NAME,work,DIRECT", "AND,((IN-NAME,gone),(NETWORK,tcp)),DIRECT", "MATCH,DIRECT"};
  p.sub_rules = {{"t", {"IN-NAME,zz,DIRECT"}}};
  p.gateway = Gateway{.enabled = false};
  return p;
}

TEST(ImportLocal, KeepsThisComputersSettingsAndReportsThem) {
  const Profile mine = Mine();
  const Profile theirs = Theirs();
  LocalMerge m = ImportLocal(mine, theirs, {});
  std::vector<std::string> keys;
  for (const auto& s : m.settings) {
    keys.push_back(s.key);
    EXPECT_FALSE(s.overridden) << s.key;
  }
  // ImportLocal reports in this fixed order, and the index checks below rely on it.
  EXPECT_THAT(keys, ElementsAre("mode", "test_url", "dns.direct", "dns.hosts", "dns.policy", "fake_ip_filter",
                                "listeners"));
  EXPECT_EQ(m.profile.mode, "global");
  EXPECT_TRUE(m.profile.allow_lan);
  // Router mode stays on whatever the import says.
  ASSERT_TRUE(m.profile.gateway);
  EXPECT_TRUE(m.profile.gateway->enabled);
  EXPECT_EQ(m.profile.dns, mine.dns);
  EXPECT_EQ(m.profile.overrides, mine.overrides);
  EXPECT_EQ(m.settings[1].imported, "https://check.example.com/204");
  EXPECT_EQ(m.settings[2].imported, "https://dns.example.com/dns-query");
  // Hosts are reported as counts: one on this computer, two in the import.
  EXPECT_EQ(m.settings[3].current, "1");
  EXPECT_EQ(m.settings[3].imported, "2");
  EXPECT_EQ(m.settings[6].current, "work (127.0.0.1:7920), pin (127.0.0.1:7921), out (127.0.0.1:7922)");
  // This computer's listeners stay; "pin" loses its node, which the import lacks.
  ASSERT_EQ(m.profile.listeners.size(), 3u);
  EXPECT_TRUE(m.profile.listeners[1].policy.empty());
  EXPECT_EQ(m.profile.listeners[2].policy, "DIRECT");
  EXPECT_THAT(m.profile.sub_rules.at("work"), ElementsAre("SUB-RULE,(NETWORK,udp),inner", "MATCH,DIRECT"));
  // Order matters: copied tables first, then cleared policies, then dropped main rules, then
  // dropped sub-rule lines.
  EXPECT_THAT(m.settings[6].notes,
              ElementsAre("sub-rule table work kept from this computer", "sub-rule table inner kept from this computer",
                          "listener pin: home is not in the imported config; it uses the main rules",
                          "main rule AND,((IN-NAME,gone),(NETWORK,tcp)),DIRECT dropped: no listener gone",
                          "sub-rule table t rule IN-NAME,zz,DIRECT dropped: no listener zz"));
  // IN-NAME,work stays because the listener work was carried over.
  EXPECT_THAT(m.profile.rules, ElementsAre("IN-NAME,work,DIRECT", "MATCH,DIRECT"));
}

TEST(ImportLocal, NamedSettingsTakeTheImportedValue) {
  LocalMerge m = ImportLocal(Mine(), Theirs(), {"mode", "test_url", "dns.hosts", "listeners"});
  EXPECT_EQ(m.profile.mode, "direct");
  // Only the report is shortened; the profile gets the full address, credentials included.
  EXPECT_EQ(m.profile.test_url, Theirs().test_url);
  EXPECT_EQ(m.profile.dns.hosts.size(), 2u);
  // dns.direct was not in the list, so the local value stays although the import differs.
  EXPECT_EQ(m.profile.dns.direct, std::vector<std::string>{"system"});
  // "a" is on this computer's listen port, "c" on "b"'s.
  ASSERT_EQ(m.profile.listeners.size(), 1u);
  EXPECT_EQ(m.profile.listeners[0].name, "b");
  // Listeners are compared last, so their entry is at the back.
  const LocalSetting& l = m.settings.back();
  EXPECT_EQ(l.key, "listeners");
  EXPECT_TRUE(l.overridden);
  // A superset, because with b as the only listener the dropped IN-NAME rules add notes of their
  // own.
  EXPECT_THAT(l.notes, testing::IsSupersetOf({"listener a left out: port 7890 is this computer's listen",
                                              "listener c left out: port 7930 is this computer's listener b"}));
}

TEST(ImportLocal, QuietWhenNothingDiffers) {
  Profile mine = StarterProfile();
  Profile theirs = StarterProfile();
  // An empty mode says nothing, and the default test address equals the unset one on this side, so
  // neither counts as a difference.
  theirs.mode.clear();
  theirs.test_url = std::string(kDefaultTestURL);
  mine.test_url.clear();
  LocalMerge m = ImportLocal(mine, theirs, {});
  EXPECT_THAT(m.settings, IsEmpty());
}

TEST(ImportLocal, RepairNotesWithoutADifferenceStillReport) {
  Profile mine = Mine();
  Profile theirs = Theirs();
  // Without imported listeners there is no difference to report, yet the local ones still need
  // their tables and lose a node. The entry checked below comes from the repair alone.
  theirs.listeners.clear();
  LocalMerge m = ImportLocal(mine, theirs, {});
  const LocalSetting& l = m.settings.back();
  EXPECT_EQ(l.key, "listeners");
  EXPECT_FALSE(l.overridden);
  EXPECT_EQ(l.imported, "-");
  EXPECT_FALSE(l.notes.empty());
}

TEST(CheckLocalKeys, Messages) {
  EXPECT_TRUE(CheckLocalKeys({}));
  EXPECT_TRUE(CheckLocalKeys({"mode", "listeners"}));
  // The start of a real key is not enough; names must match exactly.
  auto s = CheckLocalKeys({"mode", "dns"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "unknown setting \"dns\" (use mode, test_url, dns.direct, dns.hosts, dns.policy, fake_ip_filter, "
            "listeners)");
}

TEST(ShownURL, HidesCredentials) {
  // The port and the path survive.
  EXPECT_EQ(ShownURL("https://u:p@dns.example.com:8443/dns-query?token=x#f"), "https://dns.example.com:8443/dns-query");
  EXPECT_EQ(ShownURL("system"), "system");
  EXPECT_EQ(ShownURL("223.5.5.5"), "223.5.5.5");
}

}  // namespace
}  // namespace ostrel::profile
