// How the smart group carries a connection: the plan per destination,
// racing stream dials, and the record of every outcome.

#include <algorithm>
#include <deque>
#include <utility>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/smart_group.h"
#include "internal/proxycore/adapter/errors.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace asio = proxycore::asio;
using proxycore::Awaitable;
using proxycore::kUseAwaitable;

namespace {

constexpr std::size_t kMaxCandidates = 4;
constexpr double kExploreBelow = 0.05;
constexpr auto kMinWait = std::chrono::milliseconds(50);
constexpr auto kMaxWait = std::chrono::milliseconds(300);

// Copies the error and leaves the result intact, so callers can still move the stream or the error
// out of it afterwards.
failure::Status StatusOf(const failure::Result<adapter::StreamPtr>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

}  // namespace

// How long a race gives one candidate before it also dials the next: one and a half times its
// latency, held between 50 and 300 ms. 20 ms gives 30, raised to 50; 80 ms gives 120; 250 ms gives
// 375, cut to 300. A latency of zero or less gets the longest wait.
std::chrono::milliseconds SmartWait(double ms) {
  if (ms <= 0) return kMaxWait;
  auto w = std::chrono::milliseconds(static_cast<std::int64_t>(1.5 * ms));
  return std::clamp(w, std::chrono::milliseconds(kMinWait), std::chrono::milliseconds(kMaxWait));
}

// Passes no address or name, so a record's probe target stays as an earlier stream dial left it.
SmartPlan Smart::PlanFor(const std::string& key, Network network) { return Plan(key, network, nullptr, nullptr); }

// Works in two locked steps with the scoring between them. The first step stamps the use and
// copies the destination's histories, the second decides and builds the plan. An empty key has no
// record, so its plan is made from the group's scores within the first step.
SmartPlan Smart::Plan(const std::string& key, Network network, const Destination* addr, const std::string* host) {
  bool wake = false;
  SmartTime now;
  SmartDestPtr d;
  std::map<int, SmartHistory> at_dest;
  const HistCopy* copy = nullptr;
  std::optional<SmartPlan> keyless;
  {
    std::lock_guard lock(mu_);
    now = NowTime();
    // Compared before last_used_ is overwritten. Of several connections arriving together after a
    // pause, only the first sees the long gap and wakes the group.
    wake = now - last_used_ >= IdleLimit();
    last_used_ = now;
    if (key.empty()) {
      auto scores = ScoresLocked(now);
      auto [cands, cold] = CandidatesLocked(scores, cur_, network);
      keyless = PlanOf(std::move(cands), scores, nullptr, cold);
    } else {
      // Holding the shared pointer keeps the record alive if another connection pushes it out of
      // the table while the lock is released.
      d = dests_.Get(key);
      d->used = now;
      if (addr != nullptr) d->addr = *addr;
      if (host != nullptr) d->host = *host;
      at_dest = d->hist;
      copy = &CopyHistLocked();
    }
  }
  if (wake) Wake();
  // Must return before the scoring below, because copy and d are still null on this path.
  if (keyless) return std::move(*keyless);
  // Scored without the lock, on the histories as they were a moment ago.
  std::vector<SmartScore> ds = SmartDestScores(copy->Scores(now), at_dest, now);
  // Another connection may have moved the destination in the meantime. PlanDestLocked reads d->cur
  // afresh, so only the scores can be slightly old.
  std::lock_guard lock(mu_);
  return PlanDestLocked(std::move(d), std::move(ds), now, network);
}

SmartPlan Smart::PlanDestLocked(SmartDestPtr d, std::vector<SmartScore> ds, SmartTime now, Network network) {
  const std::string& key = d->key;
  // A new destination, or one whose member index no longer exists, starts on the group's member.
  // If the group has none either, cur stays -1 until a connection succeeds and Won or ListenPacket
  // fills it in.
  if (d->cur < 0 || static_cast<std::size_t>(d->cur) >= tags_.size()) {
    d->cur = cur_;
    d->switched = now;
    if (cur_ >= 0) Debugf("new destination %s: on %s, the group's member", key, tags_[static_cast<std::size_t>(cur_)]);
  }
  SmartDecision dec = SmartDecide(d->cur, ds, now, d->switched);
  // Once a destination has probe results, a merely better score no longer moves it here. The other
  // reasons, such as failover, still do.
  if (dec.index >= 0 && dec.index != d->cur && (dec.reason != kSmartBetter || !d->Probed())) {
    const char* why = dec.reason == kSmartFailover ? "its member is down for it"
                      : dec.reason == kSmartBetter ? "the other scores clearly better"
                                                   : "its member is not tested yet";
    MoveDestLocked(d, dec.index, now, why);
  }
  auto [cands, cold] = CandidatesLocked(ds, d->cur, network);
  // A draw below 0.05 dials the runner-up first, so that it gets results here too. Only the order
  // in this plan changes; d->cur stays. Cold plans and destinations without results are left in
  // order.
  if (!cold && cands.size() >= 2 && d->HasResults() && rnd_() < kExploreBelow) std::swap(cands[0], cands[1]);
  return PlanOf(std::move(cands), ds, std::move(d), cold);
}

// Lists up to four member indexes in dialing order, and whether the plan is cold, meaning that no
// usable member is both known and up. Indexes into scores are member indexes, and members that
// cannot carry the network are left out of each stage.
std::pair<std::vector<int>, bool> Smart::CandidatesLocked(const std::vector<SmartScore>& scores, int c,
                                                          Network network) const {
  const int n = static_cast<int>(scores.size());
  std::vector<int> out;
  auto has = [&](int i) { return std::find(out.begin(), out.end(), i) != out.end(); };
  auto usable = [&](int i) { return Carries(i, network); };
  std::vector<int> good;
  for (int i = 0; i < n; ++i) {
    const SmartScore& s = scores[static_cast<std::size_t>(i)];
    if (s.known && !s.down && usable(i)) good.push_back(i);
  }
  // Stable, so members with equal scores keep their configured order.
  std::stable_sort(good.begin(), good.end(), [&](int a, int b) {
    return scores[static_cast<std::size_t>(a)].score > scores[static_cast<std::size_t>(b)].score;
  });
  bool c_member = c >= 0 && c < n;
  if (!good.empty()) {
    // The current member leads even when others score higher. With current member 2 and scores 70,
    // 90 and 80, the order is 2, 1, 0. If it is down or unknown it is not listed at all.
    if (c_member && std::find(good.begin(), good.end(), c) != good.end()) out.push_back(c);
    for (int i : good) {
      if (out.size() >= kMaxCandidates) break;
      if (!has(i)) out.push_back(i);
    }
    return {out, false};
  }
  // Nothing is known to work, so the current member is tried first even if it is marked down.
  if (c_member && usable(c)) out.push_back(c);
  std::vector<std::pair<int, std::optional<std::uint16_t>>> untested;
  for (int i = 0; i < n; ++i) {
    const SmartScore& s = scores[static_cast<std::size_t>(i)];
    if (s.known || s.down || !usable(i)) continue;
    std::optional<std::uint16_t> delay;
    if (history_ != nullptr && static_cast<std::size_t>(i) < members_.size()) {
      if (auto h = history_->Load(RealTagOf(i))) delay = h->delay_ms;
    }
    untested.emplace_back(i, delay);
  }
  // Members with a stored delay come first, the shortest leading. Delays of none, 80 and 20 ms are
  // ordered 20, 80, none.
  std::stable_sort(untested.begin(), untested.end(), [](const auto& a, const auto& b) {
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    return a.second.has_value() && *a.second < *b.second;
  });
  for (const auto& [i, d] : untested) {
    if (out.size() >= kMaxCandidates) break;
    if (!has(i)) out.push_back(i);
  }
  // Last resort: the members still left are marked down, but dialing one is better than an empty
  // plan.
  for (int i = 0; i < n && out.size() < kMaxCandidates; ++i) {
    if (usable(i) && !has(i)) out.push_back(i);
  }
  return {out, true};
}

// lats and waits run parallel to cands, so waits[k] belongs to cands[k]; RaceDial relies on this.
// A missing first or second candidate is -1.
SmartPlan Smart::PlanOf(std::vector<int> cands, const std::vector<SmartScore>& scores, SmartDestPtr dest,
                        bool cold) const {
  SmartPlan p;
  p.first = cands.size() > 0 ? cands[0] : -1;
  p.second = cands.size() > 1 ? cands[1] : -1;
  for (int i : cands) {
    double lat = scores[static_cast<std::size_t>(i)].latency;
    p.lats.push_back(lat);
    p.waits.push_back(SmartWait(lat));
  }
  p.cands = std::move(cands);
  p.dest = std::move(dest);
  p.cold = cold;
  return p;
}

Awaitable<failure::Result<adapter::StreamPtr>> Smart::DialStream(adapter::ConnContext& ctx, const Destination& dest) {
  std::string key = SmartDestKey(ctx.metadata, dest);
  // The entry keeps the address and name for the probes.
  std::string host = ctx.metadata != nullptr && !ctx.metadata->Host().empty() ? ctx.metadata->Host() : dest.domain;
  SmartPlan plan = Plan(key, Network::kTCP, &dest, &host);
  if (plan.first < 0) co_return failure::Fail("missing supported outbound");
  if (kSmartRaceTCP && plan.second >= 0) co_return co_await RaceDial(ctx, dest, plan);
  auto t0 = std::chrono::steady_clock::now();
  auto r = co_await adapter::DialMember(ctx, *members_[static_cast<std::size_t>(plan.first)], dest);
  // The outcome is recorded before the stream is moved into Wrap, and on failure as well, so a
  // failed dial counts in later plans.
  ResultOf(plan.dest, plan.first, Network::kTCP, std::chrono::steady_clock::now() - t0, StatusOf(r));
  if (!r) co_return r;
  Won(plan.first, plan);
  co_return Wrap(ctx, std::move(*r), plan.first, plan, dest);
}

// Packets are not raced: only the first candidate is tried, and a failure goes straight back to
// the caller. The duration passed on is zero because ResultOf does not use it for UDP.
Awaitable<failure::Result<adapter::PacketConnPtr>> Smart::ListenPacket(adapter::ConnContext& ctx,
                                                                      const Destination& dest) {
  std::string key = SmartDestKey(ctx.metadata, dest);
  SmartPlan plan = PlanFor(key, Network::kUDP);
  if (plan.first < 0) co_return failure::Fail("missing supported outbound");
  auto r = co_await adapter::ListenMember(ctx, *members_[static_cast<std::size_t>(plan.first)], dest);
  ResultOf(plan.dest, plan.first, Network::kUDP, {}, r ? failure::Status{} : failure::Status(std::unexpected(r.error())));
  if (r && plan.dest) {
    std::lock_guard lock(mu_);
    // Checked again under the lock, since another connection may have placed the destination while
    // this one was opening. The group's own member is not set here.
    if (plan.dest->cur == -1) {
      plan.dest->cur = plan.first;
      plan.dest->switched = NowTime();
    }
  }
  co_return r;
}

// The outcomes of one race's dials, in arrival order. Dials post without
// waiting; the race (and afterwards its drain) takes them on the same
// executor.
struct Smart::Race {
  struct Outcome {
    int i = -1;
    failure::Result<adapter::StreamPtr> conn;
    std::chrono::nanoseconds took{};
    std::vector<std::string> chain;  // what the dial added to its context's chain
  };
  std::deque<Outcome> q;
  // Serves as a wake-up rather than a clock: an attempt cancels it after posting. Cancelling with
  // nobody waiting does nothing, so takers look at the queue before they wait.
  asio::steady_timer signal;
  explicit Race(proxycore::Executor ex) : signal(ex) {}
};

namespace {

Awaitable<void> RaceAttempt(std::shared_ptr<void> keep, Smart::Race* race, adapter::Outbound* member,
                            adapter::ConnContext ctx, std::shared_ptr<const proxycore::adapter::Metadata> metadata,
                            adapter::Destination dest, int i);

// Takes the `n` outcomes still to come after a race ended: records each
// and closes the connections that were made too late.
Awaitable<void> DrainRace(Smart* self, std::shared_ptr<Smart::Race> r, std::size_t n, SmartDestPtr d) {
  // n must be exactly the number of attempts started but not yet taken; a larger count would leave
  // this coroutine waiting without end.
  while (n > 0) {
    if (r->q.empty()) {
      r->signal.expires_at(std::chrono::steady_clock::time_point::max());
      co_await r->signal.async_wait(kUseAwaitable);
      continue;
    }
    Smart::Race::Outcome o = std::move(r->q.front());
    r->q.pop_front();
    --n;
    self->ResultOf(d, o.i, proxycore::adapter::Network::kTCP, o.took, StatusOf(o.conn));
    if (o.conn) (*o.conn)->Close();
  }
}

}  // namespace

// Starts the candidates one after another, the next when the latest one's wait runs out or when
// any attempt fails, and returns the first stream that connects. With waits of 50 and 120 ms and
// no answers, the second starts at 50 ms and the third at 170 ms. Attempts still open at the end
// are handed to DrainRace.
Awaitable<failure::Result<adapter::StreamPtr>> Smart::RaceDial(adapter::ConnContext& ctx, const Destination& dest,
                                                               const SmartPlan& plan) {
  using SteadyClock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  // Attempts may outlive the connection's own metadata.
  std::shared_ptr<const proxycore::adapter::Metadata> metadata;
  if (ctx.metadata != nullptr) metadata = std::make_shared<proxycore::adapter::Metadata>(*ctx.metadata);
  const std::string key = plan.dest ? plan.dest->key : std::string();
  std::size_t started = 0, finished = 0;
  std::optional<failure::Error> kept;
  auto deadline = SteadyClock::time_point::max();
  auto start = [&](const std::string& why) {
    if (started >= plan.cands.size()) return;
    int i = plan.cands[started];
    if (started > 0 && plan.dest) {
      Debugf("race for %s: also dialing %s (%s)", key, tags_[static_cast<std::size_t>(i)], why);
    }
    // Each attempt gets its own copy of the chain, so parallel dials do not mix their entries.
    // Only the winner's additions reach ctx.chain.
    adapter::ConnContext copy{ex, metadata.get(), ctx.chain};
    asio::co_spawn(ex, RaceAttempt(race, race.get(), members_[static_cast<std::size_t>(i)], std::move(copy), metadata,
                                   dest, i),
                   asio::detached);
    deadline = SteadyClock::now() + plan.waits[started];
    ++started;
    // With no candidate left to start, the timer has nothing to trigger and the race waits for
    // outcomes alone.
    if (started >= plan.cands.size()) deadline = SteadyClock::time_point::max();
  };
  start("");
  for (;;) {
    if (race->q.empty()) {
      // The deadline is a fixed point in time, so waking up and waiting again does not extend it.
      race->signal.expires_at(deadline);
      auto [ec] = co_await race->signal.async_wait(kUseAwaitable);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        // The dials already running are not stopped. The drain records them and closes those that
        // still connect.
        asio::co_spawn(ex, DrainRace(this, race, started - finished, plan.dest), asio::detached);
        co_return std::unexpected(adapter::CodedError(adapter::kErrCanceled, "dial canceled"));
      }
      if (race->q.empty()) {
        // No error means that the timer really expired; a cancelled wait only sends the loop back
        // to the queue.
        if (!ec && started < plan.cands.size()) {
          start(tags_[static_cast<std::size_t>(plan.cands[started - 1])] + " slow to connect");
        }
        continue;
      }
    }
    Race::Outcome o = std::move(race->q.front());
    race->q.pop_front();
    ResultOf(plan.dest, o.i, Network::kTCP, o.took, StatusOf(o.conn));
    if (o.conn) {
      // The winner has been taken but is not counted in finished, hence the 1. With three started
      // and one failed before the win, one outcome is left to drain.
      std::size_t rest = started - finished - 1;
      if (rest > 0) asio::co_spawn(ex, DrainRace(this, race, rest, plan.dest), asio::detached);
      Won(o.i, plan);
      if (started > 1 && plan.dest) Debugf("race for %s: %s won", key, tags_[static_cast<std::size_t>(o.i)]);
      ctx.chain.insert(ctx.chain.end(), o.chain.begin(), o.chain.end());
      co_return Wrap(ctx, std::move(*o.conn), o.i, plan, dest);
    }
    // The caller gets the first candidate's error whatever the order of arrival; another's is held
    // only until that one comes in.
    if (o.i == plan.first || !kept) kept = o.conn.error();
    ++finished;
    if (started < plan.cands.size()) {
      // A failure starts the next candidate at once instead of waiting for the deadline.
      start(tags_[static_cast<std::size_t>(o.i)] + " failed");
      continue;
    }
    if (finished == started) co_return std::unexpected(*kept);
  }
}

namespace {

// Takes its arguments by value because it runs detached and may outlive RaceDial: keep holds the
// race that the bare pointer refers to, and the metadata pointer backs ctx.metadata.
Awaitable<void> RaceAttempt(std::shared_ptr<void> keep, Smart::Race* race, adapter::Outbound* member,
                            adapter::ConnContext ctx, std::shared_ptr<const proxycore::adapter::Metadata> metadata,
                            adapter::Destination dest, int i) {
  (void)metadata;  // held for ctx.metadata
  // The chain already holds the caller's entries; this mark lets only the ones added by this dial
  // be reported.
  std::size_t base = ctx.chain.size();
  auto t0 = std::chrono::steady_clock::now();
  auto r = co_await adapter::DialMember(ctx, *member, dest);
  Smart::Race::Outcome o;
  o.i = i;
  o.took = std::chrono::steady_clock::now() - t0;
  o.conn = std::move(r);
  if (ctx.chain.size() > base) o.chain.assign(ctx.chain.begin() + static_cast<std::ptrdiff_t>(base), ctx.chain.end());
  race->q.push_back(std::move(o));
  race->signal.cancel();
  (void)keep;
}

}  // namespace

// Settles who carries what after a successful stream dial. It only fills empty places: a group or
// destination that already has a member keeps it, even when another candidate won the race.
void Smart::Won(int i, const SmartPlan& plan) {
  std::lock_guard lock(mu_);
  SmartTime now = NowTime();
  const std::string& tag = tags_[static_cast<std::size_t>(i)];
  if (plan.cold && cur_ < 0) SetLocked(i, kSmartFirstConnect, SmartReason(kSmartFirstConnect, "", tag, {}, {}), now);
  if (plan.dest && plan.dest->cur == -1) {
    plan.dest->cur = i;
    plan.dest->switched = now;
    Debugf("new destination %s: on %s, first to connect (nothing tested yet)", plan.dest->key, tag);
  }
}

// Enters one dial outcome into the group-wide history and the destination's, then checks whether
// the group should change its member. Dials that were merely closed or cancelled say nothing about
// the member and are ignored.
void Smart::ResultOf(const SmartDestPtr& d, int i, Network network, std::chrono::nanoseconds took,
                     const failure::Status& outcome) {
  if (!outcome && OnlyClosedOrCanceled(outcome.error())) return;
  SmartTime now;
  int cur = -1;
  SmartTime switched;
  const HistCopy* copy = nullptr;
  {
    std::lock_guard lock(mu_);
    now = NowTime();
    if (!outcome) {
      log_.Error("{}", outcome.error().message);
      if (d) {
        // With a destination the failure is handled against that record; without one it counts for
        // the group directly and may switch its member at once.
        FailLocked(d, i, now, "dial error");
        return;
      }
      HistLocked(i).Record(SmartResult{now, false, 0, false, false});
      if (cur_ >= 0) DecideLocked(now, false);
      return;
    }
    // Opening a packet connection gives no usable latency, so success only clears the failure
    // counts and adds no result.
    if (network == Network::kUDP) {
      SmartHistory& h = HistLocked(i);
      h.failures = 0;
      h.fail_dests.clear();
      // HistOf may create an empty history here, which is why HasResults and SmartDestScore test
      // for results and not just for an entry.
      if (d) d->HistOf(i).failures = 0;
      return;
    }
    // The time is cut to whole milliseconds, so 20.9 ms is stored as 20.
    SmartResult r{now, true, std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), false, true};
    HistLocked(i).Record(r);
    if (d) d->HistOf(i).Record(r);
    // Without a group member there is nothing to compare against; Won sets the first one.
    if (cur_ < 0) return;
    cur = cur_;
    switched = switched_;
    copy = &CopyHistLocked();
  }
  // The decision on the state right after this record, made without the
  // lock; only a switch takes it again, to decide on the state of then.
  SmartDecision dec = SmartDecide(cur, copy->Scores(now), now, switched);
  if (dec.index < 0 || dec.index == cur) return;
  std::lock_guard lock(mu_);
  // The group's member may have changed since the snapshot, so the decision is made anew with the
  // current time.
  if (cur_ >= 0) DecideLocked(NowTime(), false);
}

// Adds a measured rate to both histories under one lock. d is null for connections without a key,
// and then only the group-wide history gets it.
void Smart::RecordRate(const SmartDestPtr& d, int i, double bps) {
  std::lock_guard lock(mu_);
  SmartTime now = NowTime();
  HistLocked(i).AddRate(now, bps);
  if (d) d->HistOf(i).AddRate(now, bps);
}

}  // namespace ostrel::core::inproc
