#include "internal/proxycore/group/healthcheck.h"

#include <mutex>
#include <utility>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/dialer.h"

namespace ostrel::proxycore::group {

namespace {

// The answers of one round of tests, filled by tasks on the burst's
// executor. The caller's wait is the caller's own: its frame may end first
// (its context shutting down), and then the last task, which may run on
// after that context is gone, must not touch it nor post to its executor.
struct Round {
  explicit Round(std::size_t n) : results(n), left(n) {}
  std::mutex mu;
  asio::steady_timer* done = nullptr;  // the caller's wait; null once the caller is gone
  std::vector<failure::Result<std::uint16_t>> results;
  std::size_t left;
  bool finished = false;
};

}  // namespace

Awaitable<std::vector<failure::Result<std::uint16_t>>> TestEach(Executor burst,
                                                                std::span<adapter::Outbound* const> members,
                                                                std::shared_ptr<URLTester> tester,
                                                                std::chrono::steady_clock::duration timeout) {
  if (members.empty()) co_return std::vector<failure::Result<std::uint16_t>>{};
  Executor caller = co_await asio::this_coro::executor;
  asio::steady_timer done(caller, asio::steady_timer::time_point::max());
  auto round = std::make_shared<Round>(members.size());
  round->done = &done;
  struct Leave {
    Round& r;
    ~Leave() {
      std::lock_guard lock(r.mu);
      r.done = nullptr;
    }
  } leave{*round};
  std::vector<adapter::Outbound*> list(members.begin(), members.end());
  asio::post(burst, [burst, round, list = std::move(list), tester = std::move(tester), timeout] {
    adapter::ReserveSockets(burst, list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      adapter::Outbound* m = list[i];
      asio::co_spawn(
          burst,
          [tester, m, round, i, timeout]() -> Awaitable<void> {
            auto r = co_await tester->Test(*m, timeout);
            std::lock_guard lock(round->mu);
            round->results[i] = std::move(r);
            if (--round->left > 0 || !round->done) co_return;
            asio::post(round->done->get_executor(), [round] {
              std::lock_guard lock(round->mu);
              round->finished = true;
              if (round->done) round->done->cancel();
            });
          },
          asio::detached);
    }
  });
  for (;;) {
    {
      std::lock_guard lock(round->mu);
      if (round->finished) break;
    }
    co_await done.async_wait(kUseAwaitable);
  }
  std::lock_guard lock(round->mu);
  co_return std::move(round->results);
}

Awaitable<std::map<std::string, std::uint16_t>> TestMembers(adapter::Context& ctx, const adapter::Logger& log,
                                                            std::span<adapter::Outbound* const> members,
                                                            std::shared_ptr<URLTester> tester,
                                                            std::chrono::steady_clock::duration timeout) {
  std::map<std::string, std::uint16_t> out;
  if (members.empty() || !tester) co_return out;
  auto results = co_await TestEach(ctx.BurstExecutor(), members, std::move(tester), timeout);
  auto& history = ctx.urltest_history();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& tag = members[i]->Tag();
    std::string key = adapter::RealTag(ctx.outbounds(), *members[i]);
    const auto& r = results[i];
    if (r) {
      if (!key.empty()) history.Store(key, adapter::URLTestResult{std::chrono::system_clock::now(), *r});
      out[tag] = *r;
      log.Debug("url test of {}: {} ms", tag, *r);
    } else {
      if (!key.empty()) history.Delete(key);
      log.Debug("url test of {}: {}", tag, r.error().message);
    }
  }
  co_return out;
}

HealthChecker::HealthChecker(adapter::Context& ctx, adapter::Logger log, std::vector<adapter::Outbound*> members,
                             std::string url, Clock::duration interval, Clock::duration idle,
                             std::function<void()> after_round)
    : ctx_(ctx),
      log_(std::move(log)),
      members_(std::move(members)),
      url_(url.empty() ? std::string(kDefaultTestURL) : std::move(url)),
      interval_(interval > Clock::duration::zero() ? interval : std::chrono::minutes(3)),
      idle_(idle),
      after_round_(std::move(after_round)) {}

failure::Status HealthChecker::Prepare() {
  OSTREL_TRY_ASSIGN(auto t, URLTester::New(url_));
  tester_ = std::move(t);
  return {};
}

void HealthChecker::Start() {
  if (closed_.load() || running_.exchange(true)) return;
  last_used_.store(Clock::now().time_since_epoch().count());
  asio::co_spawn(ctx_.NextExecutor(), Loop(), asio::detached);
}

void HealthChecker::Touch() {
  last_used_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (tester_ && !running_.load() && !closed_.load() && !running_.exchange(true)) {
    asio::co_spawn(ctx_.NextExecutor(), Loop(), asio::detached);
  }
}

void HealthChecker::Close() { closed_.store(true); }

bool HealthChecker::Idle() const {
  auto last = Clock::time_point(Clock::duration(last_used_.load(std::memory_order_relaxed)));
  return Clock::now() - last >= idle_;
}

Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> HealthChecker::TestNow() {
  if (!tester_) co_return failure::Fail("health check is not started");
  auto r = co_await TestMembers(ctx_, log_, members_, tester_);
  if (after_round_) after_round_();
  co_return r;
}

Awaitable<void> HealthChecker::Loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (closed_.load()) co_return;
    if (Idle()) {
      running_.store(false);
      // A Touch that came just now saw the loop still running.
      if (Idle() || running_.exchange(true)) {
        log_.Debug("idle: url tests pause until the next connection");
        co_return;
      }
    }
    co_await TestMembers(ctx_, log_, members_, tester_);
    if (after_round_) after_round_();
    timer.expires_after(interval_);
    co_await timer.async_wait(kUseAwaitable);
  }
}

}  // namespace ostrel::proxycore::group
