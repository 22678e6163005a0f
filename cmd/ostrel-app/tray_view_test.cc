/*
 * Checks when the tray view rebuilds, relabels or withholds, using a fake menu and icon in place
 * of a desktop. Time is a plain variable that moves only when a test adds to it or when the fake
 * menu is cleared, so the rebuild gaps can be tested to the millisecond. Posted draws collect in a
 * queue that the fixture runs on request, which lets a test look at the state between queueing and
 * drawing.
 */
#include "cmd/ostrel-app/tray_view.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using traymenu::Action;
using traymenu::Item;
using traymenu::Model;

struct FakeEntry : TrayEntry {
  std::string label;
  bool disabled = false;
  std::function<void()> click;
  void SetLabel(const std::string& l) override { label = l; }
  void SetDisabled(bool d) override { disabled = d; }
  void OnClick(std::function<void()> fn) override { click = std::move(fn); }
};

// Records the entries; a rebuild takes `cost` on the fake clock.
struct FakeMenu : TrayMenu {
  // Points at the test's clock, which the view under test reads as well.
  TrayView::Clock::time_point* now = nullptr;
  TrayView::Clock::duration cost{};
  int rebuilds = 0;
  std::vector<std::unique_ptr<FakeEntry>> entries;
  std::vector<std::unique_ptr<FakeMenu>> subs;

  // Paint clears the root menu once per rebuild, between its two clock readings, so counting here
  // counts rebuilds and moving the clock here makes the measured cost exactly `cost`. Dropping the
  // entries ends the pointers the view holds.
  void Clear() override {
    ++rebuilds;
    *now += cost;
    entries.clear();
    subs.clear();
  }
  TrayEntry* AddPlain(const std::string& l) override { return Push(l); }
  TrayEntry* AddCheck(const std::string& l, bool) override { return Push(l); }
  TrayEntry* AddRadio(const std::string& l, bool) override { return Push(l); }
  // A submenu shares the clock but keeps a zero cost, and its label is not recorded.
  TrayMenu* AddSubmenu(const std::string&) override {
    subs.push_back(std::make_unique<FakeMenu>());
    subs.back()->now = now;
    return subs.back().get();
  }
  void AddSeparator() override {}
  void Render() override {}
  FakeEntry* Push(const std::string& l) {
    entries.push_back(std::make_unique<FakeEntry>());
    entries.back()->label = l;
    return entries.back().get();
  }
  // This level only: the entries of submenus are read through `subs`.
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e->label);
    return out;
  }
};

struct FakeIcon : TrayIcon {
  std::string title, tip;
  int sets = 0;
  void SetTitle(const std::string& t) override { title = t, ++sets; }
  void SetTooltip(const std::string& t) override { tip = t, ++sets; }
};

Item Button(std::string label, std::string mode) {
  return Item{.kind = "button", .label = std::move(label), .action = Action{.kind = "mode", .mode = std::move(mode)}};
}

Model Menu(std::vector<Item> items, std::string tip = "tip") {
  return Model{.tooltip = std::move(tip), .items = std::move(items)};
}

class TrayViewTest : public ::testing::Test {
 protected:
  TrayViewTest() {
    menu_.now = &now_;
    menu_.cost = 100ms;
  }
  // Queues and runs the posted draws, as the UI thread would.
  void Show(Model m, bool force = false) {
    view_.Queue(std::move(m), force);
    RunPosted();
  }
  // Each draw is taken off the queue before it runs, so a draw that posts another leaves the queue
  // consistent and the loop picks the new one up.
  void RunPosted() {
    while (!posted_.empty()) {
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      fn();
    }
  }

  // Starts well away from the zero time point, which the view reads as "never built".
  TrayView::Clock::time_point now_ = TrayView::Clock::time_point{} + 1000h;
  FakeMenu menu_;
  FakeIcon icon_;
  std::deque<std::function<void()>> posted_;
  std::vector<Action> clicked_;
  // Declared last, so the members its callbacks use are built before it and outlive it. No log
  // function is given, which the view allows.
  TrayView view_{{.menu = &menu_,
                  .icon = &icon_,
                  .post = [this](std::function<void()> fn) { posted_.push_back(std::move(fn)); },
                  .click = [this](Action a) { clicked_.push_back(std::move(a)); },
                  .now = [this] { return now_; }}};
};

// The "label" item has no action, so its entry is disabled and gets no click handler. "Global"
// sits in the submenu and is therefore missing from the root's labels.
TEST_F(TrayViewTest, FirstDrawRebuildsAndEntriesRunTheirActions) {
  Show(Menu({Item{.kind = "label", .label = "off"}, Button("Rule", "rule"), Item{.kind = "separator"},
             Item{.kind = "submenu", .label = "Proxy", .items = {Button("Global", "global")}}}));
  EXPECT_EQ(menu_.rebuilds, 1);
  EXPECT_EQ(menu_.Labels(), (std::vector<std::string>{"off", "Rule"}));
  EXPECT_TRUE(menu_.entries[0]->disabled);
  EXPECT_FALSE(menu_.entries[0]->click);
  menu_.subs[0]->entries[0]->click();
  EXPECT_EQ(clicked_, (std::vector<Action>{{.kind = "mode", .mode = "global"}}));
  EXPECT_EQ(icon_.tip, "tip");
}

TEST_F(TrayViewTest, RebuildGapFollowsTheLastCost) {
  struct Case {
    // Ten times the cost, then clamped: 100 ms makes 1 s, raised to 3 s; 2 s makes 20 s; 8 s makes
    // 80 s, cut to 60 s.
    TrayView::Clock::duration cost, gap;
  } cases[] = {{100ms, 3s}, {2s, 20s}, {8s, 60s}};
  for (const auto& c : cases) {
    FakeMenu menu;
    menu.now = &now_;
    menu.cost = c.cost;
    // Runs each draw inside Queue, so the result can be checked as soon as Queue returns.
    TrayView view({.menu = &menu, .icon = &icon_, .post = [](auto fn) { fn(); }, .click = [](Action) {},
                   .now = [this] { return now_; }});
    view.Queue(Menu({Button("A", "rule")}), false);
    // Already includes the rebuild's cost, so it equals the time the view noted at the end of the
    // rebuild.
    const auto built = now_;
    now_ += 1s;
    view.Queue(Menu({Button("B", "global")}), false);
    EXPECT_EQ(menu.rebuilds, 1) << "withheld 1 s after a rebuild";
    now_ = built + c.gap - 1ms;
    // Queued afresh at each step, because a withheld model is not drawn later by itself.
    view.Queue(Menu({Button("B", "global")}), false);
    EXPECT_EQ(menu.rebuilds, 1) << "just before the gap";
    now_ = built + c.gap;
    view.Queue(Menu({Button("B", "global")}), false);
    EXPECT_EQ(menu.rebuilds, 2) << "at the gap";
    EXPECT_EQ(menu.Labels(), std::vector<std::string>{"B"});
  }
}

// Both forced updates come 1 s after the first build, inside the 3 s gap. The first differs only
// in its label and tooltip, so the entry is relabelled in place; the second has another action and
// is rebuilt without waiting.
TEST_F(TrayViewTest, ForceRebuildsAtOnceOnlyWhenTheShapeChanged) {
  Show(Menu({Button("Rule", "rule")}));
  now_ += 1s;
  Show(Menu({Button("Rule · 3 ms", "rule")}, "new tip"), true);  // same shape, forced
  EXPECT_EQ(menu_.rebuilds, 1);
  EXPECT_EQ(menu_.Labels(), std::vector<std::string>{"Rule · 3 ms"});
  EXPECT_EQ(icon_.tip, "new tip");
  Show(Menu({Button("Global", "global")}), true);
  EXPECT_EQ(menu_.rebuilds, 2);
}

// The fault this guards against: with the rebuild withheld, the old entries
// keep the old actions; relabelling them by position would make the entry
// labelled "Global" switch to rule mode.
TEST_F(TrayViewTest, WithheldRebuildNeverRelabelsAnotherShape) {
  Show(Menu({Button("Rule", "rule"), Button("Global", "global")}));
  now_ += 1s;
  Show(Menu({Button("Global", "global"), Button("Rule", "rule")}, "tip 2"));
  EXPECT_EQ(menu_.rebuilds, 1);
  // Whatever label an entry shows, clicking it must yield the mode that belongs to that label.
  for (const auto& e : menu_.entries) {
    clicked_.clear();
    e->click();
    ASSERT_EQ(clicked_.size(), 1u);
    EXPECT_EQ(e->label == "Rule" ? "rule" : "global", clicked_[0].mode) << e->label;
  }
  EXPECT_EQ(icon_.tip, "tip 2");  // title and tooltip still follow
  // Now 4 s after the first build, past the 3 s gap, so the swapped order may be built.
  now_ += 3s;
  Show(Menu({Button("Global", "global"), Button("Rule", "rule")}));
  EXPECT_EQ(menu_.rebuilds, 2);
  EXPECT_EQ(menu_.Labels(), (std::vector<std::string>{"Global", "Rule"}));
}

// The second Queue finds a draw already posted, so it only replaces the waiting model; "one" never
// reaches the menu.
TEST_F(TrayViewTest, OnlyTheNewestQueuedModelIsDrawn) {
  view_.Queue(Menu({Button("one", "rule")}), false);
  view_.Queue(Menu({Button("two", "rule")}), false);
  EXPECT_EQ(posted_.size(), 1u);
  RunPosted();
  EXPECT_EQ(menu_.rebuilds, 1);
  EXPECT_EQ(menu_.Labels(), std::vector<std::string>{"two"});
}

}  // namespace
}  // namespace ostrel::app
