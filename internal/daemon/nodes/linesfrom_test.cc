// The offered lines: the fastest-line choice and SetLinesFrom over a
// recording engine, with a subscription cache and state.json on disk.

#include "internal/daemon/nodes/linesfrom.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/daemon/groups/delays.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/profile/profile.h"
#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::daemon::nodes {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using namespace std::chrono_literals;

// A successful measurement, with the error left empty.
api::NodeDelay Ok(std::int64_t ms) { return api::NodeDelay{.ms = ms}; }
// Carries a delay as well as an error, so a low number such as 5 ms would win if FastestOf looked
// at the delay alone.
api::NodeDelay Failed(std::int64_t ms) { return api::NodeDelay{.ms = ms, .error = "connection refused"}; }

// Calls FastestOf directly with hand-made delays, so neither a service nor the age of a
// measurement plays a part.
TEST(FastestOfTest, Table) {
  // G, DIRECT and REJECT are left out on purpose: a member without an entry here is not a line,
  // even when it has the best delay.
  const std::map<std::string, std::string> sources = {
      {"a", "profile"}, {"b", "profile"}, {"c", "subscription:S"}, {"d", "profile"}};
  struct Case {
    std::string name;
    std::vector<std::string> members;
    std::map<std::string, api::NodeDelay> recent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"smallest delay wins", {"a", "b", "c"}, {{"a", Ok(50)}, {"b", Ok(20)}, {"c", Ok(30)}}, "b"},
      {"the earlier member keeps a tie", {"a", "b", "c"}, {{"a", Ok(40)}, {"b", Ok(20)}, {"c", Ok(20)}}, "b"},
      {"an error is never a candidate", {"a", "b"}, {{"a", Ok(90)}, {"b", Failed(5)}}, "a"},
      {"0 ms is no measurement", {"a", "b"}, {{"a", Ok(0)}, {"b", Ok(70)}}, "b"},
      {"no measurement: the first line", {"G", "DIRECT", "b", "a"}, {}, "b"},
      {"only errors: the first line", {"a", "b"}, {{"a", Failed(1)}, {"b", Failed(2)}}, "a"},
      {"groups and built-ins are never lines", {"G", "DIRECT", "d"}, {{"G", Ok(1)}, {"DIRECT", Ok(1)}, {"d", Ok(9)}},
       "d"},
      {"no line at all", {"G", "DIRECT", "REJECT"}, {{"G", Ok(1)}}, ""},
      {"no members", {}, {{"a", Ok(1)}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FastestOf(c.members, sources, c.recent), c.want) << c.name;
}

// Two lines added by hand, two from subscription S, the main group offering
// all four.
constexpr const char* kProfile = R"(mode: rule
listen: 127.0.0.1:17890
proxies:
  - {name: Own1, type: http, server: 127.0.0.1, port: 1001}
  - {name: Own2, type: http, server: 127.0.0.1, port: 1002}
subscriptions: [{name: S, url: "https://sub.example/s"}]
groups:
  - {name: Main, type: select, proxies: [Sub1, Sub2, Own1, Own2, DIRECT]}
  - {name: Other, type: select, proxies: [Own1, Sub1]}
rules: ["MATCH,Main"]
)";

// Sub1 comes before Sub2 here and in Main, and with nothing measured it is the first line of S
// that the main group offers.
constexpr const char* kSubCache = R"(nodes:
  - {name: Sub1, type: http, server: 127.0.0.1, port: 2001}
  - {name: Sub2, type: http, server: 127.0.0.1, port: 2002}
format: uri-list
)";

// A service over a temporary folder with a fake engine and a clock that stands still. Tests call
// Open first, because svc is null until then.
struct LinesFixture : ::testing::Test {
  TempHome home;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  // Fixed, so the age of a measurement depends on the test's own numbers and not on how long the
  // test runs.
  core::Instant now{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h};
  std::unique_ptr<Service> svc;

  // By default Main remembers Sub1, which setting "profile" takes out of the offer and so forces a
  // move. An empty state writes no state.json at all, which leaves no remembered choice. Callers
  // wrap this in ASSERT_NO_FATAL_FAILURE, since an ASSERT in here ends Open but not the test that
  // called it.
  void Open(const std::string& profile, const std::string& state = R"({"selected":{"Main":"Sub1"}})") {
    WriteFile(home.path / "profile.yaml", profile);
    WriteFile(home.path / "subscriptions" / (SafeName("S") + ".yaml"), kSubCache);
    if (!state.empty()) WriteFile(home.path / "state.json", state);
    ServiceOptions o = FakeOptions(home.path, engine);
    // Reads the fixture's now at each call, so the fixture must outlive the service.
    o.clock = [this] { return now; };
    auto s = Service::New(o);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    svc = std::move(*s);
  }
  // Puts a result straight into the delay cache that the fastest-line choice reads, with a time
  // the test picks, so a measurement can be made old without waiting.
  void Measure(const std::string& name, std::int64_t ms, core::Instant at) {
    svc->GroupsSlice().DelayCacheRef().Record({core::Delay{.name = name, .ms = ms}}, at);
  }
  std::string Remembered(const std::string& group) {
    auto st = svc->StateCopy();
    auto it = st.selected.find(group);
    return it == st.selected.end() ? "<none>" : it->second;
  }
};

TEST_F(LinesFixture, RefusesUnknownSources) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  const std::string rev = svc->CurrentRevision();
  // Each of these misses in its own way: "ALL" and "subscription:s" by case, "subscription:" by an
  // empty name, "subscription:T" by an unknown one, and "S" and "manual" by the lack of the
  // prefix.
  for (std::string source : {"ALL", "subscription:", "subscription:T", "S", "manual", "subscription:s"}) {
    auto r = svc->NodesSlice().SetLinesFrom(source, false);
    ASSERT_FALSE(r.has_value()) << source;
    EXPECT_EQ(r.error().code, "not_found") << source;
    EXPECT_EQ(r.error().message, "no source \"" + source + "\"");
    EXPECT_EQ(r.error().suggestion, "use all, profile or subscription:<name> (`ostrel sub list` shows subscriptions)");
    EXPECT_FALSE(r.error().retryable);
  }
  // The refusals come before the profile is cloned, so the revision stays the same although none
  // of the calls was a dry run.
  EXPECT_EQ(svc->CurrentRevision(), rev);
}

// The steps build on each other: each call starts from the choice the one before it left, Own1,
// then Sub1, then Own1 again.
TEST_F(LinesFixture, SummaryPerSetting) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile, R"({"selected":{"Main":"Own1"}})"));
  // Own1 is no line of S: the main group moves to S's first line.
  auto sub = svc->NodesSlice().SetLinesFrom("subscription:S", false);
  ASSERT_TRUE(sub.has_value()) << sub.error().message;
  EXPECT_EQ(sub->summary_code, "lines.sub_moved");
  EXPECT_EQ(sub->summary, "only the lines of subscription S; now using Sub1");
  EXPECT_EQ(svc->CurrentProfile().lines_from, "subscription:S");

  // The blanks and the tab are trimmed before the comparison with "all". Sub1 is still offered
  // when every source is, so the main group stays on it and the summary has no moved form.
  auto all = svc->NodesSlice().SetLinesFrom("  all\t", false);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(all->summary_code, "lines.all");
  EXPECT_EQ(all->summary, "lines from every source");
  EXPECT_TRUE(all->summary_args.empty());
  EXPECT_TRUE(all->applied);
  EXPECT_EQ(svc->CurrentProfile().lines_from, "");
  // Reads the file again, to show that the setting was written to disk and not just changed in
  // memory.
  EXPECT_EQ(profile::Load(home.path / "profile.yaml")->lines_from, "");

  // Sub1 is not added by hand: moves to Own1, then stays there.
  auto manual = svc->NodesSlice().SetLinesFrom("profile", false);
  ASSERT_TRUE(manual.has_value()) << manual.error().message;
  EXPECT_EQ(manual->summary_code, "lines.manual_moved");
  EXPECT_EQ(Remembered("Main"), "Own1");
  // Own1 is already remembered and is a line added by hand, so the same call now gives the summary
  // without a node.
  auto again = svc->NodesSlice().SetLinesFrom("profile", false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->summary_code, "lines.manual");
  EXPECT_EQ(again->summary, "only the lines added by hand");
  EXPECT_EQ(Remembered("Main"), "Own1");
}

// Without a state.json there is no member that could have dropped out, so the group is limited but
// no choice is made for it.
TEST_F(LinesFixture, NoRememberedChoiceMovesNothing) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile, ""));
  auto r = svc->NodesSlice().SetLinesFrom("subscription:S", false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->summary_code, "lines.sub");
  EXPECT_EQ(r->summary, "only the lines of subscription S");
  EXPECT_EQ(r->summary_args, (api::Args{{"name", "S"}}));
  EXPECT_EQ(Remembered("Main"), "<none>");
}

TEST_F(LinesFixture, NoLineOfferedMovesNothing) {
  // Under "profile" the main group keeps only DIRECT and a group.
  ASSERT_NO_FATAL_FAILURE(Open(R"(mode: rule
listen: 127.0.0.1:17890
subscriptions: [{name: S, url: "https://sub.example/s"}]
groups:
  - {name: Main, type: select, proxies: [Sub1, Inner, DIRECT]}
  - {name: Inner, type: select, proxies: [Sub2]}
rules: ["MATCH,Main"]
)"));
  // Sub1 is no longer offered, but neither Inner nor DIRECT is a line, so FastestLine returns an
  // empty name. That counts as no move, and the remembered Sub1 is kept as it is.
  auto r = svc->NodesSlice().SetLinesFrom("profile", false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->summary_code, "lines.manual");
  EXPECT_EQ(Remembered("Main"), "Sub1");
}

TEST_F(LinesFixture, MovesToTheFastestRecentLine) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  // Own1 was fastest, but 11 minutes ago; Sub2 is no line added by hand.
  Measure("Own1", 5, core::Instant(now.at - 11min));
  // The one recent result of a line added by hand. Own2 wins with 40 ms, although Own1's old 5 ms
  // and Sub2's 1 ms are both smaller.
  Measure("Own2", 40, core::Instant(now.at - 1min));
  Measure("Sub2", 1, core::Instant(now.at - 1min));

  // The dry run goes first, from the same state as the real call below, so both have to name Own2
  // while the dry run leaves the memory and the profile alone.
  auto dry = svc->NodesSlice().SetLinesFrom("profile", true);
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_FALSE(dry->applied);
  EXPECT_EQ(dry->summary_code, "lines.manual_moved");
  EXPECT_EQ(dry->summary_args.at("node"), "Own2");
  EXPECT_EQ(Remembered("Main"), "Sub1");
  EXPECT_EQ(svc->CurrentProfile().lines_from, "");

  auto r = svc->NodesSlice().SetLinesFrom("profile", false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->summary_code, "lines.manual_moved");
  EXPECT_EQ(r->summary, "only the lines added by hand; now using Own2");
  EXPECT_EQ(r->summary_args, (api::Args{{"node", "Own2"}}));
  EXPECT_EQ(Remembered("Main"), "Own2");
  // Looks for the entry as text, so it depends on state.json being written with a space after the
  // colon.
  EXPECT_NE(testenv::ReadFile(home.path / "state.json").find("\"Main\": \"Own2\""), std::string::npos)
      << testenv::ReadFile(home.path / "state.json");
}

// Nothing is measured, so Main takes the first of its members that is a line of S, Sub1. Other is
// given a choice too, to show that it is left alone.
TEST_F(LinesFixture, WithoutMeasurementsTakesTheFirstLine) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile, R"({"selected":{"Main":"Own2","Other":"Sub1"}})"));
  auto r = svc->NodesSlice().SetLinesFrom("subscription:S", false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->summary_code, "lines.sub_moved");
  EXPECT_EQ(r->summary_args, (api::Args{{"name", "S"}, {"node", "Sub1"}}));
  EXPECT_EQ(Remembered("Main"), "Sub1");
  EXPECT_EQ(Remembered("Other"), "Sub1");  // only the main group is limited
}

TEST_F(LinesFixture, TheMoveSurvivesTheReload) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  // The engine has to be running, or there would be no reload to overwrite the new choice.
  ASSERT_TRUE(svc->Start(false, false).has_value());
  // The running engine is on Sub1, which the reload copies into the
  // remembered choices before it restarts.
  {
    // The fake's fields are guarded by its mutex. The block ends before the service is called, so
    // the lock is not held while the service uses the engine.
    std::lock_guard lock(engine->mu);
    engine->groups = {core::GroupState{.name = "Main", .type = "select",
                                       .members = {"Sub1", "Sub2", "Own1", "Own2", "DIRECT"}, .selected = "Sub1"}};
    // Clears the selects made by the start, so the last one seen below comes from this change.
    engine->selects.clear();
  }
  // Own2 is the faster with 15 ms against 25 ms, though Own1 comes first in the group. A move to
  // the first line would therefore show up as a wrong result.
  Measure("Own2", 15, now);
  Measure("Own1", 25, now);
  const std::size_t starts = engine->configs.size();

  auto r = svc->NodesSlice().SetLinesFrom("profile", false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->reloaded);
  // Exactly one new configuration: the move is made by a select and not by a second restart.
  EXPECT_EQ(engine->configs.size(), starts + 1);
  EXPECT_EQ(Remembered("Main"), "Own2");
  EXPECT_NE(testenv::ReadFile(home.path / "state.json").find("\"Main\": \"Own2\""), std::string::npos);
  std::lock_guard lock(engine->mu);
  ASSERT_FALSE(engine->selects.empty());
  // The engine is told as well, since the remembered name alone does not switch an engine that is
  // running.
  EXPECT_EQ(engine->selects.back(), "Main=Own2");
}

TEST_F(LinesFixture, AFailedChangeKeepsTheRememberedChoice) {
  // A gateway needs root, which the test service never has: the build fails.
  ASSERT_NO_FATAL_FAILURE(Open(std::string(kProfile) + "gateway: {enabled: true}\n"));
  const std::string rev = svc->CurrentRevision();
  // Under "profile" the main group would move to Own1, so the new choice is already written when
  // the build fails. This covers the path that puts the old one back.
  auto r = svc->NodesSlice().SetLinesFrom("profile", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "unsupported");
  // Sub1 again, and not the Own1 that was set before the apply.
  EXPECT_EQ(Remembered("Main"), "Sub1");
  EXPECT_EQ(svc->CurrentRevision(), rev);
  EXPECT_EQ(svc->CurrentProfile().lines_from, "");
}

}  // namespace
}  // namespace ostrel::daemon::nodes
