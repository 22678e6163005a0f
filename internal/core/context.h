#ifndef OSTREL_INTERNAL_CORE_CONTEXT_H_
#define OSTREL_INTERNAL_CORE_CONTEXT_H_

// Context: the cancellation context of every ctx argument of the engine
// contract. It carries an optional deadline and a cancel signal; a context
// derived from another ends when its parent ends, or earlier.
//
//   core::Context ctx = core::Context().WithTimeout(10s);
//   auto r = co_await core::RunWithin(ctx, DoIo());   // ctx.Err() once ctx ends
//
// RunWithin is how an ending context reaches a running coroutine: Cancel()
// (from any thread) or the deadline emits a cancellation on the operation's
// cancellation slot, so socket and timer waits inside it complete with
// operation_aborted at once.
//
// Contexts are cheap handles to shared state; copies refer to the same
// context. Thread-safe.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::core {

namespace asio = boost::asio;

// Codes of Context::Err(); the same words the proxy core classifies with.
inline constexpr std::string_view kCanceled = failure::kCanceled;
inline constexpr std::string_view kDeadlineExceeded = failure::kTimeout;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled.
  Context();

  // Children. Cancelling a child leaves its parent alone; cancelling the
  // parent cancels every child. A child's deadline is the earlier of its
  // own and its parent's.
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and its children. A no-op on the background context.
  void Cancel() const;

  // Cancelled, or the deadline has passed.
  bool Done() const;
  bool Cancelled() const;
  std::optional<Clock::time_point> Deadline() const;

  // Why the context ended: "context canceled" (code kCanceled) or "context
  // deadline exceeded" (code kDeadlineExceeded). Only meaningful once Done().
  failure::Error Err() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread,
  // when it already is). A passing deadline does not call it: deadlines are
  // waited for by RunWithin's timer. Dropping the registration unregisters.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

    struct Node;

   private:
    friend class Context;
    std::shared_ptr<Node> node_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

namespace internal {
// The timer RunWithin races against: it expires at the deadline and is
// cancelled by Cancel(). Holds the registration for the timer's life.
struct ContextTimer {
  asio::steady_timer timer;
  Context::Registration reg;
  explicit ContextTimer(proxycore::Executor ex) : timer(std::move(ex)) {}
};
std::shared_ptr<ContextTimer> ArmContextTimer(const Context& ctx, proxycore::Executor ex);
}  // namespace internal

// Runs `op` on the current executor until it completes or `ctx` ends; in
// the second case `op` is cancelled through its cancellation slot and the
// answer is ctx.Err(). R is a failure::Result<T> or failure::Status. The
// current executor must run on one thread (a worker's io_context) or be a
// strand: the cancellation is posted to it.
template <class R>
requires std::is_same_v<typename R::error_type, failure::Error> proxycore::Awaitable<R> RunWithin(
    Context ctx, proxycore::Awaitable<R> op) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return std::unexpected(ctx.Err());
  auto t = internal::ArmContextTimer(ctx, co_await asio::this_coro::executor);
  auto r = co_await (std::move(op) || t->timer.async_wait(proxycore::kUseAwaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(ctx.Err());
}

// Runs `op` on `ex` and blocks the calling thread until it completes. The
// caller must not be a thread that runs `ex` (it would wait for itself).
template <class T>
T RunBlocking(proxycore::Executor ex, proxycore::Awaitable<T> op) {
  std::future<T> f = asio::co_spawn(std::move(ex), std::move(op), asio::use_future);
  return f.get();
}

}  // namespace ostrel::core

#endif  // OSTREL_INTERNAL_CORE_CONTEXT_H_
