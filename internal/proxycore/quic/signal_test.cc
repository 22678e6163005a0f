#include "internal/proxycore/quic/signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::quic {
namespace {

// Runs what is ready, the context stopped or not.
void Turn(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A coroutine that waits once on `s` and notes when it resumed, and
// whether it was cancelled.
Awaitable<void> WaitOnce(Signal& s, std::vector<std::string>& log, std::string name) {
  co_await s.Wait();
  auto cs = co_await asio::this_coro::cancellation_state;
  log.push_back(name + (cs.cancelled() != asio::cancellation_type::none ? ":cancelled" : ":woken"));
}

TEST(SignalTest, NotifyWakesEveryWaiterAfterATurnAndOnlyThoseWaiting) {
  asio::io_context io;
  Signal s(io.get_executor());
  std::vector<std::string> log;
  asio::co_spawn(io, WaitOnce(s, log, "a"), asio::detached);
  asio::co_spawn(io, WaitOnce(s, log, "b"), asio::detached);
  Turn(io);
  ASSERT_TRUE(s.Waiting());
  s.Notify();
  EXPECT_TRUE(log.empty()) << "Notify resumes on a later turn";
  EXPECT_FALSE(s.Waiting());
  Turn(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a:woken", "b:woken"}));

  // A wait begun after the notice waits for the next one.
  asio::co_spawn(io, WaitOnce(s, log, "c"), asio::detached);
  Turn(io);
  EXPECT_EQ(log.size(), 2u);
  // On the executor's thread, NotifyNow resumes the waiter before it returns.
  std::string seen;
  asio::post(io, [&] {
    s.NotifyNow();
    seen = log.back();
  });
  Turn(io);
  EXPECT_EQ(seen, "c:woken");
}

TEST(SignalTest, ACancelledWaiterLeavesAndLaterNoticesAndCancelsAreHarmless) {
  asio::io_context io;
  std::vector<std::string> log;
  asio::cancellation_signal cancel_a, cancel_b;
  auto s = std::make_unique<Signal>(io.get_executor());
  asio::co_spawn(io, WaitOnce(*s, log, "a"), asio::bind_cancellation_slot(cancel_a.slot(), asio::detached));
  asio::co_spawn(io, WaitOnce(*s, log, "b"), asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
  Turn(io);

  cancel_a.emit(asio::cancellation_type::terminal);
  cancel_a.emit(asio::cancellation_type::terminal);  // twice: still one resumption
  Turn(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a:cancelled"}));
  EXPECT_TRUE(s->Waiting()) << "the other waiter stays";

  s->Notify();
  Turn(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a:cancelled", "b:woken"}));

  // The signal gone, the callers' cancellation must not reach into it.
  s.reset();
  cancel_a.emit(asio::cancellation_type::terminal);
  cancel_b.emit(asio::cancellation_type::terminal);
  Turn(io);
  EXPECT_EQ(log.size(), 2u);
}

TEST(SignalTest, DestroyingTheSignalResumesItsWaiters) {
  asio::io_context io;
  std::vector<std::string> log;
  std::optional<Signal> s(std::in_place, io.get_executor());
  asio::co_spawn(io, WaitOnce(*s, log, "a"), asio::detached);
  Turn(io);
  s.reset();
  Turn(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a:woken"}));
}

// A coroutine that owns the signal it waits on (a reader holding its
// stream) is freed with the context, as it would be waiting on a timer.
TEST(SignalTest, AWaiterThatOwnsItsSignalIsFreedWithTheContext) {
  std::weak_ptr<Signal> left;
  {
    asio::io_context io;
    auto s = std::make_shared<Signal>(io.get_executor());
    left = s;
    asio::co_spawn(
        io, [s]() -> Awaitable<void> { co_await s->Wait(); }, asio::detached);
    s.reset();
    Turn(io);
    EXPECT_FALSE(left.expired()) << "still waiting";
  }
  EXPECT_TRUE(left.expired());
}

}  // namespace
}  // namespace ostrel::proxycore::quic
