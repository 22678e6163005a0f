#include "internal/unlock/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace ostrel::unlock {
namespace {

using std::chrono::milliseconds;

// Answers by URL; records when each request started and how many ran at once.
class FakeProber : public core::Prober {
 public:
  struct Answer {
    core::ProbeResponse response;
    milliseconds delay{0};
  };
  std::map<std::string, Answer> answers;  // set before the run

  failure::Result<core::ProbeResponse> Probe(const core::Context& ctx, std::string_view line,
                                             const core::ProbeRequest& req) override {
    const int now = ++in_flight_;
    {
      std::lock_guard lock(mu_);
      peak_ = std::max(peak_, now);
      starts_[req.url].push_back(std::chrono::steady_clock::now());
      lines_.push_back(std::string(line));
      headers_[req.url] = req.header;
    }
    Answer a;
    if (auto it = answers.find(req.url); it != answers.end()) a = it->second;
    auto slept = SleepContext(ctx, a.delay);
    --in_flight_;
    if (!slept) return std::unexpected(slept.error());
    if (a.response.status == 0) return failure::Fail("dial failed");
    a.response.final_url = a.response.final_url.empty() ? req.url : a.response.final_url;
    return a.response;
  }

  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::vector<std::chrono::steady_clock::time_point> Starts(const std::string& url) {
    std::lock_guard lock(mu_);
    return starts_[url];
  }
  int Sent() {
    std::lock_guard lock(mu_);
    return static_cast<int>(lines_.size());
  }
  std::map<std::string, std::string> Headers(const std::string& url) {
    std::lock_guard lock(mu_);
    return headers_[url];
  }

 private:
  std::atomic<int> in_flight_{0};
  std::mutex mu_;
  int peak_ = 0;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> starts_;
  std::vector<std::string> lines_;
  std::map<std::string, std::map<std::string, std::string>> headers_;
};

core::ProbeResponse Status(int code, std::string body = "", std::map<std::string, std::string> header = {}) {
  core::ProbeResponse r;
  r.status = code;
  r.body.data = std::move(body);
  r.header = std::move(header);
  return r;
}

std::shared_ptr<const List> MustParse(const std::string& doc) {
  auto l = Parse(doc);
  EXPECT_TRUE(l) << (l ? "" : l.error().message);
  return l ? *l : nullptr;
}

// A service "sN" asking https://www.sN.com/ and reading 200 as available
// with the region from the "X-Country" header.
std::string Service(const std::string& id, std::string_view extra = "", std::string_view rules = "") {
  std::string s = "  - id: " + id + "\n    name: " + id + "\n    category: other\n    steps:\n";
  s += "      - request: {url: 'https://www." + id + ".com/', header: {Referer: r}}\n        rules:\n";
  s += rules.empty() ? "          - {status: [200], result: available, region: {from: header, name: x-country, "
                       "pattern: '(\\w+)'}}\n          - {status: [403], result: blocked}\n"
                     : std::string(rules);
  return s + std::string(extra);
}

struct Outcome {
  std::map<std::pair<std::string, std::string>, api::UnlockResult> results;
  std::vector<std::string> limited;
  int calls = 0;
};

Outcome RunAll(const Engine& e, const List& list, const std::vector<std::string>& lines,
               const core::Context& ctx = {}) {
  std::vector<Check> checks;
  for (const auto& line : lines) {
    for (const auto& t : list.targets) checks.push_back({line, &t});
  }
  Outcome o;
  std::mutex mu;
  o.limited = e.Run(ctx, checks, [&](const Check& c, const api::UnlockResult& r) {
    std::lock_guard lock(mu);
    o.results[{c.line, c.target->id}] = r;
    ++o.calls;
  });
  return o;
}

Engine Fast(std::shared_ptr<FakeProber> p) {
  Engine e;
  e.prober = std::move(p);
  e.min_gap = milliseconds(1);
  e.max_gap = milliseconds(2);
  return e;
}

TEST(EngineTest, VerdictsAndRegions) {
  auto p = std::make_shared<FakeProber>();
  const std::string doc =
      "version: 1\ntargets:\n" + Service("a") + Service("b") +
      Service("c", "    blocked_regions: [CN]\n") + Service("d", "    supported_regions: [US]\n") +
      Service("e", "    region:\n      - {request: {url: 'https://www.lookup.com/'}, from: body, pattern: 'loc=(\\w+)'}\n",
              "          - {status: [200], result: partial}\n") +
      Service("f", "", "          - {status: [200], next: true}\n") + Service("g", "    blocked_regions: [CN]\n");
  auto list = MustParse(doc);
  p->answers["https://www.a.com/"] = {Status(200, "", {{"X-Country", "jpn"}})};
  p->answers["https://www.b.com/"] = {Status(403)};
  p->answers["https://www.c.com/"] = {Status(200, "", {{"X-Country", "CN"}})};
  p->answers["https://www.d.com/"] = {Status(200, "", {{"X-Country", "de"}})};
  p->answers["https://www.e.com/"] = {Status(200)};
  p->answers["https://www.lookup.com/"] = {Status(200, "x\nloc=uk\n")};
  p->answers["https://www.f.com/"] = {Status(200)};
  p->answers["https://www.g.com/"] = {Status(200)};
  Engine e = Fast(p);
  // A clock a day ahead: results carry the engine's time.
  e.now = [] { return core::Instant(std::chrono::system_clock::now() + std::chrono::hours(24)); };
  auto o = RunAll(e, *list, {"L"});
  auto got = [&](const std::string& id) { return o.results.at({"L", id}); };
  EXPECT_EQ(got("a").status, "available");
  EXPECT_EQ(got("a").region, "JP");
  EXPECT_GT(got("a").checked_at, core::Instant(std::chrono::system_clock::now() + std::chrono::hours(23)));
  EXPECT_EQ(got("b").status, "blocked");
  EXPECT_EQ(got("c").status, "blocked");
  EXPECT_EQ(got("c").region, "CN");
  EXPECT_EQ(got("d").status, "blocked");
  EXPECT_EQ(got("d").region, "DE");
  EXPECT_EQ(got("e").status, "partial");
  EXPECT_EQ(got("e").region, "GB");
  EXPECT_EQ(got("f").status, "unknown");
  EXPECT_EQ(got("g").status, "unknown") << "available with no region under a region list";
  EXPECT_EQ(got("g").region, "");
  EXPECT_EQ(o.calls, 7);
  EXPECT_TRUE(o.limited.empty());
  const auto sent = p->Headers("https://www.a.com/");
  EXPECT_EQ(sent.at("Referer"), "r");
  EXPECT_EQ(sent.at("Accept-Language"), "en-US,en;q=0.9");
}

TEST(EngineTest, RateLimitStopsTheService) {
  auto p = std::make_shared<FakeProber>();
  auto list = MustParse("version: 1\ntargets:\n" + Service("a") + Service("b") +
                        Service("c", "", "          - {status: [200], body: slow, result: rate_limited}\n"));
  p->answers["https://www.a.com/"] = {Status(429)};
  p->answers["https://www.b.com/"] = {Status(200, "", {{"X-Country", "US"}})};
  p->answers["https://www.c.com/"] = {Status(200, "slow down")};
  Engine e = Fast(p);
  e.per_target = 1;
  auto o = RunAll(e, *list, {"L1", "L2", "L3"});
  for (const char* line : {"L1", "L2", "L3"}) {
    EXPECT_EQ(o.results.at({line, "a"}).error, "rate_limited") << line;
    EXPECT_EQ(o.results.at({line, "c"}).error, "rate_limited") << line;
    EXPECT_EQ(o.results.at({line, "b"}).status, "available") << line;
  }
  EXPECT_EQ(p->Starts("https://www.a.com/").size(), 1u) << "one request per rate-limited service";
  EXPECT_EQ(p->Starts("https://www.c.com/").size(), 1u);
  EXPECT_EQ(o.limited, (std::vector<std::string>{"a", "c"}));
}

TEST(EngineTest, SlotsAndGaps) {
  auto p = std::make_shared<FakeProber>();
  std::string doc = "version: 1\ntargets:\n";
  for (int i = 0; i < 5; ++i) doc += Service("s" + std::to_string(i));
  auto list = MustParse(doc);
  for (int i = 0; i < 5; ++i) p->answers["https://www.s" + std::to_string(i) + ".com/"] = {Status(200), milliseconds(300)};
  Engine e = Fast(p);
  RunAll(e, *list, {"L1", "L2"});
  EXPECT_EQ(p->Peak(), 4);

  // Two checks of one service with the default gaps start at least 300 ms apart.
  auto q = std::make_shared<FakeProber>();
  auto one = MustParse("version: 1\ntargets:\n" + Service("s0"));
  q->answers["https://www.s0.com/"] = {Status(200)};
  Engine d;
  d.prober = q;
  RunAll(d, *one, {"L1", "L2"});
  auto starts = q->Starts("https://www.s0.com/");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(std::chrono::abs(starts[1] - starts[0]), milliseconds(300));

  Engine g;
  g.min_gap = std::chrono::seconds(1);
  EXPECT_EQ(g.Gap(), std::chrono::seconds(1));
  g.max_gap = std::chrono::seconds(3);
  g.rand = [] { return 0.5; };
  EXPECT_EQ(g.Gap(), std::chrono::seconds(2));
}

TEST(EngineTest, TimeoutCancelAndEmpty) {
  auto p = std::make_shared<FakeProber>();
  auto list = MustParse("version: 1\ntargets:\n" + Service("a") + Service("b"));
  p->answers["https://www.a.com/"] = {Status(200), std::chrono::seconds(30)};
  p->answers["https://www.b.com/"] = {Status(0)};
  Engine e = Fast(p);
  e.timeout = milliseconds(100);
  auto o = RunAll(e, *list, {"L"});
  EXPECT_EQ(o.results.at({"L", "a"}).error, "timeout");
  EXPECT_EQ(o.results.at({"L", "b"}).error, "failed");

  core::Context ctx = core::Context().WithCancel();
  Engine slow = Fast(p);
  std::thread stop([ctx] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx.Cancel();
  });
  auto c = RunAll(slow, *list, {"L1", "L2", "L3"}, ctx);
  stop.join();
  EXPECT_EQ(c.calls, 6) << "every check still reports";
  for (const char* line : {"L1", "L2", "L3"}) EXPECT_EQ(c.results.at({line, "a"}).error, "canceled");

  int calls = 0;
  EXPECT_TRUE(e.Run({}, {}, [&](const Check&, const api::UnlockResult&) { ++calls; }).empty());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ostrel::unlock
