/*
 * Sends each new connection through the first healthy member in configured order, and moves down
 * the list when members fail. Health comes from two sources that share `health_` under `mu_`:
 * rounds of URL tests in Check, and the outcomes of real dials passed to Result. DialStream and
 * ListenPacket go through Use to pick a member, dial it, then report back with Result. Loop runs
 * the rounds on a timer, rests while the group is idle, and is woken early through `wake_`. Start
 * must have run its kStart stage before a dial, as it fills `members_`.
 */
#include "internal/core/inproc/fallback.h"

#include <utility>

#include "internal/core/inproc/boxcontext.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/group/base.h"
#include "internal/proxycore/group/healthcheck.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace group = proxycore::group;
namespace asio = proxycore::asio;
using proxycore::Awaitable;
using proxycore::kUseAwaitable;

namespace {

// A limit in bytes, not characters; the ellipsis CutReason appends comes on top of it.
constexpr std::size_t kReasonBytes = 120;
constexpr int kFailuresToDown = 3;

}  // namespace

failure::Result<FallbackOptions> DecodeFallbackOptions(const tree::Tree& o, std::string_view path) {
  static constexpr std::string_view kKeys[] = {"outbounds", "url", "interval", "timeout"};
  OSTREL_RETURN_IF_ERROR(adapter::CheckKeys(o, path, {kKeys}));
  FallbackOptions out;
  OSTREL_RETURN_IF_ERROR(ReadMemberTags(o, path, out.outbounds));
  OSTREL_RETURN_IF_ERROR(group::ReadString(o, path, "url", out.url));
  OSTREL_RETURN_IF_ERROR(group::ReadDuration(o, path, "interval", out.interval));
  OSTREL_RETURN_IF_ERROR(group::ReadDuration(o, path, "timeout", out.timeout));
  return out;
}

// Cuts on a rune boundary so the result never ends in half a character. With 119 ASCII bytes
// followed by a 3-byte rune, the rune would end at 122, so the cut falls at 119. Text of exactly
// 120 bytes is returned whole.
std::string CutReason(std::string_view text) {
  if (text.size() <= kReasonBytes) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t width = 1;
    text::DecodeRune(text, end, width);
    if (end + width > kReasonBytes) break;
    end += width;
  }
  return std::string(text.substr(0, end)) + "…";
}

// A zero or negative interval or timeout means the default, 180 and 5 seconds. `health_` is sized
// here from the same list as `tags_`, and Start fills `members_` in that order, so one index
// serves all three.
Fallback::Fallback(adapter::Context& ctx, adapter::Logger log, std::string tag, const FallbackOptions& o)
    : OutboundBase("ostrel-fallback", std::move(tag), adapter::Networks::Both(), o.outbounds),
      ctx_(ctx),
      log_(std::move(log)),
      tags_(o.outbounds),
      link_(o.url.empty() ? std::string(group::kDefaultTestURL) : o.url),
      interval_(o.interval.count() > 0 ? std::chrono::duration_cast<Clock::duration>(o.interval)
                                       : Clock::duration(std::chrono::seconds(180))),
      timeout_(o.timeout.count() > 0 ? std::chrono::duration_cast<Clock::duration>(o.timeout)
                                     : Clock::duration(std::chrono::seconds(5))),
      wake_(std::make_shared<LoopWake>()),
      now_([] { return Clock::now(); }),
      health_(o.outbounds.size()) {}

failure::Result<std::unique_ptr<Fallback>> Fallback::New(adapter::Context& ctx, adapter::Logger log,
                                                         const std::string& tag, const FallbackOptions& options) {
  OSTREL_RETURN_IF_ERROR(CheckMemberTags(options.outbounds));
  return std::unique_ptr<Fallback>(new Fallback(ctx, std::move(log), tag, options));
}

// How long the group may go unused before timed rounds pause. An interval of 3 minutes gives 30
// minutes, an interval of 2 hours gives 2 hours, so the limit is never shorter than one tick.
Fallback::Clock::duration Fallback::Idle() const {
  return std::max<Clock::duration>(interval_, std::chrono::minutes(30));
}

// `last_used_` is reset along with the clock, so an idle time is never computed from readings of
// two different clocks. The loop's ticks do not follow this clock; they use Clock::now().
void Fallback::SetClock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
  last_used_ = now_();
}

// Members are resolved at kStart and the loop is launched at kStarted, because its first act is a
// round over `members_` with `tester_`.
failure::Status Fallback::Start(adapter::StartStage stage, adapter::StartScope& scope) {
  if (stage == adapter::StartStage::kStart) {
    members_.clear();
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      adapter::Outbound* m = ctx_.outbounds().Find(tags_[i]);
      if (m == nullptr) return failure::Fail(strfmt::Sprintf("outbound %d not found: %s", i, tags_[i]));
      members_.push_back(m);
    }
    OSTREL_TRY_ASSIGN(auto t, group::URLTester::New(link_));
    tester_ = std::move(t);
  }
  if (stage == adapter::StartStage::kStarted) {
    {
      std::lock_guard lock(mu_);
      last_used_ = now_();
    }
    asio::co_spawn(ctx_.NextExecutor(), Loop(wake_), asio::detached);
    // The closer holds its own share of the wake object, so it does not depend on this Fallback
    // still existing when it runs.
    scope.AddCloser([wake = wake_] { wake->Stop(); });
  }
  return {};
}

int Fallback::PendingWakes() const { return wake_->pending() ? 1 : 0; }

std::uint64_t Fallback::Rounds() const {
  std::lock_guard lock(mu_);
  return rounds_;
}

// The counterpart of the test in Use: once this turns false, the next Use sees the same idle limit
// passed and pokes the loop.
bool Fallback::TickWantsTest() const {
  std::lock_guard lock(mu_);
  return now_() - last_used_ < Idle();
}

Awaitable<void> Fallback::Loop(std::shared_ptr<LoopWake> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (!wake->Bind(timer)) co_return;
  // Also when the instance destroys the frame suspended.
  struct Unbind {
    LoopWake* w;
    ~Unbind() { w->Unbind(); }
  } unbind{wake.get()};
  auto next_tick = Clock::now() + interval_;
  co_await Check();
  for (;;) {
    if (wake->stopped()) co_return;
    // Taken before sleeping, so a poke that arrived during a round is served now and not left
    // until the next tick.
    bool now = wake->TakePending();
    if (!now) {
      timer.expires_at(next_tick);
      co_await timer.async_wait(kUseAwaitable);
      if (wake->stopped()) co_return;
      now = wake->TakePending();
    }
    if (now) {
      co_await Check();
      // `next_tick` stays as it is: with ticks every 180 s, a poked round at 100 s is still
      // followed by the tick at 180 s.
      continue;
    }
    // The wait can end early without a pending poke; go back to sleep for the rest of the tick.
    if (Clock::now() < next_tick) continue;
    next_tick += interval_;
    if (TickWantsTest()) co_await Check();
  }
}

std::string Fallback::RealTagOf(int index, std::optional<Network> network) const {
  return adapter::RealTag(ctx_.outbounds(), *members_[static_cast<std::size_t>(index)], network);
}

// One round at a time: a call made while another round runs returns at once without waiting for
// its results. The same happens before Start has set members and tester.
Awaitable<void> Fallback::Check() {
  {
    std::lock_guard lock(mu_);
    if (checking_ || members_.empty() || !tester_) co_return;
    checking_ = true;
    ++rounds_;
  }
  // The lock is released across this await, since the coroutine may resume on another thread and a
  // std::mutex must be unlocked by the thread that locked it. Dials can therefore change `health_`
  // while the tests run.
  auto results = co_await group::TestEach(ctx_.BurstExecutor(), members_, tester_, timeout_);
  const bool stopped = wake_->stopped();
  auto& history = ctx_.urltest_history();
  std::lock_guard lock(mu_);
  // Cleared before the stop check, so a discarded round does not block later ones.
  checking_ = false;
  if (stopped) co_return;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    MemberHealth& h = health_[i];
    std::string key = RealTagOf(static_cast<int>(i), std::nullopt);
    h.tested = true;
    if (!results[i]) {
      // The time is set only on the change to down. A member that keeps failing its checks keeps
      // its first `down_at`, which PickLocked compares.
      if (h.up || h.reason.empty()) h.down_at = now_();
      h.reason = "health check failed: " + CutReason(results[i].error().message);
      h.up = false;
      if (!key.empty()) history.Delete(key);
    } else {
      h.up = true;
      h.failures = 0;
      h.reason.clear();
      if (!key.empty()) history.Store(key, adapter::URLTestResult{std::chrono::system_clock::now(), *results[i]});
    }
  }
}

// Needs `mu_` held. A member with no verdict yet counts as usable, so traffic flows before the
// first round ends. If all candidates are down, the one down longest is chosen: with A down since
// 10:05 and B since 10:00, B wins, and a tie goes to the earlier in the list. Returns -1 only if
// no member offers the network.
int Fallback::PickLocked(Network network) const {
  int earliest = -1;
  for (std::size_t i = 0; i < health_.size(); ++i) {
    // Before Start `members_` is empty, and each tag is then taken to offer the network.
    bool offers = i < members_.size() ? members_[i]->GetNetworks().Has(network) : true;
    if (!offers) continue;
    const MemberHealth& h = health_[i];
    if (h.up || (!h.tested && h.reason.empty())) return static_cast<int>(i);
    if (earliest < 0 || h.down_at < health_[static_cast<std::size_t>(earliest)].down_at) {
      earliest = static_cast<int>(i);
    }
  }
  return earliest;
}

int Fallback::Use(Network network) {
  bool wake = false;
  int index = -1;
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    // Must read `last_used_` before the next line overwrites it. The caller does not wait for the
    // round this triggers; it gets a pick based on the old health.
    wake = now - last_used_ >= Idle();
    last_used_ = now;
    index = PickLocked(network);
  }
  if (wake) wake_->Poke();
  return index;
}

// Only reports the pick: unlike Use it leaves `last_used_` alone, so asking does not keep the
// timed rounds going. No network given means TCP.
std::string Fallback::Selected(std::optional<Network> network) const {
  std::lock_guard lock(mu_);
  int i = PickLocked(network.value_or(Network::kTCP));
  return i < 0 ? std::string() : tags_[static_cast<std::size_t>(i)];
}

std::map<std::string, std::string> Fallback::Unhealthy() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < health_.size(); ++i) {
    if (!health_[i].up && !health_[i].reason.empty()) out[tags_[i]] = health_[i].reason;
  }
  return out;
}

// Counts failures in a row per member. Two failures, a success and another failure leave the count
// at 1, while a third failure in a row marks the member down. Outcomes that are only closed or
// canceled count neither way.
void Fallback::Result(int index, Network network, const failure::Status& outcome) {
  if (!outcome && OnlyClosedOrCanceled(outcome.error())) return;
  bool poke = false;
  {
    std::lock_guard lock(mu_);
    MemberHealth& h = health_[static_cast<std::size_t>(index)];
    if (outcome) {
      h.failures = 0;
      // A real connection that succeeds brings a down member back without waiting for a round. An
      // untested member stays untested, which PickLocked accepts as well.
      if (h.tested && !h.up) {
        h.up = true;
        h.reason.clear();
      }
      return;
    }
    log_.Error("{}: {}", tags_[static_cast<std::size_t>(index)], outcome.error().message);
    ++h.failures;
    // Skipped for a member already down, so more failures neither move `down_at` nor poke the loop
    // again.
    if (h.failures >= kFailuresToDown && (h.up || !h.tested)) {
      h.tested = true;
      h.up = false;
      h.down_at = now_();
      h.reason = strfmt::Sprintf("%d connection failures in a row: %s", h.failures, CutReason(outcome.error().message));
      std::string key = RealTagOf(index, network);
      if (!key.empty()) ctx_.urltest_history().Delete(key);
      poke = true;
    }
  }
  if (poke) wake_->Poke();
}

Awaitable<failure::Result<adapter::StreamPtr>> Fallback::DialStream(adapter::ConnContext& ctx,
                                                                   const adapter::Destination& dest) {
  int i = Use(Network::kTCP);
  if (i < 0) co_return failure::Fail("missing supported outbound");
  auto r = co_await adapter::DialMember(ctx, *members_[static_cast<std::size_t>(i)], dest);
  // Reports how the dial went, not what happens on the stream later. The error is copied, so `r`
  // still goes to the caller intact.
  Result(i, Network::kTCP, r ? failure::Status{} : failure::Status(std::unexpected(r.error())));
  co_return r;
}

Awaitable<failure::Result<adapter::PacketConnPtr>> Fallback::ListenPacket(adapter::ConnContext& ctx,
                                                                         const adapter::Destination& dest) {
  int i = Use(Network::kUDP);
  if (i < 0) co_return failure::Fail("missing supported outbound");
  auto r = co_await adapter::ListenMember(ctx, *members_[static_cast<std::size_t>(i)], dest);
  Result(i, Network::kUDP, r ? failure::Status{} : failure::Status(std::unexpected(r.error())));
  co_return r;
}

// Delays are read from the shared history after the round. If another round was already running,
// Check returns early and the result is whatever the history holds at that moment.
Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> Fallback::URLTest() {
  co_await Check();
  co_return MemberDelays(tags_, members_.size(), [this](int i) { return RealTagOf(i, std::nullopt); }, ctx_.urltest_history());
}

void RegisterFallback(adapter::Registries& registries) {
  registries.outbound.Register<FallbackOptions>(
      "ostrel-fallback", DecodeFallbackOptions,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const FallbackOptions& o) -> failure::Result<adapter::OutboundPtr> {
        OSTREL_TRY_ASSIGN(auto f, Fallback::New(ctx, std::move(log), tag, o));
        return adapter::OutboundPtr(std::move(f));
      });
}

}  // namespace ostrel::core::inproc
