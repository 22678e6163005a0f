/*
 * Exercises the public face of the tray menu: the rate formats, the terminal command, and the
 * Model that Build makes from hand-filled inputs. Tests start from an empty Input or from Running,
 * change a few fields, build, and then search the entry tree with Find or compare the list from
 * Labels. The last test builds pairs of menus and compares their keys. Labels are compared as
 * literal text, so rewording a phrase breaks the cases that quote it.
 */
#include "internal/traymenu/traymenu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::traymenu {
namespace {

using ::testing::ElementsAre;

// Tests an entry before its children and descends before moving on, so the first match from the
// top wins. The result points into the given vector, so the Model must stay in a variable while it
// is used.
const Item* Find(const std::vector<Item>& items, std::string_view label_prefix) {
  for (const auto& it : items) {
    if (it.label.starts_with(label_prefix)) return &it;
    if (const auto* in = Find(it.items, label_prefix)) return in;
  }
  return nullptr;
}

// Type "select" is what lets Build show a group as a submenu; an empty selected leaves the label
// as the bare name.
core::GroupState Select(std::string name, std::vector<std::string> members, std::string selected = "") {
  core::GroupState g;
  g.name = std::move(name);
  g.type = "select";
  g.members = std::move(members);
  g.selected = std::move(selected);
  return g;
}

// A helper of "ready" keeps the enhanced-mode label free of any suffix. No groups, sources or
// routes are set, so a test sees the fixed entries plus what it adds.
Input Running() {
  Input in;
  in.status.running = true;
  in.status.mode = "rule";
  in.status.listen = "127.0.0.1:7890";
  in.status.helper = "ready";
  in.traffic.down_bps = 2048;
  in.traffic.up_bps = 10;
  in.language = "en";
  return in;
}

// 1048575 / 1024 is cut to 1023, while 10485759 goes through the decimal format and rounds up to
// 10.0; the next value takes the whole-number branch.
TEST(Rates, Boundaries) {
  struct Case {
    std::int64_t v;
    std::string compact;
  } cases[] = {{1023, "1023"},         {1024, "1K"},          {1048575, "1023K"},
               {1048576, "1.0M"},      {10485759, "10.0M"},   {10485760, "10M"}};
  for (const auto& c : cases) EXPECT_EQ(Compact(c.v), c.compact) << c.v;

  api::Traffic t;
  t.down_bps = 1048576;
  t.up_bps = 1023;
  EXPECT_EQ(Speed(t), "↓ 1.0 MB/s  ↑ 1023 B/s");
  t.down_bps = 1024;
  t.up_bps = 3000;
  EXPECT_EQ(Speed(t), "↓ 1 KB/s  ↑ 2 KB/s");
}

// Wildcard and empty hosts become loopback, a real IPv6 host keeps its brackets, and an address
// with a missing or empty port gives no command.
TEST(ProxyCommandTest, Addresses) {
  struct Case {
    std::string listen, want;
  } cases[] = {
      {"0.0.0.0:7890", "export https_proxy=http://127.0.0.1:7890 http_proxy=http://127.0.0.1:7890 "
                       "all_proxy=socks5://127.0.0.1:7890"},
      {"[::]:1080", "export https_proxy=http://127.0.0.1:1080 http_proxy=http://127.0.0.1:1080 "
                    "all_proxy=socks5://127.0.0.1:1080"},
      {":1080", "export https_proxy=http://127.0.0.1:1080 http_proxy=http://127.0.0.1:1080 "
                "all_proxy=socks5://127.0.0.1:1080"},
      {"[::1]:7890", "export https_proxy=http://[::1]:7890 http_proxy=http://[::1]:7890 "
                     "all_proxy=socks5://[::1]:7890"},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyCommand(c.listen), c.want) << c.listen;
}

TEST(BuildTest, StoppedCore) {
  // The language is left unset, which falls back to English, and the name keeps its default.
  Input in;
  in.status.listen = "127.0.0.1";  // no port: command empty, entry stays enabled
  Model m = Build(in);
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.tooltip, "Ostrel is off");
  EXPECT_EQ(m.items[0].label, "Ostrel is off");
  EXPECT_TRUE(m.items[0].disabled);
  EXPECT_EQ(m.items[1].action, (Action{.kind = "toggle-core", .on = true}));
  for (const auto& it : m.items) EXPECT_NE(it.id, "speed");
  const Item* copy = Find(m.items, "Copy Terminal");
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->disabled);
  EXPECT_EQ(copy->action.text, "");
  // With no helper the enhanced-mode entry is disabled and says why.
  const Item* tun = Find(m.items, "Enhanced Mode");
  EXPECT_EQ(tun->label, "Enhanced Mode (not available on this computer)");
  EXPECT_TRUE(tun->disabled);
}

TEST(BuildTest, RunningLayoutAndTitle) {
  Input in = Running();
  in.status.network_policy = "Office";
  in.status.system_proxy = api::SystemProxy{.enabled = true};
  Model m = Build(in);
  // With show_speed off the title is empty, yet the tooltip carries the rates.
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.tooltip, "Ostrel · ↓ 2 KB/s  ↑ 10 B/s");
  // Separators give no label, and the policy name follows the checked mode alone.
  EXPECT_THAT(m.Labels(), ElementsAre("Ostrel is on · 127.0.0.1:7890", "↓ 2 KB/s  ↑ 10 B/s",
                                      "Turn Off Ostrel (apps using its port lose the network)",
                                      "Rule (network policy “Office”)", "Global", "Direct", "Set as System Proxy",
                                      "Enhanced Mode", "Copy Terminal Proxy Command", "Open Ostrel", "Quit Ostrel"));
  EXPECT_EQ(m.items[1].id, "speed");
  const Item* sys = Find(m.items, "Set as System");
  EXPECT_TRUE(sys->checked);
  EXPECT_EQ(sys->action, (Action{.kind = "system-proxy", .on = false}));

  in.show_speed = true;
  in.traffic.down_bps = 10485760;
  in.traffic.up_bps = 1500;
  // 1500 / 1024 is cut to 1, hence 1K.
  EXPECT_EQ(Build(in).title, "↓10M ↑1K");
}

TEST(BuildTest, Languages) {
  Input in;
  in.name = "Ostrel Preview";
  in.language = "zh-TW";
  EXPECT_EQ(Build(in).tooltip, "Ostrel Preview 已關閉");
  in.language = "zh";
  EXPECT_EQ(Build(in).items[1].label, "开启 Ostrel Preview");
  in.language = "fr";
  EXPECT_EQ(Build(in).items.back().label, "Quit Ostrel Preview");
}

TEST(BuildTest, EnhancedModeSuffix) {
  struct Case {
    std::string helper;
    bool tun;
    std::string label;
  } cases[] = {
      {"missing", false, "Enhanced Mode (asks for the administrator password the first time)"},
      {"missing", true, "Enhanced Mode"},
      {"outdated", false, "Enhanced Mode (upgrades the Ostrel Helper first)"},
      {"outdated", true, "Enhanced Mode"},
      {"ready", false, "Enhanced Mode"},
  };
  // The notes describe what turning the mode on brings, so they vanish once tun is true; the click
  // asks for the opposite of tun.
  for (const auto& c : cases) {
    Input in = Running();
    in.status.helper = c.helper;
    in.status.tun = c.tun;
    const Model m = Build(in);
    const Item* tun = Find(m.items, "Enhanced Mode");
    EXPECT_EQ(tun->label, c.label) << c.helper << c.tun;
    EXPECT_FALSE(tun->disabled);
    EXPECT_EQ(tun->action.on, !c.tun);
  }
  Input stale = Running();
  stale.status.helper_stale = true;
  Model m = Build(stale);
  EXPECT_EQ(m.items[0].action.kind, "helper");
  EXPECT_EQ(m.items[1].kind, "separator");
}

TEST(BuildTest, GroupsCappedAndAppGroupsHidden) {
  Input in = Running();
  std::vector<std::string> many;
  // 31 members are one more than the cap, the smallest number that brings the "All" button.
  for (int i = 0; i < 31; ++i) many.push_back("n" + std::to_string(i));
  in.status.groups.push_back(Select("App: firefox", {"DIRECT"}));
  in.status.groups.push_back(Select("Proxy", many, "n3"));
  in.status.groups.push_back(Select("Media", many));
  core::GroupState auto_group = Select("Auto", {"n1"});
  // Groups of another type are skipped, like the one whose name starts with "App: ". That leaves
  // five candidates, Proxy, Media, G3, G4 and G5: four become submenus and one is counted.
  auto_group.type = "url-test";
  in.status.groups.push_back(auto_group);
  in.status.groups.push_back(Select("G3", {"a"}));
  in.status.groups.push_back(Select("G4", {"a"}));
  in.status.groups.push_back(Select("G5", {"a"}));
  Model m = Build(in);

  std::vector<std::string> subs;
  for (const auto& it : m.items)
    if (it.kind == "submenu") subs.push_back(it.label);
  EXPECT_THAT(subs, ElementsAre("Proxy: n3", "Media", "G3", "G4"));
  const Item* more = Find(m.items, "More Policy Groups");
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->label, "More Policy Groups (1)…");
  EXPECT_EQ(more->action.page, "policies");

  const Item* proxy = Find(m.items, "Proxy: n3");
  int radios = 0;
  for (const auto& it : proxy->items) radios += it.kind == "radio";
  EXPECT_EQ(radios, 30);
  const Item* all = Find(proxy->items, "All 31");
  ASSERT_NE(all, nullptr);
  // Proxy is second in the input but first after filtering, and that position decides the page.
  EXPECT_EQ(all->action.page, "locations");
  EXPECT_EQ(Find(Find(m.items, "Media")->items, "All 31")->action.page, "policies");
  EXPECT_TRUE(proxy->items[3].checked);
  EXPECT_EQ(proxy->items[3].action, (Action{.kind = "select", .group = "Proxy", .member = "n3"}));
  EXPECT_EQ(proxy->items.back().action, (Action{.kind = "test", .group = "Proxy"}));

  // A stopped core keeps the group submenus but disables the test entry, which is their last one.
  in.status.running = false;
  const Model stopped = Build(in);
  EXPECT_TRUE(Find(stopped.items, "Proxy: n3")->items.back().disabled);
}

TEST(BuildTest, MemberNotes) {
  Input in = Running();
  core::GroupState sub = Select("Sub", {"x", "y"}, "x");
  in.status.groups.push_back(Select("Main", {"Sub", "Self", "a", "b", "c"}));
  // now wins over selected, so Sub shows y although x is selected.
  sub.now = "y";
  in.status.groups.push_back(sub);
  core::GroupState self = Select("Self", {"Self", "z"}, "z");
  self.now = "Self";  // Now naming the member itself falls back to Selected
  in.status.groups.push_back(self);
  // Holds both a time and an error: the error decides and the time is not shown.
  in.delays["a"] = api::NodeDelay{.ms = 120, .error = "i/o timeout"};
  // Zero is no result to show, so b keeps its bare name.
  in.delays["b"] = api::NodeDelay{.ms = 0};
  in.delays["c"] = api::NodeDelay{.ms = 85};
  in.delays["Sub"] = api::NodeDelay{.ms = 40};
  std::vector<std::string> labels;
  const Model m = Build(in);
  for (const auto& it : Find(m.items, "Main")->items)
    if (it.kind == "radio") labels.push_back(it.label);
  EXPECT_THAT(labels, ElementsAre("Sub → y  ·  40 ms", "Self → z", "a  ·  timeout", "b", "c  ·  85 ms"));
}

TEST(BuildTest, SourcesSubmenu) {
  // An empty name stands for hand-added lines, as in the "manual" sources below.
  auto src = [](std::string id, std::string name, int lines) {
    return api::LineSource{.id = std::move(id), .name = std::move(name), .lines = lines};
  };
  struct Case {
    std::string what;
    std::vector<api::LineSource> sources;
    std::string lines_from;
    std::string label;  // empty: no submenu
  } cases[] = {
      {"hand-added alone", {src("manual", "", 3)}, "", ""},
      {"one subscription alone", {src("s1", "Acme", 9)}, "", ""},
      {"subscription and hand-added", {src("s1", "Acme", 9), src("manual", "", 2)}, "manual",
       "Subscription: Added by hand"},
      {"unknown choice", {src("s1", "Acme", 9), src("s2", "Beta", 1)}, "gone", "Subscription: All"},
      {"every source", {src("s1", "Acme", 9), src("s2", "Beta", 1)}, "", "Subscription: All"},
  };
  for (const auto& c : cases) {
    Input in = Running();
    in.status.sources = c.sources;
    in.status.lines_from = c.lines_from;
    const Model m = Build(in);
    const Item* sub = Find(m.items, "Subscription: ");
    if (c.label.empty()) {
      EXPECT_EQ(sub, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(sub, nullptr) << c.what;
    EXPECT_EQ(sub->label, c.label) << c.what;
    // The entry for all sources comes first, so source i sits at i + 1. With lines_from "gone"
    // none of the radios is checked, although the label reads All.
    ASSERT_EQ(sub->items.size(), c.sources.size() + 1) << c.what;
    EXPECT_EQ(sub->items[0].checked, c.lines_from.empty()) << c.what;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      EXPECT_EQ(sub->items[i + 1].checked, c.sources[i].id == c.lines_from) << c.what;
      EXPECT_EQ(sub->items[i + 1].action.source, c.sources[i].id) << c.what;
    }
  }
  Input in = Running();
  in.status.sources = {src("s1", "Acme", 9), src("manual", "", 2)};
  const Model m = Build(in);
  // The submenu's own label starts with "Subscription: " and does not match, so Find goes on to
  // the radio inside it.
  EXPECT_EQ(Find(m.items, "Acme")->label, "Acme (9)");
}

TEST(ShapeTest, LeafLabelsDoNotChangeTheKey) {
  Input a = Running();
  a.status.groups.push_back(Select("Proxy", {"n1", "n2"}, "n1"));
  // Copied after the group is added, so the two inputs differ only in a rate and a delay, both of
  // which end up in leaf labels alone.
  Input b = a;
  b.traffic.down_bps = 5 << 20;
  b.delays["n2"] = api::NodeDelay{.ms = 33};
  const Model ma = Build(a), mb = Build(b);
  EXPECT_EQ(ma.Shape(), mb.Shape());
  EXPECT_NE(ma.Labels(), mb.Labels());
  EXPECT_EQ(ma.Shape().find("n1 "), std::string::npos);

  // Each change touches something the key keeps: a check mark, a submenu label, a disabled flag,
  // the set of entries or an action. In the last case the new address is blanked from the state
  // label but stays in the copy entry's action text.
  struct Change {
    std::string what;
    void (*apply)(Input&);
  } changes[] = {
      {"check mark", [](Input& in) { in.status.tun = true; }},
      {"selection (submenu label)", [](Input& in) { in.status.groups[0].selected = "n2"; }},
      {"disabled state", [](Input& in) { in.status.listen.clear(); }},
      {"mode", [](Input& in) { in.status.mode = "global"; }},
      {"entry present", [](Input& in) { in.status.helper_stale = true; }},
      {"action", [](Input& in) { in.status.listen = "127.0.0.1:1"; }},
  };
  for (const auto& c : changes) {
    // A fresh copy per case, so that changes do not pile up.
    Input changed = a;
    c.apply(changed);
    EXPECT_NE(Build(changed).Shape(), ma.Shape()) << c.what;
  }
}

}  // namespace
}  // namespace ostrel::traymenu
