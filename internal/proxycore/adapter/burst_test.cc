#include "internal/proxycore/adapter/burst.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>

namespace ostrel::proxycore::adapter {
namespace {

// Counts the contexts alive that it was added to (a context's services go
// with it) and tells `gone` when one goes.
class Probe final : public asio::execution_context::service {
 public:
  using key_type = Probe;
  static inline asio::execution_context::id id;
  static inline std::atomic<int> alive{0};
  static inline std::promise<void>* gone = nullptr;
  explicit Probe(asio::execution_context& ctx) : service(ctx) { ++alive; }
  ~Probe() override {
    --alive;
    if (gone != nullptr) std::exchange(gone, nullptr)->set_value();
  }

 private:
  void shutdown() override {}
};

// Adds a probe to the context of `ex`; the future is ready once it went.
std::future<void> AddProbe(const Executor& ex) {
  static std::promise<void> last;
  last = std::promise<void>();
  Probe::gone = &last;
  asio::use_service<Probe>(asio::query(ex, asio::execution::context));
  return last.get_future();
}

bool Within2s(std::future<void>& f) { return f.wait_for(std::chrono::seconds(2)) == std::future_status::ready; }

std::thread::id ThreadOf(const Executor& ex) {
  std::promise<std::thread::id> p;
  asio::post(ex, [&p] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}

TEST(BurstWorkerTest, ContextLivesWhileHeldAndGoesAfter) {
  BurstWorker burst;
  std::optional<Executor> held = burst.Get();
  std::future<void> gone = AddProbe(*held);
  EXPECT_EQ(Probe::alive.load(), 1);
  const std::thread::id thread = ThreadOf(*held);
  EXPECT_NE(thread, std::this_thread::get_id());
  // Held: the same context again.
  Executor again = burst.Get();
  EXPECT_TRUE(again == *held);
  EXPECT_EQ(ThreadOf(again), thread);

  // A timer waiting on it holds it too, past the executors handed out.
  auto timer = std::make_shared<asio::steady_timer>(again, std::chrono::milliseconds(50));
  std::atomic<bool> fired{false};
  timer->async_wait([timer, &fired](ErrorCode) { fired = true; });
  timer.reset();
  held.reset();
  again = Executor();
  ASSERT_TRUE(Within2s(gone));
  EXPECT_TRUE(fired.load());

  // Gone: the next burst gets a context of its own.
  Executor next = burst.Get();
  gone = AddProbe(next);
  EXPECT_EQ(Probe::alive.load(), 1);
  next = Executor();
  EXPECT_TRUE(Within2s(gone));
}

TEST(BurstWorkerTest, StopEndsAContextStillHeld) {
  std::atomic<bool> dropped{false};
  std::optional<asio::steady_timer> kept;
  {
    BurstWorker burst;
    Executor ex = burst.Get();
    (void)AddProbe(ex);
    // A wait that never ends on its own, as a pooled connection's read.
    kept.emplace(ex, asio::steady_timer::time_point::max());
    std::shared_ptr<void> flag(nullptr, [&dropped](void*) { dropped = true; });
    kept->async_wait([flag](ErrorCode) {});
    flag.reset();
    ThreadOf(ex);  // the wait is registered
    burst.Stop();
    EXPECT_FALSE(dropped.load());
    burst.Shutdown();
    EXPECT_TRUE(dropped.load());
  }
  // The holder lets go after the worker: the context goes then.
  EXPECT_EQ(Probe::alive.load(), 1);
  kept.reset();
  EXPECT_EQ(Probe::alive.load(), 0);
}

}  // namespace
}  // namespace ostrel::proxycore::adapter
