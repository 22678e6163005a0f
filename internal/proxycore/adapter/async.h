#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_ASYNC_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_ASYNC_H_

// The asynchronous runtime of the proxy core: Boost.Asio with C++20
// coroutines. Every connection is one coroutine on one worker thread (one
// io_context per worker); everything a connection touches runs on that
// worker's executor, so per-connection state needs no lock.
//
// Conventions for every asynchronous operation of the core:
//  - operations are coroutines returning Awaitable<T>;
//  - they never throw: I/O reports an ErrorCode (use kUseAwaitable below,
//    which turns completions into (error_code, value...) tuples), and
//    higher-level operations return failure::Result<T>;
//  - an operation completes on the executor it was started on.

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace ostrel::proxycore {

namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using ErrorCode = boost::system::error_code;

// Completion token for coroutines that must not throw:
//   auto [ec, n] = co_await socket.async_read_some(buf, kUseAwaitable);
inline constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// Runs `op` with a time limit on the current executor. Returns the result,
// or nullopt when `limit` passed first (the operation is then cancelled
// through Asio's per-operation cancellation, so `op` must be cancellable:
// socket and timer waits are). Costs a spawn per call: for handshakes and
// dials, not for every chunk of a relay.
template <class T>
Awaitable<std::optional<T>> WithTimeout(Awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(kUseAwaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

}  // namespace ostrel::proxycore

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_ASYNC_H_
