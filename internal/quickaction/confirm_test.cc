/*
 * Tests the path from link to decision to answered action, along with the time and JSON formats
 * shown to the user. FakeRunner turns each service call into a line of text, so a test can compare
 * exactly what ran and in what order. The broker tests share a fixture whose clock is a plain
 * variable, which lets them cross the expiry without waiting. Tests that replace the parser's
 * clock or the TZ variable put the old value back at the end.
 */
#include "internal/quickaction/confirm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace ostrel::quickaction {
namespace {

using Clock = std::chrono::system_clock;

// Records each call; fails every call when `fail` is set.
class FakeRunner : public Runner {
 public:
  api::Result<api::Change> InstallSubscription(const api::SubscriptionInstall& r) override {
    return Call("install " + r.name + " " + r.url);
  }
  api::Result<api::Change> RouteSite(const api::SiteRouteRequest& r) override {
    // `for_` and the dry-run mark are written out so that an exact comparison fails if Run ever
    // sets either of them.
    return Call("route " + r.domain + " " + r.via + " " + r.until + " for=" + r.for_ +
                (r.dry_run ? " dry" : ""));
  }
  api::Result<api::Change> Select(const api::SelectRequest& r) override {
    return Call("select " + r.group + "/" + r.member + (r.dry_run ? " dry" : ""));
  }
  api::Result<api::Change> SetMode(const api::ModeRequest& r) override {
    return Call("mode " + r.mode + (r.dry_run ? " dry" : ""));
  }

  std::vector<std::string> calls;
  bool fail = false;

 private:
  api::Result<api::Change> Call(std::string what) {
    // Recorded before the failure is returned, so a failed call still counts as one that reached
    // the runner.
    calls.push_back(std::move(what));
    if (fail) return std::unexpected(api::NewError(api::kNotFound, "no such group"));
    return api::Change{.applied = true};
  }
};

TEST(DecideTest, Table) {
  const std::set<std::string> all = {"mode", "select", "route", "install-config", "open"};
  // Approves install-config and open as well. The install-config row still wants kAsk, which shows
  // that the callback cannot override Trustable.
  const TrustedFn everything = [&](std::string_view k) { return all.contains(std::string(k)); };
  const TrustedFn nothing = [](std::string_view) { return false; };
  struct Case {
    std::string link;
    const TrustedFn* trusted;
    Decision want;
  } cases[] = {
      {"ostrel://mode/global", &everything, Decision::kRun},
      {"ostrel://mode/global", &nothing, Decision::kAsk},
      {"ostrel://mode/global", nullptr, Decision::kAsk},
      {"ostrel://select?group=a&member=b", &everything, Decision::kRun},
      {"ostrel://route?site=a.com&via=auto&for=1h", &everything, Decision::kRun},
      {"ostrel://install-config?url=https://a.com/s", &everything, Decision::kAsk},
      {"ostrel://open?page=rules", &nothing, Decision::kOpen},
      {"ostrel://mode/fast", &everything, Decision::kReject},
  };
  for (const auto& c : cases) {
    // A null pointer in the table stands for no callback at all, passed as an empty function.
    const Decided d = Decide(c.link, "ostrel", c.trusted ? *c.trusted : TrustedFn{});
    EXPECT_EQ(d.decision, c.want) << c.link;
    EXPECT_EQ(d.error.has_value(), c.want == Decision::kReject) << c.link;
    if (c.want == Decision::kReject) {
      // "mode/fast" is turned down by Parse, and nothing of the half-read link may leak into the
      // action.
      EXPECT_EQ(d.action, Action{}) << c.link;
    }
  }
}

TEST(DecideTest, ClashLinksOnlyInstall) {
  struct Case {
    std::string link;
    Decision want;
    std::string error;
  } cases[] = {
      {"clash://install-config?url=https://a.com/s&name=x", Decision::kAsk, ""},
      {"CLASH://install-config?url=https://a.com/s", Decision::kAsk, ""},
      {"clash://mode/global", Decision::kReject, "clash:// links may only add a subscription"},
      {"clash://open", Decision::kReject, "clash:// links may only add a subscription"},
      {"clash", Decision::kReject, "not a clash:// link"},
      {"ostrel://install-config?url=https://a.com/s", Decision::kReject, "not a clash:// link"},
      {"clash://install-config", Decision::kReject, "parameter \"url\" is required"},
  };
  for (const auto& c : cases) {
    const Decided d = DecideClash(c.link, "ostrel");
    EXPECT_EQ(d.decision, c.want) << c.link;
    EXPECT_EQ(d.error ? d.error->message : "", c.error) << c.link;
  }
  EXPECT_EQ(DecideClash("clash://install-config?url=https://a.com/s&name=x", "ostrel").action.sub_url,
            "https://a.com/s");
}

TEST(RunTest, EachKindReachesItsOperation) {
  FakeRunner r;
  auto saved = clock;
  // Parse works out the end of for=1h from this clock, so the route must end at 1'800'000'000 +
  // 3600 = 1'800'003'600.
  clock = [] { return Clock::from_time_t(1'800'000'000); };
  // The install link's url value carries a query of its own, "?t=1", which must arrive whole,
  // while "&name" starts the next parameter.
  for (const char* link : {"ostrel://mode/direct", "ostrel://select?group=G&member=M",
                           "ostrel://route?site=a.com&via=node:Tokyo&for=1h",
                           "ostrel://install-config?url=https://a.com/s?t=1&name=Mine"}) {
    auto a = Parse(link, "ostrel");
    ASSERT_TRUE(a.has_value()) << link;
    // Qualified because the test body is a member of a class derived from testing::Test, whose own
    // Run would be found first.
    ASSERT_TRUE(quickaction::Run(r, *a).has_value()) << link;
  }
  clock = saved;
  ASSERT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(r.calls[0], "mode direct");
  EXPECT_EQ(r.calls[1], "select G/M");
  // The expected time goes through FormatLocal too, so the check holds in whatever zone the test
  // runs. "for=" ends empty because Run sends the end time, not the span.
  EXPECT_EQ(r.calls[2], "route a.com node:Tokyo " + FormatLocal(Clock::from_time_t(1'800'003'600)) + " for=");
  // The full address is installed, never the shown host.
  EXPECT_EQ(r.calls[3], "install Mine https://a.com/s?t=1");
  auto none = quickaction::Run(r, Action{.kind = "open"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "nothing to run for \"open\"");
}

TEST(FormatLocalTest, WholeSecondsWithOffset) {
  const char* old = std::getenv("TZ");
  // Copied, because a later setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  // The 900 ms must be dropped, not rounded up to 08:00:01.
  const auto t = Clock::from_time_t(1'800'000'000) + std::chrono::milliseconds(900);  // 2027-01-15 08:00:00Z
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {{"UTC0", "2027-01-15T08:00:00Z"},
               {"CST-8", "2027-01-15T16:00:00+08:00"},
               {"NST3:30", "2027-01-15T04:30:00-03:30"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r need not notice a changed TZ by itself, so tzset follows each change.
    tzset();
    EXPECT_EQ(FormatLocal(t), c.want) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ selects the system's zone, which an empty one would not, so the two cases are
    // restored differently.
    unsetenv("TZ");
  }
  tzset();
}

TEST(ActionJSONTest, KeysAndTheHiddenAddress) {
  auto a = Parse("ostrel://install-config?url=http://a.com/s?token=secret&name=x", "ostrel");
  ASSERT_TRUE(a.has_value());
  // Neither the path nor the token of the address may show up in the output, and the plain http
  // link is flagged as insecure.
  EXPECT_EQ(tree::WriteJSON(ActionJSON(*a)),
            R"({"kind":"install-config","until":"0001-01-01T00:00:00Z","sub_name":"x",)"
            R"("sub_host":"http://a.com/…","insecure":true})");
  // Unlike "until", "expires" keeps its fraction and is written in UTC: 250 ms becomes ".25Z".
  const Pending p{.id = "00ff", .action = Action{.kind = "mode", .mode = "rule"},
                  .expires = Clock::from_time_t(1'800'000'000) + std::chrono::milliseconds(250)};
  EXPECT_EQ(tree::WriteJSON(PendingJSON(p)),
            R"({"id":"00ff","action":{"kind":"mode","mode":"rule","until":"0001-01-01T00:00:00Z"},)"
            R"("expires":"2027-01-15T08:00:00.25Z"})");
}

// The broker reads `now_` afresh on each call, so a test moves time by changing it. The zero
// lifetime passed here selects the default of 120 s.
class BrokerTest : public ::testing::Test {
 protected:
  Clock::time_point now_ = Clock::from_time_t(1'800'000'000);
  Broker broker_{{}, [this] { return now_; }};
  FakeRunner runner_;
  std::vector<std::string> trusted_;
  TrustFn trust_ = [this](std::string_view k) { trusted_.emplace_back(k); };
  Action mode_ = Action{.kind = "mode", .mode = "global"};
};

TEST_F(BrokerTest, OfferReplacesAndIdsAreFresh) {
  const Pending first = broker_.Offer(mode_);
  EXPECT_EQ(first.id.size(), 16u);
  EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.expires, now_ + std::chrono::seconds(120));
  const Pending second = broker_.Offer(Action{.kind = "mode", .mode = "rule"});
  EXPECT_NE(first.id, second.id);
  // The first offer has not expired; its id is dead only because the second replaced it. The
  // failed answer must leave the second in place.
  auto old = Answer(broker_, first.id, true, false, runner_);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error(), ErrExpired());
  ASSERT_TRUE(broker_.Current().has_value());
  EXPECT_EQ(broker_.Current()->id, second.id);
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(BrokerTest, ExpiryBoundary) {
  Pending p = broker_.Offer(mode_);
  now_ += std::chrono::seconds(120);  // exactly at the expiry: still answers
  auto at = Answer(broker_, p.id, true, false, runner_);
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->done);

  // The first offer was used up, so a new one is needed. Its lifetime counts from the already
  // advanced clock, which puts 121 s one second past the end.
  p = broker_.Offer(mode_);
  now_ += std::chrono::seconds(121);
  EXPECT_EQ(Answer(broker_, p.id, true, false, runner_).error(), ErrExpired());
  EXPECT_FALSE(broker_.Current().has_value());
  EXPECT_EQ(runner_.calls.size(), 1u);
}

TEST_F(BrokerTest, WrongIdLeavesTheRightOne) {
  const Pending p = broker_.Offer(mode_);
  EXPECT_EQ(Answer(broker_, "0000000000000000", true, false, runner_).error(), ErrExpired());
  // Half of the right id must not match, and neither failed try may use up the offer.
  EXPECT_EQ(Answer(broker_, p.id.substr(0, 8), true, false, runner_).error(), ErrExpired());
  auto ok = Answer(broker_, p.id, true, false, runner_);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->done);
  // The successful answer removed the action, so the same id fails the second time and the runner
  // has still seen one call.
  EXPECT_EQ(Answer(broker_, p.id, true, false, runner_).error(), ErrExpired());
  EXPECT_EQ(runner_.calls, std::vector<std::string>{"mode global"});
}

TEST_F(BrokerTest, DenyRunsAndRecordsNothing) {
  const Pending p = broker_.Offer(mode_);
  // `remember` is set on purpose: a denial returns before trust is recorded, yet still consumes
  // the offer.
  auto r = Answer(broker_, p.id, false, true, runner_, trust_);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->done);
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_TRUE(trusted_.empty());
  EXPECT_FALSE(broker_.Current().has_value());
}

TEST_F(BrokerTest, RememberBeforeRunAndNeverForInstall) {
  // The run fails, but "mode" must already be in the trusted list, since Answer records it first.
  runner_.fail = true;
  const Pending p = broker_.Offer(mode_);
  auto r = Answer(broker_, p.id, true, true, runner_, trust_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no such group");
  EXPECT_EQ(trusted_, std::vector<std::string>{"mode"});

  runner_.fail = false;
  const Pending inst = broker_.Offer(Action{.kind = "install-config", .sub_name = "x", .sub_url = "https://a/"});
  auto ok = Answer(broker_, inst.id, true, true, runner_, trust_);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->done);
  // Still the one entry from before: the install ran, but its kind cannot be remembered.
  EXPECT_EQ(trusted_, std::vector<std::string>{"mode"});
}

}  // namespace
}  // namespace ostrel::quickaction
