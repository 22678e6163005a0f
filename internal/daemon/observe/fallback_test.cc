// The events of fallback and smart groups switching by themselves.

#include <gtest/gtest.h>

#include "internal/daemon/observe/fake_test.h"

namespace ostrel::daemon::observe {
namespace {

core::GroupState Fallback(std::string selected, std::map<std::string, std::string> unhealthy = {}) {
  return core::GroupState{.name = "G", .type = "fallback", .members = {"A", "B", "C"},
                          .selected = std::move(selected), .unhealthy = std::move(unhealthy)};
}

core::GroupState Smart(std::optional<core::GroupSwitch> sw) {
  return core::GroupState{.name = "S", .type = "smart", .members = {"A", "B"}, .last_switch = std::move(sw)};
}

core::Instant At(int s) { return core::Instant(std::chrono::system_clock::time_point(std::chrono::seconds(s))); }

class FallbackTest : public ObserveTest {
 protected:
  // The select events recorded since the last call, oldest first (as the
  // event list keeps them).
  std::vector<api::Event> Events() {
    std::vector<api::Event> out;
    for (api::Event& e : svc_->RecordsSlice().Events(100)) {
      if (e.kind == "select") out.push_back(std::move(e));
    }
    std::vector<api::Event> fresh(out.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, out.size())), out.end());
    seen_ = out.size();
    return fresh;
  }
  std::size_t seen_ = 0;
};

TEST_F(FallbackTest, FallbackMoves) {
  Open();
  struct Step {
    core::GroupState group;
    std::string text;  // empty: no event
    std::string code;
  };
  const Step steps[] = {
      {Fallback("A"), "", ""},  // the first sight
      {Fallback("B", {{"A", "timeout"}}), "G: A stopped answering; now on B", "group.failover"},
      {Fallback("A"), "G: B → A (fallback: A is back)", ""},
      {Fallback("C"), "G: A → C (fallback)", ""},
      {Fallback("B", {{"C", "refused"}}), "G: C stopped answering; now on B", "group.failover"},
      {Fallback("B"), "", ""},
  };
  for (const Step& s : steps) {
    slice_->NoteFallback({s.group});
    auto got = Events();
    if (s.text.empty()) {
      EXPECT_TRUE(got.empty()) << got.front().text;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << s.text;
    EXPECT_EQ(got[0].text, s.text);
    EXPECT_EQ(got[0].code, s.code);
    if (!s.code.empty()) {
      EXPECT_EQ(got[0].args, (api::Args{{"group", "G"}, {"from", s.group.members[s.text[3] - 'A']}, {"to", "B"}}));
    }
  }
  // A reading with no groups (the engine stopped) forgets the selection.
  slice_->NoteFallback({});
  slice_->NoteFallback({Fallback("C")});
  EXPECT_TRUE(Events().empty());
}

TEST_F(FallbackTest, SmartSwitches) {
  Open();
  slice_->NoteFallback({Smart(core::GroupSwitch{.from = "A", .to = "B", .reason = "faster", .at = At(5)})});
  EXPECT_TRUE(Events().empty());  // already switched when first seen
  slice_->NoteFallback({Smart(core::GroupSwitch{.from = "B", .to = "A", .reason = "faster", .at = At(9)})});
  auto got = Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "S: B → A (smart: faster)");
  EXPECT_EQ(got[0].code, "group.smart");
  EXPECT_EQ(got[0].args.at("reason"), "faster");
  slice_->NoteFallback({Smart(core::GroupSwitch{.from = "A", .to = "B", .reason = "down", .failover = true, .at = At(12)})});
  got = Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, "group.failover");
  EXPECT_FALSE(got[0].args.contains("reason"));

  // A smart group with no switch yet is remembered, so its first real
  // switch is told; a first pick (no "from") is not.
  slice_->NoteFallback({});
  slice_->NoteFallback({Smart(std::nullopt)});
  slice_->NoteFallback({Smart(core::GroupSwitch{.to = "A", .reason = "first", .at = At(20)})});
  EXPECT_TRUE(Events().empty());
  slice_->NoteFallback({Smart(core::GroupSwitch{.from = "A", .to = "B", .reason = "faster", .at = At(25)})});
  EXPECT_EQ(Events().size(), 1u);
  // Other group types never make an event.
  core::GroupState sel{.name = "P", .type = "select", .members = {"A", "B"}, .selected = "A"};
  slice_->NoteFallback({sel});
  sel.selected = "B";
  slice_->NoteFallback({sel});
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace ostrel::daemon::observe
