// The smart group: options, start, the health-check loop, the group-wide
// choice and what the engine reads of it.

#include "internal/core/inproc/smart.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <utility>

#include "internal/core/inproc/fallback.h"
#include "internal/core/inproc/smart_group.h"
#include "internal/failure/try.h"
#include "internal/proxycore/group/base.h"
#include "internal/strfmt/format.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace group = proxycore::group;
namespace asio = proxycore::asio;
using proxycore::Awaitable;
using proxycore::kUseAwaitable;

namespace {

// Builds and runs a group outbound that keeps one current member for the whole group. Start
// resolves the tags and spawns Loop, which runs Check at intervals or when woken. Check tests a
// chosen set of members, records each result in the member's history and lets DecideLocked move
// the choice. A member is known by its index, which means the same in tags_, members_, hist_ and
// hist_version_. Methods ending in Locked need mu_ held by the caller; the clock has a mutex of
// its own, taken after mu_.
constexpr std::size_t kCheckSlots = 32;
// Groups of up to this many members are tested whole at each check; larger ones go through the
// selection in CheckSetLocked.
constexpr std::size_t kAllUpTo = 12;
constexpr std::size_t kBestOthers = 6;
constexpr std::size_t kRoundRobin = 6;
constexpr auto kProbeTick = std::chrono::seconds(30);
constexpr auto kProbeUsedWithin = std::chrono::minutes(10);

// Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2.
std::int64_t RoundHalfUp(double v) { return static_cast<std::int64_t>(std::floor(v + 0.5)); }

// Serials start at 1 and no two groups of the process share one, so the per-thread copy in
// CopyHistLocked can tell a new group from a destroyed one even at the same address.
std::uint64_t NextSerial() {
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

}  // namespace

failure::Result<SmartOptions> DecodeSmartOptions(const tree::Tree& o, std::string_view path) {
  // The same keys as the fallback group's, read the same way.
  OSTREL_TRY_ASSIGN(auto f, DecodeFallbackOptions(o, path));
  return SmartOptions{std::move(f.outbounds), std::move(f.url), f.interval, f.timeout};
}

// An interval or timeout of zero or less falls back to 180 and 5 seconds. The histories are sized
// here, before any member is resolved, so the group can be asked for scores before Start.
Smart::Smart(adapter::Context& ctx, adapter::Logger log, std::string tag, const SmartOptions& o)
    : OutboundBase("ostrel-smart", std::move(tag), adapter::Networks::Both(), o.outbounds),
      ctx_(ctx),
      log_(std::move(log)),
      tags_(o.outbounds),
      link_(o.url),
      interval_(o.interval.count() > 0 ? o.interval : std::chrono::seconds(180)),
      timeout_(o.timeout.count() > 0 ? o.timeout : std::chrono::seconds(5)),
      loop_(std::make_shared<LoopWake>()),
      now_([] { return std::chrono::system_clock::now(); }),
      hist_(o.outbounds.size()),
      hist_version_(o.outbounds.size(), 0),
      serial_(NextSerial()) {
  // std::function copies its target, so the engine sits behind a shared pointer: copies of rnd_
  // then draw from one sequence instead of repeating each other's numbers.
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  rnd_ = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  // Looks at tester_ when called, not when built: the tester exists only after the kStart stage.
  url_test_ = [this](adapter::Outbound& member, std::chrono::steady_clock::duration limit)
      -> Awaitable<failure::Result<std::uint16_t>> {
    if (!tester_) co_return failure::Fail("url test: no tester");
    co_return co_await tester_->Test(member, limit);
  };
  measure_ = [this](int member, Destination addr, std::string host) {
    return MeasureHandshake(member, std::move(addr), std::move(host));
  };
}

// Streams and timers may outlive the group. They hold alive_ and look at it before calling back,
// so it is cleared before the members go.
Smart::~Smart() {
  alive_->store(false);
  loop_->Stop();
}

failure::Result<std::unique_ptr<Smart>> Smart::New(adapter::Context& ctx, adapter::Logger log, const std::string& tag,
                                                   const SmartOptions& options) {
  // Refuses an empty list and repeated tags. Scores() keys its map by tag, so two members of one
  // tag would merge into a single entry there.
  if (options.outbounds.empty()) return failure::Fail("missing tags");
  for (std::size_t i = 0; i < options.outbounds.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (options.outbounds[i] == options.outbounds[j]) return failure::Fail("duplicate tag: " + options.outbounds[i]);
    }
  }
  return std::unique_ptr<Smart>(new Smart(ctx, std::move(log), tag, options));
}

Smart* AsSmart(adapter::Outbound& o) { return dynamic_cast<Smart*>(&o); }

// Callable with or without mu_ held, which is why now_ is under clock_mu_. The clock function runs
// inside that lock and must not call back into NowTime.
SmartTime Smart::NowTime() const {
  std::lock_guard lock(clock_mu_);
  return now_();
}

// Releases clock_mu_ before taking mu_: NowTime takes them in the other order, and holding both
// here could deadlock. The last use restarts on the new clock, as times from two clocks don't
// compare.
void Smart::SetClock(Clock now) {
  {
    std::lock_guard lock(clock_mu_);
    now_ = std::move(now);
  }
  std::lock_guard lock(mu_);
  last_used_ = NowTime();
}

void Smart::SetRandom(std::function<double()> rnd) {
  std::lock_guard lock(mu_);
  rnd_ = std::move(rnd);
}

void Smart::SetURLTest(TestFunc test) {
  std::lock_guard lock(mu_);
  url_test_ = std::move(test);
}

void Smart::SetMeasure(MeasureFunc measure) {
  std::lock_guard lock(mu_);
  measure_ = std::move(measure);
}

// How long the group may go unused before interval checks pause: 30 minutes with an interval of 3
// minutes, but an hour with an interval of an hour.
std::chrono::nanoseconds Smart::IdleLimit() const {
  return std::max<std::chrono::nanoseconds>(interval_, std::chrono::minutes(30));
}

// Works in two stages: kStart finds the members and makes the tester, kStarted begins the
// background loop. A missing tag fails the start.
failure::Status Smart::Start(adapter::StartStage stage, adapter::StartScope& scope) {
  if (stage == adapter::StartStage::kStart) {
    // Filled in tag order, since the position becomes the member's index.
    members_.clear();
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      adapter::Outbound* m = ctx_.outbounds().Find(tags_[i]);
      if (m == nullptr) return failure::Fail(strfmt::Sprintf("outbound %d not found: %s", i, tags_[i]));
      members_.push_back(m);
    }
    history_ = &ctx_.urltest_history();
    OSTREL_TRY_ASSIGN(auto t, group::URLTester::New(link_.empty() ? group::kDefaultTestURL : std::string_view(link_)));
    tester_ = std::move(t);
  }
  if (stage == adapter::StartStage::kStarted) {
    {
      std::lock_guard lock(mu_);
      // Counts the start as a use, so that interval checks run from the beginning and don't wait
      // for a first connection.
      last_used_ = NowTime();
    }
    started_.store(true);
    asio::co_spawn(ctx_.NextExecutor(), Loop(loop_), asio::detached);
    // The closer holds the wake state, not the group, so it doesn't depend on the group still
    // being there.
    scope.AddCloser([wake = loop_] { wake->Stop(); });
  }
  return {};
}

bool Smart::Stopped() const { return loop_->stopped(); }

bool Smart::Running() const { return started_.load() && !loop_->stopped(); }

void Smart::Wake() { loop_->Poke(); }

int Smart::PendingWakes() const { return loop_->pending() ? 1 : 0; }

bool Smart::TickWantsCheck() const {
  std::lock_guard lock(mu_);
  return NowTime() - last_used_ < IdleLimit();
}

// Checks once at the start, then sleeps until the nearer of two deadlines or a wake. Checks are
// awaited here, so a slow one delays the next deadline.
Awaitable<void> Smart::Loop(std::shared_ptr<LoopWake> state) {
  using SteadyClock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (!state->Bind(timer)) co_return;
  // Clears the timer's address when the frame goes, also when the
  // instance destroys it suspended.
  struct Forget {
    LoopWake* s;
    ~Forget() { s->Unbind(); }
  } forget{state.get()};
  auto interval = std::chrono::duration_cast<SteadyClock::duration>(interval_);
  auto next_tick = SteadyClock::now() + interval;
  auto next_probe = SteadyClock::now() + kProbeTick;
  co_await Check(false);
  for (;;) {
    if (state->stopped()) co_return;
    // Taken before sleeping: a wake that came in during the last check is served at once instead
    // of after the next deadline.
    bool wake = state->TakePending();
    if (!wake) {
      timer.expires_at(std::min(next_tick, next_probe));
      co_await timer.async_wait(kUseAwaitable);
      // The wait ends by expiry or by cancellation, and its result is not looked at; the stop and
      // pending flags tell what happened.
      if (state->stopped()) co_return;
      wake = state->TakePending();
    }
    if (wake) {
      co_await Check(false);
      // A wake leaves both deadlines as they are, so the regular schedule doesn't shift.
      continue;
    }
    auto n = SteadyClock::now();
    // Missed deadlines are skipped, not made up. With a probe due at 30 s and the loop back at 95
    // s, one round runs and the next is due at 120 s.
    if (n >= next_probe) {
      while (next_probe <= n) next_probe += kProbeTick;
      bool used = false;
      {
        std::lock_guard lock(mu_);
        used = NowTime() - last_used_ < kProbeUsedWithin;
      }
      if (used && kSmartBackgroundProbes) asio::co_spawn(timer.get_executor(), ProbeRound(), asio::detached);
    }
    if (n >= next_tick) {
      while (next_tick <= n) next_tick += interval;
      if (TickWantsCheck()) co_await Check(false);
    }
  }
}

// Needs members_ filled up to `index`; callers that may run before Start check that first.
std::string Smart::RealTagOf(int index) const {
  return adapter::RealTag(ctx_.outbounds(), *members_[static_cast<std::size_t>(index)]);
}

std::vector<SmartScore> Smart::ScoresLocked(SmartTime now) const {
  std::vector<SmartScore> out;
  out.reserve(hist_.size());
  for (const auto& h : hist_) out.push_back(h.Score(now));
  return out;
}

// The way to change a history: raising the version makes every thread's copy refresh that member.
// A write straight to hist_ would leave the copies stale.
SmartHistory& Smart::HistLocked(int i) {
  ++hist_version_[static_cast<std::size_t>(i)];
  return hist_[static_cast<std::size_t>(i)];
}

// Brings this thread's copy up to date, copying only members whose version changed. The caller can
// then score it without holding mu_. The reference is good until the next call on the same thread,
// which may be for another group, so don't keep it across a co_await.
const Smart::HistCopy& Smart::CopyHistLocked() const {
  thread_local HistCopy copy;
  const std::size_t n = hist_.size();
  if (copy.group != serial_ || copy.hist.size() != n) {
    copy.group = serial_;
    copy.hist.assign(n, SmartHistory{});
    // No counter that starts at 0 gets to this value in practice, so each member is copied the
    // first time.
    copy.version.assign(n, ~std::uint64_t{0});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (copy.version[i] == hist_version_[i]) continue;
    // What scoring reads; the failed destinations' keys stay behind.
    const SmartHistory& h = hist_[i];
    SmartHistory& c = copy.hist[i];
    c.results = h.results;
    c.rates = h.rates;
    c.failures = h.failures;
    c.test_failed = h.test_failed;
    c.limit = h.limit;
    copy.version[i] = hist_version_[i];
  }
  return copy;
}

std::vector<SmartScore> Smart::HistCopy::Scores(SmartTime now) const {
  std::vector<SmartScore> out;
  out.reserve(hist.size());
  for (const auto& h : hist) out.push_back(h.Score(now));
  return out;
}

std::vector<int> Smart::CheckSet(bool all) {
  std::lock_guard lock(mu_);
  return CheckSetLocked(NowTime(), all);
}

// Picks the members to test, in the order the tests start: the current one, those without a known
// score, the six best others, then six more in turn. With 20 scored members that makes 13 tests at
// most.
std::vector<int> Smart::CheckSetLocked(SmartTime now, bool all) {
  const std::size_t n = hist_.size();
  std::vector<int> set;
  if (all || n <= kAllUpTo) {
    for (std::size_t i = 0; i < n; ++i) set.push_back(static_cast<int>(i));
    return set;
  }
  std::vector<bool> in(n, false);
  auto add = [&](int i) {
    if (in[static_cast<std::size_t>(i)]) return false;
    in[static_cast<std::size_t>(i)] = true;
    set.push_back(i);
    return true;
  };
  if (cur_ >= 0) add(cur_);
  auto scores = ScoresLocked(now);
  std::vector<std::pair<int, std::optional<std::uint16_t>>> untested;
  for (std::size_t i = 0; i < n; ++i) {
    if (scores[i].known) continue;
    std::optional<std::uint16_t> delay;
    if (history_ != nullptr && i < members_.size()) {
      if (auto h = history_->Load(RealTagOf(static_cast<int>(i)))) delay = h->delay_ms;
    }
    untested.emplace_back(static_cast<int>(i), delay);
  }
  // Untested members with a delay in the shared history go first, fastest first; the rest keep the
  // configured order.
  std::stable_sort(untested.begin(), untested.end(), [](const auto& a, const auto& b) {
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    return a.second.has_value() && *a.second < *b.second;
  });
  for (const auto& [i, d] : untested) add(i);
  std::vector<int> good;
  for (std::size_t i = 0; i < n; ++i) {
    // The current member is already in the set and would waste one of the six places. Members that
    // are down are left out too, so they get their test through the turn below.
    if (scores[i].known && !scores[i].down && static_cast<int>(i) != cur_) good.push_back(static_cast<int>(i));
  }
  std::stable_sort(good.begin(), good.end(), [&](int a, int b) {
    return scores[static_cast<std::size_t>(a)].score > scores[static_cast<std::size_t>(b)].score;
  });
  for (std::size_t k = 0; k < good.size() && k < kBestOthers; ++k) add(good[k]);
  std::size_t added = 0, looked = 0;
  // Walks on from where the last check stopped, passing over members already in the set. Take 20
  // members, a start at 18, and 0, 3, 10 to 13 and 18 already in: it adds 19, 1, 2, 4, 5 and 6,
  // and the next check starts at 7. `looked` ends the walk after one full circle.
  std::size_t pos = check_next_ % n;
  while (added < kRoundRobin && looked < n) {
    if (add(static_cast<int>(pos))) ++added;
    ++looked;
    pos = (pos + 1) % n;
  }
  check_next_ = pos;
  return set;
}

// One check runs at a time: a call made meanwhile, or before the members are known, returns at
// once without testing.
Awaitable<void> Smart::Check(bool all) {
  std::vector<int> set;
  TestFunc test;
  {
    std::lock_guard lock(mu_);
    if (checking_ || members_.empty()) co_return;
    checking_ = true;
    set = CheckSetLocked(NowTime(), all);
    test = url_test_;
  }
  // Built only after this call has set the flag, so the early return above can't clear another
  // check's. It also resets the flag when the coroutine is destroyed while suspended.
  struct Clear {
    Smart* s;
    ~Clear() {
      std::lock_guard lock(s->mu_);
      s->checking_ = false;
    }
  } clear{this};
  // Testers post here; the queue never blocks them, and they may outlive
  // the round when it ends early.
  struct Results {
    std::deque<std::pair<int, failure::Result<std::uint16_t>>> q;
    asio::steady_timer signal;
    explicit Results(proxycore::Executor ex) : signal(ex) {}
  };
  // Testers are spawned on this coroutine's own executor; the queue has no lock and relies on
  // that.
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<Results>(ex);
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
  // Captures nothing: a coroutine's captures live in the lambda object, which is gone once Check
  // returns, while parameters are kept in the coroutine's frame.
  auto tester = [](std::shared_ptr<Results> r, TestFunc test, adapter::Outbound* m, int i,
                   std::chrono::steady_clock::duration limit) -> Awaitable<void> {
    auto out = co_await test(*m, limit);
    r->q.emplace_back(i, std::move(out));
    r->signal.cancel();
  };
  std::size_t next = 0, running = 0, got = 0;
  // Keeps at most 32 tests in flight. With 40 members, 32 start at once and each of the first 8
  // results starts one more.
  auto launch = [&] {
    while (running < kCheckSlots && next < set.size()) {
      int i = set[next++];
      ++running;
      asio::co_spawn(ex, tester(results, test, members_[static_cast<std::size_t>(i)], i, limit), asio::detached);
    }
  };
  launch();
  while (got < set.size()) {
    if (Stopped()) co_return;
    if (results->q.empty()) {
      // The timer is used as a signal: it is set to a time that doesn't come, and a tester's
      // cancel ends the wait. The queue is then looked at afresh.
      results->signal.expires_at(std::chrono::steady_clock::time_point::max());
      co_await results->signal.async_wait(kUseAwaitable);
      continue;
    }
    auto [i, r] = std::move(results->q.front());
    results->q.pop_front();
    ++got;
    --running;
    if (Stopped()) co_return;
    {
      std::lock_guard lock(mu_);
      SmartTime now = NowTime();
      std::string key = history_ != nullptr ? RealTagOf(i) : std::string();
      if (!r) {
        HistLocked(i).Record(SmartResult{now, false, 0, true, false});
        // The shared history is keyed by the member's real tag; a failure removes the old delay so
        // that it isn't shown as current.
        if (history_ != nullptr && !key.empty()) history_->Delete(key);
      } else {
        HistLocked(i).Record(SmartResult{now, true, *r, true, false});
        if (history_ != nullptr && !key.empty()) history_->Store(key, adapter::URLTestResult{now, *r});
      }
      // Decides after every result, so a failover need not wait for the slowest test.
      DecideLocked(now, true);
    }
    launch();
  }
  // Declared after `clear`, so it is released before Clear locks the same mutex. With all results
  // in, a switch to a merely better member is allowed too.
  std::lock_guard lock(mu_);
  DecideLocked(NowTime(), false);
}

// Keeps the choice when SmartDecide names the same member or none. `urgent` holds back
// kSmartBetter, as a comparison halfway through a round would mix fresh results with old ones.
void Smart::DecideLocked(SmartTime now, bool urgent) {
  auto scores = ScoresLocked(now);
  SmartDecision d = SmartDecide(cur_, scores, now, switched_);
  if (d.index == cur_ || d.index < 0) return;
  if (urgent && d.reason == kSmartBetter) return;
  std::string from = cur_ >= 0 ? tags_[static_cast<std::size_t>(cur_)] : std::string();
  SmartScore from_score = cur_ >= 0 ? scores[static_cast<std::size_t>(cur_)] : SmartScore{};
  const std::string& to = tags_[static_cast<std::size_t>(d.index)];
  SetLocked(d.index, d.reason, SmartReason(d.reason, from, to, from_score, scores[static_cast<std::size_t>(d.index)]),
            now);
}

void Smart::SetLocked(int index, int reason, const std::string& text, SmartTime now) {
  // Read before cur_ changes; it is empty for the very first choice.
  std::string from = cur_ >= 0 ? tags_[static_cast<std::size_t>(cur_)] : std::string();
  cur_ = index;
  switched_ = now;
  GroupSwitch s;
  s.from = std::move(from);
  s.to = tags_[static_cast<std::size_t>(index)];
  s.reason = text;
  s.failover = reason == kSmartFailover;
  s.at = Instant(now);
  last_ = std::move(s);
  log_.Info("now on {}: {}", tags_[static_cast<std::size_t>(index)], text);
}

// Before Start there are no members to ask, so any index from 0 up counts as able. Afterwards an
// index out of range is refused.
bool Smart::Carries(int index, Network network) const {
  if (index < 0 || static_cast<std::size_t>(index) >= members_.size()) return index >= 0 && members_.empty();
  return members_[static_cast<std::size_t>(index)]->GetNetworks().Has(network);
}

// Falls back for this network alone and leaves cur_ as it is. If the current member lacks UDP and
// the others that have it score 70 and 80, the one with 80 is taken; on a tie the lower index
// wins. Gives -1 when nothing fits.
int Smart::PickLocked(Network network) const {
  if (cur_ < 0) return -1;
  if (Carries(cur_, network)) return cur_;
  auto scores = ScoresLocked(NowTime());
  int best = -1;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const SmartScore& s = scores[i];
    if (!s.known || s.down || !Carries(static_cast<int>(i), network)) continue;
    if (best < 0 || s.score > scores[static_cast<std::size_t>(best)].score) best = static_cast<int>(i);
  }
  return best;
}

std::string Smart::Selected(std::optional<Network> network) const {
  std::lock_guard lock(mu_);
  int i = PickLocked(network.value_or(Network::kTCP));
  return i < 0 ? std::string() : tags_[static_cast<std::size_t>(i)];
}

int Smart::Current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

Smart::ScoreView Smart::Scores() const {
  std::lock_guard lock(mu_);
  ScoreView out;
  auto scores = ScoresLocked(NowTime());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const SmartScore& s = scores[i];
    MemberScore m;
    m.score = RoundHalfUp(s.score);
    m.samples = s.samples;
    m.down = s.down;
    m.down_reason = s.down_code;
    m.failures = s.failures;
    // Without results these fields keep their defaults, so an untested member doesn't appear to
    // have a measured rate. A success of 0.876 is shown as 0.88.
    if (s.known) {
      m.success_rate = std::round(s.success * 100) / 100;
      m.latency_ms = RoundHalfUp(s.latency);
      m.few = s.Few();
    }
    out.scores[tags_[i]] = std::move(m);
  }
  out.last = last_;
  return out;
}

std::int64_t Smart::SiteMoves() const {
  std::lock_guard lock(mu_);
  return const_cast<Smart*>(this)->SiteMovesLocked(NowTime());
}

// Tests every member, then reads the delays from the shared history. If a check is already
// running, Check returns at once and the delays are those stored so far.
Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> Smart::URLTest() {
  co_await Check(true);
  if (history_ == nullptr) co_return std::map<std::string, std::uint16_t>{};
  co_return MemberDelays(tags_, members_.size(), [this](int i) { return RealTagOf(i); }, *history_);
}

void RegisterSmart(adapter::Registries& registries) {
  registries.outbound.Register<SmartOptions>(
      "ostrel-smart", DecodeSmartOptions,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const SmartOptions& o) -> failure::Result<adapter::OutboundPtr> {
        OSTREL_TRY_ASSIGN(auto g, Smart::New(ctx, std::move(log), tag, o));
        return adapter::OutboundPtr(std::move(g));
      });
}

}  // namespace ostrel::core::inproc
