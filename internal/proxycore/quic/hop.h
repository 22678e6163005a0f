#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_HOP_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_HOP_H_

// Port hopping for a client connection: a random server port from a list,
// and a loop that moves the connection to another one (from a fresh local
// port, Connection::MoveSocket) every interval while it is alive.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/proxycore/quic/quic.h"

namespace ostrel::proxycore::quic {

class PortHopper {
 public:
  // `ports` empty: no hopping, always `port`.
  PortHopper(Executor ex, std::uint16_t port, std::vector<std::uint16_t> ports, std::chrono::nanoseconds interval)
      : st_(std::make_shared<State>(ex, port, std::move(ports), interval)) {}
  ~PortHopper() { Stop(); }

  // A random port of the list (or the fixed port).
  std::uint16_t Pick() const { return st_->Pick(); }
  // Starts moving `conn` to `address` at a new port every interval; the loop
  // ends with the connection or Stop().
  void Start(ConnectionPtr conn, asio::ip::address address);
  void Stop() {
    st_->stopped = true;
    st_->timer.cancel();
  }

 private:
  // Shared with the loop, which may outlive the hopper by a wake-up.
  struct State {
    State(Executor ex, std::uint16_t p, std::vector<std::uint16_t> ps, std::chrono::nanoseconds i)
        : timer(ex), port(p), ports(std::move(ps)), interval(i) {}
    std::uint16_t Pick() const;
    asio::steady_timer timer;
    std::uint16_t port;
    std::vector<std::uint16_t> ports;
    std::chrono::nanoseconds interval;
    bool stopped = false;
  };
  static Awaitable<void> Loop(std::shared_ptr<State> st, std::weak_ptr<Connection> conn, asio::ip::address address);

  std::shared_ptr<State> st_;
};

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_HOP_H_
