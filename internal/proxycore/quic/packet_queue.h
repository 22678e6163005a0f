#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_PACKET_QUEUE_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_PACKET_QUEUE_H_

// The receive side of a UDP session relayed over a QUIC connection: whole
// packets wait in a bounded queue for the session's reader. On the
// connection's executor only.

#include <cstddef>
#include <deque>
#include <expected>
#include <utility>

#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::quic {

template <class Msg>
class PacketQueue {
 public:
  explicit PacketQueue(Executor ex) : signal_(std::move(ex), asio::steady_timer::time_point::max()) {}

  bool closed() const { return closed_; }

  // A reader that does not keep up loses the oldest packets.
  void Push(Msg m) {
    if (closed_) return;
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(m));
    signal_.cancel();
  }
  // The connection is gone: readers see connection_reset once the queue is empty.
  void Fail() {
    failed_ = true;
    signal_.cancel();
  }
  void Close() {
    closed_ = true;
    signal_.cancel();
  }

  // The next packet: operation_aborted once closed or when the caller is
  // cancelled, connection_reset after Fail or once `alive()` is false.
  template <class Alive>
  Awaitable<std::expected<Msg, ErrorCode>> Pop(Alive alive) {
    for (;;) {
      if (closed_) co_return std::unexpected(ErrorCode(asio::error::operation_aborted));
      if (!queue_.empty()) {
        Msg m = std::move(queue_.front());
        queue_.pop_front();
        co_return m;
      }
      if (failed_ || !alive()) co_return std::unexpected(ErrorCode(asio::error::connection_reset));
      co_await signal_.async_wait(kUseAwaitable);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(ErrorCode(asio::error::operation_aborted));
      }
    }
  }

 private:
  static constexpr std::size_t kMaxQueued = 256;
  std::deque<Msg> queue_;
  asio::steady_timer signal_;
  bool closed_ = false, failed_ = false;
};

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_PACKET_QUEUE_H_
