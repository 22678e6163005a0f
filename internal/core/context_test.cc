#include "internal/core/context.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "internal/core/testserver_test.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using proxycore::Awaitable;

// Waits on a timer for an hour unless cancelled; answers how it ended.
Awaitable<failure::Result<std::string>> LongWait(std::atomic<bool>* started) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  if (started) *started = true;
  auto [ec] = co_await t.async_wait(proxycore::kUseAwaitable);
  co_return ec ? std::string("aborted") : std::string("expired");
}

Awaitable<failure::Result<std::string>> Quick() { co_return std::string("done"); }

TEST(ContextTest, Tree) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  bg.Cancel();  // the background context never ends
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());

  Context parent = bg.WithCancel();
  Context child = parent.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  Context sibling = parent.WithCancel();
  EXPECT_TRUE(child.Deadline());
  EXPECT_EQ(grandchild.Deadline(), child.Deadline());

  // A child's longer deadline does not extend its parent's.
  Context later = child.WithTimeout(2h);
  EXPECT_EQ(later.Deadline(), child.Deadline());

  sibling.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());

  int called = 0;
  auto reg = grandchild.OnCancel([&] { ++called; });
  {
    auto dropped = grandchild.OnCancel([&] { called += 100; });
  }
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(called, 1);
  EXPECT_EQ(grandchild.Err().message, "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(kCanceled));

  // Registering on an ended context runs at once; deriving from one gives an ended child.
  auto late = grandchild.OnCancel([&] { ++called; });
  EXPECT_EQ(called, 2);
  EXPECT_TRUE(parent.WithCancel().Done());

  Context past = bg.WithDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_FALSE(past.Cancelled());
  EXPECT_EQ(past.Err().message, "context deadline exceeded");
  EXPECT_TRUE(past.Err().Is(kDeadlineExceeded));
}

// Dropping a registration while a cancel on another thread runs its
// callback waits for the callback: callbacks reach into the frame that
// registered them, which is gone once the registration is.
TEST(ContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  Context ctx = Context().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(150ms);
    finished = true;
  }));
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished) << "the registration was dropped while its callback ran";
  canceller.join();

  // A callback may drop its own registration.
  Context other = Context().WithCancel();
  std::optional<Context::Registration> self;
  int runs = 0;
  self.emplace(other.OnCancel([&] {
    ++runs;
    self.reset();
  }));
  other.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(self.has_value());
}

TEST(ContextTest, RunWithinCancelsTheCoroutine) {
  EXPECT_EQ(*testing::RunIO(RunWithin(Context(), Quick())), "done");

  // Cancel from another thread while the coroutine waits.
  Context ctx = Context().WithCancel();
  std::atomic<bool> started{false};
  std::thread t([&] {
    while (!started) std::this_thread::yield();
    ctx.Cancel();
  });
  auto r = testing::RunIO(RunWithin(ctx, LongWait(&started)));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));

  // Already ended: the operation does not start.
  r = testing::RunIO(RunWithin(ctx, Quick()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));

  // Cancelled before the wait began (the registration runs at once).
  Context early = Context().WithCancel();
  r = testing::RunIO([](Context c) -> Awaitable<failure::Result<std::string>> {
    auto inner = [](Context c) -> Awaitable<failure::Result<std::string>> {
      c.Cancel();
      co_return co_await LongWait(nullptr);
    };
    co_return co_await RunWithin(c, inner(c));
  }(early));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));

  // A deadline ends it too.
  r = testing::RunIO(RunWithin(Context().WithTimeout(20ms), LongWait(nullptr)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
}

TEST(ContextTest, RunBlocking) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  Context ctx = Context().WithCancel();
  std::thread canceller([&] { ctx.Cancel(); });
  auto r = RunBlocking(io.get_executor(), RunWithin(ctx, LongWait(nullptr)));
  canceller.join();
  EXPECT_FALSE(r);
  EXPECT_EQ(*RunBlocking(io.get_executor(), Quick()), "done");
  guard.reset();
  worker.join();
}

}  // namespace
}  // namespace ostrel::core
