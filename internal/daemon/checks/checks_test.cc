// Service checks on a real service over a recording engine that probes:
// choosing lines and services, what is due on the service's clock, the one
// real run in the background answered at once with a job, cancelling it,
// and the results kept in unlock.json across a restart.

#include "internal/daemon/checks/checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/failure/try.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/unlock/engine.h"

namespace ostrel::daemon::checks {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// Every probe answers 200 with the region "JP", after `delay`.
class ProbingEngine : public FakeEngine, public core::Prober {
 public:
  // Counts the probe before the delay, so one cut short still adds to `probes`. The sleep ends
  // with an error when `ctx` is cancelled, which is how the 30-second delays below can be broken
  // off. Line B answers "US" and the others "JP", so a stored region shows which line it came
  // from.
  failure::Result<core::ProbeResponse> Probe(const core::Context& ctx, std::string_view line,
                                             const core::ProbeRequest& req) override {
    ++probes;
    OSTREL_RETURN_IF_ERROR(unlock::SleepContext(ctx, delay.load()));
    core::ProbeResponse r;
    r.status = 200;
    r.final_url = req.url;
    r.header["X-Country"] = line == std::string_view("B") ? "US" : "JP";
    return r;
  }
  std::atomic<int> probes{0};
  std::atomic<milliseconds> delay{milliseconds(0)};
};

// Both services get the same 200 from the engine, yet "one" turns it into available with a region
// taken from X-Country and "two" into blocked, so a single prober covers both outcomes. The
// literal needs its `yaml` delimiter: the pattern "(..)" holds a parenthesis followed by a quote,
// which would end a plain raw string.
constexpr const char* kList = R"yaml(version: 1
targets:
  - id: one
    name: One
    category: streaming
    steps:
      - request: {url: "https://www.one.com/"}
        rules: [{status: [200], result: available, region: {from: header, name: X-Country, pattern: "(..)"}}]
  - id: two
    name: Two
    category: ai
    steps:
      - request: {url: "https://www.two.com/"}
        rules: [{status: [200], result: blocked}]
)yaml";

// A profile with 3 + `extra_lines` lines. Group Proxy reaches C directly, A and C through Inner,
// names Inner twice and has DIRECT, which is no line of the profile; B is in no group. The group
// walk test relies on this shape.
std::string Profile(int extra_lines = 0) {
  std::string p = R"(mode: rule
listen: 127.0.0.1:17890
proxies:
  - {name: A, type: http, server: 127.0.0.1, port: 1001}
  - {name: B, type: http, server: 127.0.0.1, port: 1002}
  - {name: C, type: http, server: 127.0.0.1, port: 1003}
)";
  // The extra entries continue the `proxies` sequence, so they have to be added before the text
  // that opens `groups`.
  for (int i = 0; i < extra_lines; ++i) {
    p += "  - {name: X" + std::to_string(i) + ", type: http, server: 127.0.0.1, port: " + std::to_string(3000 + i) +
         "}\n";
  }
  p += R"(groups:
  - {name: Proxy, type: select, proxies: [C, Inner, DIRECT, Inner]}
  - {name: Inner, type: select, proxies: [A, C]}
rules: ["MATCH,Proxy"]
)";
  return p;
}

// A home folder, a probing engine and a service whose clock stands still until a test moves it.
// `home` is declared first and so destroyed last, after the service that works in it.
struct ChecksFixture : ::testing::Test {
  TempHome home;
  std::shared_ptr<ProbingEngine> engine = std::make_shared<ProbingEngine>();
  std::unique_ptr<Service> svc;
  std::atomic<std::int64_t> clock_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()};

  // The three files must exist before Start, because the slice loads the list and the cache once,
  // at construction.
  void SetUp() override {
    WriteFile(home.path / "profile.yaml", Profile());
    // A downloaded list the cache names: taken at start.
    WriteFile(home.path / "unlock-targets.yaml", kList);
    // The address has a path and a query on purpose: DownloadedListAndMaskedSource checks that
    // neither shows up in the source.
    WriteFile(home.path / "unlock.json",
              R"({"list": {"url": "https://lists.example.org/l.yaml?key=s3cret", "updated": "2026-01-01T00:00:00Z"},
                  "results": {}})");
    Start();
  }
  // Also serves as the restart: a test calls `svc.reset()` first, so that the old service is gone
  // before a new one opens the same home folder.
  void Start() {
    ServiceOptions o = FakeOptions(home.path, engine);
    // Reads `clock_ns` anew at each call, so Advance changes the age of stored results without
    // waiting.
    o.clock = [this] { return core::Instant(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(clock_ns.load()))); };
    o.checks.engine.min_gap = milliseconds(1);
    o.checks.engine.max_gap = milliseconds(2);
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    svc = std::move(*s);
    // A check is refused with "Ostrel is off" while this is false, as RefusesBadRequests shows.
    engine->running = true;
  }
  void Advance(std::chrono::nanoseconds d) { clock_ns += d.count(); }
  Slice& Checks() { return svc->ChecksSlice(); }
  // Does one real run to its end. CheckUnlock answers with just a job, so the results are read
  // from `last_check` once WaitIdle returns, and the job ids are compared to be sure it is the
  // same run. Not for dry runs, which start no job.
  api::UnlockCheck Run(api::UnlockCheckRequest req) {
    auto r = Checks().CheckUnlock(core::Context(), req);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    Checks().WaitIdle();
    auto st = Checks().Unlock();
    EXPECT_TRUE(st && st->last_check) << "the finished run's answer is kept";
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so this guards the dereference after a failed expectation.
    if (!r || !st || !st->last_check) return {};
    EXPECT_EQ(st->last_check->job, r->job);
    return *st->last_check;
  }
};

// The bad choices are tried with the engine running, so that each refusal comes from the request
// itself; the engine is switched off only for the last check.
TEST_F(ChecksFixture, RefusesBadRequests) {
  struct Case {
    api::UnlockCheckRequest req;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{.nodes = {"A"}, .group = "Proxy"}, "bad_request", "both nodes and a group given"},
      {{.nodes = {"Z"}}, "not_found", "no line \"Z\""},
      {{.group = "Nope"}, "not_found", "no group \"Nope\""},
      {{.targets = {"netflix"}}, "not_found", "no service \"netflix\""},
  };
  for (const auto& c : cases) {
    auto r = Checks().CheckUnlock(core::Context(), c.req);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  engine->running = false;
  // An empty request names nothing that could be refused, which leaves the stopped engine as the
  // reason.
  auto off = Checks().CheckUnlock(core::Context(), {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "Ostrel is off");
  EXPECT_EQ(off.error().code, "unavailable");
}

TEST_F(ChecksFixture, DownloadedListAndMaskedSource) {
  auto st = Checks().Unlock();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->targets.size(), 2u);
  EXPECT_EQ(st->targets[1].id, "two");
  // The escaped bytes are an ellipsis in UTF-8; it stands in place of the path and the query.
  EXPECT_EQ(st->list.source, "https://lists.example.org/\xE2\x80\xA6");
  EXPECT_TRUE(st->results.empty());
}

TEST_F(ChecksFixture, GroupWalkAndDueOnTheServiceClock) {
  auto dry = Checks().CheckUnlock(core::Context(), {.group = "Proxy", .dry_run = true});
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  // Proxy lists C, Inner, DIRECT, Inner, and Inner lists A, C. The walk gives C and A once each,
  // nothing for DIRECT, and leaves B out.
  EXPECT_EQ(dry->pending, (std::map<std::string, std::vector<std::string>>{{"C", {"one", "two"}}, {"A", {"one", "two"}}}));
  EXPECT_EQ(engine->probes, 0);

  auto first = Run({.group = "Proxy"});
  // Two lines times two services make 4 checks.
  EXPECT_EQ(first.checked, 4);
  EXPECT_EQ(first.results["A"]["one"].status, "available");
  EXPECT_EQ(first.results["A"]["one"].region, "JP");
  EXPECT_EQ(first.results["C"]["two"].status, "blocked");
  // Exact equality holds because the clock has not been advanced since the run.
  EXPECT_EQ(first.results["A"]["one"].checked_at, svc->Now()) << "stamped with the service's clock";

  // Five minutes on: nothing is due, not even when forced.
  Advance(minutes(5));
  auto fresh = Checks().CheckUnlock(core::Context(), {.group = "Proxy", .force = true, .dry_run = true});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->pending.empty());
  EXPECT_EQ(fresh->skipped.at("A").size(), 2u);
  // With nothing pending, the answer still carries the cached results of both lines, A and C.
  EXPECT_EQ(fresh->results.size(), 2u);
  // Twenty minutes on: due only when forced.
  Advance(minutes(15));
  auto later = Checks().CheckUnlock(core::Context(), {.nodes = {"A"}, .dry_run = true});
  EXPECT_TRUE(later->pending.empty());
  // The results are now 5 + 15 = 20 minutes old. Forced checks were not due at 5 minutes and are
  // at 20, so the age from which force takes effect lies between the two. The requests since the
  // real run are all dry, so none of them renewed the results.
  auto forced = Checks().CheckUnlock(core::Context(), {.nodes = {"A"}, .force = true, .dry_run = true});
  EXPECT_EQ(forced->pending.at("A").size(), 2u);
}

// A gets a result first and B none, so the cancelled run shows both cases: an older result that
// must stay and a line that must not appear.
TEST_F(ChecksFixture, OneRealRunAtATimeAndCancel) {
  Run({.nodes = {"A"}});
  const api::UnlockResult older = Checks().Results()["A"]["one"];
  // Without this step the forced check of A would be skipped as too recent, and its older result
  // would not be put to the test.
  Advance(minutes(20));
  // Long enough to keep the run alive through the checks below; the cancel cuts the sleep short,
  // so the test does not wait for it.
  engine->delay = milliseconds(30000);
  auto started = Checks().CheckUnlock(core::Context(), {.nodes = {"A", "B"}, .force = true});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->running) << "a real run answers at once";
  EXPECT_FALSE(started->job.empty());
  EXPECT_TRUE(Checks().Unlock()->running);

  // C is not part of the live run and is refused all the same: the limit is one real run for the
  // whole slice, not one per line. A dry run of the same request passes, as it does not take that
  // place.
  auto second = Checks().CheckUnlock(core::Context(), {.nodes = {"C"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "unavailable");
  EXPECT_TRUE(second.error().retryable);
  EXPECT_TRUE(Checks().CheckUnlock(core::Context(), {.nodes = {"C"}, .dry_run = true}).has_value());

  // Gives the background run time to get into its probes, so that the cancel meets a check under
  // way.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(Checks().CancelUnlock()->canceled);
  Checks().WaitIdle();
  auto st = Checks().Unlock();
  EXPECT_FALSE(st->running);
  ASSERT_TRUE(st->last_check);
  EXPECT_TRUE(st->last_check->canceled);
  EXPECT_FALSE(st->results.contains("B")) << "canceled checks are not kept";
  EXPECT_EQ(st->results["A"]["one"], older) << "an interrupted check leaves the older result";
  EXPECT_FALSE(Checks().CancelUnlock()->canceled);
}

TEST_F(ChecksFixture, StoppingTheEngineEndsTheRun) {
  engine->delay = milliseconds(30000);
  ASSERT_TRUE(Checks().CheckUnlock(core::Context(), {.nodes = {"A"}}).has_value());
  ASSERT_TRUE(svc->Stop().has_value());
  // The run publishes its answer in the background, so `last_check` is read only after it has
  // ended. If Stop did not cancel the run, this would wait on the 30-second probe.
  Checks().WaitIdle();
  auto st = Checks().Unlock();
  ASSERT_TRUE(st->last_check);
  EXPECT_TRUE(st->last_check->canceled);
  EXPECT_FALSE(st->running);
}

TEST_F(ChecksFixture, ResultsSurviveARestartAndDropMovedLines) {
  Run({.nodes = {"A", "B"}});
  svc.reset();
  Start();
  auto st = Checks().Unlock();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->results["B"]["one"].region, "US");
  EXPECT_EQ(st->list.source, "https://lists.example.org/\xE2\x80\xA6") << "the downloaded list stays in use";

  // B moves to another server: its results go at the next read.
  std::string moved = Profile();
  // Both texts are 10 characters long, and B keeps its name. Only its port differs, so its results
  // must go because the line itself changed.
  moved.replace(moved.find("port: 1002"), 10, "port: 1102");
  svc.reset();
  WriteFile(home.path / "profile.yaml", moved);
  Start();
  st = Checks().Unlock();
  EXPECT_FALSE(st->results.contains("B"));
  EXPECT_TRUE(st->results.contains("A"));
}

// An empty request chooses every line of the profile: 3 + 97 = 100 lines pass and 3 + 98 = 101 are
// refused. Both requests are dry, so no line is probed.
TEST_F(ChecksFixture, AHundredLinesAtMost) {
  svc.reset();
  WriteFile(home.path / "profile.yaml", Profile(97));
  Start();
  EXPECT_TRUE(Checks().CheckUnlock(core::Context(), {.dry_run = true}).has_value()) << "100 lines";
  svc.reset();
  WriteFile(home.path / "profile.yaml", Profile(98));
  Start();
  auto over = Checks().CheckUnlock(core::Context(), {.dry_run = true});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "invalid");
  EXPECT_EQ(over.error().message, "101 lines is more than one check covers (100)");
}

}  // namespace
}  // namespace ostrel::daemon::checks
