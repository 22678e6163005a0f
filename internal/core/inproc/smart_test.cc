// The smart group's parts under a fake clock: scores and the switch rule,
// destination keys and the table, waits and first-byte limits, the
// feedback of a live connection, probe texts; then the group itself over
// scripted members, driven step by step (no loop runs).

#include <gtest/gtest.h>

#include <cmath>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/fakeoutbound_test.h"
#include "internal/core/inproc/smart_dest.h"
#include "internal/core/inproc/smart_group.h"
#include "internal/core/inproc/smart_score.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::core::inproc {
namespace {

namespace adapter = proxycore::adapter;
namespace asio = proxycore::asio;
using namespace std::chrono_literals;
using proxycore::Awaitable;
using tree::Tree;

// A fixed instant far from the epoch, so that a default SmartTime{} reads as a switch made long
// ago.
const SmartTime kT0 = SmartTime(std::chrono::hours(500000));

// The braced results in these tests follow the field order of SmartResult: time, ok, ms, test,
// dialed. The history keeps its default limit of 0, which means 50 results.
SmartHistory OneResult(SmartResult r) {
  SmartHistory h;
  h.Record(r);
  return h;
}

// --- scores ---

TEST(SmartScoreTest, ScoresOfTheDocumentedHistories) {
  // Expected scores are rounded to two decimals, which is why the comparison below allows 0.005.
  struct Case {
    const char* name;
    SmartHistory h;
    double score;
  };
  SmartHistory fast = OneResult({kT0, true, 100, true, false});
  // Copied before a rate is added, so these three histories share the one 100 ms check and differ
  // just in their single throughput sample.
  SmartHistory fast_rate = fast, pivot_rate = fast, zero_rate = fast;
  // Eight times the pivot gives (0.5 + 0.5 * 8 / 9) / 0.75 - 1 = 0.259, and 83.33 * 1.259 =
  // 104.94. A score is therefore not capped at 100.
  fast_rate.AddRate(kT0, 8 * 2097152.0);
  pivot_rate.AddRate(kT0, 2097152.0);
  // A mean of exactly 0 skips the throughput factor, so the score stays at 83.33; a tiny positive
  // rate would cut it by about a third.
  zero_rate.AddRate(kT0, 0);
  const Case cases[] = {
      {"one check of 100 ms", fast, 83.33},
      {"one failure", OneResult({kT0, false, 0, false, false}), 2.27},
      {"fast download", fast_rate, 104.94},
      {"download at the pivot", pivot_rate, 83.33},
      {"a zero sample", zero_rate, 83.33},
  };
  // Scored at the instant of recording, so a result's weight is 1 and the numbers can be worked
  // out by hand.
  for (const auto& c : cases) {
    SmartScore s = c.h.Score(kT0);
    EXPECT_TRUE(s.known) << c.name;
    EXPECT_NEAR(s.score, c.score, 0.005) << c.name;
  }
  SmartScore s = fast.Score(kT0);
  EXPECT_DOUBLE_EQ(s.weight, 1);
  EXPECT_DOUBLE_EQ(s.smoothed, 1);
  EXPECT_DOUBLE_EQ(s.success, 1);
  EXPECT_DOUBLE_EQ(s.latency, 100);
  SmartScore f = OneResult({kT0, false, 0, false, false}).Score(kT0);
  EXPECT_DOUBLE_EQ(f.smoothed, 0.5);
  // With no success there is no mean latency, and the field stays 0 even though the formula used
  // 5000 ms for it.
  EXPECT_DOUBLE_EQ(f.latency, 0);

  EXPECT_DOUBLE_EQ(SmartWeight(kT0 + 10min, kT0), 0.5);
  // A result stamped a minute in the future weighs 1, not more, so a clock that steps back cannot
  // inflate old evidence.
  EXPECT_DOUBLE_EQ(SmartWeight(kT0, kT0 + 1min), 1);
  // One hour is six half-lives: 0.5 to the sixth power is 1/64.
  EXPECT_NEAR(SmartWeight(kT0 + 1h, kT0), 1.0 / 64, 1e-12);

  SmartScore empty = SmartHistory{}.Score(kT0);
  EXPECT_FALSE(empty.known);
  EXPECT_EQ(empty.score, 0);
  EXPECT_EQ(empty.Describe("a"), "a (not tested yet)");
}

TEST(SmartScoreTest, DescribeTexts) {
  SmartHistory many;
  // Four fresh results weigh 4 in total, past the limit of 3 under which Describe says "few
  // results" and leaves the success rate out.
  for (int i = 0; i < 4; ++i) many.Record({kT0, true, 100, true, false});
  SmartHistory failed;
  for (int i = 0; i < 4; ++i) failed.Record({kT0, false, 0, false, false});
  EXPECT_EQ(OneResult({kT0, true, 100, true, false}).Score(kT0).Describe("a"), "a 83 (few results, 100 ms)");
  // Scores 2.27, printed as 2. The latency is 0, so the text has no milliseconds.
  EXPECT_EQ(OneResult({kT0, false, 0, true, false}).Score(kT0).Describe("a"), "a 2 (few results)");
  EXPECT_EQ(many.Score(kT0).Describe("a"), "a 83 (100% success, 100 ms)");
  // Four failures smooth to 1 / 5, and 100 * 0.04 * 500 / 5500 is about 0.36, which prints as 0.
  EXPECT_EQ(failed.Score(kT0).Describe("a"), "a 0 (0% success)");
}

TEST(SmartScoreTest, CountersAndDownState) {
  SmartHistory h;
  // These are neither tests nor dials in their flags, so they count as connection failures, and
  // the third one reaches the limit that IsDown looks for.
  for (int i = 0; i < 3; ++i) h.Record({kT0, false, 0, false, false});
  auto d = h.IsDown();
  EXPECT_TRUE(d.down);
  EXPECT_EQ(d.code, "failures");
  EXPECT_EQ(d.why, "3 connection failures in a row");
  // Score carries the same down state as IsDown, which is what SmartDecide later reads.
  EXPECT_TRUE(h.Score(kT0).down);
  // A dial does not clear connection failures; a check does.
  h.Record({kT0, true, 20, false, true});
  EXPECT_EQ(h.failures, 3);
  h.Record({kT0, true, 20, true, false});
  EXPECT_EQ(h.failures, 0);
  EXPECT_FALSE(h.IsDown().down);
  // A failed check marks it down without counting a failure.
  h.Record({kT0, false, 0, true, false});
  EXPECT_EQ(h.IsDown().code, "check");
  EXPECT_EQ(h.IsDown().why, "health check failed");
  EXPECT_EQ(h.failures, 0);
  // A good dial is enough to lift the down state left by a failed check, since no connection
  // failures are counted here.
  h.Record({kT0, true, 20, false, true});
  EXPECT_FALSE(h.IsDown().down);
  // Down without any result of its own.
  SmartHistory counted;
  // Set by hand, without Record, to get a failure count while the result list is empty.
  counted.failures = 3;
  SmartScore s = counted.Score(kT0);
  EXPECT_TRUE(s.down);
  EXPECT_FALSE(s.known);
}

TEST(SmartScoreTest, LimitsKeepTheNewest) {
  struct Case {
    int limit;
    std::size_t kept;
  };
  // A limit of 0 falls back to 50. The ms field carries the loop index, so it shows which results
  // survived: with 50 kept out of 60, the first is number 10.
  for (Case c : {Case{0, 50}, Case{kSmartDestResults, 16}, Case{kSmartProbeResults, 8}}) {
    SmartHistory h;
    h.limit = c.limit;
    for (int i = 0; i < 60; ++i) h.Record({kT0, true, i, true, false});
    ASSERT_EQ(h.results.size(), c.kept);
    EXPECT_EQ(h.results.front().ms, static_cast<std::int64_t>(60 - c.kept));
    EXPECT_EQ(h.results.back().ms, 59);
  }
  SmartHistory h;
  // Nine samples with rates 0 to 8 go into a list of 8, so the sample with rate 0 is dropped and 1
  // becomes the oldest.
  for (int i = 0; i < 9; ++i) h.AddRate(kT0, i);
  ASSERT_EQ(h.rates.size(), 8u);
  EXPECT_EQ(h.rates.front().bps, 1);
}

// A tested, working member with the given score. SmartDecide looks at known, down and score and at
// nothing else, so the other fields can stay at their defaults.
SmartScore Known(double score) {
  SmartScore s;
  s.known = true;
  s.score = score;
  return s;
}

TEST(SmartScoreTest, DecideTable) {
  // The down member keeps the highest score in its rows, which shows that being down rules it out
  // whatever it scores.
  SmartScore down = Known(90);
  down.down = true;
  down.why = "health check failed";
  struct Case {
    const char* name;
    int cur;
    std::vector<SmartScore> scores;
    std::chrono::seconds since_switch;
    SmartDecision want;
  };
  // From 80, a rival needs 92 by ratio and 85 by points, so 92 moves and 91 stays. From 20, 24
  // passes the ratio (23) but not the points (25). The 5 minute pause holds back a move between
  // two working members; first picks, failovers and leaving an untested member are all tried at 0
  // s.
  const Case cases[] = {
      {"80 to 92 moves", 0, {Known(80), Known(92)}, 600s, {1, kSmartBetter}},
      {"80 to 91 stays", 0, {Known(80), Known(91)}, 600s, {0, kSmartStay}},
      {"20 to 24 stays", 0, {Known(20), Known(24)}, 600s, {0, kSmartStay}},
      {"within 5 minutes stays", 0, {Known(80), Known(100)}, 299s, {0, kSmartStay}},
      {"tie takes the lower index", -1, {Known(50), Known(70), Known(70)}, 0s, {1, kSmartFirst}},
      {"index beyond the list", 7, {Known(10), Known(20)}, 0s, {1, kSmartFirst}},
      {"no tested member", -1, {SmartScore{}, SmartScore{}}, 0s, {-1, kSmartStay}},
      {"down with nowhere to go", 0, {down, SmartScore{}}, 0s, {0, kSmartStay}},
      {"down fails over", 0, {down, Known(10)}, 0s, {1, kSmartFailover}},
      {"untested current", 0, {SmartScore{}, Known(10)}, 0s, {1, kSmartUntested}},
      {"empty list", 0, {}, 0s, {-1, kSmartStay}},
  };
  for (const auto& c : cases) {
    // The switch is fixed at kT0 and now is moved ahead of it, so 299 s falls one second short of
    // the pause.
    SmartDecision d = SmartDecide(c.cur, c.scores, kT0 + c.since_switch, kT0);
    EXPECT_EQ(d.index, c.want.index) << c.name;
    EXPECT_EQ(d.reason, c.want.reason) << c.name;
  }
  // A chooser that never switched is past the pause.
  EXPECT_EQ(SmartDecide(0, std::vector{Known(80), Known(92)}, kT0, SmartTime{}).reason, kSmartBetter);
}

TEST(SmartScoreTest, ReasonTexts) {
  SmartScore a = OneResult({kT0, true, 100, true, false}).Score(kT0);
  // A failover text takes just the why field from the member that is left, so nothing else needs
  // filling in.
  SmartScore down = SmartScore{};
  down.why = "health check failed";
  EXPECT_EQ(SmartReason(kSmartFailover, "x", "a", down, a), "x is down (health check failed); a 83 (few results, 100 ms)");
  EXPECT_EQ(SmartReason(kSmartBetter, "x", "a", SmartScore{}, a), "a 83 (few results, 100 ms) scores better than x (not tested yet)");
  EXPECT_EQ(SmartReason(kSmartFirst, "", "a", {}, a), "a 83 (few results, 100 ms) answered the health check first");
  EXPECT_EQ(SmartReason(kSmartUntested, "x", "a", {}, a), "a 83 (few results, 100 ms) tested good; x is not tested yet");
  EXPECT_EQ(SmartReason(kSmartFirstConnect, "", "a", {}, {}), "a was first to connect at start; nothing was tested yet");
  // A stay has no text, and neither has a code outside the enum such as 9; both reach the default
  // branch.
  EXPECT_EQ(SmartReason(kSmartStay, "x", "a", {}, a), "");
  EXPECT_EQ(SmartReason(9, "x", "a", {}, a), "");
}

// --- destinations ---

adapter::Destination Host(std::string_view h, std::uint16_t port = 443) {
  // Address text may be passed as well as a name: the address cases below go through here and get
  // block keys.
  return adapter::Destination::FromHost(h, port);
}

TEST(SmartDestTest, Keys) {
  // Passed along with an address destination, to show that the sniffed name replaces the address
  // as the source of the key. Its capitals check that this path lowers the case too.
  proxycore::adapter::Metadata sniffed;
  sniffed.sniffed_domain = "Video.Example.COM";
  struct Case {
    const char* name;
    const proxycore::adapter::Metadata* m;
    adapter::Destination dest;
    std::string want;
  };
  const Case cases[] = {
      {"registrable domain", nullptr, Host("www.example.com"), "example.com"},
      {"capitals and a trailing dot", nullptr, Host("WWW.Example.com."), "example.com"},
      {"under a two-label suffix", nullptr, Host("a.b.example.co.uk"), "example.co.uk"},
      {"a public suffix itself", nullptr, Host("co.uk"), "co.uk"},
      {"a wildcard-DNS service", nullptr, Host("10.0.0.1.nip.io"), "10.0.0.1.nip.io"},
      {"an embedded address with dashes", nullptr, Host("ec2-3-4-5-6.compute.example.com"),
       "ec2-3-4-5-6.compute.example.com"},
      {"one block of addresses", nullptr, Host("203.0.113.9"), "203.0.113.0/24"},
      {"the same block", nullptr, Host("203.0.113.250"), "203.0.113.0/24"},
      {"another block", nullptr, Host("203.0.114.9"), "203.0.114.0/24"},
      {"a mapped address", nullptr, adapter::Destination::FromIP(*netaddr::Addr::Parse("::ffff:203.0.113.7"), 443),
       "203.0.113.0/24"},
      {"IPv6 by /48", nullptr, Host("2001:db8:1:2::5"), "2001:db8:1::/48"},
      {"the sniffed name wins", &sniffed, Host("203.0.113.9"), "example.com"},
      {"a name that is no host name", nullptr, Host("bad name\r\n.com"), ""},
      {"nothing", nullptr, adapter::Destination{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SmartDestKey(c.m, c.dest), c.want) << c.name;
}

TEST(SmartDestTest, EmbeddedAddresses) {
  struct Case {
    const char* text;
    bool want;
  };
  // True needs four numbers in a row, split by dots or dashes, none above 255. A word between them
  // breaks the run, while words before them and empty pieces such as "--" or ".." do not. 0001
  // does not pass as a number.
  const Case cases[] = {
      {"1.2.3.4", true},         {"ip-10-0-0-1.", true},     {"host-1-2-3-4", true},
      {"1-2-3", false},          {"1.2.256.4", false},       {"1.2.0001.4", false},
      {"1.2.3.x.4", false},      {"x.1.2.3.4", true},        {"a--1..2.3.4", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SmartEmbedsIP(c.text), c.want) << c.text;
}

TEST(SmartDestTest, TableEvictsTheLeastRecentlyUsed) {
  SmartDests t(2048);
  // Fills the table exactly to its capacity, so nothing is evicted until the next new key.
  for (int i = 0; i < 2048; ++i) t.Get("k" + std::to_string(i));
  EXPECT_EQ(t.Len(), 2048u);
  // Get also marks the record as just used. That leaves k1 as the oldest, so the next new key
  // pushes out k1 and not k0.
  t.Get("k0");  // the oldest, used again
  t.Get("new");
  EXPECT_EQ(t.Len(), 2048u);
  EXPECT_NE(t.Find("k0"), nullptr);
  EXPECT_EQ(t.Find("k1"), nullptr);
  EXPECT_NE(t.Find("k2"), nullptr);
  EXPECT_EQ(t.Order().front()->key, "new");
  // Find neither makes nor reorders.
  EXPECT_EQ(t.Find("none"), nullptr);
  // If this lookup counted as a use, k2 would be at the front in the next check.
  t.Find("k2");
  EXPECT_EQ(t.Order().front()->key, "new");
  // A record held elsewhere survives its eviction.
  SmartDests small(1);
  // The pointer shares ownership with the table, so a plan or a live connection can keep using its
  // record after the table has dropped it.
  SmartDestPtr kept = small.Get("a");
  small.Get("b");
  EXPECT_EQ(small.Find("a"), nullptr);
  EXPECT_EQ(kept->key, "a");
}

TEST(SmartDestTest, ScoreAtADestination) {
  SmartHistory g;
  // Five fresh successes weigh 5, enough for the group score not to count as resting on few
  // results.
  for (int i = 0; i < 5; ++i) g.Record({kT0, true, 50, true, false});
  SmartScore gs = g.Score(kT0);
  SmartHistory d;
  d.limit = kSmartDestResults;
  // A single failure, far below the three that IsDown asks for. The down state checked next
  // therefore comes from the rule for one destination and not from the history's own.
  d.Record({kT0, false, 0, false, false});
  SmartScore at = SmartDestScore(gs, &d, kT0 + 4min);
  EXPECT_TRUE(at.down);
  EXPECT_EQ(at.why, "connection failed for this destination");
  // The group's score is an input and is not changed: trouble at one destination does not mark the
  // member down elsewhere.
  EXPECT_FALSE(gs.down);
  // Five minutes on, the failure no longer marks it down; with few
  // results there the group's score stands.
  SmartScore later = SmartDestScore(gs, &d, kT0 + 5min);
  EXPECT_FALSE(later.down);
  EXPECT_DOUBLE_EQ(later.score, gs.score);
  // No history at the destination means the group's score is used as it is.
  EXPECT_DOUBLE_EQ(SmartDestScore(gs, nullptr, kT0).score, gs.score);
  // Down for the group is down everywhere.
  SmartHistory gd = g;
  gd.failures = 3;
  SmartHistory good;
  // Alone, this history scores about 98 (500 / 510), while the group's scores about 91 (500 /
  // 550). The result is down for the group's reason and yet scores above the group, so the down
  // state and the score are taken separately.
  for (int i = 0; i < 5; ++i) good.Record({kT0, true, 10, false, true});
  SmartScore s = SmartDestScore(gd.Score(kT0), &good, kT0);
  EXPECT_TRUE(s.down);
  EXPECT_EQ(s.why, "3 connection failures in a row");
  EXPECT_GT(s.score, gs.score);
}

// --- plans and connections ---

TEST(SmartPlanTest, WaitsAndFirstByteLimits) {
  struct Case {
    double ms;
    std::chrono::milliseconds wait, first_byte;
  };
  // The wait is 1.5 times the latency, held between 50 and 300 ms: 20 gives the floor, 150 gives
  // 225, 400 gives the cap. The first-byte limit is three times the latency, held between 3 and 8
  // seconds: 2000 gives 6000 and 4000 gives the cap. A latency of 0 means unknown and gets the
  // longest wait, not the floor.
  const Case cases[] = {
      {20, 50ms, 3000ms}, {150, 225ms, 3000ms}, {400, 300ms, 3000ms},
      {0, 300ms, 3000ms}, {2000, 300ms, 6000ms}, {4000, 300ms, 8000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SmartWait(c.ms), c.wait) << c.ms;
    EXPECT_EQ(SmartFirstByteTimeout(c.ms), c.first_byte) << c.ms;
  }
}

// The callbacks of one connection, counted.
struct Reports {
  // Reasons in the order they were reported, so a test can check both the text and that a failure
  // is reported once.
  std::vector<std::string> fails;
  std::vector<double> rates;
  int replied = 0, ended = 0, armed = 0, disarmed = 0;

  // The callbacks hold a pointer to this object, so it must stay in place and outlive the feedback
  // made from them. The tests declare it first in a block for that reason.
  SmartFeedback::Callbacks Make(bool with_dest) {
    SmartFeedback::Callbacks cb;
    cb.done = [this](double bps) { rates.push_back(bps); };
    // Leaving fail empty is how a connection without a destination is represented.
    if (with_dest) cb.fail = [this](const std::string& r) { fails.push_back(r); };
    cb.replied = [this] { ++replied; };
    cb.ended = [this] { ++ended; };
    cb.arm = [this](std::chrono::milliseconds) { ++armed; };
    cb.disarm = [this] { ++disarmed; };
    return cb;
  }
};

TEST(SmartFeedbackTest, FirstByteAndClose) {
  // Read times are passed to CountAt, and the timeout is called by hand, so these cases run
  // without sleeping.
  const auto t = std::chrono::steady_clock::time_point(1000s);
  {  // No answer on a TLS port: one failure, nothing more at close.
    Reports r;
    SmartFeedback fb(r.Make(true), 3000ms);
    // The first bytes sent start the wait for an answer; the second write must not start it again,
    // or a client that keeps sending would never time out.
    fb.CountWrite(100);
    EXPECT_EQ(r.armed, 1);
    fb.CountWrite(100);
    EXPECT_EQ(r.armed, 1);
    fb.FirstByteTimeout();
    // The repeated timeout and the repeated close check that the failure and the end are each
    // reported once.
    fb.FirstByteTimeout();
    fb.Closed();
    fb.Closed();
    EXPECT_EQ(r.fails, std::vector<std::string>{"first-byte timeout"});
    EXPECT_EQ(r.ended, 1);
  }
  {  // The first byte just before the timer: confirmed, no failure.
    Reports r;
    SmartFeedback fb(r.Make(true), 3000ms);
    fb.CountWrite(100);
    // CountAt returns true for the read that confirms the connection, and false for the reads
    // after it.
    EXPECT_TRUE(fb.CountAt(t, 10));
    EXPECT_EQ(r.disarmed, 1);
    // A timer that had already fired when it was disarmed still gets here, and must do nothing
    // once a byte has arrived.
    fb.FirstByteTimeout();
    fb.Closed();
    EXPECT_TRUE(r.fails.empty());
  }
  {  // Just after it: the failure stands, and the byte still confirms.
    Reports r;
    SmartFeedback fb(r.Make(true), 3000ms);
    fb.CountWrite(100);
    fb.FirstByteTimeout();
    // The failure already reported is not taken back, but the late byte still proves that the
    // member reaches the destination, so it confirms.
    EXPECT_TRUE(fb.CountAt(t, 10));
    EXPECT_FALSE(fb.CountAt(t + 1ms, 10));
    fb.Closed();
    EXPECT_EQ(r.fails, std::vector<std::string>{"first-byte timeout"});
  }
  {  // Port 80: no timer; closed with nothing back.
    Reports r;
    // A limit of 0 means no timer. The verdict then waits for the close, where bytes sent and none
    // received make a failure.
    SmartFeedback fb(r.Make(true), 0ms);
    fb.CountWrite(100);
    fb.Closed();
    EXPECT_EQ(r.armed, 0);
    EXPECT_EQ(r.fails, std::vector<std::string>{"no reply (closed with 0 bytes received)"});
  }
  {  // Found to be TLS before its first bytes are counted: timed.
    Reports r;
    SmartFeedback fb(r.Make(true), 0ms);
    // The limit may still be set as long as nothing has been written, because the timer is armed
    // at the first write.
    fb.SetFirstByte(3000ms);
    fb.CountWrite(100);
    fb.FirstByteTimeout();
    EXPECT_EQ(r.armed, 1);
    EXPECT_EQ(r.fails, std::vector<std::string>{"first-byte timeout"});
  }
  {  // Found once bytes went out: too late for the timer.
    Reports r;
    SmartFeedback fb(r.Make(true), 0ms);
    fb.CountWrite(100);
    fb.SetFirstByte(3000ms);
    fb.CountWrite(100);
    EXPECT_EQ(r.armed, 0);
  }
  {  // The server speaks first: no timer, confirmed.
    Reports r;
    SmartFeedback fb(r.Make(true), 3000ms);
    // A byte that comes before anything is sent confirms the connection, so the later write has no
    // answer to wait for.
    EXPECT_TRUE(fb.CountAt(t, 10));
    fb.CountWrite(100);
    fb.Closed();
    EXPECT_EQ(r.armed, 0);
    EXPECT_TRUE(r.fails.empty());
  }
  {  // Silence both ways: only the end.
    Reports r;
    SmartFeedback fb(r.Make(true), 3000ms);
    // Nothing was sent, so the lack of a reply says nothing about the member.
    fb.Closed();
    EXPECT_TRUE(r.fails.empty());
    EXPECT_EQ(r.ended, 1);
  }
  {  // Without a destination nothing is a failure.
    Reports r;
    // With no fail callback the same exchange as in the port 80 case ends quietly; the end itself
    // is still reported.
    SmartFeedback fb(r.Make(false), 0ms);
    fb.CountWrite(100);
    fb.Closed();
    EXPECT_TRUE(r.fails.empty());
    EXPECT_EQ(r.ended, 1);
  }
}

TEST(SmartFeedbackTest, Bursts) {
  const auto t = std::chrono::steady_clock::time_point(1000s);
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    int reads;
    std::int64_t bytes;  // per read
    // Bytes per second. The bytes of the first read are left out, since the time is measured from
    // that read on.
    double want;         // 0: no sample
  };
  // In the first row 14 reads make 13 gaps of 40 ms, or 0.52 s, with 13 * 30 KiB after the first
  // read: 768000 bytes per second. The second row moves far more data, but its 60 ms gaps are too
  // long to join the reads into one burst. The third has short gaps and lasts 2 s, but brings too
  // few bytes.
  const Case cases[] = {
      // 11 reads 50 ms apart... at 40 ms: 0.52 s after the first, 300 KiB after it.
      {"a burst", 40ms, 14, 30 * 1024, 13.0 * 30 * 1024 / 0.52},
      {"reads 60 ms apart", 60ms, 40, 100 * 1024, 0},
      {"200 KiB in 2 s", 40ms, 51, 4 * 1024, 0},
  };
  for (const auto& c : cases) {
    Reports r;
    SmartFeedback fb(r.Make(true), 0ms);
    for (int i = 0; i < c.reads; ++i) fb.CountAt(t + c.gap * i, c.bytes);
    // The close ends a burst that is still running, so the sample is looked for after it.
    fb.Closed();
    if (c.want == 0) {
      EXPECT_TRUE(r.rates.empty()) << c.name;
    } else {
      ASSERT_EQ(r.rates.size(), 1u) << c.name;
      EXPECT_NEAR(r.rates[0], c.want, 1) << c.name;
    }
  }
}

TEST(SmartProbeErrorTest, ShortTexts) {
  struct Case {
    failure::Error e;
    std::string want;
  };
  // A code decides first, and a closed connection is then told apart by its text, EOF or reset. An
  // error without a code is cut to the part that starts at a known word, as "bad x509 thing"
  // becomes "x509 thing"; with no known word the text is just "failed".
  const Case cases[] = {
      {adapter::TimeoutError("probe a:443"), "timeout"},
      {adapter::CodedError(adapter::kErrClosed, "read tcp a:80: EOF"), "closed with no answer (the line did not reach it)"},
      {adapter::CodedError(adapter::kErrClosed, "read tcp a:80: connection reset by peer"), "connection reset"},
      {adapter::CodedError(adapter::kErrRefused, "dial tcp a:1: connect: connection refused"), "connection refused"},
      {failure::Error{{}, "tls handshake with a: certificate verify failed: self-signed", {}},
       "certificate verify failed: self-signed"},
      {failure::Error{{}, "bad x509 thing", {}}, "x509 thing"},
      {failure::Error{{}, "socks5: unexpected EOF", {}}, "EOF"},
      {failure::Error{{}, "socks5: general failure", {}}, "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(SmartProbeError(c.e), c.want) << c.e.message;
  // A mapped address gives the same key as its plain IPv4 form, so one source does not appear
  // under two keys. IPv6 gets brackets to keep the port apart, and no port or no address gives an
  // empty key.
  EXPECT_EQ(SmartSourceKey(*netaddr::Addr::Parse("::ffff:10.0.0.1"), 5000), "10.0.0.1:5000");
  EXPECT_EQ(SmartSourceKey(*netaddr::Addr::Parse("::1"), 5000), "[::1]:5000");
  EXPECT_EQ(SmartSourceKey(*netaddr::Addr::Parse("10.0.0.1"), 0), "");
  EXPECT_EQ(SmartSourceKey(netaddr::Addr(), 80), "");
}

TEST(SmartDebugLinesTest, TwentyPerTenSecondsThenTheSkippedCount) {
  proxycore::prototest::TestContext ctx;
  auto factory = std::make_shared<adapter::LogFactory>(adapter::Level::kDebug);
  auto lines = std::make_shared<proxycore::prototest::LogCollector>();
  factory->AddWriter(lines);
  SmartOptions o;
  o.outbounds = {"a", "b"};
  // The group is built but not started, which is enough here because failures are reported to it
  // directly.
  auto made = Smart::New(ctx, factory->NewLogger(""), "sm", o);
  ASSERT_TRUE(made.has_value());
  Smart& sm = **made;
  SmartTime now = kT0;
  // The line limit runs on this clock, so advancing now below opens a new ten second window
  // without waiting.
  sm.SetClock([&] { return now; });
  auto d = sm.PlanFor("example.com", proxycore::adapter::Network::kTCP).dest;
  // Five more failures than the limit allows; those five lines are held back and counted.
  for (int i = 0; i < 25; ++i) sm.ConnFailed(d, 0, "dial error");
  auto first = lines->Lines();
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first[0], "smart[sm]: failure through a for example.com: dial error");
  now += 10s;
  sm.ConnFailed(d, 1, "first-byte timeout");
  auto all = lines->Lines();
  // The first line of the new window is preceded by the count of skipped ones: 20 + 1 + 1.
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all[20], "smart[sm]: 5 debug lines skipped");
  EXPECT_EQ(all[21], "smart[sm]: failure through b for example.com: first-byte timeout");
  // Five failures at one destination: one for the group, five there.
  EXPECT_EQ(sm.Scores().scores.at("a").failures, 1);
  // The limit applies to the log alone: all 25 failures through a are counted at the destination.
  EXPECT_EQ(d->hist[0].failures, 25);
}

// Plans score a per-thread copy of the histories: a change must reach the
// next plan, and two groups planned on one thread must not see each other's.
TEST(SmartPlanTest, PlansOnOneThreadScoreTheirOwnGroupsLatestHistories) {
  proxycore::prototest::TestContext ctx;
  auto factory = std::make_shared<adapter::LogFactory>(adapter::Level::kError);
  SmartOptions o;
  // Both groups get the same members in the same order, so a copy mixed up between them would fit
  // without any error and show just in the chosen member.
  o.outbounds = {"a", "b"};
  auto x = Smart::New(ctx, factory->NewLogger(""), "x", o);
  auto y = Smart::New(ctx, factory->NewLogger(""), "y", o);
  ASSERT_TRUE(x.has_value() && y.has_value());
  for (auto* g : {x->get(), y->get()}) {
    g->SetClock([] { return kT0; });
    // A null destination records a result for the group as a whole. At 100 ms a scores 83.33 and
    // at 300 ms b scores 62.5, so both groups begin with a.
    g->ResultOf(nullptr, 0, proxycore::adapter::Network::kTCP, 100ms, {});
    g->ResultOf(nullptr, 1, proxycore::adapter::Network::kTCP, 300ms, {});
  }
  const auto tcp = proxycore::adapter::Network::kTCP;
  EXPECT_EQ((*x)->PlanFor("one.example", tcp).first, 0);
  EXPECT_EQ((*y)->PlanFor("one.example", tcp).first, 0);
  // a goes down in x only.
  const failure::Status refused = std::unexpected(adapter::CodedError(adapter::kErrRefused, "a: connection refused"));
  // Three refusals reach the down limit. With one success among four results, a's score also falls
  // to 100 * 0.4 * 0.4 * 500 / 600, about 13.
  for (int i = 0; i < 3; ++i) (*x)->ResultOf(nullptr, 0, tcp, 0ms, refused);
  // A down member is left out of the candidates altogether. Each plan uses a new host name, so no
  // earlier choice for the destination can decide it.
  EXPECT_EQ((*x)->PlanFor("two.example", tcp).cands, (std::vector<int>{1}));
  EXPECT_EQ((*y)->PlanFor("two.example", tcp).first, 0);
  EXPECT_EQ((*x)->PlanFor("three.example", tcp).cands, (std::vector<int>{1}));
  // Confirmed again in x (its score stays below b's): the next plan has it back.
  (*x)->Confirm(nullptr, 0);
  EXPECT_EQ((*x)->PlanFor("four.example", tcp).cands, (std::vector<int>{1, 0}));
}

// --- the group over scripted members ---

// A member whose dials take a set time and then work or fail.
struct SlowScript {
  // Guards both maps, which the test body and the dials reach through one shared object.
  std::mutex mu;
  std::map<std::string, std::pair<std::chrono::milliseconds, bool>> by_tag;  // delay, works
  std::map<std::string, int> dials;
};
SlowScript& Slow() {
  // Lives as long as the process. Make resets the script of a member but not its dial count, so a
  // count is exact just for a tag that no other test dials.
  static SlowScript s;
  return s;
}

class SlowOutbound final : public adapter::OutboundBase {
 public:
  explicit SlowOutbound(std::string tag) : OutboundBase("slow", std::move(tag), adapter::Networks::Both()) {}
  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext& ctx,
                                                            const adapter::Destination&) override {
    std::chrono::milliseconds delay;
    bool works;
    {
      // Held for the lookup alone: the block ends before the co_await below, so the lock is not
      // kept while the coroutine is suspended.
      std::lock_guard lock(Slow().mu);
      std::tie(delay, works) = Slow().by_tag[tag_];
      // Counted before the delay, so a dial that loses its race or fails later is included.
      ++Slow().dials[tag_];
    }
    asio::steady_timer t(ctx.executor, delay);
    co_await t.async_wait(proxycore::kUseAwaitable);
    if (!works) co_return std::unexpected(adapter::CodedError(adapter::kErrRefused, tag_ + ": connection refused"));
    co_return std::make_unique<fake::AnswerStream>(ctx.executor);
  }
};

struct SmartFixture : ::testing::Test {
  // Builds a box with the given members and one smart group over them, then replaces the group's
  // clock, random source and URL test. A second call in the same test replaces the box, and sm
  // then points into the new one.
  void Make(std::vector<std::string> members, Tree extra = Tree::object()) {
    Tree outs = Tree::array();
    for (const auto& m : members) outs.push_back(Tree{{"type", "slow"}, {"tag", m}});
    Tree g = {{"type", "ostrel-smart"}, {"tag", "sm"}, {"outbounds", members}, {"url", "http://127.0.0.1:9/"}};
    // Applied last, so extra can override the defaults above as well as add fields such as
    // interval.
    for (auto& [k, v] : extra.items()) g[k] = v;
    outs.push_back(g);
    auto regs = BoxContext(nullptr);
    // The core builds outbounds by their registered type, so "slow" has to be known before the box
    // is made. It has no options of its own, and the decoded value is an unused int.
    regs.outbound.Register<int>(
        "slow", [](const Tree&, std::string_view) -> failure::Result<int> { return 0; },
        [](adapter::Context&, adapter::Router&, adapter::Logger, const std::string& tag,
           const int&) -> failure::Result<adapter::OutboundPtr> { return std::make_unique<SlowOutbound>(tag); });
    box = std::make_unique<fake::Box>(regs, outs);
    ASSERT_EQ(box->error, "");
    sm = box->Get<Smart>("sm");
    ASSERT_NE(sm, nullptr);
    ASSERT_TRUE(sm->Start(adapter::StartStage::kStart, box->scope));
    // Reads the fixture's now at each call, so a test moves the group's time by changing that
    // field.
    sm->SetClock([this] { return now; });
    // A constant in place of chance, so that anything the group spreads at random comes out the
    // same on each run.
    sm->SetRandom([] { return 0.5; });
    // Reports the scripted delay as its result without sleeping for it. A delay of 200 therefore
    // answers as soon as one of 20, and the order of answers does not follow the numbers.
    sm->SetURLTest([this](adapter::Outbound& m, std::chrono::steady_clock::duration) -> Awaitable<failure::Result<std::uint16_t>> {
      auto it = delays.find(m.Tag());
      if (it == delays.end() || it->second < 0) co_return failure::Fail("url test: timeout");
      co_return static_cast<std::uint16_t>(it->second);
    });
    std::lock_guard lock(Slow().mu);
    // Members dial instantly and succeed unless a test says otherwise; this also clears what an
    // earlier test set for the same tag.
    for (const auto& m : members) Slow().by_tag[m] = {0ms, true};
  }
  void SetDial(const std::string& tag, std::chrono::milliseconds delay, bool works) {
    std::lock_guard lock(Slow().mu);
    Slow().by_tag[tag] = {delay, works};
  }
  int Dials(const std::string& tag) {
    std::lock_guard lock(Slow().mu);
    return Slow().dials[tag];
  }
  // Runs one check round to its end. With all set, the round covers every member and not just the
  // set chosen for it.
  void Check(bool all = false) { box->Run(sm->Check(all)); }

  // One TCP dial to `dest`; its failure or "", and how long it took.
  std::pair<std::string, std::chrono::milliseconds> Dial(adapter::Destination dest) {
    auto t0 = std::chrono::steady_clock::now();
    auto t1 = t0;
    // The run ends once late dials are drained too; the dial's own time
    // ends when it returns.
    std::string err = box->Run([&]() -> Awaitable<std::string> {
      adapter::ConnContext ctx;
      ctx.executor = co_await asio::this_coro::executor;
      // The chain starts as it would when the group is dialed, and the member that wins is
      // appended by the dial.
      ctx.chain = {"sm"};
      auto r = co_await sm->DialStream(ctx, dest);
      t1 = std::chrono::steady_clock::now();
      if (r) {
        // Copied on success alone, so after a failed dial this still holds the chain of the one
        // before.
        chain = ctx.chain;
        (*r)->Close();
      }
      co_return r ? std::string() : r.error().message;
    }());
    return {err, std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0)};
  }

  SmartTime now = kT0;
  std::map<std::string, int> delays;  // tag -> URL-test delay; missing or < 0 fails
  std::vector<std::string> chain;
  // Declared after now and delays, which the group's callbacks read, so that the box is destroyed
  // before them.
  std::unique_ptr<fake::Box> box;
  Smart* sm = nullptr;
};

// A context whose outbounds are the given ones; the rest is a test
// context's.
class OutboundsContext final : public adapter::Context, public adapter::OutboundManager {
 public:
  // Does not own the outbounds; they have to outlive this context.
  explicit OutboundsContext(std::vector<adapter::Outbound*> outs) : outs_(std::move(outs)) {}
  const adapter::Registries& registries() const override { return base_.registries(); }
  // Returns this object in place of the base context's manager, so that the group looks up its
  // members in outs_.
  adapter::OutboundManager& outbounds() override { return *this; }
  adapter::Router& router() override { return base_.router(); }
  adapter::URLTestHistory& urltest_history() override { return base_.urltest_history(); }
  adapter::Resolver& resolver() override { return base_.resolver(); }
  const std::shared_ptr<adapter::LogFactory>& log_factory() override { return base_.log_factory(); }
  proxycore::Executor NextExecutor() override { return base_.NextExecutor(); }
  std::span<const proxycore::Executor> Workers() override { return base_.Workers(); }
  proxycore::Executor BlockingExecutor() override { return base_.BlockingExecutor(); }
  adapter::Outbound* Find(std::string_view tag) const override {
    for (adapter::Outbound* o : outs_) {
      if (o->Tag() == tag) return o;
    }
    // Null for an unknown tag is what makes the group's start fail in the test below.
    return nullptr;
  }
  std::vector<adapter::Outbound*> All() const override { return outs_; }
  adapter::Outbound* Default() const override { return outs_.empty() ? nullptr : outs_.front(); }

 private:
  proxycore::prototest::TestContext base_;
  std::vector<adapter::Outbound*> outs_;
};

TEST(SmartOptionsTest, ConstructionAndStartFailures) {
  struct Case {
    Tree group;
    std::string want;
  };
  // The group is the second entry of the list, so its errors name outbounds[1]. The empty member
  // list appears twice because one message is searched for two parts: the position and the reason.
  const Case cases[] = {
      {Tree{{"type", "ostrel-smart"}, {"tag", "sm"}, {"outbounds", Tree::array()}}, "outbounds[1]"},
      {Tree{{"type", "ostrel-smart"}, {"tag", "sm"}, {"outbounds", Tree::array()}}, "missing tags"},
      {Tree{{"type", "ostrel-smart"}, {"tag", "sm"}, {"outbounds", {"A", "B", "A"}}}, "duplicate tag: A"},
      {Tree{{"type", "ostrel-smart"}, {"tag", "sm"}, {"outbounds", {"A"}}, {"tolerance", 5}},
       "outbounds[1].tolerance: unknown field"},
      {Tree{{"type", "ostrel-smart"}, {"tag", "sm"}, {"outbounds", {"A"}}, {"interval", "soon"}},
       "outbounds[1].interval: "},
  };
  for (const auto& c : cases) {
    // A document that is refused leaves its message in error, so the test can read it without
    // catching anything.
    fake::Box box(BoxContext(nullptr), Tree::array({Tree{{"type", "fake"}, {"tag", "A"}}, c.group}));
    EXPECT_NE(box.error.find(c.want), std::string::npos) << box.error;
  }
  // What the compiler writes decodes.
  fake::Box box(BoxContext(nullptr),
                Tree::array({Tree{{"type", "fake"}, {"tag", "A"}}, Tree{{"type", "fake"}, {"tag", "B"}},
                             Tree{{"type", "ostrel-smart"}, {"tag", "sm"}, {"outbounds", {"A", "B"}}, {"url", ""},
                                  {"interval", "3m"}, {"timeout", "2500ms"}}}));
  ASSERT_EQ(box.error, "");
  ASSERT_NE(box.Get<Smart>("sm"), nullptr);
  // An unknown third member: the core refuses the document before the
  // group's own start could.
  fake::Box unknown(BoxContext(nullptr),
                    Tree::array({Tree{{"type", "fake"}, {"tag", "A"}}, Tree{{"type", "fake"}, {"tag", "B"}},
                                 Tree{{"type", "ostrel-smart"}, {"tag", "sm"}, {"outbounds", {"A", "B", "X"}}}}));
  EXPECT_NE(unknown.error.find("\"X\""), std::string::npos) << unknown.error;
  // Started on its own, the group names the member it cannot find.
  fake::FakeOutbound a("A", false), b("B", false);
  OutboundsContext ctx({&a, &b});
  SmartOptions o;
  // The unknown tag is third, and the message counts from 0, hence "outbound 2".
  o.outbounds = {"A", "B", "X"};
  auto sm = Smart::New(ctx, ctx.log_factory()->NewLogger(""), "sm", o);
  ASSERT_TRUE(sm.has_value());
  adapter::StartScope scope;
  auto started = (*sm)->Start(adapter::StartStage::kStart, scope);
  // New succeeded with the same options: the members are looked up at start, not when the group is
  // built.
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "outbound 2 not found: X");
  // The plain core does not know the type.
  fake::Box plain(proxycore::instance::DefaultRegistries(),
                  Tree::array({Tree{{"type", "fake"}, {"tag", "A"}},
                               Tree{{"type", "ostrel-smart"}, {"tag", "sm"}, {"outbounds", {"A"}}}}));
  // The same kind of document as above, refused because these registries have no entry for
  // ostrel-smart.
  EXPECT_NE(plain.error, "");
}

TEST_F(SmartFixture, CheckSetsAtTwelveAndThirteenMembers) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("m" + std::to_string(i));
  Make(twelve);
  // Twelve members are still checked all together; one more makes the group choose a set.
  EXPECT_EQ(sm->CheckSet(false).size(), 12u);

  std::vector<std::string> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back("n" + std::to_string(i));
  Make(thirteen);
  // Delays of 100 to 220 ms rise with the index, so after one check the scores fall with it and
  // the best others are simply the next indexes.
  for (int i = 0; i < 13; ++i) delays["n" + std::to_string(i)] = 100 + 10 * i;
  Check(true);  // every member tested and up; n0 answered first
  ASSERT_EQ(sm->Current(), 0);
  // The current member, the 6 best others (n1..n6), then 6 round-robin
  // from the cursor at 0: n7..n12.
  EXPECT_EQ(sm->CheckSet(false), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // The cursor went round once, ending at 0 again: n1..n6 are taken, so the
  // next round looks at n0..n12 again and adds n7..n12.
  auto second = sm->CheckSet(false);
  // One current, six best and six in turn make 13, so the set again covers the whole group.
  EXPECT_EQ(second.size(), 13u);
  // An untested member comes right after the current one.
  delays["n12"] = -1;
  Check(true);
  // After an hour a result weighs 1/64, which makes the earlier evidence very thin.
  now += 1h;
  auto set = sm->CheckSet(false);
  // The current member comes first, whatever the round-robin part adds behind it.
  EXPECT_EQ(set.front(), 0);
}

TEST_F(SmartFixture, FirstRoundAndRows) {
  Make({"a", "b", "c"});
  // Before the first check or connection the group has no member, and that reads as an empty name.
  EXPECT_EQ(sm->Selected(), "");
  auto before = sm->Scores();
  EXPECT_EQ(before.scores.at("a").score, 0);
  EXPECT_EQ(before.scores.at("a").samples, 0);
  EXPECT_EQ(before.scores.at("a").latency_ms, 0);
  // Few is reported for tested members only. An untested one has a weight of 0 and would otherwise
  // pass the test for few results.
  EXPECT_FALSE(before.scores.at("a").few);
  EXPECT_FALSE(before.last.has_value());
  // a and b both answer at once, so either may be first; the checks below avoid naming the winner
  // and rule out just c.
  delays = {{"a", 80}, {"b", 20}, {"c", -1}};
  Check();
  // The urgent decision takes the first that answers; the round's end
  // finds b better but within 5 minutes of the switch.
  ASSERT_TRUE(sm->Scores().last.has_value());
  auto view = sm->Scores();
  EXPECT_TRUE(view.last->reason.ends_with(" answered the health check first")) << view.last->reason;
  EXPECT_EQ(view.scores.at("c").down_reason, "check");
  EXPECT_TRUE(view.scores.at("c").down);
  EXPECT_EQ(view.scores.at("b").latency_ms, 20);
  EXPECT_DOUBLE_EQ(view.scores.at("b").success_rate, 1);
  EXPECT_TRUE(view.scores.at("b").few);
  // Asking without a network gives the same answer as asking for TCP.
  EXPECT_EQ(sm->Selected(std::nullopt), sm->Selected(proxycore::adapter::Network::kTCP));
  EXPECT_NE(sm->Selected(), "c");
  // The current member failing its check is left in the same round.
  std::string cur = sm->Selected();
  delays[cur] = -1;
  Check();
  // The clock has not moved since the first switch, so this also shows that the 5 minute pause
  // does not hold back a failover.
  EXPECT_NE(sm->Selected(), cur);
  EXPECT_TRUE(sm->Scores().last->failover);
}

TEST_F(SmartFixture, IdleGroupSkipsItsTickAndAConnectionWakesIt) {
  Make({"a", "b"}, Tree{{"interval", "3m"}});
  // A group that has just been made counts as in use, so its first ticks do check.
  EXPECT_TRUE(sm->TickWantsCheck());
  now += 1h;
  // An hour without a connection is idle, and the tick is skipped to spare the members needless
  // checks.
  EXPECT_FALSE(sm->TickWantsCheck());
  EXPECT_EQ(sm->PendingWakes(), 0);
  EXPECT_EQ(Dial(Host("example.com")).first, "");
  // The connection leaves one wake for the loop to pick up, and the next tick wants a check again.
  EXPECT_EQ(sm->PendingWakes(), 1);
  EXPECT_TRUE(sm->TickWantsCheck());
}

TEST_F(SmartFixture, FirstConnectionWithNothingTested) {
  Make({"a", "b"});
  // a is the first candidate but fails at once, so the race goes to b although it needs 10 ms.
  SetDial("a", 0ms, false);
  SetDial("b", 10ms, true);
  auto [err, took] = Dial(Host("example.com"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(chain, (std::vector<std::string>{"sm", "b"}));
  auto last = sm->Scores().last;
  // With no scores to compare, the race itself settles the group's member, and the move gets its
  // own reason.
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->reason, "b was first to connect at start; nothing was tested yet");
  // The destination keeps the winner too, so its next connection starts with b.
  EXPECT_EQ(sm->FindDest("example.com")->cur, 1);
}

TEST_F(SmartFixture, Races) {
  Make({"a", "b", "c"});
  // These give scores of about 96, 86 and 71, so a race tries the members in the order a, b, c.
  delays = {{"a", 20}, {"b", 80}, {"c", 200}};
  Check();
  ASSERT_EQ(sm->Selected(), "a");
  struct Case {
    const char* name;
    std::chrono::milliseconds a_delay;
    bool a_works, b_works, c_works;
    std::string want_err;
    std::string want_member;
    // An upper bound with room for scheduling. In the first row it lies well under a's 400 ms, so
    // passing proves that the dial did not wait for a.
    std::chrono::milliseconds max_took;
  };
  // A failure starts the next candidate at once, without the rest of the wait. When all fail, the
  // error returned is that of the first candidate and not of the last one tried.
  const Case cases[] = {
      // a's wait is 50 ms (1.5 x 20 ms, the floor), b's 120 ms.
      {"a silent: b after 50 ms", 400ms, true, true, true, "", "b", 150ms},
      {"a fails at once: b at once", 0ms, false, true, true, "", "b", 100ms},
      {"all fail: a's error", 30ms, false, false, false, "a: connection refused", "", 1000ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    SetDial("a", c.a_delay, c.a_works);
    SetDial("b", 0ms, c.b_works);
    SetDial("c", 0ms, c.c_works);
    // A new host for each row, so the choice and the failures recorded for the last destination do
    // not decide this one.
    std::string host = "site" + std::to_string(n++) + ".example";
    auto [err, took] = Dial(Host(host));
    EXPECT_EQ(err, c.want_err) << c.name;
    EXPECT_LT(took, c.max_took) << c.name;
    // A failed dial leaves the old chain in place, so there is no member to compare in that row.
    if (!c.want_member.empty()) EXPECT_EQ(chain.back(), c.want_member) << c.name;
    // The late winner's dial was recorded (drained) too.
    auto d = sm->FindDest(host);
    ASSERT_NE(d, nullptr);
    // Compares the pointers, not the text, which is enough to tell that this is the first row.
    if (c.name == cases[0].name) {
      // The dial through a finished after b had won. Its time still says something about a, so it
      // is kept as a result.
      EXPECT_EQ(d->hist[0].results.size(), 1u) << "a's late dial is recorded";
      EXPECT_TRUE(d->hist[0].results.back().ok);
    }
  }
  // A single candidate never races.
  Make({"solo"});
  Dial(Host("x.example"));
  EXPECT_EQ(Dials("solo"), 1);
}

TEST_F(SmartFixture, DestinationMovesWhenItsMemberIsDownForIt) {
  Make({"a", "b"});
  delays = {{"a", 20}, {"b", 80}};
  Check();
  auto d = sm->PlanFor("blocked.example", proxycore::adapter::Network::kTCP).dest;
  // A destination seen for the first time starts on the group's member.
  ASSERT_EQ(d->cur, 0);
  // One failure is enough to mark a down at this destination, though the group would need three.
  sm->ConnFailed(d, 0, "dial error");
  auto plan = sm->PlanFor("blocked.example", proxycore::adapter::Network::kTCP);
  // The move is made while planning: the failure alone changed nothing in cur.
  EXPECT_EQ(d->cur, 1);
  EXPECT_EQ(plan.first, 1);
  EXPECT_EQ(sm->Selected(), "a");  // the group keeps its member
  EXPECT_EQ(sm->SiteMoves(), 1);
  // Repeated failures at one destination count once for the group.
  for (int i = 0; i < 5; ++i) sm->ConnFailed(d, 0, "first-byte timeout");
  EXPECT_EQ(sm->Scores().scores.at("a").failures, 1);
  EXPECT_EQ(d->hist[0].failures, 6);
  // A confirmed connection clears both counts, the group's and the destination's.
  sm->Confirm(d, 0);
  EXPECT_EQ(sm->Scores().scores.at("a").failures, 0);
  EXPECT_EQ(d->hist[0].failures, 0);
  // Moves count for an hour.
  now += 3599s;
  EXPECT_EQ(sm->SiteMoves(), 1);
  now += 1s;
  EXPECT_EQ(sm->SiteMoves(), 0);
}

TEST_F(SmartFixture, ProbesMoveToAClearlyFasterChallenger) {
  Make({"a", "b"});
  delays = {{"a", 20}, {"b", 80}};
  Check();
  std::map<std::string, int> measured;
  // Keyed by member index: the current member a takes 300 ms for the destination, against 40 ms
  // for b. The group's own checks rank them the other way round.
  std::map<int, std::chrono::milliseconds> takes = {{0, 300ms}, {1, 40ms}};
  // Replaces the real measurement, and counts calls by host name so that the test can tell which
  // destinations were probed.
  sm->SetMeasure([&](int i, adapter::Destination, std::string host) -> Awaitable<failure::Result<std::chrono::nanoseconds>> {
    ++measured[host];
    co_return takes[i];
  });
  // A probe round works on destinations that have been used, so one real dial comes first.
  EXPECT_EQ(Dial(Host("video.example", 443)).first, "");
  auto d = sm->FindDest("video.example");
  ASSERT_EQ(d->cur, 0);
  box->Run(sm->ProbeRound());
  // One probe for the current member and one for the challenger.
  EXPECT_EQ(measured["video.example"], 2);
  EXPECT_EQ(d->cur, 0) << "no move within 5 minutes of the destination's start";
  // Later rounds: at most 2 probes per 5 minutes, then a move once the
  // clock passes 5 minutes.
  now += 301s;
  box->Run(sm->ProbeRound());
  EXPECT_EQ(d->cur, 1);
  EXPECT_EQ(sm->SiteMoves(), 1);
  // A destination on another port is never probed; nor one whose name
  // could carry header bytes.
  measured.clear();
  EXPECT_EQ(Dial(Host("ssh.example", 22)).first, "");
  box->Run(sm->ProbeRound());
  EXPECT_EQ(measured.count(""), 0u);
  EXPECT_EQ(measured.count("ssh.example"), 0u);
  auto bad = sm->PlanFor("evil.example", proxycore::adapter::Network::kTCP).dest;
  // Port 80 would be probed, so the name is the one thing that can keep this record out.
  bad->addr = Host("evil.example", 80);
  // Written into the record directly, because a name with line breaks gets no key and could not
  // come in through a plan. In an HTTP probe it would end the Host line and start a header of its
  // own.
  bad->host = "evil.example\r\nX-Injected: 1";
  box->Run(sm->ProbeRound());
  EXPECT_EQ(measured.count(bad->host), 0u);
}

TEST_F(SmartFixture, FailedMemberAndAnsweringChallengerMovesAtOnce) {
  Make({"a", "b"});
  delays = {{"a", 20}, {"b", 80}};
  Check();
  // Member 0 times out and member 1 answers, so the two differ in whether they work at all and not
  // just in speed.
  sm->SetMeasure([](int i, adapter::Destination, std::string) -> Awaitable<failure::Result<std::chrono::nanoseconds>> {
    if (i == 0) co_return std::unexpected(adapter::TimeoutError("probe"));
    co_return std::chrono::nanoseconds(50ms);
  });
  // Port 8443 is probed as well, not just 80 and 443.
  EXPECT_EQ(Dial(Host("tls.example", 8443)).first, "");
  auto d = sm->FindDest("tls.example");
  box->Run(sm->ProbeRound());
  // The clock has not moved since the destination was made, so a failed current member is left
  // without the 5 minute pause that a merely faster challenger has to wait for.
  EXPECT_EQ(d->cur, 1);
  // The failed probe is counted as one connection failure at the destination.
  EXPECT_EQ(d->hist[0].failures, 1);
}

TEST_F(SmartFixture, DiagnoseChangesNothing) {
  Make({"refused", "slow", "fast"});
  sm->SetMeasure([](int i, adapter::Destination, std::string) -> Awaitable<failure::Result<std::chrono::nanoseconds>> {
    if (i == 0) co_return std::unexpected(adapter::CodedError(adapter::kErrRefused, "connect: connection refused"));
    co_return std::chrono::nanoseconds(i == 1 ? 120ms : 40ms);
  });
  // With true nothing is measured: the members are listed in their configured order and fastest
  // stays empty. The kind follows from the port, http for 80 and tls for 443.
  GroupProbe dry = box->Run(sm->Diagnose(Host("site.example", 80), true));
  EXPECT_EQ(dry.kind, "http");
  EXPECT_EQ(dry.key, "site.example");
  EXPECT_EQ(dry.pick, "");
  EXPECT_EQ(dry.pick_reason,
            "no connection to it yet, and the group has no member yet: the first connection races up to four members");
  ASSERT_EQ(dry.members.size(), 3u);
  EXPECT_EQ(dry.members[0].member, "refused");
  EXPECT_EQ(dry.fastest, "");
  // Asking about a destination does not create a record for it, so it cannot count as used or push
  // another out of the table.
  EXPECT_EQ(sm->FindDest("site.example"), nullptr);

  // With false the members are measured, and the list is ordered by time with failures at the end.
  GroupProbe run = box->Run(sm->Diagnose(Host("site.example", 443), false));
  EXPECT_EQ(run.kind, "tls");
  ASSERT_EQ(run.members.size(), 3u);
  EXPECT_EQ(run.members[0].member, "fast");
  EXPECT_EQ(run.members[0].ms, 40);
  EXPECT_EQ(run.members[1].member, "slow");
  // The short form of the error, without the leading "connect:".
  EXPECT_EQ(run.members[2].error, "connection refused");
  EXPECT_EQ(run.fastest, "fast");
  EXPECT_EQ(sm->FindDest("site.example"), nullptr);

  // On its member for 4 minutes with a much better other: it stays.
  delays = {{"refused", 400}, {"slow", 400}, {"fast", 400}};
  // Equal delays give equal scores, so the group has no reason of its own to prefer a member later
  // on.
  Check();
  auto d = sm->PlanFor("site.example", proxycore::adapter::Network::kTCP).dest;
  for (int k = 0; k < 5; ++k) {
    // Five results weigh 3.8 after 4 minutes and 3.5 after 5, still not few, so the destination's
    // own scores decide: about 56 at 400 ms and 98 at 10 ms. Both margins for a move are met, and
    // just the pause is left to hold it.
    d->HistOf(0).Record({now, true, 400, false, true});
    d->HistOf(2).Record({now, true, 10, false, true});
  }
  now += 4min;
  GroupProbe stay = box->Run(sm->Diagnose(Host("site.example", 443), true));
  EXPECT_EQ(stay.pick, "refused");
  // The time on the member is given as the reason, since it is what prevents the move.
  EXPECT_EQ(stay.pick_reason, "on refused for 4m0s");
  // Exactly 5 minutes is enough, because the pause holds only while less than that has passed.
  now += 1min;
  GroupProbe move = box->Run(sm->Diagnose(Host("site.example", 443), true));
  EXPECT_EQ(move.pick, "fast");
  // Diagnose tells what would happen; the move itself is left to the next connection.
  EXPECT_EQ(move.pick_reason, "on refused for 5m0s; the next connection moves it to fast: the other scores clearly better");
}

}  // namespace
}  // namespace ostrel::core::inproc
