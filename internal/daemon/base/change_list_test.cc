/*
 * Checks the change list through a table of edits and then the cut to a hundred items. Each table
 * case starts from the same Base profile, shapes the old side, copies it and edits the copy, so
 * the expected items come from the second edit alone. The comparison is exact, covering the order
 * of the items as well as their content.
 */
#include "internal/daemon/base/change_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ostrel::daemon {
namespace {

using Items = std::vector<api::ChangeItem>;
using profile::Profile;

// Without a name of its own the entry is keyed by the name in its link, the part after "#"; with
// one, that name wins.
profile::ProxyEntry Link(std::string uri, std::string name = "") {
  profile::ProxyEntry e;
  e.uri = std::move(uri);
  e.node.name = std::move(name);
  return e;
}

// Has no link, so every field lives in the node itself and a change to any of those set here shows
// up as an update.
profile::ProxyEntry Inline(std::string name, std::int64_t port) {
  profile::ProxyEntry e;
  e.node.name = std::move(name);
  e.node.type = "trojan";
  e.node.server = "b.example";
  e.node.port = port;
  e.node.password = "pw";
  return e;
}

// Holds one node of each sort, a link keyed "A" and an inline node keyed "B". The listener is
// there so that a case can change its user and show that this is not reported.
Profile Base() {
  Profile p;
  p.mode = "rule";
  p.listen = "127.0.0.1:7890";
  p.proxies = {Link("trojan://pw@a.example:443#A"), Inline("B", 443)};
  p.groups = {{.name = "Proxy", .type = "select", .proxies = {"A", "B"}},
              {.name = "Auto", .type = "url-test", .proxies = {"A", "B"}}};
  p.rules = {"DOMAIN,a.example,Proxy", "DOMAIN,b.example,DIRECT", "MATCH,Proxy"};
  p.listeners = {{.name = "in", .type = "mixed", .listen = "127.0.0.1:1080", .users = {{"u", "p1"}}}};
  p.dns.remote = {"https://1.1.1.1/dns-query"};
  p.dns.direct = {"system"};
  p.dns.policy = {{.match = "+.corp.example", .server = "direct"}};
  return p;
}

TEST(ChangeList, Table) {
  using Edit = std::function<void(Profile&)>;
  // For a side that needs no edit of its own; given twice, it leaves both profiles equal.
  const Edit none = [](Profile&) {};
  // new_edit works on the result of old_edit, not on a fresh Base. A case that appends a group in
  // old_edit can therefore take it away again with pop_back.
  struct Case {
    const char* name;
    Edit old_edit;
    Edit new_edit;
    Items want;
  } cases[] = {
      {"identical profiles", none, none, {}},
      {"renamed group: its add before its remove",
       none, [](Profile& p) { p.groups[1].name = "Fast"; },
       {{"add", "group", "Fast"}, {"remove", "group", "Auto"}}},
      {"named lists reordered", none,
       [](Profile& p) {
         // Named elements are found by key wherever they stand, so these swaps give no items,
         // unlike the swap of two rules in the next case.
         std::swap(p.groups[0], p.groups[1]);
         std::swap(p.proxies[0], p.proxies[1]);
       },
       {}},
      {"rules reordered", none, [](Profile& p) { std::swap(p.rules[0], p.rules[1]); }, {{"move", "rule", "order"}}},
      {"rules A,B to B,A,A: one add, no move",
       [](Profile& p) { p.rules = {"A", "B"}; }, [](Profile& p) { p.rules = {"B", "A", "A"}; },
       {{"add", "rule", "A"}}},
      {"rules A,A,B to B: two removes",
       [](Profile& p) { p.rules = {"A", "A", "B"}; }, [](Profile& p) { p.rules = {"B"}; },
       {{"remove", "rule", "A"}, {"remove", "rule", "A"}}},
      {"nicknames in byte order of their keys", none,
       [](Profile& p) {
         // Inserted out of order on purpose. Upper case sorts before lower case in byte order, so
         // the expected order is X, x, y.
         p.nicknames["y"] = "Y";
         p.nicknames["x"] = "X";
         p.nicknames["X"] = "upper";
       },
       {{"add", "nickname", "X"}, {"add", "nickname", "x"}, {"add", "nickname", "y"}}},
      {"map update and remove", [](Profile& p) { p.via = {{"A", "B"}, {"B", "DIRECT"}}; },
       [](Profile& p) { p.via = {{"A", "Proxy"}}; },
       {{"update", "via", "A"}, {"remove", "via", "B"}}},
      {"fake_ip unset to false", none, [](Profile& p) { p.fake_ip = false; }, {{"update", "setting", "fake_ip"}}},
      {"settings in their fixed order", none,
       [](Profile& p) {
         // Set before mode but expected after it: the report follows the settings table, not the
         // order of the edits.
         p.tun = true;
         p.mode = "global";
         p.dns.direct = {"223.5.5.5"};
         p.gateway = profile::Gateway{};
       },
       {{"update", "setting", "mode"},
        {"update", "setting", "tun"},
        {"update", "setting", "dns.direct"},
        {"update", "setting", "gateway"}}},
      {"listeners, sub-rules and unknown keys are not compared", none,
       [](Profile& p) {
         // All three edits make the profiles unequal, yet none of these parts is looked at, so the
         // list stays empty.
         p.listeners[0].users[0].password = "p2";
         p.sub_rules["t"] = {"MATCH,DIRECT"};
         p.extra["zeta"] = 1;
       },
       {}},
      {"kinds in table order", none,
       [](Profile& p) {
         // The setting is changed first and reported last, and the node is added late but reported
         // first, since kinds come in the order ProfileChanges compares them.
         p.tun_mtu = 1400;
         p.dns.hosts["nas.lan"] = profile::HostValue{{"192.168.1.2"}};
         p.rules.insert(p.rules.begin(), "DOMAIN,c.example,DIRECT");
         p.dns.policy[0].server = "remote";
         p.proxies.push_back(Inline("C", 443));
         p.rule_sets.push_back({.name = "ads", .url = "https://r.example/ads.txt"});
       },
       {{"add", "node", "C"},
        {"add", "rule_list", "ads"},
        {"add", "rule", "DOMAIN,c.example,DIRECT"},
        {"add", "dns_host", "nas.lan"},
        {"update", "dns_policy", "+.corp.example"},
        {"update", "setting", "tun_mtu"}}},
      {"inline node changed", none, [](Profile& p) { p.proxies[1].node.port = 8443; }, {{"update", "node", "B"}}},
      {"link entry renamed by its own name", none, [](Profile& p) { p.proxies[0].node.name = "Renamed"; },
       {{"add", "node", "Renamed"}, {"remove", "node", "A"}}},
      {"broken link keyed by its own name", [](Profile& p) { p.proxies[0].node.name = "Mine"; },
       [](Profile& p) { p.proxies[0].uri = "trojan://pw@a.example:0#A"; }, {{"update", "node", "Mine"}}},
      {"broken unnamed link keyed by the empty name", none,
       [](Profile& p) { p.proxies[0].uri = "nonsense://"; },
       {{"add", "node", ""}, {"remove", "node", "A"}}},
      {"node fields a link entry does not write", none, [](Profile& p) { p.proxies[0].node.server = "x.example"; },
       {}},
      {"a key held twice in the old list is removed once",
       [](Profile& p) { p.groups.push_back({.name = "Auto", .type = "fallback"}); },
       [](Profile& p) { p.groups.pop_back(); p.groups.pop_back(); },
       {{"remove", "group", "Auto"}}},
      {"the later of two old elements is the one compared",
       [](Profile& p) { p.groups.push_back({.name = "Auto", .type = "fallback"}); },
       [](Profile& p) { p.groups.pop_back(); },
       {{"update", "group", "Auto"}}},
      {"a key repeated in the new list is looked at twice", none,
       [](Profile& p) { p.groups.push_back({.name = "New", .type = "select"}); p.groups.push_back(p.groups.back()); },
       {{"add", "group", "New"}, {"add", "group", "New"}}},
  };
  for (const auto& c : cases) {
    Profile old_p = Base();
    c.old_edit(old_p);
    // Copied only after old_edit has run, so both sides share its changes and differ by new_edit
    // alone.
    Profile new_p = old_p;
    c.new_edit(new_p);
    // The case name is printed on a mismatch, since all cases fail on this same line.
    EXPECT_EQ(ProfileChanges(old_p, new_p), c.want) << c.name;
  }
}

TEST(ChangeList, AnswerCarriesTheFirstHundred) {
  // One count above the limit, one exactly at it, where nothing may be cut, and one with no change
  // at all.
  for (const auto& [count, want_more] : {std::pair{250, 150}, {100, 0}, {0, 0}}) {
    Profile old_p = Base();
    Profile new_p = old_p;
    // The number makes every line different, so each is an add of its own and the adds keep the
    // order h0, h1, h2 and so on.
    for (int i = 0; i < count; ++i) new_p.rules.push_back("DOMAIN,h" + std::to_string(i) + ".example,DIRECT");
    api::Change c;
    SetChanges(c, ProfileChanges(old_p, new_p));
    ASSERT_EQ(c.changes.size(), static_cast<std::size_t>(std::min(count, 100))) << count;
    EXPECT_EQ(c.changes_more, want_more) << count;
    if (count > 0) {
      // The cut keeps the front of the list: of 250 adds the last one carried is h99, the
      // hundredth.
      EXPECT_EQ(c.changes.back().name, "DOMAIN,h" + std::to_string(std::min(count, 100) - 1) + ".example,DIRECT");
    }
    const std::string json = api::JSON(c);
    // A count of zero is left out of the JSON rather than written as 0.
    EXPECT_EQ(json.find("\"changes_more\"") != std::string::npos, want_more > 0) << json;
    // An empty list is left out too. The closing quote in the search text keeps "changes_more"
    // from matching.
    EXPECT_EQ(json.find("\"changes\"") != std::string::npos, count > 0) << json;
  }
}

}  // namespace
}  // namespace ostrel::daemon
