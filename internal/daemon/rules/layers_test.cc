// Rule layers: the lay itself, the stored form, and the lay of every build
// (keep step, fallbacks, left-out layers, the rows the explanation reads).

#include "internal/daemon/rules/layers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/rules/layers_test.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::rules {

namespace {

using namespace std::chrono_literals;

// Without a creation or end time the layer is live for good. Without sample hosts it gets no timer
// group.
Layer Temp(std::string id, std::string match, std::string via, std::vector<std::string> hosts = {}) {
  Layer l;
  l.id = std::move(id);
  l.source = "temp";
  // Reads `match` before the next line moves it away.
  l.subject = "rule:" + match;
  l.matches = {std::move(match)};
  l.via = std::move(via);
  l.hosts = std::move(hosts);
  l.text = "rule " + l.id;
  return l;
}

// Names no nodes, which is enough here because LayOver edits the profile without resolving it.
profile::Profile WithRules(std::vector<std::string> rules) {
  profile::Profile p;
  p.mode = "rule";
  p.groups.push_back({.name = "Proxy", .type = "select", .proxies = {"DIRECT"}});
  p.rules = std::move(rules);
  return p;
}

TEST(LayOverTest, LinesGoAfterTheDeviceBlock) {
  const std::string dev1 = "SRC-IP-CIDR,192.168.1.2/32,DIRECT";
  const std::string dev2 = "SRC-IP-CIDR,192.168.1.3/32,Proxy";
  const std::string dev3 = "SRC-IP-CIDR,fd00::1/128,DIRECT";
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::vector<Layer> layers;
    std::vector<std::string> want;
    int at;
  };
  // Single source addresses, /32 or /128, count as device rules and a /24 does not, so `at` is 3,
  // 2 and 0 in the first three cases.
  const std::vector<Case> cases = {
      {"three device rules",
       {dev1, dev2, dev3, "DOMAIN,a.test,DIRECT", "MATCH,Proxy"},
       {Temp("aa", "DOMAIN-SUFFIX,b.test", "Proxy")},
       {dev1, dev2, dev3, "DOMAIN-SUFFIX,b.test,Proxy", "DOMAIN,a.test,DIRECT", "MATCH,Proxy"},
       3},
      {"only device rules", {dev1, dev2}, {Temp("aa", "DOMAIN,b.test", "DIRECT")},
       {dev1, dev2, "DOMAIN,b.test,DIRECT"}, 2},
      {"a wider source range is no device rule",
       {"SRC-IP-CIDR,192.168.1.0/24,DIRECT", "MATCH,Proxy"},
       {Temp("aa", "DOMAIN,b.test", "DIRECT")},
       {"DOMAIN,b.test,DIRECT", "SRC-IP-CIDR,192.168.1.0/24,DIRECT", "MATCH,Proxy"},
       0},
      {"no-resolve stays last",
       {"MATCH,DIRECT"},
       {Temp("aa", "IP-CIDR,10.0.0.0/8,no-resolve", "Proxy")},
       {"IP-CIDR,10.0.0.0/8,Proxy,no-resolve", "MATCH,DIRECT"},
       0},
      {"layers in the given order, lines after matches",
       {"MATCH,DIRECT"},
       {Temp("aa", "DOMAIN,a.test", "Proxy"),
        [] {
          // One match and one complete line make two rows with the same owner. The line keeps its
          // REJECT although the layer's route is DIRECT.
          Layer l = Temp("bb", "DOMAIN,b.test", "DIRECT");
          l.lines = {"DOMAIN-KEYWORD,bee,REJECT"};
          return l;
        }()},
       {"DOMAIN,a.test,Proxy", "DOMAIN,b.test,DIRECT", "DOMAIN-KEYWORD,bee,REJECT", "MATCH,DIRECT"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const profile::Profile p = WithRules(c.rules);
    Laid laid = LayOver(p, c.layers);
    EXPECT_EQ(laid.profile.rules, c.want);
    EXPECT_EQ(laid.at, c.at);
    EXPECT_EQ(p.rules, c.rules);  // the input is left alone
    std::vector<std::string> owners;
    for (const Layer& l : c.layers) {
      // One owner per row, matches and lines alike: the last case expects aa, bb, bb.
      for (std::size_t i = 0; i < l.matches.size() + l.lines.size(); ++i) owners.push_back(l.id);
    }
    EXPECT_EQ(laid.owners, owners);
  }
}

TEST(LayOverTest, GroupsTimersAndDNS) {
  profile::Profile p = WithRules({"MATCH,Proxy"});
  p.dns.hosts["a.test"] = {{"10.0.0.1"}};
  Layer l = Temp("aa", "DOMAIN,a.test", "Auto");
  // "Proxy" clashes with the profile's group on purpose and has another type, which tells below
  // which of the two was kept.
  l.groups = {{.name = "Proxy", .type = "url-test", .proxies = {"x"}}, {.name = "Auto", .type = "smart"}};
  l.dns_hosts["a.test"] = {{"10.9.9.9"}};
  l.dns_hosts["b.test"] = {{"10.0.0.2"}};
  l.dns_policy = {{.match = "suffix:a.test", .server = "remote"}};
  p.dns.policy = {{.match = "suffix:c.test", .server = "direct"}};

  // The fallback is passed in by hand, so the timer group is tested without the code that works
  // fallbacks out.
  Laid laid = LayOver(p, {l}, {{"aa", "Proxy"}});
  ASSERT_EQ(laid.profile.groups.size(), 3u);
  EXPECT_EQ(laid.profile.groups[0].type, "select");  // the profile's Proxy wins
  EXPECT_EQ(laid.profile.groups[1].name, "Auto");
  const profile::Group& timer = laid.profile.groups[2];
  EXPECT_EQ(timer.name, "\xE2\x8F\xB1 aa");
  EXPECT_EQ(timer.type, "select");
  // The layer's route stands first and the fallback second.
  EXPECT_EQ(timer.proxies, (std::vector<std::string>{"Auto", "Proxy"}));
  EXPECT_EQ(laid.profile.rules.front(), "DOMAIN,a.test,\xE2\x8F\xB1 aa");
  EXPECT_EQ(laid.profile.dns.hosts.at("a.test").values, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(laid.profile.dns.hosts.at("b.test").values, std::vector<std::string>{"10.0.0.2"});
  ASSERT_EQ(laid.profile.dns.policy.size(), 2u);
  // Index 1, because the profile's own DNS policy keeps its place in front.
  EXPECT_EQ(laid.profile.dns.policy[1].match, "suffix:a.test");
}

TEST(LayerStateTest, StoredForm) {
  Layer l = Temp("0a1b2c3d", "DOMAIN,a.test", "DIRECT");
  l.created = core::ParseInstant("2026-12-01T10:00:00Z").value();
  tree::Tree t = EncodeLayers({l, Temp("00000000", "DOMAIN,b.test", "DIRECT")});
  ASSERT_TRUE(t.is_array());
  const tree::Tree& first = t[0];
  EXPECT_EQ(first["expires"], "1970-01-01T00:00:00Z");  // always written
  EXPECT_TRUE(first.contains("matches"));
  EXPECT_FALSE(first.contains("expired"));
  // Empty lists and a false `expired` are left out, while fields such as `matches` and `expires`
  // are written whatever they hold.
  EXPECT_FALSE(first.contains("groups"));
  EXPECT_EQ(first["created"], "2026-12-01T10:00:00Z");

  // A broken entry is skipped, the rest read back as written.
  tree::Tree mixed = t;
  // The id is a number and the end is no instant, so the entry cannot decode. It sits between two
  // good ones to show that reading goes on after it.
  mixed.insert(mixed.begin() + 1, tree::Tree{{"id", 5}, {"expires", "soon"}});
  std::vector<Layer> back = DecodeLayers(mixed);
  ASSERT_EQ(back.size(), 2u);
  // Compares the whole layer, so a field lost on the way out or in would fail here.
  EXPECT_EQ(back[0], l);
  EXPECT_TRUE(EncodeLayers({}).is_null());
  EXPECT_TRUE(DecodeLayers(nullptr).empty());
}

// One device rule comes first, so the rows of a layer start at index 1. The other rules give a
// sample host different ends: REJECT, n2, or the main group through MATCH.
constexpr const char* kProfile =
    "mode: rule\n"
    "proxies:\n"
    "  - {name: n1, type: socks, server: 127.0.0.1, port: 1080}\n"
    "  - {name: n2, type: socks, server: 127.0.0.1, port: 1081}\n"
    "groups:\n"
    "  - {name: Proxy, type: select, proxies: [n1, DIRECT]}\n"
    "rules:\n"
    "  - SRC-IP-CIDR,192.168.1.7/32,DIRECT\n"
    "  - DOMAIN-SUFFIX,blocked.test,REJECT\n"
    "  - DOMAIN-SUFFIX,mine.test,n2\n"
    "  - MATCH,Proxy\n";

TEST_F(LayersFixture, BuildLaysNewestFirstAndMapsRowsBack) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  Layer older = Temp("11111111", "DOMAIN,old.test", "n2");
  older.created = now;
  older.expires.at = now.at + 1h;
  Layer newer = Temp("22222222", "DOMAIN,new.test", "n2");
  // One second later than the other layer, which is enough to be laid above it.
  newer.created.at = now.at + 1s;
  newer.expires.at = now.at + 1h;
  LayersPeer::Store(*s, {newer, older});  // stored order does not decide

  const profile::Profile laid = LayersPeer::Laid(*s);
  EXPECT_EQ(laid.rules, (std::vector<std::string>{"SRC-IP-CIDR,192.168.1.7/32,DIRECT", "DOMAIN,new.test,n2",
                                                  "DOMAIN,old.test,n2", "DOMAIN-SUFFIX,blocked.test,REJECT",
                                                  "DOMAIN-SUFFIX,mine.test,n2", "MATCH,Proxy"}));
  // Row 0 is the device rule and row 3 the profile's own rule after the block; neither belongs to
  // a layer.
  EXPECT_EQ(LayersPeer::RowOwner(*s, 0), "");
  EXPECT_EQ(LayersPeer::RowOwner(*s, 1), "22222222");
  EXPECT_EQ(LayersPeer::RowOwner(*s, 2), "11111111");
  EXPECT_EQ(LayersPeer::RowOwner(*s, 3), "");
}

TEST_F(LayersFixture, FallbacksFollowWhatTheRestOfTheProfileDoes) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  struct Case {
    const char* name;
    std::string host;
    std::string via;
    std::string fallback;  // empty: no timer group
  };
  // The sample host decides the case: x.other.test reaches MATCH and so Proxy, a.blocked.test is
  // rejected, and a.mine.test goes to n2, which is a fallback for a layer through n1 but not for
  // one through n2.
  const std::vector<Case> cases = {
      {"rest goes to the main group", "x.other.test", "n2", "Proxy"},
      {"rest rejects", "a.blocked.test", "n2", ""},
      {"rest takes the layer's own route", "a.mine.test", "n2", ""},
      {"rest goes to another node", "a.mine.test", "n1", "n2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is the same in each case while host and route differ, so a choice remembered from the
    // case before must not be reused.
    Layer l = Temp("33333333", "DOMAIN," + c.host, c.via, {c.host});
    l.created = now;
    l.expires.at = now.at + 1h;
    LayersPeer::Store(*s, {l});
    const profile::Profile laid = LayersPeer::Laid(*s);
    const LayerView view = LayersPeer::View(*s);
    const std::string timer = "\xE2\x8F\xB1 33333333";
    if (c.fallback.empty()) {
      EXPECT_TRUE(view.fallback.empty());
      EXPECT_EQ(laid.rules[1], "DOMAIN," + c.host + "," + c.via);
      // Just the profile's Proxy; a layer without a fallback adds no timer group.
      EXPECT_EQ(laid.groups.size(), 1u);
    } else {
      EXPECT_EQ(view.fallback.at("33333333"), c.fallback);
      EXPECT_EQ(laid.rules[1], "DOMAIN," + c.host + "," + timer);
      ASSERT_EQ(laid.groups.size(), 2u);
      EXPECT_EQ(laid.groups[1].proxies, (std::vector<std::string>{c.via, c.fallback}));
    }
  }
}

TEST_F(LayersFixture, LayerThatNoLongerFitsIsLeftOutOnceAndKept) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  Layer gone = Temp("44444444", "DOMAIN,a.test", "n9");  // no such node
  gone.created = now;
  gone.expires.at = now.at + 1h;
  Layer fine = Temp("55555555", "DOMAIN,b.test", "n1");
  // Both layers have the same creation time, so the later stored one is laid first: `fine` is
  // tried alone and `gone` after it.
  fine.created = now;
  fine.expires.at = now.at + 1h;
  LayersPeer::Store(*s, {gone, fine});

  // An edit still succeeds; the bad layer stays stored and is reported once.
  Summary sum{.code = "test.edit", .text = "edit"};
  auto c = s->ChangeProfileWithBackup(sum, false, [](profile::Profile& p) -> api::Result<void> {
    // Goes in behind the device rule, where the layer block also starts, so the new rule ends up
    // at row 2 below the layer's row.
    p.rules.insert(p.rules.begin() + 1, "DOMAIN,c.test,DIRECT");
    return {};
  });
  ASSERT_TRUE(c.has_value()) << c.error().message;
  const profile::Profile laid = LayersPeer::Laid(*s);
  EXPECT_EQ(laid.rules[1], "DOMAIN,b.test,n1");
  EXPECT_EQ(laid.rules[2], "DOMAIN,c.test,DIRECT");
  EXPECT_EQ(LayersPeer::Stored(*s).size(), 2u);
  // The change and the explicit lay both meet the bad layer, yet one event is expected.
  EXPECT_EQ(EventsOf("rules", "temporary rule \"rule 44444444\" left out"), 1);
}

// Layers that lean on each other: each is tried with the ones laid before
// it, and its fallback is what the profile with the others does.
TEST_F(LayersFixture, LayersThatLeanOnEachOther) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  const profile::Group g{.name = "G", .type = "select", .proxies = {"n1"}};
  struct Case {
    const char* name;
    Layer newer;  // laid first
    Layer older;
    std::vector<std::string> owners;
    std::map<std::string, std::string> fallback;
  };
  auto with_group = [&g](Layer l) {
    l.groups = {g};
    return l;
  };
  // In the first case the upper layer is tried before the group G exists, so it is left out and
  // not tried again. In the last, the upper layer gets no fallback because the profile without it
  // lacks G, while the lower one's host falls through to Proxy.
  const std::vector<Case> cases = {
      {"a group only the later layer brings",
       Temp("aaaaaaaa", "DOMAIN,n.test", "G"),
       with_group(Temp("bbbbbbbb", "DOMAIN,o.test", "G")),
       {"bbbbbbbb"},
       {}},
      {"the same group from both",
       with_group(Temp("aaaaaaaa", "DOMAIN,n.test", "G")),
       with_group(Temp("bbbbbbbb", "DOMAIN,o.test", "G")),
       {"aaaaaaaa", "bbbbbbbb"},
       {}},
      {"the other layer decides the fallback",
       Temp("aaaaaaaa", "DOMAIN,x.other.test", "n2", {"x.other.test"}),
       Temp("bbbbbbbb", "DOMAIN-SUFFIX,other.test", "n1"),
       {"aaaaaaaa", "bbbbbbbb"},
       {{"aaaaaaaa", "n1"}}},
      {"without the layer that brings its group the other does not resolve",
       with_group(Temp("aaaaaaaa", "DOMAIN,n.test", "G", {"n.test"})),
       Temp("bbbbbbbb", "DOMAIN,o.test", "G", {"o.test"}),
       {"aaaaaaaa", "bbbbbbbb"},
       {{"bbbbbbbb", "Proxy"}}},
  };
  // A copy, since the times are filled in below.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.older.created = now;
    c.older.expires.at = now.at + 1h;
    c.newer.created.at = now.at + 1s;
    c.newer.expires.at = now.at + 1h;
    // Stored oldest first, the opposite of the order in which they are laid.
    LayersPeer::Store(*s, {c.older, c.newer});
    (void)LayersPeer::Laid(*s);
    const LayerView view = LayersPeer::View(*s);
    EXPECT_EQ(view.owners, c.owners);
    // In the third case the upper layer's host would be caught by the lower layer's suffix rule,
    // so its fallback is n1 and not the profile's Proxy.
    EXPECT_EQ(view.fallback, c.fallback);
    // The same state laid again chooses the same.
    (void)LayersPeer::Laid(*s);
    EXPECT_EQ(LayersPeer::View(*s).fallback, c.fallback);
  }
}

}  // namespace
}  // namespace ostrel::daemon::rules
