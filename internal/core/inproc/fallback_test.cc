// The fallback group driven step by step: scripted members, a fake clock,
// no loop (each test takes the steps the loop would).

#include "internal/core/inproc/fallback.h"

#include <gtest/gtest.h>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/fakeoutbound_test.h"

namespace ostrel::core::inproc {
namespace {

using fake::Mode;
using tree::Tree;
using Clock = std::chrono::steady_clock;

// Compared whole with the dial error, and again as the tail of the stored reason. With the 32-byte
// prefix it makes 81 bytes, below the 120 at which CutReason starts to cut.
constexpr const char* kRefused = "dial tcp 127.0.0.1:1: connect: connection refused";

// Builds a box of four fake members and one group, then drives the group by hand: a test sets a
// member's mode, dials or runs a check, moves `now`, and reads the resulting state. Make has to
// run before anything touches `fb`.
struct FallbackFixture : ::testing::Test {
  void SetUp() override {
    // The scripts live outside the fixture, so a mode left by an earlier test would otherwise
    // carry over.
    for (const char* t : {"a", "b", "c", "udpless"}) fake::Scripts().Set(t, Mode::kWork);
  }

  void Make(Tree group) {
    Tree outs = Tree::array({Tree{{"type", "fake"}, {"tag", "a"}}, Tree{{"type", "fake"}, {"tag", "b"}},
                             Tree{{"type", "fake"}, {"tag", "c"}},
                             Tree{{"type", "fake"}, {"tag", "udpless"}, {"tcp_only", true}}});
    group["type"] = "ostrel-fallback";
    group["tag"] = "fb";
    if (!group.contains("url")) group["url"] = "http://127.0.0.1:9/generate_204";
    outs.push_back(group);
    box = std::make_unique<fake::Box>(BoxContext(nullptr), outs);
    ASSERT_EQ(box->error, "");
    fb = box->Get<Fallback>("fb");
    ASSERT_NE(fb, nullptr);
    // The group gets its member pointers at this stage, so it has to come before the first dial or
    // check.
    ASSERT_TRUE(fb->Start(proxycore::adapter::StartStage::kStart, box->scope));
    // Reads the fixture's `now` on every call, so a later `now +=` reaches the group at once.
    // Setting the clock also counts as use, which starts the idle span here.
    fb->SetClock([this] { return now; });
  }
  void MakeABC() { Make(Tree{{"outbounds", {"a", "b", "c"}}}); }

  // Returns the error text of one dial through the group, "" when it succeeded.
  std::string Dial() { return box->Dial(*fb); }

  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  std::unique_ptr<fake::Box> box;
  // Points into `box` and is valid only as long as that lives.
  Fallback* fb = nullptr;
};

TEST_F(FallbackFixture, ThirdFailureInARowMarksTheMemberDownAndAsksForATest) {
  MakeABC();
  fake::Scripts().Set("a", Mode::kRefuse);
  EXPECT_EQ(Dial(), kRefused);
  EXPECT_EQ(Dial(), kRefused);
  EXPECT_EQ(fb->Selected(), "a");
  EXPECT_TRUE(fb->Unhealthy().empty());
  EXPECT_EQ(fb->PendingWakes(), 0);
  EXPECT_EQ(Dial(), kRefused);
  EXPECT_EQ(fb->Unhealthy(), (std::map<std::string, std::string>{
                                 {"a", std::string("3 connection failures in a row: ") + kRefused}}));
  EXPECT_EQ(fb->PendingWakes(), 1);
  EXPECT_EQ(fb->Selected(), "b");
  // The difference is compared, not the total, to show that this one dial went to b.
  int before = fake::Scripts().Dials("b");
  EXPECT_EQ(Dial(), "");
  EXPECT_EQ(fake::Scripts().Dials("b"), before + 1);
}

TEST_F(FallbackFixture, SuccessResetsTheCountAndCancelsAreNoFailures) {
  MakeABC();
  // The failure count runs 1, 2, 0, 1, 2 and then stays at 2. Without the reset the fourth dial
  // would take a down; if cancels counted, the sixth would.
  for (Mode m : {Mode::kRefuse, Mode::kRefuse, Mode::kWork, Mode::kRefuse, Mode::kRefuse, Mode::kCancel,
                 Mode::kCancel, Mode::kCancel}) {
    fake::Scripts().Set("a", m);
    Dial();
  }
  EXPECT_EQ(fb->Selected(), "a");
  EXPECT_TRUE(fb->Unhealthy().empty());
}

TEST_F(FallbackFixture, DownMembersAreSkippedAndTheFirstDownServesWhenAllAre) {
  MakeABC();
  // The three dials reach `tag` only while it is the group's current pick, so members must be
  // taken down in configured order. The 10 seconds afterwards give each a different down time.
  auto down = [&](const char* tag) {
    fake::Scripts().Set(tag, Mode::kRefuse);
    for (int i = 0; i < 3; ++i) Dial();
    now += std::chrono::seconds(10);
  };
  down("a");
  down("b");
  EXPECT_EQ(fb->Selected(), "c");  // never tested, so usable
  down("c");
  EXPECT_EQ(fb->Unhealthy().size(), 3u);
  EXPECT_EQ(fb->Selected(), "a");
  // One good connection through it brings it back.
  fake::Scripts().Set("a", Mode::kWork);
  EXPECT_EQ(Dial(), "");
  EXPECT_EQ(fb->Selected(), "a");
  EXPECT_EQ(fb->Unhealthy().count("a"), 0u);
  EXPECT_EQ(fb->Unhealthy().size(), 2u);
}

TEST_F(FallbackFixture, URLTestsMoveMembersAndKeepTheFirstDownTime) {
  MakeABC();
  auto& history = box->inst->urltest_history();
  fake::Scripts().Set("b", Mode::kRefuse);
  box->Run(fb->Check());
  // Start alone begins no round, so this check is the first.
  EXPECT_EQ(fb->Rounds(), 1u);
  EXPECT_TRUE(history.Load("a").has_value());
  EXPECT_FALSE(history.Load("b").has_value());
  EXPECT_TRUE(history.Load("c").has_value());
  auto sick = fb->Unhealthy();
  ASSERT_EQ(sick.count("b"), 1u);
  EXPECT_EQ(sick["b"].rfind("health check failed: ", 0), 0u) << sick["b"];
  // This runs another round; b fails again, has no stored delay and is left out of the map.
  EXPECT_EQ(box->Run(fb->URLTest()).value().count("b"), 0u);

  // "a" goes down for connection failures first; a failed test later
  // replaces its reason but not the time it went down.
  fake::Scripts().Set("a", Mode::kRefuse);
  for (int i = 0; i < 3; ++i) Dial();
  now += std::chrono::minutes(5);
  fake::Scripts().Set("c", Mode::kRefuse);
  box->Run(fb->Check());
  sick = fb->Unhealthy();
  EXPECT_EQ(sick["a"].rfind("health check failed: ", 0), 0u) << sick["a"];
  // a and b both went down at hour 1000 and c five minutes later; a wins the tie by configured
  // order. Had the failed test moved a's down time to the later moment, b would be picked.
  EXPECT_EQ(fb->Selected(), "a");
  // A failed test also drops the delay stored by the earlier passed one.
  EXPECT_FALSE(history.Load("a").has_value());

  for (const char* t : {"a", "b", "c"}) fake::Scripts().Set(t, Mode::kWork);
  auto delays = box->Run(fb->URLTest());
  ASSERT_TRUE(delays);
  EXPECT_EQ(delays->size(), 3u);
  EXPECT_TRUE(fb->Unhealthy().empty());
}

TEST_F(FallbackFixture, PacketsNeedAMemberThatCarriesThem) {
  Make(Tree{{"outbounds", {"udpless"}}});
  // The coroutine uses captures held by this temporary closure, which lasts until the end of the
  // statement; Run finishes the coroutine before that.
  auto r = box->Run([&]() -> proxycore::Awaitable<std::string> {
    proxycore::adapter::ConnContext ctx;
    ctx.executor = co_await proxycore::asio::this_coro::executor;
    ctx.chain = {"fb"};
    auto c = co_await fb->ListenPacket(ctx, proxycore::adapter::Destination::FromHost("127.0.0.1", 53));
    co_return c ? std::string() : c.error().message;
  }());
  EXPECT_EQ(r, "missing supported outbound");
  EXPECT_EQ(fb->Selected(proxycore::adapter::Network::kUDP), "");
  // With no network given the pick is for TCP, which this member does carry.
  EXPECT_EQ(fb->Selected(), "udpless");
}

TEST_F(FallbackFixture, IdleGroupStopsTestingUntilTheNextConnection) {
  MakeABC();
  EXPECT_TRUE(fb->TickWantsTest());
  now += std::chrono::minutes(29);
  EXPECT_TRUE(fb->TickWantsTest());
  EXPECT_EQ(Dial(), "");
  EXPECT_EQ(fb->PendingWakes(), 0);
  // Counted from the dial at minute 29, not from the start: at minute 59 the group has been unused
  // for exactly 30 minutes, which already counts as idle.
  now += std::chrono::minutes(30);
  EXPECT_FALSE(fb->TickWantsTest());
  EXPECT_EQ(Dial(), "");  // goes out at once
  EXPECT_EQ(fb->PendingWakes(), 1);
  EXPECT_TRUE(fb->TickWantsTest());
}

TEST(FallbackText, ReasonsAreCutAtACharacterBoundary) {
  struct Case {
    std::string in, want;
  };
  const std::string a119(119, 'x'), a120(120, 'x');
  // The mark comes on top of the limit: 120 bytes of x plus "y" give 120 bytes and then "…". In
  // the last case "é" ends exactly at byte 120, so it is kept and only "zz" goes.
  const Case cases[] = {
      {a120, a120},
      {a120 + "y", a120 + "…"},
      {a119 + "é and more", a119 + "…"},           // "é" takes bytes 120 and 121
      {a119 + "€", a119 + "…"},                     // 3 bytes from byte 120
      {std::string(118, 'x') + "é" + "zz", std::string(118, 'x') + "é" + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutReason(c.in), c.want) << c.in.size();
}

TEST(FallbackOptionsTest, ConstructionAndStartFailures) {
  struct Case {
    Tree group;
    std::string want;
  };
  // The group follows one fake member in the array, hence index 1 in the paths. The timeout case
  // checks only the path, leaving the parser's wording open.
  const Case cases[] = {
      {Tree{{"type", "ostrel-fallback"}, {"tag", "fb"}, {"outbounds", Tree::array()}}, "missing tags"},
      {Tree{{"type", "ostrel-fallback"}, {"tag", "fb"}}, "missing tags"},
      {Tree{{"type", "ostrel-fallback"}, {"tag", "fb"}, {"outbounds", {"a", "b", "a"}}}, "duplicate tag: a"},
      {Tree{{"type", "ostrel-fallback"}, {"tag", "fb"}, {"outbounds", {"a"}}, {"tolerance", 5}},
       "outbounds[1].tolerance: unknown field"},
      {Tree{{"type", "ostrel-fallback"}, {"tag", "fb"}, {"outbounds", {"a"}}, {"timeout", "soon"}},
       "outbounds[1].timeout: "},
  };
  for (const auto& c : cases) {
    fake::Box box(BoxContext(nullptr), Tree::array({Tree{{"type", "fake"}, {"tag", "a"}}, c.group}));
    EXPECT_NE(box.error.find(c.want), std::string::npos) << box.error;
  }
  // The forms the compiler writes.
  fake::Box box(BoxContext(nullptr),
                Tree::array({Tree{{"type", "fake"}, {"tag", "a"}},
                             Tree{{"type", "ostrel-fallback"}, {"tag", "fb"}, {"outbounds", {"a"}}, {"url", ""},
                                  {"interval", "3m"}, {"timeout", "2500ms"}}}));
  EXPECT_EQ(box.error, "");
  EXPECT_NE(box.Get<Fallback>("fb"), nullptr);
}

}  // namespace
}  // namespace ostrel::core::inproc
